// workspaces.json: the byte-exact golden file, the strict and lenient reading rules, and what
// happens to a file that cannot be read.
#include "SessionsTestSupport.hpp"
#include "Tavrin/sessions/WorkspaceStore.hpp"

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavrin {
namespace {

using ossel::Json;
using ossel::Uuid;
using ::testing::Contains;
using testing::fixedId;
using testing::readFile;
using ::testing::StartsWith;
using testing::TemporaryFolder;
using testing::writeFile;

// The store's output is compared with this file byte for byte, so a change to key order, spacing
// or escaping in the writer needs this file changed with it, and so does a change to
// goldenSnapshot().
const std::filesystem::path kGolden =
    std::filesystem::path(PELLMOOR_TEST_DATA_DIR) / "Tavrin" / "sessions" / "workspaces.json";

// One pinned red workspace on a project folder with two side-by-side panes (an agent that has
// reported its conversation and a shell), a folder, and one reopenable workspace in a worktree.
WorkspaceSnapshot goldenSnapshot() {
  // The ids tie the snapshot together: the two open panes appear in the layout, in the saved panes
  // and, for the agent, as the focus. The folder id appears both on the workspace and in the
  // folder list. A changed id has to change in all those places.
  const Uuid agentPane = fixedId(1), shellPane = fixedId(2), closedPane = fixedId(3);
  const Uuid folder = fixedId(10, 1);

  Workspace workspace;
  workspace.id = fixedId(20, 2);
  workspace.title = "pellmoor";
  workspace.cwd = "/home/ada/src/pellmoor";
  // Leaves hold pane ids and nothing else. What a pane runs is kept apart, in the snapshot's list
  // of panes, and is matched by id.
  workspace.layout = PaneNode::split(SplitAxis::horizontal,
                                     {PaneNode::leaf(agentPane), PaneNode::leaf(shellPane)});
  workspace.focused = agentPane;
  workspace.isPinned = true;
  workspace.color = ossel::WorkspaceColor::red;
  workspace.folderId = folder;

  // This pane fills the optional fields (account, conversation, transcript, launch options), while
  // the shell pane below leaves them unset, so the golden file covers both a present and an absent
  // value.
  SavedPane agent;
  agent.id = agentPane;
  agent.title = "pellmoor";
  agent.cwd = "/home/ada/src/pellmoor";
  agent.agent = ossel::AgentKind::claude;
  agent.accountId = fixedId(30, 3);
  agent.claudeSessionId = "5d41402a-bc4b-2a76-b971-9d911017c592";
  agent.transcriptPath = "/home/ada/.claude/projects/pellmoor/5d41402a.jsonl";
  agent.launch = ossel::ClaudeLaunchOptions("opus", ossel::ClaudePermissionMode::plan);

  SavedPane shell;
  shell.id = shellPane;
  shell.title = "shell";
  shell.cwd = "/home/ada/src/pellmoor";
  shell.agent = ossel::AgentKind::shell;

  // A closed workspace carries its own panes instead of sharing the snapshot's list, so closedPane
  // is missing from snapshot.panes on purpose. It is unread where the open workspace is pinned,
  // which puts both flags in the file.
  ClosedWorkspace closed;
  closed.workspace.id = fixedId(21, 2);
  closed.workspace.title = "fix-login";
  closed.workspace.cwd = "/home/ada/.pellmoor/worktrees/fix-login";
  closed.workspace.layout = PaneNode::leaf(closedPane);
  closed.workspace.isUnread = true;
  closed.workspace.worktree = WorktreeInfo{
      "/home/ada/src/pellmoor", "/home/ada/.pellmoor/worktrees/fix-login", "pellmoor/fix-login"};
  // Copied from the shell pane, so title and agent stay as they are. The id must be replaced,
  // because it has to match the single leaf of the closed layout.
  SavedPane closedSpec = shell;
  closedSpec.id = closedPane;
  closedSpec.cwd = closed.workspace.cwd;
  closed.savedPanes = {closedSpec};

  WorkspaceSnapshot snapshot;
  snapshot.workspaces = {workspace};
  snapshot.panes = {agent, shell};
  snapshot.selected = workspace.id;
  snapshot.folders =
      std::vector{ossel::WorkspaceFolder(folder, "Work", ossel::WorkspaceColor::blue)};
  // Present but empty, which is not the same as absent: the minimal file further down reads with
  // no list at all. The round trip below has to keep that difference.
  snapshot.collapsedFolders = std::vector<Uuid>{};
  snapshot.recentlyClosed = std::vector{closed};
  return snapshot;
}

TEST(WorkspaceStoreTests, GoldenFileIsWrittenByteForByteAndReadsBack) {
  TemporaryFolder folder;
  WorkspaceStore store(folder.path() / "workspaces.json");
  // write() returns an error if there is one, so an empty result means success.
  ASSERT_FALSE(store.write(goldenSnapshot()).has_value());

  const std::string written = readFile(store.url());
  EXPECT_EQ(written, readFile(kGolden));
  // JSON allows a slash to be written plain or as \/, and the store writes the escaped form.
  // Checking it apart from the golden file keeps the rule in force even when that file is
  // regenerated.
  EXPECT_NE(written.find(R"("cwd":"\/home\/ada\/src\/pellmoor")"), std::string::npos);

  auto loaded = store.load();
  ASSERT_TRUE(loaded.has_value());
  // The expected value is built a second time, which works because fixedId gives the same id for
  // the same arguments.
  EXPECT_EQ(*loaded, goldenSnapshot());
}

TEST(WorkspaceStoreTests, WrittenFileIsPrivateAndLeavesNoTemporaryFileBehind) {
  TemporaryFolder folder;
  WorkspaceStore store(folder.path() / "workspaces.json");
  ASSERT_FALSE(store.write(goldenSnapshot()).has_value());
  // The second write replaces an existing file, so the checks below cover replacing as well as
  // creating: the permissions must hold and no temporary file may remain from either write.
  ASSERT_FALSE(store.write(WorkspaceSnapshot{}).has_value());
  // The mask keeps the nine permission bits and drops the special ones. What remains must be 0600:
  // read and write for the owner, nothing for group and others.
  EXPECT_EQ(std::filesystem::status(store.url()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder.path()))
    ++entries;
  EXPECT_EQ(entries, 1);
}

// The smallest file that reads: one workspace with one leaf, one shell pane.
Json minimalFile() {
  // Parsed anew on each call, so a case can edit its document without touching the next one. The
  // pane's id equals the leaf's id.
  return Json::parse(R"({
    "workspaces": [{"id": "00000000-0000-0000-0000-000000000014", "title": "w", "cwd": "/w",
                    "layout": {"leaf": {"_0": "00000000-0000-0000-0000-000000000001"}}}],
    "panes": [{"id": "00000000-0000-0000-0000-000000000001", "title": "p", "cwd": "/w",
               "agent": "shell"}]
  })");
}

// The key "specs" is what reads into savedPanes. Cases put copies of this value into their
// documents, and the one that breaks an entry erases from its own copy.
const Json kClosedEntry = Json::parse(R"({
  "workspace": {"id": "00000000-0000-0000-0000-000000000015", "title": "c", "cwd": "/c",
                "layout": {"leaf": {"_0": "00000000-0000-0000-0000-000000000002"}}},
  "specs": [{"id": "00000000-0000-0000-0000-000000000002", "title": "p", "cwd": "/c",
             "agent": "claude"}]
})");

TEST(WorkspaceStoreTests, ReadingRulesTable) {
  using Snapshot = WorkspaceSnapshot;
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::function<void(const Snapshot&)> check; // empty: the file is rejected
  };
  // The written return type matters: without it the lambda would return a copy, and the edits made
  // through it would be lost.
  auto ws = [](Json& j) -> Json& { return j["workspaces"][0]; };
  auto pane = [](Json& j) -> Json& { return j["panes"][0]; };
  const Case cases[] = {
      {"minimal file: defaults and absent optionals", [](Json&) {},
       [](const Snapshot& s) {
         const Workspace& w = s.workspaces.at(0);
         EXPECT_FALSE(w.isPinned);
         EXPECT_FALSE(w.isUnread);
         EXPECT_FALSE(w.color || w.folderId || w.worktree || w.focused);
         EXPECT_FALSE(s.selected || s.folders || s.collapsedFolders || s.recentlyClosed);
       }},
      {"unknown colour name reads as none", [&](Json& j) { ws(j)["color"] = "magenta"; },
       [](const Snapshot& s) { EXPECT_FALSE(s.workspaces[0].color); }},
      {"colour of the wrong type reads as none", [&](Json& j) { ws(j)["color"] = 3; },
       [](const Snapshot& s) { EXPECT_FALSE(s.workspaces[0].color); }},
      {"known colour", [&](Json& j) { ws(j)["color"] = "teal"; },
       [](const Snapshot& s) { EXPECT_EQ(s.workspaces[0].color, ossel::WorkspaceColor::teal); }},
      {"worktree without branch reads as none",
       [&](Json& j) {
         // The branch is left out. The incomplete worktree is dropped as a whole, not kept with an
         // empty branch, and the workspace still loads.
         ws(j)["worktree"] = {{"repo", "/r"}, {"path", "/p"}};
       },
       [](const Snapshot& s) { EXPECT_FALSE(s.workspaces[0].worktree); }},
      {"null isPinned and colour read as false and none",
       [&](Json& j) {
         // Null counts as an absent flag here, while a flag of another type, such as the text
         // "true" in a later case, rejects the whole file.
         ws(j)["isPinned"] = nullptr;
         ws(j)["color"] = nullptr;
       },
       [](const Snapshot& s) { EXPECT_FALSE(s.workspaces[0].isPinned); }},
      {"recentlyClosed that is not an array reads as absent",
       [](Json& j) { j["recentlyClosed"] = "x"; },
       [](const Snapshot& s) { EXPECT_FALSE(s.recentlyClosed); }},
      {"one closed entry without specs drops the whole list, the rest loads",
       [](Json& j) {
         // The sound entry comes first and the broken one second, so a reader that kept what it
         // could would give a list of one. The expected result is no list, with selection and
         // folder intact to show that the damage stays inside this key.
         Json broken = kClosedEntry;
         broken.erase("specs");
         j["recentlyClosed"] = Json::array({kClosedEntry, broken});
         j["selected"] = "00000000-0000-0000-0000-000000000014";
         j["folders"] =
             Json::array({{{"id", "00000000-0000-0000-0000-000000000016"}, {"name", "F"}}});
       },
       [](const Snapshot& s) {
         EXPECT_FALSE(s.recentlyClosed);
         EXPECT_TRUE(s.selected);
         EXPECT_EQ(s.folders->size(), 1u);
       }},
      {"readable closed entries load",
       [](Json& j) { j["recentlyClosed"] = Json::array({kClosedEntry}); },
       [](const Snapshot& s) { EXPECT_EQ(s.recentlyClosed->at(0).savedPanes.size(), 1u); }},
      {"null selection reads as none", [](Json& j) { j["selected"] = nullptr; },
       [](const Snapshot& s) { EXPECT_FALSE(s.selected); }},
      {"unreadable launch mode and default mode read as absent",
       [&](Json& j) {
         // An unknown mode costs just the mode, and the model beside it survives. A model that is
         // not text is treated more strictly and rejects the file, as a later case shows.
         pane(j)["launch"] = {{"model", "opus"}, {"permissionMode", "weird"}};
       },
       [](const Snapshot& s) {
         EXPECT_EQ(s.panes[0].launch->model(), "opus");
         EXPECT_FALSE(s.panes[0].launch->permissionMode());
       }},
      {"unescaped slashes read like escaped ones", [&](Json& j) { ws(j)["cwd"] = "/a/b"; },
       [](const Snapshot& s) { EXPECT_EQ(s.workspaces[0].cwd, "/a/b"); }},
      {"unknown keys are ignored",
       [&](Json& j) {
         j["future"] = 1;
         ws(j)["future"] = {1, 2};
       },
       [](const Snapshot&) {}},
      {"lower-case ids read",
       [&](Json& j) { ws(j)["focused"] = "0000000a-0000-0000-0000-00000000000b"; },
       [](const Snapshot& s) { EXPECT_TRUE(s.workspaces[0].focused); }},
      {"invalid folderId rejects", [&](Json& j) { ws(j)["folderId"] = "nope"; }, nullptr},
      {"invalid focused rejects", [&](Json& j) { ws(j)["focused"] = "nope"; }, nullptr},
      {"isPinned as a string rejects", [&](Json& j) { ws(j)["isPinned"] = "true"; }, nullptr},
      {"isUnread as a number rejects", [&](Json& j) { ws(j)["isUnread"] = 1; }, nullptr},
      {"null title rejects", [&](Json& j) { ws(j)["title"] = nullptr; }, nullptr},
      {"layout with both cases rejects",
       [&](Json& j) {
         // The minimal file's "leaf" stays in place, so the layout now names two cases at once and
         // neither is preferred.
         ws(j)["layout"]["split"] = {{"axis", "vertical"}, {"children", Json::array()}};
       },
       nullptr},
      {"pane without agent rejects", [&](Json& j) { pane(j).erase("agent"); }, nullptr},
      {"unknown agent rejects", [&](Json& j) { pane(j)["agent"] = "robot"; }, nullptr},
      {"invalid pane account id rejects", [&](Json& j) { pane(j)["accountId"] = "x"; }, nullptr},
      {"launch model that is not text rejects",
       [&](Json& j) {
         pane(j)["launch"] = {{"model", 5}};
       },
       nullptr},
      {"invalid selection rejects", [](Json& j) { j["selected"] = "x"; }, nullptr},
      {"folder with an unknown colour rejects",
       [](Json& j) {
         // Folders are stricter than workspaces: an unknown colour on a workspace reads as none,
         // but on a folder it rejects the file.
         j["folders"] = Json::array(
             {{{"id", "00000000-0000-0000-0000-000000000016"}, {"name", "F"}, {"color", "gold"}}});
       },
       nullptr},
      {"invalid collapsed folder id rejects", [](Json& j) { j["collapsedFolders"] = {"x"}; },
       nullptr},
      {"missing panes rejects", [](Json& j) { j.erase("panes"); }, nullptr},
      {"top level array rejects", [](Json& j) { j = Json::array(); }, nullptr},
  };
  // Keeps the wire log quiet while the cases feed in bad values. The sink is shared by the
  // process, so it is cleared again after the loop.
  ossel::setWireLogSink([](std::string_view) {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json file = minimalFile();
    c.edit(file);
    // Decodes the text directly, without a store, so no file is touched. Ids are checked for their
    // form and not for what they name: the lower-case focused id belongs to no pane in the file
    // and still reads.
    auto result = ossel::wire::decode<WorkspaceSnapshot>(file.dump());
    if (!c.check) {
      EXPECT_FALSE(result);
    } else {
      // Must stop the test on failure, since the check below dereferences the result.
      ASSERT_TRUE(result) << result.error().describe();
      c.check(*result);
    }
  }
  ossel::setWireLogSink(nullptr);
}

TEST(WorkspaceStoreTests, MissingFileLoadsNothingAndLogsNothing) {
  TemporaryFolder folder;
  testing::LogRecorder log;
  WorkspaceStore store(folder.path() / "workspaces.json");
  // A missing file is an ordinary state, unlike a damaged one: load() gives nothing, and the
  // recorder, which was set up before the call, must stay empty.
  EXPECT_FALSE(store.load().has_value());
  EXPECT_TRUE(log.lines().empty());
}

TEST(WorkspaceStoreTests, UnreadableFileIsMovedAsideBeforeAnythingIsSaved) {
  TemporaryFolder folder;
  testing::LogRecorder log;
  ossel::setWireLogSink([](std::string_view) {});
  const auto url = folder.path() / "workspaces.json";
  // 2025-03-01 09:30:00 UTC
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1740821400));

  // Two kinds of damage: text that breaks off inside a value and does not parse, and valid JSON
  // without the required "workspaces" key. Both must take the same path.
  for (const std::string& damaged :
       {std::string("{\"workspaces\": [tru"), std::string("{\"panes\":[]}")}) {
    SCOPED_TRACE(damaged);
    // In the second round this overwrites the file that the first round's write left behind.
    writeFile(url, damaged);
    WorkspaceStore store(url);
    // The fixed time makes the new name predictable. The move happens inside load(), so the old
    // contents are already out of the way when the write below creates a fresh file under the
    // original name.
    EXPECT_FALSE(store.load(when).has_value());
    EXPECT_FALSE(std::filesystem::exists(url));
    ASSERT_FALSE(store.write(WorkspaceSnapshot{}).has_value());
    // An empty snapshot writes just its two required lists. Absent optional values leave no key
    // behind.
    EXPECT_EQ(readFile(url), R"({"panes":[],"workspaces":[]})");
  }
  // The same second twice: the second file gets its own name.
  EXPECT_EQ(readFile(folder.path() / "workspaces.json.unreadable-20250301T093000Z"),
            "{\"workspaces\": [tru");
  EXPECT_EQ(readFile(folder.path() / "workspaces.json.unreadable-20250301T093000Z-2"),
            "{\"panes\":[]}");
  EXPECT_THAT(log.messages("store"), Contains(StartsWith("could not read workspaces: ")));
  // The expected text is a prefix, so it fits the plain name as well as the one ending in -2.
  EXPECT_THAT(log.messages("store"),
              Contains(StartsWith("moved the unreadable workspaces file aside as "
                                  "workspaces.json.unreadable-20250301T093000Z")));
  ossel::setWireLogSink(nullptr);
}

TEST(WorkspaceStoreTests, WriteIntoAMissingFolderFailsWithoutLeavingAFile) {
  TemporaryFolder folder;
  // The folder "gone" is not created beforehand. The store must report the failure instead of
  // making the missing parent.
  WorkspaceStore store(folder.path() / "gone" / "workspaces.json");
  auto failure = store.write(goldenSnapshot());
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, WorkspaceStoreError::Kind::writeFailed);
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "gone"));
}

} // namespace
} // namespace tavrin
