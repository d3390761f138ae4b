// Fuzzes the folders phones may open: the input is a path text as a phone would send it. It goes
// through normalize, resolve and listing over a fixture tree with symbolic links out of the
// allowed folders, between them and into refused roots. Every path that comes back must be a
// resolved path inside an allowed folder and under no refused root.
#include "Tavrin/relay/RemoteFolderStore.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace tavrin;

struct Tree {
  fs::path root;
  fs::path home, other, outside;
  FolderScope scope;

  Tree() {
    std::string pattern = (fs::temp_directory_path() / "pellmoor-folder-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root = fs::canonical(pattern);
    home = root / "home";
    other = root / "other";
    outside = root / "outside";
    for (const fs::path& p : {home / "a" / "b", home / ".ssh" / "k", home / ".SSH",
                              home / ".config", home / "repo" / ".git", other / "x", outside / "y"})
      fs::create_directories(p);
    std::ofstream(home / "file") << "f";
    fs::create_symlink("/etc", home / "etc");
    fs::create_symlink(outside, home / "out");
    fs::create_symlink(other, home / "other");
    fs::create_symlink(home / ".ssh", home / "keys");
    fs::create_symlink(home / "loop", home / "loop");
    fs::create_symlink("..", home / "a" / "up");
    MemorySettings defaults;
    RemoteFolderStore store(defaults, home.string());
    store.setAllowedFolders({"~", other.string(), outside.string() + "/../other"});
    scope = store.scope();
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  static bool within(const std::string& path, const fs::path& folder) {
    const std::string f = folder.string();
    return path == f || path.starts_with(f + "/");
  }
  // Checked without the store's own rules.
  void check(const std::string& path) const {
    std::error_code ec;
    if (fs::canonical(path, ec).string() != path || ec) std::abort();
    if (!within(path, home) && !within(path, other)) std::abort();
    for (const char* refused : {".ssh", ".SSH", ".config"})
      if (within(path, home / refused)) std::abort();
    if (within(path, outside)) std::abort();
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Tree tree;
  if (size == 0) return 0;
  // The first byte picks how the text starts, the way phones name paths.
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string path;
  switch (data[0] % 4) {
  case 0:
    path = text;
    break;
  case 1:
    path = "~/" + text;
    break;
  case 2:
    path = tree.home.string() + "/" + text;
    break;
  default:
    path = tree.other.string() + "/" + text;
    break;
  }
  if (auto normalized = RemoteFolderStore::normalize(path, tree.scope.home))
    if (normalized->find("/../") != std::string::npos) std::abort();
  if (auto resolved = RemoteFolderStore::resolve(path, tree.scope)) tree.check(*resolved);
  const auto listing = RemoteFolderStore::listing(path, 50, tree.scope);
  if (listing.path) tree.check(*listing.path);
  if (listing.parent) tree.check(*listing.parent);
  for (const auto& entry : listing.entries) tree.check(entry.path);
  return 0;
}
