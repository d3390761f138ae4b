// Opening folders from outside: which folders a selection gives, the sender's paths and the
// request that carries them.
#include "Tavrin/commands/OpenFolders.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace tavrin::commands {
namespace {

namespace fs = std::filesystem;
using ossel::AgentKind;

// Gives each test its own temporary folder, so the selections name real folders and files on disk.
class OpenFoldersTest : public ::testing::Test {
protected:
  std::string dir(const std::string& name) {
    fs::create_directories(root / name);
    return (root / name).string();
  }
  // The parent folder must exist already, because a file stream creates no folders and a failed
  // write goes unnoticed here. That is why dir("a") comes before file("a/notes.txt").
  std::string file(const std::string& name) {
    std::ofstream(root / name) << "x";
    return (root / name).string();
  }
  // Runs openSelection with a callback that records each call as the path plus " agent" or "
  // shell", so one comparison checks folders, kind and order together. The returned message goes
  // to error when the caller passes one; nullopt there means that something opened.
  std::vector<std::string> open(const std::vector<std::string>& paths, AgentKind kind,
                                std::optional<std::string>* error = nullptr) {
    std::vector<std::string> opened;
    auto result = openSelection(paths, kind, [&](const std::string& path, AgentKind k) {
      opened.push_back(path + (k == AgentKind::claude ? " agent" : " shell"));
    });
    if (error) *error = result;
    return opened;
  }
  pellmoor::testing::TemporaryFolder root;
};

TEST_F(OpenFoldersTest, SelectionsGiveEachFolderOnceInOrder) {
  const auto a = dir("a"), b = dir("b c");
  const auto inA = file("a/notes.txt"), top = file("top.txt");
  std::optional<std::string> error;
  EXPECT_EQ(open({a}, AgentKind::claude, &error), (std::vector<std::string>{a + " agent"}));
  EXPECT_FALSE(error);
  // A selected file stands for the folder that holds it.
  EXPECT_EQ(open({inA}, AgentKind::shell), (std::vector<std::string>{a + " shell"}));
  EXPECT_EQ(open({a, inA}, AgentKind::shell), (std::vector<std::string>{a + " shell"}));
  // Four paths give three folders: inA gives a, b is new, a is a repeat and is dropped, and
  // top.txt gives the root. The first appearance fixes the place in the order.
  EXPECT_EQ(
      open({inA, b, a, top}, AgentKind::shell),
      (std::vector<std::string>{a + " shell", b + " shell", root.path().string() + " shell"}));
  // Missing items are skipped.
  EXPECT_EQ(open({(root / "gone").string(), b}, AgentKind::claude),
            (std::vector<std::string>{b + " agent"}));
}

TEST_F(OpenFoldersTest, SevenFoldersOpenTheFirstFive) {
  std::vector<std::string> paths, expected;
  for (int i = 1; i <= 7; ++i) {
    paths.push_back(dir("f" + std::to_string(i)));
    // The sixth and seventh folders exist too, so it is the limit of five that leaves them out.
    if (i <= 5) expected.push_back(paths.back() + " agent");
  }
  EXPECT_EQ(open(paths, AgentKind::claude), expected);
}

TEST_F(OpenFoldersTest, NothingLeftIsAnErrorThatNamesTheMissingPaths) {
  const std::string gone = (root / "gone").string(), deeper = (root / "x/y").string();
  // An empty selection has its own text, one missing path takes the singular, and several are
  // joined with a comma in the order given.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "Select a folder in Files."},
      {{gone}, "No such folder: " + gone},
      {{gone, deeper}, "No such folders: " + gone + ", " + deeper},
  };
  for (const auto& [paths, text] : cases) {
    std::optional<std::string> error;
    EXPECT_TRUE(open(paths, AgentKind::shell, &error).empty());
    // Comparing the optional with the text also fails when no error came back.
    EXPECT_EQ(error, text);
  }
}

TEST(OpenArguments, PathsBecomeAbsoluteAndTheLastOptionChoosesTheKind) {
  const fs::path cwd = "/home/u/src";
  // A trailing slash is dropped except from the root itself, "." gives the working folder without
  // a dot, and "../x" climbs from /home/u/src to /home/u/x. In the last row the percent sign, the
  // quotes and the newline are plain characters of a name, with no decoding.
  const std::pair<std::string, std::string> paths[] = {
      {"proj", "/home/u/src/proj"},
      {"./proj/", "/home/u/src/proj"},
      {".", "/home/u/src"},
      {"../x", "/home/u/x"},
      {"/abs/y/", "/abs/y"},
      {"/", "/"},
      {"a b/%c'\"\n", "/home/u/src/a b/%c'\"\n"},
  };
  for (const auto& [given, expected] : paths) EXPECT_EQ(absolutePath(given, cwd), expected);

  // No arguments and an unknown option both give nothing, which differs from the request with an
  // empty path list that a lone --new-agent gives below.
  EXPECT_FALSE(parseOpenArguments({}, cwd));
  EXPECT_FALSE(parseOpenArguments({"--verbose"}, cwd));
  auto agent = parseOpenArguments({"--new-agent"}, cwd);
  ASSERT_TRUE(agent);
  EXPECT_EQ(*agent, (OpenRequest{AgentKind::claude, {}}));
  auto shell = parseOpenArguments({"--new-shell", "a", "/b"}, cwd);
  ASSERT_TRUE(shell);
  EXPECT_EQ(*shell, (OpenRequest{AgentKind::shell, {"/home/u/src/a", "/b"}}));
}

TEST(OpenRequests, EveryFileNameSurvivesTheTrip) {
  // A file name on Linux is a string of bytes: the second path is not valid UTF-8, so it could not
  // travel as an ordinary JSON string.
  OpenRequest request{AgentKind::shell,
                      {"/a b/%20/'q\"/\nline", std::string("/bad\xff\xfe"), "/é"}};
  const std::string line = encodeOpenRequest(request);
  // The request must stay on one line although the first path holds a newline itself.
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(decodeOpenRequest(line), request);
  EXPECT_EQ(decodeOpenRequest(encodeOpenRequest({AgentKind::claude, {}})),
            (OpenRequest{AgentKind::claude, {}}));
}

TEST(OpenRequests, MalformedRequestsAreRefused) {
  // The cases run from text that is no JSON or no object, through another request and an unknown
  // kind, to a missing path list. The last three are about the form of a path: it must be an array
  // of byte values, so a string, 256 and -1 are refused.
  for (const char* text : {"", "[]", "{\"request\":\"activate\"}",
                           "{\"request\":\"open\",\"kind\":\"vim\",\"paths\":[]}",
                           "{\"request\":\"open\",\"kind\":\"shell\"}",
                           "{\"request\":\"open\",\"kind\":\"shell\",\"paths\":[\"/a\"]}",
                           "{\"request\":\"open\",\"kind\":\"shell\",\"paths\":[[256]]}",
                           "{\"request\":\"open\",\"kind\":\"shell\",\"paths\":[[-1]]}"}) {
    EXPECT_FALSE(decodeOpenRequest(text)) << text;
  }
}

} // namespace
} // namespace tavrin::commands
