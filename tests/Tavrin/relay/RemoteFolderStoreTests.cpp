// The folders phones may open, over a fixture home: symbolic links out of and between allowed
// folders, refused roots in any letter case, hostile path texts, listing order and limits.
#include "Tavrin/relay/RemoteFolderStore.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using ossel::DirectoryListing;

// Checks what phones may open by building real folders and links on disk and asking
// RemoteFolderStore about them. The allowed list lives in the store's settings; scope() takes it
// from there, and the static resolve, listing and rootListing answer from the scope they are
// handed. A test that changes the allowed folders must therefore do so before it takes its scope.
// Refusals show up as an empty result from resolve and as one fixed error text from listing. The
// last test uses none of this and drives RequestThrottle with times of its own.
class RemoteFolderStoreTest : public ::testing::Test {
protected:
  RemoteFolderStoreTest() {
    // Each name serves a check: a10, a2 and B1 the sort order, repo/.git the repository mark, .ssh
    // and .SSH refusal in either letter case, deep/er the parent of a listing.
    for (const char* name :
         {"a10", "a2", "B1", ".hidden", "repo/.git", ".ssh/keys", ".SSH", ".config/gh", "deep/er"})
      fs::create_directories(home / name);
    fs::create_directories(other / "inside");
    fs::create_directories(outside);
    std::ofstream(home / "file.txt") << "x";
    // Of the four links only to-other ends in an allowed folder, so it alone may resolve or be
    // listed. The target of dangling is never created.
    fs::create_symlink("/etc", home / "to-etc");
    fs::create_symlink(other, home / "to-other");
    fs::create_symlink(outside, home / "to-outside");
    fs::create_symlink(home / "missing", home / "dangling");
    store.setAllowedFolders({"~", other.string()});
  }

  FolderScope scope() const { return store.scope(); }
  std::vector<std::string> names(const DirectoryListing& listing) const {
    std::vector<std::string> out;
    for (const auto& entry : listing.entries) out.push_back(entry.name);
    return out;
  }

  // Members are built in this order, and later ones use earlier ones: the three paths come from
  // folder, and store takes defaults and home. Moving store up would hand it unbuilt objects.
  pellmoor::testing::TemporaryFolder folder;
  fs::path home = folder.path() / "home";
  fs::path other = folder.path() / "other";
  fs::path outside = folder.path() / "outside";
  MemorySettings defaults;
  RemoteFolderStore store{defaults, home.string()};
};

TEST_F(RemoteFolderStoreTest, StoredListDefaultsToHomeAndKeepsAnEmptyList) {
  MemorySettings fresh;
  RemoteFolderStore plain(fresh, home.string());
  EXPECT_EQ(plain.allowedFolders(), std::vector<std::string>{"~"});
  // A repeated entry is dropped and the first one keeps its place: ~, /src, ~ is stored as ~,
  // /src.
  plain.setAllowedFolders({"~", "/src", "~"});
  EXPECT_EQ(plain.allowedFolders(), (std::vector<std::string>{"~", "/src"}));
  // An empty list is a choice of its own and differs from having nothing stored: it allows no
  // folder, so even ~ is refused instead of falling back to the default.
  plain.setAllowedFolders({});
  EXPECT_TRUE(plain.allowedFolders().empty());
  EXPECT_TRUE(plain.scope().allowed.empty());
  EXPECT_TRUE(RemoteFolderStore::rootListing(plain.scope()).entries.empty());
  EXPECT_EQ(RemoteFolderStore::listing("~", 500, plain.scope()).error,
            RemoteFolderStore::notAllowedText);
  // A stored value that is not a list of texts reads as the default.
  fresh.setString(RemoteFolderStore::allowedFoldersKey, "{\"x\":1}");
  EXPECT_EQ(plain.allowedFolders(), std::vector<std::string>{"~"});
}

TEST_F(RemoteFolderStoreTest, WhatEachPathTextResolvesTo) {
  const auto s = scope();
  // Here resolved is the folder reached after links are followed, and nullopt marks a text that
  // must be refused.
  struct Case {
    std::string requested;
    std::optional<fs::path> resolved;
  };
  const std::string h = home.string();
  // Outer white space, doubled slashes and single dots are tidied away, but a .. is refused even
  // where it would stay inside home, as in a2/../a10. The text with a zero byte is given its
  // length, 7, because without it the string would end at ~/a2, which is a folder that opens.
  const std::vector<Case> cases{
      {"~", home},
      {"~/", home},
      {"  ~/a2 \n", home / "a2"},
      {h + "//a2/./", home / "a2"},
      {"~/to-other", other},
      {other.string() + "/inside", other / "inside"},
      {"~/to-etc", std::nullopt},
      {"~/to-outside", std::nullopt},
      {"~/dangling", std::nullopt},
      {"~/a2/..", std::nullopt},
      {h + "/a2/../a10", std::nullopt},
      {"~/%2e%2e", std::nullopt},
      {"~/.ssh", std::nullopt},
      {"~/.ssh/keys", std::nullopt},
      {"~/.SSH", std::nullopt},
      {"~/.config", std::nullopt},
      {"~/.config/gh", std::nullopt},
      {"~/file.txt", std::nullopt},
      {"~root", std::nullopt},
      {"a2", std::nullopt},
      {"", std::nullopt},
      {std::string("~/a2\0/x", 7), std::nullopt},
      {outside.string(), std::nullopt},
      {"/etc", std::nullopt},
      {"/", std::nullopt},
      {"~/" + std::string(4097, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto resolved = RemoteFolderStore::resolve(c.requested, s);
    EXPECT_EQ(resolved, c.resolved ? std::optional(c.resolved->string()) : std::nullopt)
        << c.requested;
    // A missing folder, a plain file and a forbidden folder all give the same error text, so a
    // phone cannot tell from the answer which of them it hit.
    if (!c.resolved) {
      EXPECT_EQ(RemoteFolderStore::listing(c.requested, 500, s).error,
                RemoteFolderStore::notAllowedText)
          << c.requested;
    }
  }
}

TEST_F(RemoteFolderStoreTest, ARefusedRootOpensOnlyWhereTheUserAllowedBelowIt) {
  // Naming ~/.config/gh itself lifts the refusal for that folder; its parent ~/.config stays
  // refused although it lies under the allowed ~.
  store.setAllowedFolders({"~", "~/.config/gh"});
  const auto s = scope();
  EXPECT_TRUE(RemoteFolderStore::resolve("~/.config/gh", s));
  EXPECT_FALSE(RemoteFolderStore::resolve("~/.config", s));
  EXPECT_FALSE(RemoteFolderStore::resolve("~/.ssh", s));
  // Containment goes by whole path components: /ab begins with the text /a but is not below it.
  // The root is the special case, since its path already ends in a slash.
  EXPECT_TRUE(RemoteFolderStore::isWithin("/a/b", "/a"));
  EXPECT_FALSE(RemoteFolderStore::isWithin("/ab", "/a"));
  EXPECT_TRUE(RemoteFolderStore::isWithin("/x", "/"));
  EXPECT_EQ(RemoteFolderStore::displayPath(home.string(), home.string()), "~");
  EXPECT_EQ(RemoteFolderStore::displayPath((home / "a2").string(), home.string()), "~/a2");
  EXPECT_EQ(RemoteFolderStore::displayPath(home.string() + "x", home.string()),
            home.string() + "x");
}

TEST_F(RemoteFolderStoreTest, ListingsShowAllowedFoldersInNaturalOrder) {
  const auto s = scope();
  const auto top = RemoteFolderStore::listing("~", 500, s);
  EXPECT_FALSE(top.error);
  EXPECT_EQ(top.path, home.string());
  EXPECT_EQ(top.displayPath, "~");
  EXPECT_FALSE(top.parent); // the top of an allowed folder
  // Numbers compare by value and letter case is ignored, so a2 precedes a10 and B1 falls between
  // a10 and deep. Dot folders, file.txt and the links that lead nowhere allowed are left out.
  EXPECT_EQ(names(top), (std::vector<std::string>{"a2", "a10", "B1", "deep", "repo", "to-other"}));
  // A linked entry keeps the link's name but carries the target's path.
  EXPECT_EQ(top.entries[5].path, other.string());
  EXPECT_TRUE(top.entries[4].isGitRepo);
  EXPECT_FALSE(top.entries[0].isGitRepo);

  const auto deeper = RemoteFolderStore::listing("~/deep", 500, s);
  EXPECT_EQ(deeper.parent, home.string());
  EXPECT_EQ(deeper.displayPath, "~/deep");
  EXPECT_EQ(names(deeper), std::vector<std::string>{"er"});

  const auto root = RemoteFolderStore::rootListing(s);
  EXPECT_EQ(names(root), (std::vector<std::string>{"~", other.string()}));
  EXPECT_FALSE(root.requested);
  EXPECT_EQ(RemoteFolderStore::listing(std::nullopt, 500, s), root);
}

TEST_F(RemoteFolderStoreTest, ListingsStopAtTheLimit) {
  for (int i = 0; i < 501; ++i) fs::create_directories(other / ("d" + std::to_string(i)));
  // With inside gone the folder holds exactly d0 to d500, which is 501 entries, one over the
  // limit.
  fs::remove(other / "inside");
  const auto s = scope();
  const auto full = RemoteFolderStore::listing(other.string(), 500, s);
  EXPECT_EQ(full.entries.size(), 500u);
  EXPECT_TRUE(full.truncated);
  // Index 2 tells the two orders apart: by plain text d10 would follow d1, by number it is d2.
  EXPECT_EQ(full.entries[2].name, "d2");
  // Exactly 500 entries fill the limit with nothing left out, so the listing must not be marked as
  // cut short.
  fs::remove(other / "d500");
  const auto exact = RemoteFolderStore::listing(other.string(), 500, s);
  EXPECT_EQ(exact.entries.size(), 500u);
  EXPECT_FALSE(exact.truncated);
}

TEST(RequestThrottleTest, SlidingWindowPerKey) {
  RequestThrottle throttle;
  // Times are passed in, so the test can move through the window without sleeping.
  const auto t0 = RequestThrottle::Clock::time_point{} + std::chrono::hours(1);
  // Ten requests at 0 to 9 ms use up the window for a, while b has a count of its own.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(throttle.allow("a", t0 + std::chrono::milliseconds(i)));
  EXPECT_FALSE(throttle.allow("a", t0 + std::chrono::milliseconds(500)));
  EXPECT_TRUE(throttle.allow("b", t0 + std::chrono::milliseconds(500)));
  // After one second the request made at t0 has left the window and nine remain, so one more fits
  // and the next is refused. The refusal at 500 ms took no place; had it counted, this request
  // would have been the eleventh.
  EXPECT_TRUE(throttle.allow("a", t0 + std::chrono::seconds(1)));
  EXPECT_FALSE(throttle.allow("a", t0 + std::chrono::seconds(1)));
}

} // namespace
} // namespace tavrin
