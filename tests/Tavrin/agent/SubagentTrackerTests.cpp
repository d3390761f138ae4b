/*
 * The tests build a folder of sub-agent metadata and transcript files, let a SubagentTracker scan
 * it and compare the AgentRun list that comes back. The fixture starts from a copy of the sample
 * folder, whose one valid run is a1, and tests then add, overwrite or remove files in that copy.
 * Metadata decides whether a run exists and what state it is in, while the transcript supplies
 * times, tool count and activity. The fixture's tracker lives as long as its test, so later scans
 * also exercise what it kept from earlier ones.
 */
#include "Tavrin/agent/SubagentTracker.hpp"
#include "TranscriptTestSupport.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tavrin {
namespace {

using namespace std::chrono;
using nlohmann::json;
using ossel::AgentRun;
using Status = AgentRun::Status;

// Counts from 10:00 UTC, so at(9250ms) is 10:00:09.250.
ossel::WireDate at(std::chrono::milliseconds sinceTen) {
  return sys_days(2025y / March / 1) + 10h + sinceTen;
}

// The uuid doubles as the tool call id. The input holds just a description, which gives Grep and
// Edit no summary, so a run's activity falls back to the tool name.
std::string toolLine(std::string_view uuid, std::string_view stamp, std::string_view tool) {
  return testing::messageLine("assistant", uuid,
                              json::array({{{"type", "tool_use"},
                                            {"id", uuid},
                                            {"name", tool},
                                            {"input", {{"description", "x"}}}}}),
                              stamp) +
         "\n";
}

class TrackerTest : public ::testing::Test {
protected:
  TrackerTest() {
    std::filesystem::copy(std::string(PELLMOOR_TEST_DATA_DIR) + "/transcripts/subagents", folder);
  }
  void writeMeta(std::string_view id, const json& meta) {
    scratch.write("subagents/agent-" + std::string(id) + ".meta.json", meta.dump());
  }
  void writeTranscript(std::string_view id, std::string_view text) {
    scratch.write("subagents/agent-" + std::string(id) + ".jsonl", text);
  }
  std::vector<AgentRun> scan(const std::set<std::string>& failed = {}) {
    return tracker.scanRuns(folder, failed);
  }

  testing::ScratchFolder scratch;
  // Built from scratch, so it must stay declared after it.
  std::filesystem::path folder = scratch.path() / "subagents";
  SubagentTracker tracker;
};

TEST_F(TrackerTest, RunningSubagent) {
  auto runs = scan();
  ASSERT_EQ(runs.size(), 1u); // not the empty id, not the notes
  AgentRun expected("a1", "toolu_task1", "code-reviewer", "Review the parser changes",
                    Status::running, false, at(500ms), std::nullopt, 3, "Bash");
  EXPECT_EQ(runs[0], expected);
}

TEST_F(TrackerTest, StatusFromMetadataAndFailures) {
  struct Case {
    const char* name;
    json meta;
    std::set<std::string> failed;
    Status status;
    bool background;
  };
  // Neighbouring cases write 17, 18, 17 and 29 bytes, so each rewrite changes the file size and
  // the tracker can tell that the metadata is new.
  const Case cases[] = {
      {"finished", {{"finished", true}}, {}, Status::done, false},
      {"finished not a boolean", {{"finished", "yes"}}, {}, Status::running, false},
      {"failed whatever finished says", {{"finished", true}}, {"a1"}, Status::failed, false},
      {"background request", {{"requestShape", "background"}}, {}, Status::running, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeMeta("a1", c.meta);
    auto runs = scan(c.failed);
    ASSERT_EQ(runs.size(), 1u);
    const AgentRun& run = runs[0];
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.isBackground, c.background);
    EXPECT_EQ(run.type, "Agent");
    EXPECT_EQ(run.description, "");
    EXPECT_EQ(run.toolUseId, std::nullopt);
    EXPECT_EQ(run.toolCount, 3);
    // A running agent shows its activity and has no end time; a finished or failed one has an end
    // time and no activity.
    bool running = c.status == Status::running;
    EXPECT_EQ(run.activity, running ? std::optional<std::string>("Bash") : std::nullopt);
    EXPECT_EQ(run.endedAt, running ? std::nullopt : std::optional(at(9250ms)));
  }
}

TEST_F(TrackerTest, RunOrder) {
  // b2 is written first and both start at 09:00, so the id has to break the tie. Both come before
  // a1, which starts at 10:00:00.500, and runs without a start time go last, again by id.
  for (std::string_view id : {"b2", "b1"}) {
    writeMeta(id, json::object());
    writeTranscript(id, toolLine("x", "2025-03-01T09:00:00.000Z", "Grep") +
                            toolLine("y", "2025-03-01T09:00:01.000Z", "Edit"));
  }
  writeMeta("c0", json::object()); // no transcript: no start time
  writeMeta("c1", json::object());
  writeTranscript("c1", "");
  std::vector<std::string> ids;
  for (const auto& run : scan()) ids.push_back(run.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"b1", "b2", "a1", "c0", "c1"}));
  auto runs = scan();
  EXPECT_EQ(runs[0].activity, std::optional<std::string>("Edit")); // no summary: the name alone
  EXPECT_EQ(runs[3].toolCount, 0);
  EXPECT_EQ(runs[3].activity, std::nullopt);
}

TEST_F(TrackerTest, UnchangedFilesAreNotReadAgain) {
  auto first = scan();
  ASSERT_EQ(first.size(), 1u);
  // Same size and times, different contents: only a re-read could notice.
  auto meta = folder / "agent-a1.meta.json";
  struct stat before {};
  ASSERT_EQ(::stat(meta.c_str(), &before), 0);
  scratch.write("subagents/agent-a1.meta.json",
                std::string(static_cast<std::size_t>(before.st_size), '#'));
  timespec times[2] = {before.st_atim, before.st_mtim};
  // Writing the file moved its times, so they are put back before the scan.
  ASSERT_EQ(::utimensat(AT_FDCWD, meta.c_str(), times, 0), 0);
  EXPECT_EQ(scan(), first);

  // A real change is read: the metadata is no longer an object, so the run is left out.
  times[1].tv_sec += 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, meta.c_str(), times, 0), 0);
  EXPECT_TRUE(scan().empty());

  // The transcript is still there, but without metadata it makes no run.
  std::filesystem::remove(meta);
  EXPECT_TRUE(scan().empty());
  EXPECT_TRUE(tracker.scanRuns(scratch.path() / "missing", {}).empty());
}

TEST_F(TrackerTest, CacheIsBounded) {
  SubagentTracker small(2);
  for (std::string_view id : {"d1", "d2", "d3"}) writeMeta(id, json::object());
  // The limit applies to what is remembered, not to the result: a1 and the three new runs all come
  // back.
  EXPECT_EQ(small.scanRuns(folder, {}).size(), 4u);
  EXPECT_EQ(small.cachedCount(), 2u);
}

TEST(SubagentTracker, Paths) {
  EXPECT_EQ(SubagentTracker::folderFor("/p/abc.jsonl"), std::filesystem::path("/p/abc/subagents"));
  EXPECT_EQ(SubagentTracker::folderFor("/p/abc.json"), std::nullopt);
  EXPECT_EQ(SubagentTracker::transcriptFor("/p/abc/subagents", "a1"),
            std::filesystem::path("/p/abc/subagents/agent-a1.jsonl"));
}

} // namespace
} // namespace tavrin
