/*
 * The tests write a transcript file in steps and check what a TranscriptTailer makes of it after
 * each poll. A poll reads the complete lines added since the last one, numbers the new entries and
 * returns them, while the tailer keeps a bounded window of items and a bounded memory of ids. The
 * tests cover long, shortened and replaced files, the static line reader that works without a
 * tailer, and the way entries turn into chat items. The last ones let the tailer poll by itself on
 * a run loop and read a file while another thread writes it.
 */
#include "Tavrin/agent/MemoryMediaStore.hpp"
#include "Tavrin/agent/TranscriptTailer.hpp"
#include "TranscriptTestSupport.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "Vantrel/core/sync/SerialQueue.hpp"
#include "tests/support/Wait.hpp"

#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <random>
#include <thread>
#include <unistd.h>

namespace tavrin {
namespace {

using nlohmann::json;
using testing::describe;
using testing::messageLine;

// Includes the line feed, without which the tailer would treat the record as still being written.
std::string say(std::string_view uuid, std::string_view text) {
  return messageLine("assistant", uuid, json::array({{{"type", "text"}, {"text", text}}})) + "\n";
}

// A transcript in a scratch folder with a tailer on it.
class TailerTest : public ::testing::Test {
protected:
  // Opens the file by its path each time, so it creates a missing file and follows a replaced one.
  // The bytes go out in a single write, and a short write fails the test.
  void append(std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  // The path gets a new file, not the old one emptied.
  void rewrite(std::string_view bytes) {
    std::filesystem::remove(path);
    append(bytes);
  }
  std::vector<std::string> pollIds() {
    std::vector<std::string> ids;
    for (const auto& item : tailer.poll()) ids.push_back(item.id);
    return ids;
  }

  testing::ScratchFolder scratch;
  std::string path = (scratch.path() / "session.jsonl").string();
  MemoryMediaStore media;
  // Built from path and media, so it must stay declared after them; it is also destroyed before
  // them.
  TranscriptTailer tailer{path, media, TranscriptKind::main};
};

TEST_F(TailerTest, ReadsOnlyCompleteLinesOnce) {
  EXPECT_TRUE(tailer.poll().empty()); // no file yet
  std::string second = say("u2", "second");
  // The second record stops after 20 bytes, so the next poll may return just the first.
  append(say("u1", "first") + second.substr(0, 20));
  EXPECT_EQ(describe(tailer.poll()), std::vector<std::string>{"1 u1#0 assistant text: first"});
  EXPECT_TRUE(tailer.poll().empty());
  // Completes the second record, then adds a blank line, a known id with a different text and
  // broken JSON. None of these three gives an item, so the id alone decides what counts as a
  // repeat.
  append(second.substr(20) + "\n\n" + say("u1", "first again") + "{broken\n");
  EXPECT_EQ(describe(tailer.poll()), std::vector<std::string>{"2 u2#0 assistant text: second"});
  EXPECT_FALSE(tailer.isTruncated());
  EXPECT_EQ(tailer.items().size(), 2u);
}

TEST_F(TailerTest, LongFileIsReadFromItsLastPart) {
  struct Case {
    std::uint64_t size;
    std::vector<std::string> ids;
    bool truncated;
  };
  // Used to move the cut from inside the first line to its end.
  const std::uint64_t firstLine = say("u1", "first").size();
  // At exactly the limit the whole file is read. One byte more puts the cut one byte into the
  // first line, which is then lost, and the tailer reports that it is truncated.
  for (const Case& c : {Case{TranscriptTailer::firstReadBytes, {"u1#0", "u2#0"}, false},
                        Case{TranscriptTailer::firstReadBytes + 1, {"u2#0"}, true},
                        // The cut falls exactly where the second line starts.
                        Case{TranscriptTailer::firstReadBytes + firstLine, {"u2#0"}, true}}) {
    SCOPED_TRACE(c.size);
    // A new tailer for each case, since the size limit tested here belongs to the first read and
    // the ids repeat.
    TranscriptTailer fresh(path, media, TranscriptKind::main);
    std::string first = say("u1", "first");
    // Built once with an empty text to measure the record around it, then filled with as many x as
    // are missing from the wanted size. An x takes one byte in JSON, so the sum is exact.
    std::string second = say("u2", "");
    second = say("u2", std::string(c.size - first.size() - second.size(), 'x'));
    rewrite(first + second);
    ASSERT_EQ(std::filesystem::file_size(path), c.size);
    std::vector<std::string> ids;
    for (const auto& item : fresh.poll()) ids.push_back(item.id);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(fresh.isTruncated(), c.truncated);
  }
}

// More than maxReadBytes appended since the last look by a reader that only wants what is new:
// the newest part is read from the first line that starts in it, which may start right at the
// cut.
TEST_F(TailerTest, ALongStretchSinceTheLastLookIsReadFromItsFirstWholeLine) {
  struct Case {
    std::uint64_t lastLine; // bytes, line feed included
    bool read;
  };
  for (const Case& c :
       {Case{TranscriptTailer::maxReadBytes, true}, Case{TranscriptTailer::maxReadBytes - 1, true},
        Case{TranscriptTailer::maxReadBytes + 1, false}}) {
    SCOPED_TRACE(c.lastLine);
    rewrite("start\n");
    // Stands after "start", so what is appended next is the stretch to be read.
    auto state = TranscriptTailer::ReadState::fromEndOf(path);
    const std::string last = std::string(c.lastLine - 1, 'z') + "\n";
    // The cut lies maxReadBytes before the end. With a last line of that length it falls right on
    // the line's start; one byte less puts it on the line feed of "before"; one byte more puts it
    // inside the last line, and then no line starts in the part that is read. "before" is lost in
    // all three cases.
    append("before\n" + last);
    std::vector<std::size_t> lines;
    TranscriptTailer::readLines(path, state,
                                [&](std::string_view line) { lines.push_back(line.size()); });
    // Lines are handed over without their line feed, hence one byte less.
    EXPECT_EQ(lines,
              c.read ? std::vector<std::size_t>{c.lastLine - 1} : std::vector<std::size_t>{});
  }
}

TEST_F(TailerTest, LaterPollsReadAtMostTheirShare) {
  // The first poll has its own limit and may skip the start of a long file, so it is spent on a
  // short one before the bulk arrives.
  append(say("u0", "start"));
  EXPECT_EQ(pollIds().size(), 1u);
  std::string bulk;
  std::vector<std::string> expected;
  // Two full shares and a little more, which takes three polls.
  while (bulk.size() < 2 * TranscriptTailer::maxReadBytes + 1000) {
    std::string id = "r" + std::to_string(expected.size());
    bulk += say(id, std::string(1000, 'y'));
    expected.push_back(id + "#0");
  }
  append(bulk);
  // "r0" makes the shortest record, so this is the largest number that fits in one share. The one
  // added below allows for a record begun in the share before.
  std::size_t perPoll = TranscriptTailer::maxReadBytes / say("r0", std::string(1000, 'y')).size();
  std::vector<std::string> all;
  for (int poll = 0; poll < 3; ++poll) {
    auto ids = pollIds();
    EXPECT_LE(ids.size(), perPoll + 1);
    // True after the first and second poll, false once the third has reached the end.
    EXPECT_EQ(tailer.hasMore(), poll < 2);
    all.insert(all.end(), ids.begin(), ids.end());
  }
  EXPECT_EQ(all, expected);
}

TEST_F(TailerTest, WindowKeepsTheNewestItems) {
  std::string lines;
  for (int i = 0; i < 2500; ++i) lines += say("u" + std::to_string(i), "x");
  append(lines);
  auto items = tailer.poll();
  ASSERT_EQ(items.size(), 2500u);
  EXPECT_EQ(items.back().seq, 2500);
  // The poll returns all 2500 items, but the window drops the oldest. With u500 at its front it
  // holds u500 to u2499, 2000 items.
  ASSERT_EQ(tailer.items().size(), TranscriptTailer::windowSize);
  EXPECT_EQ(tailer.items().front().id, "u500#0");
  // The file was read in full; here it is the window that lost items.
  EXPECT_TRUE(tailer.isTruncated());
}

TEST_F(TailerTest, SeenIdsAreBounded) {
  std::string lines;
  // One id more than the tailer remembers, so the last of them pushes out u0.
  for (std::size_t i = 0; i <= TranscriptTailer::maxSeenIds; ++i)
    lines += say("u" + std::to_string(i), "x");
  // u1 has to come before u0: taking u0 in again as new would push out the next oldest id, which
  // is u1.
  append(lines + say("u1", "repeat") + say("u0", "repeat"));
  auto ids = pollIds();
  // u1 is still remembered; u0 was the oldest and is forgotten.
  ASSERT_EQ(ids.size(), TranscriptTailer::maxSeenIds + 2);
  EXPECT_EQ(ids.back(), "u0#0");
}

TEST_F(TailerTest, ShorterOrReplacedFileStartsOver) {
  append(say("u1", "one") + say("u2", "two") + say("u3", "three"));
  EXPECT_EQ(pollIds().size(), 3u);

  rewrite(say("v1", "new"));
  // The numbering goes on at 4, although the items start over and just one is left.
  EXPECT_EQ(describe(tailer.poll()), std::vector<std::string>{"4 v1#0 assistant text: new"});
  EXPECT_EQ(tailer.items().size(), 1u);

  // A different file at the same path, longer than what was read: read from its start.
  std::string replacement = say("w1", "replaced") + say("v1", "new") + say("w2", "more");
  // Written beside the old file and moved over it, so the two exist at the same time and cannot
  // share a file number. The new file is longer than what was read, so its size does not give the
  // change away.
  std::string other = path + ".new";
  {
    std::ofstream out(other, std::ios::binary);
    out << replacement;
  }
  std::filesystem::rename(other, path);
  // v1 arrives a second time, as number 6: starting over also forgets the ids seen so far.
  EXPECT_EQ(describe(tailer.poll()), (std::vector<std::string>{"5 w1#0 assistant text: replaced",
                                                               "6 v1#0 assistant text: new",
                                                               "7 w2#0 assistant text: more"}));
  EXPECT_EQ(tailer.items().front().id, "w1#0");
}

// A reader of what is appended from now on: a file absent at the start is read from its first
// line once it appears, one there already from its end (a line being written counts from the
// next), and one replaced later from its new end.
TEST_F(TailerTest, OnlyNewLinesFromTheEndOrFromTheStartOfAFileThatAppearsLater) {
  // The state is passed by reference because each read moves it forward.
  const auto read = [&](TranscriptTailer::ReadState& state) {
    std::vector<std::string> lines;
    TranscriptTailer::readLines(path, state,
                                [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
  };
  using Lines = std::vector<std::string>;

  auto state = TranscriptTailer::ReadState::fromEndOf(path);
  EXPECT_EQ(read(state), Lines{});
  append("a\nb\n");
  EXPECT_EQ(read(state), (Lines{"a", "b"})) << "appeared after the start";

  // The position now lies inside a line. Its remaining part, " line", must not be reported as if
  // it were a line of its own.
  append("half");
  state = TranscriptTailer::ReadState::fromEndOf(path);
  append(" line\nc\n");
  EXPECT_EQ(read(state), Lines{"c"}) << "there at the start, inside a line";

  state = TranscriptTailer::ReadState::fromEndOf(path);
  append("d\n");
  EXPECT_EQ(read(state), Lines{"d"}) << "there at the start, at a line's end";

  const std::string copy = path + ".copy";
  {
    std::ofstream out(copy);
    out << "old\nolder\n";
  }
  std::filesystem::rename(copy, path);
  // The tailer would read a replaced file from its start. With a state taken from the end, the two
  // old lines are passed over.
  EXPECT_EQ(read(state), Lines{}) << "replaced";
  append("e\n");
  EXPECT_EQ(read(state), Lines{"e"});
}

TEST_F(TailerTest, EntriesBecomeItems) {
  std::string image = messageLine(
      "user", "u2",
      json::array(
          {{{"type", "image"},
            {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "AQID"}}}}}));
  std::string thinking = messageLine(
      "assistant", "a1",
      json::array(
          {{{"type", "thinking"}, {"thinking", std::string(9000, 't')}},
           {{"type", "tool_use"},
            {"id", "t1"},
            {"name", "Bash"},
            {"input", {{"command", "ls /missing/a.png"}, {"pad", std::string(5000, 'p')}}}}}));
  std::string notices =
      messageLine("user", "u3",
                  "<task-notification><task-id>a7</task-id><status>failed</status>"
                  "<summary>Tests broke</summary></task-notification>") +
      "\n" +
      messageLine(
          "user", "u4",
          "<task-notification><task-id>a8</task-id><status>done</status></task-notification>");
  // Five items are expected from six entries: the image, the thinking, the tool call and the two
  // notices. The sixth is the path named in the command, whose file does not exist.
  append(image + "\n" + thinking + "\n" + notices + "\n");
  auto items = tailer.poll();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(describe(items[0]), "1 u2#0 user media: image.png image/png");
  EXPECT_EQ(*media.data(std::get<ossel::ChatBlock::Media>(items[0].block.value()).ref.id),
            (std::vector<std::uint8_t>{1, 2, 3}));
  const auto& think = std::get<ossel::ChatBlock::Thinking>(items[1].block.value());
  // 9000 characters are cut to 8192, and an ellipsis marks the cut.
  EXPECT_EQ(think.text, std::string(8192, 't') + "\u2026");
  const auto& use = std::get<ossel::ChatBlock::ToolUse>(items[2].block.value());
  EXPECT_EQ(use.summary, "ls /missing/a.png");
  // The input is cut at 4096 bytes, and the three more are the length of an ellipsis in UTF-8. The
  // summary above is still whole.
  EXPECT_EQ(use.input.size(), 4096u + 3);
  // The missing file's path gives no item (no seq is spent on it).
  EXPECT_EQ(describe(items[3]), "4 u3#0 system text: \u2715 Tests broke");
  EXPECT_EQ(describe(items[4]), "5 u4#0 system text: \u2713 Agent finished");
  // The a8 notice reported success, so it is not in the set.
  EXPECT_EQ(tailer.failedAgents(), std::set<std::string>{"a7"});

  // The refused path is not tried again.
  std::size_t calls = media.registerCalls();
  // The same record again, so its ids are all known. This includes the path's id, although no item
  // ever carried it.
  append(thinking + "\n");
  EXPECT_TRUE(tailer.poll().empty());
  EXPECT_EQ(media.registerCalls(), calls);
}

TEST_F(TailerTest, NamedMediaFileBecomesAnItem) {
  // The content is not a real PNG, so the image/png below comes from the file's name.
  auto shot = scratch.write("shot.png", "PNGDATA");
  append(say("u1", "see " + shot.string()));
  auto items = tailer.poll();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(describe(items[1]), "2 u1#1 assistant media: shot.png image/png");
}

TEST_F(TailerTest, OverlongLineIsSkipped) {
  append(say("u1", "before"));
  std::vector<std::string> ids = pollIds();
  // The text alone has maxLineBytes characters, and the record around it takes the line past the
  // limit.
  append(say("big", std::string(TranscriptTailer::maxLineBytes, 'z')) + say("u2", "after"));
  // A poll reads a limited share, so getting past the long line may take several. The limit of
  // twelve keeps a tailer that is stuck from looping for good.
  for (int i = 0; i < 12 && (ids.empty() || ids.back() != "u2#0"); ++i) {
    auto more = pollIds();
    ids.insert(ids.end(), more.begin(), more.end());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"u1#0", "u2#0"}));
}

TEST_F(TailerTest, FollowsOnTheMainExecutor) {
  vantrel::ManualRunLoop loop;
  vantrel::SerialQueue reader("test.transcripts");
  // Changed by the callback, which runs on the loop and not on the reader queue, so it needs no
  // lock.
  std::vector<std::string> seen;
  append(say("u1", "one"));
  tailer.follow(
      loop, std::chrono::seconds(1),
      [&](std::vector<ossel::ChatItem> items) {
        EXPECT_TRUE(loop.isCurrent());
        for (auto& item : items) seen.push_back(item.id);
      },
      &reader);
  ASSERT_TRUE(loop.runUntil([&] { return seen.size() == 1; }, std::chrono::seconds(10)));
  append(say("u2", "two"));
  // The loop's clock moves just when the test advances it. At 999 ms the one second interval is
  // one millisecond short.
  loop.advance(std::chrono::milliseconds(999));
  // The next poll is not due yet; nothing arrives.
  EXPECT_FALSE(loop.runUntil([&] { return seen.size() == 2; }, std::chrono::milliseconds(50)));
  loop.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(loop.runUntil([&] { return seen.size() == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(seen, (std::vector<std::string>{"u1#0", "u2#0"}));

  tailer.stop();
  append(say("u3", "three"));
  // Five intervals pass, so a poll that was still scheduled would show up here.
  loop.advance(std::chrono::seconds(5));
  loop.runUntilIdle();
  EXPECT_EQ(seen.size(), 2u);
  // Stopping ends the timed polls but keeps the reading position, so a poll by hand returns just
  // the new record.
  EXPECT_EQ(pollIds(), std::vector<std::string>{"u3#0"});
}

TEST_F(TailerTest, FollowCatchesUpWithoutWaitingForTheInterval) {
  vantrel::ManualRunLoop loop;
  std::size_t seen = 0;
  append(say("u0", "start"));
  tailer.follow(loop, std::chrono::seconds(1),
                [&](std::vector<ossel::ChatItem> items) { seen += items.size(); });
  loop.runUntilIdle();
  ASSERT_EQ(seen, 1u);
  std::string bulk;
  std::size_t records = 0;
  // More than two shares, so at least three reads are needed.
  while (bulk.size() < 2 * TranscriptTailer::maxReadBytes + 1)
    bulk += say("r" + std::to_string(records++), std::string(100'000, 'q'));
  append(bulk);
  // A single interval passes, yet all records must arrive: while more is waiting, the next read
  // does not wait for the timer.
  loop.advance(std::chrono::seconds(1));
  loop.runUntilIdle();
  EXPECT_EQ(seen, 1 + records);
  EXPECT_FALSE(tailer.hasMore());
}

// Stages of the writer and the reader in the test below.
class Stages {
public:
  // Wakes all waiters; each checks for itself whether its stage has come. Callers must pass rising
  // numbers, because the value is simply replaced.
  void reach(int stage) {
    std::lock_guard lock(_mutex);
    _stage = stage;
    _changed.notify_all();
  }
  // Returns false after 60 seconds, so that a failure on one side does not leave the other waiting
  // for good. A stage that has already passed counts as reached, so it does not matter who comes
  // first.
  bool waitFor(int stage) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, std::chrono::seconds(60), [&] { return _stage >= stage; });
  }
  bool reached(int stage) {
    std::lock_guard lock(_mutex);
    return _stage >= stage;
  }

private:
  std::mutex _mutex;
  std::condition_variable _changed;
  // Guarded by _mutex.
  int _stage = 0;
};

// Another thread writes three generations of the transcript in random pieces: the first with a
// 20 MiB line, the second after truncating the file, the third in a file that replaces it.
// Every complete entry of each generation arrives once, in order.
TEST_F(TailerTest, FileWrittenByAnotherThread) {
  // Used up before the writer starts. The writer has a generator of its own, as one must not be
  // shared between threads without a lock.
  std::mt19937 random(7);
  auto generation = [&](std::string_view prefix, int count, std::vector<std::string>& ids) {
    std::string bytes;
    for (int i = 0; i < count; ++i) {
      std::string id = std::string(prefix) + std::to_string(i);
      // Record a150 gets 20 MiB; the others get 1 to 400 characters.
      std::size_t length = prefix == "a" && i == count / 2 ? (20u << 20) : 1 + random() % 400;
      bytes += say(id, std::string(length, static_cast<char>('a' + i % 26)));
      ids.push_back(id + "#0");
    }
    return bytes;
  };
  std::vector<std::string> first, second, third;
  std::string gen1 = generation("a", 300, first);
  std::string gen2 = generation("b", 300, second);
  std::string gen3 = generation("c", 600, third);
  // The line feed found is followed by nine bytes of the next record, so the replacing file ends
  // inside a line that a later append completes.
  std::size_t gen3Head = gen3.find('\n', gen3.size() / 2) + 10; // mid-line

  Stages stages;
  std::jthread writer([&] { // joined even when an assertion below returns early
    std::mt19937 pieces(11);
    auto appendRandomly = [&](std::string_view bytes) {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      while (!bytes.empty()) {
        // About one piece in eight may be up to 3,000,000 bytes long and the others up to 700, so
        // the reader meets both many lines at once and lines in fragments.
        std::size_t n = std::min<std::size_t>(bytes.size(),
                                              1 + pieces() % (pieces() % 8 == 0 ? 3'000'000 : 700));
        ssize_t wrote = ::write(fd, bytes.data(), n);
        if (wrote <= 0) break;
        // A write may take fewer bytes than asked for; the rest goes into the next round.
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
        if (pieces() % 4 == 0) std::this_thread::yield();
      }
      ::close(fd);
    };
    appendRandomly(gen1);
    // Stage 1 says that the reader has the whole first generation, so truncating loses nothing it
    // still expects.
    if (!stages.waitFor(1)) return;
    ::truncate(path.c_str(), 0);
    stages.reach(2);
    // The reader must find the file empty before new bytes arrive. It is still the same file, so
    // its shorter length is the sign that it starts over.
    if (!stages.waitFor(3)) return;
    appendRandomly(gen2);
    // The second generation must be read in full before its file is replaced, or its last records
    // would be gone.
    if (!stages.waitFor(4)) return;
    std::string other = path + ".new";
    {
      std::ofstream out(other, std::ios::binary);
      out << gen3.substr(0, gen3Head);
    }
    // The rename is atomic, so the reader finds either the old file or the new one at the path and
    // no gap between them.
    std::filesystem::rename(other, path);
    appendRandomly(std::string_view(gen3).substr(gen3Head));
  });

  // Kept outside collect, so the numbers must go on rising across all three generations.
  std::int64_t lastSeq = 0;
  auto collect = [&](std::size_t count) {
    std::vector<std::string> ids;
    pellmoor::testing::waitUntil([&] {
      for (const auto& item : tailer.poll()) {
        EXPECT_GT(item.seq, lastSeq);
        lastSeq = item.seq;
        ids.push_back(item.id);
      }
      EXPECT_LE(tailer.items().size(), TranscriptTailer::windowSize);
      // Stops at the expected count or above it, so a record delivered twice makes the list differ
      // from the expected one.
      return ids.size() >= count;
    });
    return ids;
  };
  EXPECT_EQ(collect(first.size()), first);
  stages.reach(1);
  ASSERT_TRUE(stages.waitFor(2));
  EXPECT_TRUE(tailer.poll().empty()); // sees the truncation and starts over
  stages.reach(3);
  EXPECT_EQ(collect(second.size()), second);
  stages.reach(4);
  EXPECT_EQ(collect(third.size()), third);
  // After this the file no longer changes, and the last poll can prove that nothing is left over
  // or repeated.
  writer.join();
  EXPECT_TRUE(tailer.poll().empty());
}

} // namespace
} // namespace tavrin
