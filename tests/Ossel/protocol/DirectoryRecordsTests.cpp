// The directory browsing and git records: lenient listing reading, refusal form, caps and cuts.
#include "MessageTestSupport.hpp"
#include "Ossel/protocol/DirectoryRecords.hpp"
#include "Ossel/protocol/GitRecords.hpp"

#include <gtest/gtest.h>

namespace ossel {
namespace {

using namespace ossel::testing;

// Checks how the browsing and git records treat incomplete, refused and oversized data. A listing
// fills its own missing or null members with defaults, but the entries inside it are strict, and
// one bad entry fails the whole listing. For git files the count and symbol caps belong to the
// constructors, so a decoded reply may hold more than a built one. Diff text is cut by bytes and
// then repaired, in that order.
TEST(DirectoryListing, EmptyObjectReadsWithDefaults) {
  auto listing = fromWire<DirectoryListing>("{}");
  ASSERT_TRUE(listing);
  EXPECT_EQ(*listing, DirectoryListing());
  EXPECT_EQ(wireText(*listing), R"({"displayPath":"","entries":[],"truncated":false})");
  auto nulls = fromWire<DirectoryListing>(
      R"({"requested":null,"path":null,"displayPath":null,"parent":null,"entries":null,"truncated":null,"error":null})");
  // Comparing the optional result with a value also fails if decoding failed, so no separate check
  // is needed.
  EXPECT_EQ(nulls, DirectoryListing());
}

TEST(DirectoryListing, WrongTypesFail) {
  // The last two rows differ from the defaults above: isGitRepo has no default, so an entry that
  // lacks it or has null there is refused.
  const char* bad[] = {
      R"({"truncated":"yes"})",
      R"({"entries":{}})",
      R"({"displayPath":3})",
      R"({"entries":[{"name":"a","path":"\/a"}]})",
      R"({"entries":[{"name":"a","path":"\/a","isGitRepo":null}]})",
  };
  for (const char* t : bad) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(fromWire<DirectoryListing>(t));
  }
}

TEST(DirectoryListing, RefusalAndFullForm) {
  // A refusal is an ordinary listing with an error and no entries. The requested path is written
  // only when there was one to repeat.
  auto denied = DirectoryListing::denied(std::nullopt, "Too many requests. Try again in a moment.");
  EXPECT_EQ(
      wireText(denied),
      R"({"displayPath":"","entries":[],"error":"Too many requests. Try again in a moment.","truncated":false})");
  auto deniedPath = DirectoryListing::denied("/etc", "No.");
  EXPECT_EQ(
      wireText(deniedPath),
      R"({"displayPath":"","entries":[],"error":"No.","requested":"\/etc","truncated":false})");

  // A file name from Linux need not be UTF-8; the entry carries U+FFFD instead of failing the list.
  DirectoryEntry odd("caf\xE9", "/home/u/caf\xE9", false);
  EXPECT_EQ(odd.name, "caf\xEF\xBF\xBD");
  // The repaired entry takes part in the round trip, which shows that its replaced name is now
  // writable JSON text.
  DirectoryListing full("/home/u", "/home/u", "~", "/home",
                        {DirectoryEntry("src", "/home/u/src", true), odd}, true, std::nullopt);
  EXPECT_EQ(fromWire<DirectoryListing>(wireText(full)), full);
  EXPECT_NE(DirectoryEntry("a", "/a", true), DirectoryEntry("a", "/a", false));

  EXPECT_EQ(wireText(DirectoryListRequest{}), "{}");
  EXPECT_EQ(fromWire<DirectoryListRequest>(R"({"path":null})"), DirectoryListRequest{});
  EXPECT_EQ(fromWire<DirectoryListRequest>(R"({"path":"\/tmp"})"), DirectoryListRequest{"/tmp"});
  EXPECT_EQ(DirectoryListing::cwdNotAllowedCode, "cwd_not_allowed");
}

TEST(GitRecords, ConstructorCaps) {
  EXPECT_EQ(GitFileChange("a.txt", "??").symbol, "?");
  EXPECT_EQ(GitFileChange("a.txt", "").symbol, "");
  EXPECT_EQ(GitFileChange("a.txt", "e\xCC\x81M").symbol, "e\xCC\x81");

  std::vector<GitFileChange> files(501, GitFileChange("f", "M"));
  // Index 499 is the 500th file and so the last one kept; marking it proves that the surplus is
  // taken from the end.
  files[499] = GitFileChange("last", "A");
  GitStatusReply reply("main", files, std::nullopt);
  ASSERT_EQ(reply.files.size(), 500u);
  EXPECT_EQ(reply.files.back().path, "last");

  std::string manyFiles = R"({"files":[)";
  for (int i = 0; i < 600; ++i)
    manyFiles += std::string(i ? "," : "") + R"({"path":"p","symbol":"MM"})";
  manyFiles += "]}";
  auto decoded = fromWire<GitStatusReply>(manyFiles);
  ASSERT_TRUE(decoded);
  // Reading applies neither cap: all 600 files stay, and so does the two-letter symbol.
  EXPECT_EQ(decoded->files.size(), 600u);
  EXPECT_EQ(decoded->files[0].symbol, "MM");
}

TEST(GitRecords, StatusWireForm) {
  auto empty = fromWire<GitStatusReply>(R"({"files":[]})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, GitStatusReply());
  EXPECT_EQ(wireText(*empty), R"({"files":[]})");
  GitStatusReply failed(std::nullopt, {}, "not a git repository");
  EXPECT_EQ(wireText(failed), R"({"error":"not a git repository","files":[]})");
  GitStatusReply branch("feature/x", {GitFileChange("src/a.c", "M")}, std::nullopt);
  EXPECT_EQ(wireText(branch),
            R"({"branch":"feature\/x","files":[{"path":"src\/a.c","symbol":"M"}]})");
  // Unlike a listing's entries, files has no default and must be present, even if empty.
  EXPECT_FALSE(fromWire<GitStatusReply>(R"({"branch":"main"})"));
}

TEST(GitDiffReply, CutAtTheByteLimit) {
  constexpr std::size_t kMax = GitDiffReply::maxTextBytes;
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
    bool truncated;
  };
  // In the straddling case two of the three euro bytes fit and are replaced by one U+FFFD, which
  // takes three bytes itself. The result is kMax + 1 bytes long, so the limit applies to the bytes
  // taken and not to the repaired text. Repair alone does not mark a reply as truncated.
  const Case cases[] = {
      {"exactly the limit", std::string(kMax, 'a'), std::string(kMax, 'a'), false},
      {"one byte over", std::string(kMax + 1, 'a'), std::string(kMax, 'a'), true},
      // A three-byte character straddling the limit: its two kept bytes become one U+FFFD.
      {"character across the limit", std::string(kMax - 2, 'a') + "\xE2\x82\xAC" + "tail",
       std::string(kMax - 2, 'a') + fffd, true},
      {"invalid bytes under the limit",
       "a\xFF"
       "b",
       "a" + fffd + "b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitDiffReply reply("f", c.text);
    EXPECT_EQ(reply.text, c.expected);
    EXPECT_EQ(reply.isTruncated, c.truncated);
  }
  GitDiffReply small("a/b", "+x\n");
  EXPECT_EQ(wireText(small), R"({"isTruncated":false,"path":"a\/b","text":"+x\n"})");
  EXPECT_EQ(fromWire<GitDiffReply>(wireText(small)), small);
  // isTruncated is always expected on the wire; the reader does not assume false when it is
  // missing.
  EXPECT_FALSE(fromWire<GitDiffReply>(R"({"path":"a","text":"b"})"));
  EXPECT_EQ(fromWire<GitDiffRequest>(R"({"path":"a"})"), GitDiffRequest{"a"});
}

} // namespace
} // namespace ossel
