// Builds what an update server publishes, at run time: an Ed25519 key pair, signed release
// texts, tar + zstd archives (any entries, including hostile ones), install trees laid out
// like a real install, and snapshots that compare trees byte for byte.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pellmoor::test {

struct SigningKey {
  std::string privateKeyPem;
  std::string publicKeyPem;

  static SigningKey make();
  // Base64 of the Ed25519 signature over the message.
  std::string sign(std::string_view message) const;
  // The manifest (a JSON object) with "signature" set over its signed text, as a release
  // server publishes it.
  std::string signManifest(std::string_view manifestJson) const;
};

struct ArchiveEntry {
  enum class Type { file, directory, symlink, hardlink, characterDevice, fifo };
  std::string path;
  Type type = Type::file;
  std::string data;       // file contents
  unsigned mode = 0644;   // permission bits as stored
  std::string linkTarget; // symlink and hardlink
};

// `{"version": "...", "build": "..."}`.
std::string versionJson(std::string_view version, std::string_view build);
// The entries of a well-formed package of that version.
std::vector<ArchiveEntry> packageEntries(std::string_view version, std::string_view build);
// Writes a tar (pax) archive compressed with zstd.
void writeTarZst(const std::filesystem::path& file, const std::vector<ArchiveEntry>& entries);
// root/bin/pellmoor, root/bin/skerrit, root/version.json.
void makeInstallRoot(const std::filesystem::path& root, std::string_view version,
                     std::string_view build);

// Bytes zstd cannot shrink, the same for the same size.
std::string incompressible(std::size_t size);

// A tmpfs of `size` (mount's notation, "64k") mounted over `folder` for the life of the object,
// where a disk must fill. Mounting needs root in a mount namespace that allows it; elsewhere
// `mounted()` is false and `why` says so, and the caller skips.
class SmallDisk {
public:
  SmallDisk(const std::filesystem::path& folder, const char* size);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return _mounted; }
  std::string why;

private:
  std::filesystem::path _folder;
  bool _mounted = false;
};

// Every entry under a folder: type, permission bits and contents (or link target).
using TreeSnapshot = std::map<std::string, std::string>;
TreeSnapshot snapshotTree(const std::filesystem::path& root);

} // namespace pellmoor::test
