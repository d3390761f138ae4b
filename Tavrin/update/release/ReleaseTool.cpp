// pellmoor-release: packs an installed tree into an update archive and writes the manifest
// that announces it, both signed with the maker's Ed25519 key. scripts/make-release drives it.
//
//   pellmoor-release --tree DIR --version 1.4.0 --build 52 --url
//   https://…/pellmoor-1.4.0-52.tar.zst
//                    --feed https://…/manifest.json --key private.pem --public-key public.pem --out
//                    DIR [--notes FILE]
//                    [--minimum-version 1.3.0]
//
// DIR holds the tree as the updater swaps it (bin/pellmoor, version.json, …). The output folder
// receives pellmoor-<version>-<build>.tar.zst, its detached signature (.sig, Base64) and
// manifest.json. The build is in the archive's name so that a new build of a published version
// never takes the name of the archive the published manifest describes.
#include "Ossel/protocol/Base64.hpp"
#include "Tavrin/update/ReleaseSignature.hpp"
#include "Tavrin/update/UpdateInstaller.hpp"
#include "Tavrin/update/UpdateManifest.hpp"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace tavrin::update;

struct Failure {
  std::string what;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read " + path.string()};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out.flush()) throw Failure{"cannot write " + path.string()};
}

std::string sign(const std::string& privateKeyPem, std::string_view message) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
    throw Failure{"the key is not an Ed25519 private key in PEM"};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  unsigned char signature[64];
  std::size_t length = sizeof signature;
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature, &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
    throw Failure{"signing failed"};
  return ossel::base64Encode(signature, length);
}

// The tree under "pellmoor/", in name order, owned by root, with the modes the installer keeps
// (0755 for folders and executables, 0644 otherwise) and a fixed time, so the same tree packs
// the same way.
void pack(const fs::path& tree, const fs::path& archivePath) {
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(tree); it != fs::recursive_directory_iterator();
       ++it)
    paths.push_back(it->path().lexically_relative(tree));
  std::sort(paths.begin(), paths.end());
  paths.insert(paths.begin(), fs::path());

  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            archive_write_free);
  if (archive_write_add_filter_zstd(a.get()) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_open_filename(a.get(), archivePath.c_str()) != ARCHIVE_OK)
    throw Failure{"cannot create " + archivePath.string()};
  for (const auto& relative : paths) {
    const fs::path source = tree / relative;
    struct stat info {};
    if (::lstat(source.c_str(), &info) != 0) throw Failure{"cannot read " + source.string()};
    std::string name = (fs::path(UpdateArchive::topFolder) / relative).lexically_normal().string();
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                        archive_entry_free);
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    archive_entry_set_uid(entry.get(), 0);
    archive_entry_set_gid(entry.get(), 0);
    std::string data;
    if (S_ISDIR(info.st_mode)) {
      if (!name.ends_with('/')) name += '/';
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
      archive_entry_set_perm(entry.get(), 0755);
    } else if (S_ISLNK(info.st_mode)) {
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      archive_entry_set_perm(entry.get(), 0777);
      archive_entry_set_symlink(entry.get(), fs::read_symlink(source).c_str());
    } else if (S_ISREG(info.st_mode)) {
      data = readFile(source);
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_perm(entry.get(), (info.st_mode & 0111) != 0 ? 0755 : 0644);
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(data.size()));
    } else {
      throw Failure{source.string() + " is not a file, folder or symbolic link"};
    }
    archive_entry_set_pathname(entry.get(), name.c_str());
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK ||
        (!data.empty() && archive_write_data(a.get(), data.data(), data.size()) !=
                              static_cast<la_ssize_t>(data.size())))
      throw Failure{"cannot write " + name + ": " + archive_error_string(a.get())};
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) throw Failure{"cannot finish the archive"};
}

// Removes the listed outputs when the run fails part way, so no half release is left.
struct WrittenFiles {
  std::vector<fs::path> paths;
  ~WrittenFiles() {
    std::error_code ignored;
    for (const auto& path : paths) fs::remove(path, ignored);
  }
};

int run(const std::map<std::string, std::string>& options) {
  auto option = [&](const char* name) -> std::string {
    auto found = options.find(name);
    if (found == options.end()) throw Failure{std::string("missing --") + name};
    return found->second;
  };
  const fs::path tree = option("tree");
  const std::string version = option("version");
  const std::string build = option("build");
  const std::string url = option("url");
  // The updater trusts an archive only on the host that served the manifest.
  const auto feed = WebAddress::parse(option("feed"));
  const std::string privateKey = readFile(option("key"));
  const std::string publicKey = readFile(option("public-key"));
  const fs::path out = option("out");
  std::optional<std::string> notes;
  if (auto given = options.find("notes"); given != options.end()) {
    notes = readFile(given->second);
    const auto length = utf8Length(*notes);
    if (!length) throw Failure{"the notes in " + given->second + " are not UTF-8 text"};
    if (*length > UpdateManifest::maximumNotesLength)
      throw Failure{"the notes are " + std::to_string(*length) +
                    " characters long; installed copies show at most " +
                    std::to_string(UpdateManifest::maximumNotesLength)};
  }

  // Before anything is written: a release the builds' key cannot verify helps no one.
  constexpr std::string_view probe = "pellmoor-release key check";
  if (checkSignature(probe, sign(privateKey, probe), publicKey) != SignatureCheck::trusted)
    throw Failure{"the public and private key are not a pair"};

  auto installed = InstalledApp::readFromRoot(tree);
  if (!installed || installed->version.description() != version ||
      std::to_string(installed->build) != build)
    throw Failure{"version.json in the tree does not say " + version + " (" + build + ")"};
  struct stat info {};
  if (::stat((tree / "bin" / "pellmoor").c_str(), &info) != 0 || (info.st_mode & 0111) == 0)
    throw Failure{"the tree has no executable bin/pellmoor"};

  fs::create_directories(out);
  const fs::path archivePath = out / ("pellmoor-" + version + "-" + build + ".tar.zst");
  WrittenFiles written;
  written.paths = {archivePath, archivePath.string() + ".sig", out / "manifest.json"};
  pack(tree, archivePath);
  const std::string archiveBytes = readFile(archivePath);
  writeFile(archivePath.string() + ".sig", sign(privateKey, archiveBytes) + "\n");

  nlohmann::json manifest = {{"version", version},
                             {"build", build},
                             {"url", url},
                             {"sha256", *UpdateInstaller::sha256Hex(archivePath)},
                             {"size", archiveBytes.size()}};
  if (notes) manifest["notes"] = *notes;
  if (auto minimum = options.find("minimum-version"); minimum != options.end())
    manifest["minimumVersion"] = minimum->second;
  const std::string unsignedText = manifest.dump();
  manifest["signature"] = sign(privateKey, *manifestSignedText(unsignedText));
  const std::string published = manifest.dump(2) + "\n";
  // Published only when an installed copy would take it: read by the updater's own reader
  // (its size cap, the builds' key, the format) and judged by its policy.
  auto read = readManifest(published, publicKey);
  if (!read) {
    const auto& refusal = read.error();
    throw Failure{"every installed copy would refuse the manifest: " +
                  (refusal.kind == ManifestRefusal::Kind::rejected
                       ? "the public key does not accept it (" + refusal.detail + ")"
                       : refusal.failure + " (" + refusal.detail + ")")};
  }
  auto valid = UpdatePolicy::validate(read->manifest, feed ? feed->host : std::string());
  if (!valid) throw Failure{"the manifest is refused: " + valid.error().message};
  writeFile(out / "manifest.json", published);
  written.paths.clear();
  std::printf("%s\n%s\n", archivePath.c_str(), (out / "manifest.json").c_str());
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) {
      std::fprintf(stderr, "pellmoor-release: unexpected argument %s\n", argv[i]);
      return 2;
    }
    options[name.substr(2)] = argv[++i];
  }
  try {
    return run(options);
  } catch (const Failure& failure) {
    std::fprintf(stderr, "pellmoor-release: %s\n", failure.what.c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pellmoor-release: %s\n", error.what());
  }
  return 1;
}
