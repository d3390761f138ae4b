/*
 * Makes the material for update tests: Ed25519 keys and signed manifests, zstd-compressed tar
 * packages, installed folders, a small tmpfs and snapshots of folder trees. packageEntries
 * describes one small package as a list; writeTarZst stores such a list as an archive, and
 * makeInstallRoot lays the same files out as an installation. signManifest signs the text that
 * manifestSignedText derives, using the PEM private key the SigningKey holds. Steps checked with
 * require end the process on failure, while SmallDisk keeps the reason for the test to read.
 */
#include "tests/support/update/TestUpdatePackage.hpp"

#include "Ossel/protocol/Base64.hpp"
#include "Tavrin/update/UpdateManifest.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace pellmoor::test {
namespace {

// Unlike assert it also runs with NDEBUG set, which callers rely on: they put the work itself
// inside the condition.
void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test update package: %s failed\n", what);
    std::abort();
  }
}

// Sized first and read in one call: the files are copies of the program, hundreds of
// megabytes in a sanitizer build.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  // A file that cannot be read gives the same empty string as an empty file.
  if (!in || error) return {};
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Drops the zero bytes left at the end if the file shrank after its size was taken.
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::string bioText(BIO* bio) {
  // BIO_get_mem_data hands out a pointer into the BIO's own buffer, without a terminating zero, so
  // the text is copied by length and before the BIO is freed.
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

} // namespace

std::string SigningKey::signManifest(std::string_view manifestJson) const {
  auto json = nlohmann::json::parse(manifestJson);
  // The signed text comes from the manifest as passed in, not from the returned JSON, which dump
  // writes anew with sorted keys and no spacing. A signature already present is replaced.
  auto text = tavrin::update::manifestSignedText(manifestJson);
  require(text.has_value(), "reading the manifest");
  json["signature"] = sign(*text);
  return json.dump();
}

SigningKey SigningKey::make() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  require(key != nullptr, "key generation");
  BIO* privateBio = BIO_new(BIO_s_mem());
  BIO* publicBio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(privateBio, key, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_PUBKEY(publicBio, key);
  SigningKey pair{bioText(privateBio), bioText(publicBio)};
  BIO_free(privateBio);
  BIO_free(publicBio);
  EVP_PKEY_free(key);
  return pair;
}

std::string SigningKey::sign(std::string_view message) const {
  BIO* bio = BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  require(key != nullptr, "reading the private key");
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // An Ed25519 signature is 64 bytes long.
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  // No digest is named because Ed25519 does its own hashing; for the same reason OpenSSL takes the
  // message in one call and not in pieces.
  require(EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestSign(context, signature, &length,
                             reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1,
          "signing");
  EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  return ossel::base64Encode(signature, length);
}

// The values are pasted in without escaping, so they must hold no quotes or backslashes.
std::string versionJson(std::string_view version, std::string_view build) {
  return "{\"version\": \"" + std::string(version) + "\", \"build\": \"" + std::string(build) +
         "\"}\n";
}

std::vector<ArchiveEntry> packageEntries(std::string_view version, std::string_view build) {
  using Type = ArchiveEntry::Type;
  std::string tag = std::string(version) + " (" + std::string(build) + ")";
  // Folders stand before the files in them, so a reader that extracts in order finds each parent
  // in place.
  return {
      {"pellmoor/", Type::directory, {}, 0755, {}},
      {"pellmoor/bin/", Type::directory, {}, 0755, {}},
      {"pellmoor/bin/pellmoor", Type::file, "#!/bin/sh\necho pellmoor " + tag + "\n", 0755, {}},
      {"pellmoor/bin/skerrit", Type::file, "#!/bin/sh\necho skerrit " + tag + "\n", 0755, {}},
      {"pellmoor/version.json", Type::file, versionJson(version, build), 0644, {}},
  };
}

void writeTarZst(const std::filesystem::path& file, const std::vector<ArchiveEntry>& entries) {
  archive* a = archive_write_new();
  require(archive_write_add_filter_zstd(a) == ARCHIVE_OK, "zstd filter");
  require(archive_write_set_format_pax_restricted(a) == ARCHIVE_OK, "tar format");
  require(archive_write_open_filename(a, file.c_str()) == ARCHIVE_OK, "opening the archive");
  for (const auto& spec : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, spec.path.c_str());
    archive_entry_set_perm(entry, spec.mode);
    // A fixed time keeps the clock out of the archive's headers.
    archive_entry_set_mtime(entry, 1700000000, 0);
    switch (spec.type) {
    case ArchiveEntry::Type::file:
      archive_entry_set_filetype(entry, AE_IFREG);
      // Tar stores the size ahead of the data, so it must be set before the header is written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(spec.data.size()));
      break;
    case ArchiveEntry::Type::directory:
      archive_entry_set_filetype(entry, AE_IFDIR);
      break;
    case ArchiveEntry::Type::symlink:
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, spec.linkTarget.c_str());
      break;
    case ArchiveEntry::Type::hardlink:
      // A hard link is a regular file entry that names its target and carries no data.
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, spec.linkTarget.c_str());
      break;
    case ArchiveEntry::Type::characterDevice:
      archive_entry_set_filetype(entry, AE_IFCHR);
      archive_entry_set_rdev(entry, makedev(1, 3));
      break;
    case ArchiveEntry::Type::fifo:
      archive_entry_set_filetype(entry, AE_IFIFO);
      break;
    }
    require(archive_write_header(a, entry) == ARCHIVE_OK, "writing a header");
    if (spec.type == ArchiveEntry::Type::file && !spec.data.empty())
      require(archive_write_data(a, spec.data.data(), spec.data.size()) ==
                  static_cast<la_ssize_t>(spec.data.size()),
              "writing data");
    archive_entry_free(entry);
  }
  // Closing writes out what the compressor still holds and the end of the archive, so a full disk
  // may show only here.
  require(archive_write_close(a) == ARCHIVE_OK, "closing the archive");
  archive_write_free(a);
}

void makeInstallRoot(const std::filesystem::path& root, std::string_view version,
                     std::string_view build) {
  std::filesystem::create_directories(root / "bin");
  for (const auto& entry : packageEntries(version, build)) {
    if (entry.type != ArchiveEntry::Type::file) continue;
    // Drops the package's top folder: "pellmoor/bin/skerrit" lands in bin/skerrit under the root.
    auto path = root / std::filesystem::path(entry.path).lexically_relative("pellmoor");
    // The unnamed stream closes at the end of this statement, so the content is written before the
    // mode changes.
    std::ofstream(path, std::ios::binary) << entry.data;
    ::chmod(path.c_str(), entry.mode);
  }
}

std::string incompressible(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t state = 12345;
  for (char& c : bytes) {
    // The fixed start value gives the same bytes on each run, and the unsigned product wraps
    // modulo 2^32. The top byte is used because the low bits repeat quickly: the lowest merely
    // alternates.
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

SmallDisk::SmallDisk(const std::filesystem::path& folder, const char* size) : _folder(folder) {
  std::filesystem::create_directories(folder);
  const std::string options = std::string("size=") + size + ",mode=0755";
  // Mounting needs privileges a test run may lack, so a failure is kept in `why` and does not
  // abort.
  _mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
  if (!_mounted) why = std::string("cannot mount a small tmpfs here: ") + std::strerror(errno);
}

SmallDisk::~SmallDisk() {
  // Unmounts only what this object mounted. MNT_DETACH works even while a file on the disk is
  // still open.
  if (_mounted) ::umount2(_folder.c_str(), MNT_DETACH);
}

TreeSnapshot snapshotTree(const std::filesystem::path& root) {
  TreeSnapshot snapshot;
  std::error_code error;
  // Asks about the root itself without following a link; a missing root gives an empty snapshot.
  if (!std::filesystem::exists(std::filesystem::symlink_status(root, error))) return snapshot;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const auto& path = it->path();
    struct stat info {};
    ::lstat(path.c_str(), &info);
    // A regular file with mode 0644 is described as "33188:" and its content. Owners and times are
    // left out, so two snapshots can be equal although those differ.
    std::string description = std::to_string(info.st_mode);
    if (S_ISREG(info.st_mode)) description += ":" + readFile(path);
    if (S_ISLNK(info.st_mode)) description += "->" + std::filesystem::read_symlink(path).string();
    snapshot[path.lexically_relative(root).string()] = description;
  }
  return snapshot;
}

} // namespace pellmoor::test
