// The clipboard protocol (OSC 5522) through the parser of a real terminal with the real hooks,
// against a fake host that answers at once, late from another thread, twice, or not at all.
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"
#include "Vantrel/graphics/GraphicsHooks.hpp"
#include "Vantrel/graphics/KittyClipboard.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <thread>

namespace vantrel {
namespace {

using Outcome = KittyClipboardBase64Decoder::Outcome;
using Strings = std::vector<std::string>;

// Uses the encoder of the code itself; the decoder cases below spell out their base64 by hand, so
// they do not depend on it.
std::string b64(std::string_view text) {
  return encodeKittyClipboardBase64(text);
}
std::string osc(const std::string& body) {
  return "\x1b]5522;" + body + "\x1b\\";
}
std::string reply(const std::string& text) {
  return "\x1b]5522;" + text + "\x1b\\";
}

// How the fake host answers a request.
enum class Answer { atOnce, late, twice, refuse, never };

// Records each request and answers it through respond() in the way answer selects. The recorded
// lists and the prepared answers are public, so a test sets them up, runs a request and then looks
// at what arrived.
class FakeHost : public TerminalDelegate {
public:
  // Touched by the test thread only while no continuation runs, or under the mutex.
  std::mutex mutex;
  // One entry per send() call, so tests can also check how many sends an answer took.
  std::vector<std::string> sends;
  KittyClipboardCapabilities capabilities{KittyClipboardCapabilities::all};
  Answer answer = Answer::atOnce;
  std::vector<std::string> types = {"text/plain", "image/png"};
  // A type without an entry is answered with a default-constructed result.
  std::map<std::string, std::vector<std::uint8_t>> contents;
  KittyClipboardPermissionResult permission{KittyClipboardPermissionResult::Kind::allow, false};
  KittyClipboardWriteResult writeResult = KittyClipboardWriteResult::success;
  std::vector<KittyClipboardWriteContent> written;
  std::vector<KittyClipboardPermissionRequest> prompts;
  std::vector<std::function<void()>> held; // late answers, run by release()
  std::vector<std::thread> threads;
  bool deliverPasteEvents = true;

  // Destroying a std::thread that is still joinable ends the program, so any left over are joined
  // first.
  ~FakeHost() override { joinThreads(); }

  void send(Terminal&, std::span<const std::uint8_t> data) override {
    std::lock_guard guard(mutex);
    sends.emplace_back(data.begin(), data.end());
  }
  bool kittyClipboardSendPasteEvent(Terminal& source, std::span<const std::uint8_t> data) override {
    // When off, the event is dropped and reported as not delivered; otherwise the inherited
    // implementation sends it.
    return deliverPasteEvents && TerminalDelegate::kittyClipboardSendPasteEvent(source, data);
  }
  KittyClipboardCapabilities kittyClipboardCapabilities(Terminal&) override {
    std::lock_guard guard(mutex);
    return capabilities;
  }
  bool kittyClipboardAvailableMimeTypes(
      Terminal&, KittyClipboardLocation,
      std::function<void(std::optional<std::vector<std::string>>)> completion) override {
    // The mutex stays locked while respond() runs an immediate completion. The completion
    // therefore must not call the host on the same thread, which would deadlock on this
    // non-recursive mutex.
    std::lock_guard guard(mutex);
    // The answer is copied at the time of the request, so a late answer does not see later changes
    // to types.
    return respond([completion, types = types] { completion(types); });
  }
  bool kittyClipboardRead(Terminal&, KittyClipboardLocation, const std::string& mimeType,
                          std::function<void(KittyClipboardReadResult)> completion) override {
    std::lock_guard guard(mutex);
    KittyClipboardReadResult result;
    if (auto found = contents.find(mimeType); found != contents.end())
      result = {KittyClipboardReadResult::Kind::data, found->second};
    return respond([completion, result] { completion(result); });
  }
  bool kittyClipboardWrite(Terminal&, KittyClipboardLocation,
                           const KittyClipboardWriteContent& content,
                           std::function<void(KittyClipboardWriteResult)> completion) override {
    std::lock_guard guard(mutex);
    // Recorded before the answer is chosen, so refused and unanswered writes are counted too.
    written.push_back(content);
    return respond([completion, result = writeResult] { completion(result); });
  }
  bool kittyClipboardRequestPermission(
      Terminal&, const KittyClipboardPermissionRequest& request,
      std::function<void(KittyClipboardPermissionResult)> completion) override {
    std::lock_guard guard(mutex);
    prompts.push_back(request);
    return respond([completion, result = permission] { completion(result); });
  }

  // Answers held back so far, each from a thread of its own.
  void release() {
    // The answers are taken out under the mutex but run without it, because an answer may lead to
    // a new request that locks it and adds to held.
    std::vector<std::function<void()>> answers;
    {
      std::lock_guard guard(mutex);
      answers.swap(held);
    }
    for (auto& answer : answers) threads.emplace_back(answer);
    joinThreads();
  }
  void joinThreads() {
    // join() may be called only once per thread, so the list is emptied afterwards.
    for (std::thread& thread : threads) thread.join();
    threads.clear();
  }
  std::string allSends() {
    std::lock_guard guard(mutex);
    std::string all;
    for (const std::string& s : sends) all += s;
    return all;
  }

private:
  // The caller holds the mutex, which also guards held. The result tells the terminal whether the
  // host accepted the request.
  bool respond(std::function<void()> call) {
    switch (answer) {
    case Answer::atOnce:
      call();
      return true;
    case Answer::twice:
      call();
      call();
      return true;
    case Answer::late:
      // Accepted now and answered only when release() runs.
      held.push_back(std::move(call));
      return true;
    case Answer::refuse:
      call(); // a completion for a refused request must be ignored
      return false;
    case Answer::never:
      // Accepted, but the completion is dropped, so the request stays open until something else
      // ends it.
      return true;
    }
    return false;
  }
};

// Runs each test on a real terminal with the hooks installed and the policy allowing everything. A
// request enters through feed() under the terminal lock, its continuations run on the clipboard
// queue, and received() waits for them before it takes the bytes sent.
class KittyClipboard : public ::testing::Test {
protected:
  // Shared with the terminal and kept by the fixture, so the recorded calls can be read after the
  // terminal is gone.
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::unique_ptr<Terminal> terminal;
  // Read by the terminal through kittyClipboardClock, in nanoseconds; only the tests move it.
  std::uint64_t clock = 1'000'000'000;
  int tokenCount = 0;

  void SetUp() override { make(KittyClipboardPolicy::all); }
  void TearDown() override {
    // Lets queued work finish while the terminal exists; the second call runs what its destruction
    // left on the queue.
    settle();
    terminal.reset();
    settle();
  }
  // May be called again in a test to replace the terminal with one under another policy.
  void make(std::uint8_t policy) {
    TerminalOptions options;
    options.cols = 20;
    options.rows = 6;
    options.kittyClipboardPolicy.rawValue = policy;
    terminal = std::make_unique<Terminal>(host, options);
    installGraphicsHooks(*terminal);
    terminal->kittyClipboardClock = [this] { return clock; };
  }
  template <typename Body> auto locked(Body&& body) {
    return terminal->terminalLock().with(std::forward<Body>(body));
  }
  void feed(const std::string& bytes) {
    locked([&] { terminal->feed(bytes); });
  }
  // Lets every queued continuation (and the ones they queue) run.
  static void settle() {
    // An empty sync returns once everything queued before it has run. Work queued by that work
    // needs another round, and 16 rounds cover the chains in these tests.
    for (int i = 0; i < 16; ++i) kittyClipboardQueue().sync([] {});
  }
  // Lets the host give every answer it held back, from other threads, until none is left.
  void answerAll() {
    // One round is not enough: a write first waits for the permission answer and only then asks
    // the host to write, which is held back again.
    for (int i = 0; i < 8; ++i) {
      settle();
      host->release();
    }
    settle();
  }
  // What the program received since the last call.
  std::vector<std::string> received() {
    settle();
    std::lock_guard guard(host->mutex);
    // Empties the list in the same step, so each call returns only what is new.
    return std::exchange(host->sends, {});
  }
  std::vector<std::string> exchange(const std::string& body) {
    feed(osc(body));
    return received();
  }
};

TEST(KittyClipboardBase64, StreamingDecoderCases) {
  struct Case {
    std::vector<std::string> calls;
    std::int64_t limit;
    Outcome last;
    std::string decoded;
    int quartetCount;
  };
  // The limit counts decoded bytes. "aGVsbG8" decodes "hel" and keeps three characters waiting for
  // a fourth. "QQ==QQ==" shows that padding ends a quartet, not the stream. "QR==" is invalid
  // because R is 17, binary 010001, and its low four bits must be zero; "aGVsbG9=" fails on its
  // spare bits in the same way, after "hel".
  const std::vector<Case> cases = {
      {{"aGVs", "bG8="}, 100, Outcome::accepted, "hello", 0},
      {{"aGV", "sbG8="}, 100, Outcome::accepted, "hello", 0},
      {{"aGVsbG8"}, 100, Outcome::accepted, "hel", 3},
      {{"QQ==QQ=="}, 100, Outcome::accepted, "AA", 0},
      {{""}, 0, Outcome::accepted, "", 0},
      {{"aGVsbG9="}, 100, Outcome::invalid, "hel", 0},
      {{"QR=="}, 100, Outcome::invalid, "", 0},
      {{"a="}, 100, Outcome::invalid, "", 0},
      {{"QQ=A"}, 100, Outcome::invalid, "", 0},
      {{"aGVs bG8="}, 100, Outcome::invalid, "hel", 0},
      {{"aGVs-G8="}, 100, Outcome::invalid, "hel", 0},
      {{"aGVs\xc3\xa9"}, 100, Outcome::invalid, "hel", 0},
      {{"aGVsbG8h"}, 5, Outcome::overLimit, "hello!", 0},
      {{"aGVs", "bG8h"}, 5, Outcome::overLimit, "hello!", 0},
      {{"aGVsbG8h"}, 6, Outcome::accepted, "hello!", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.calls[0]);
    KittyClipboardBase64Decoder decoder;
    Outcome outcome = Outcome::accepted;
    // Only the outcome of the last call is compared; the decoder carries an unfinished quartet
    // from one call to the next.
    for (const std::string& call : c.calls) outcome = decoder.append(call, c.limit);
    EXPECT_EQ(outcome, c.last);
    EXPECT_EQ(std::string(decoder.decoded.begin(), decoder.decoded.end()), c.decoded);
    // After a failure the number of waiting characters is not checked.
    if (outcome == Outcome::accepted) {
      EXPECT_EQ(decoder.quartetCount, c.quartetCount);
    }
  }
}

TEST(KittyClipboardVocabulary, MimeTypesIdsAndGrants) {
  for (const char* valid : {"text/plain", "image/svg+xml", "application/vnd.a-b.c", "x/y"})
    EXPECT_TRUE(isValidKittyClipboardMimeType(valid)) << valid;
  // The last entry is 256 characters long and is refused for its length alone. Parameters such as
  // a charset are not allowed either.
  for (const std::string& invalid :
       Strings{"xy", "text", "/plain", "text/", "a/b/c", "text/plain; charset=utf-8", "text/pl ain",
               "a/" + std::string(254, 'b')})
    EXPECT_FALSE(isValidKittyClipboardMimeType(invalid)) << invalid;
  // Characters that are not allowed are removed, not replaced, and an id that is too long is cut
  // to 512 characters.
  EXPECT_EQ(sanitizeKittyClipboardId("a b/c"), "abc");
  EXPECT_EQ(sanitizeKittyClipboardId(std::string(600, 'x')).size(), 512u);

  KittyClipboardGrants grants;
  using Direction = KittyClipboardPermissionDirection;
  // One grant more than the 32 that are kept, so the oldest, pw0, drops out.
  for (int i = 0; i < 33; ++i)
    grants.insert("pw" + std::to_string(i), Direction::read, KittyClipboardLocation::standard);
  // Inserting a known grant again neither refreshes its age nor pushes another out, so the size
  // stays at 32 and pw1 is still there.
  grants.insert("pw5", Direction::read, KittyClipboardLocation::standard); // does not move
  EXPECT_EQ(grants.size(), 32u);
  EXPECT_FALSE(grants.contains("pw0", Direction::read, KittyClipboardLocation::standard));
  EXPECT_TRUE(grants.contains("pw1", Direction::read, KittyClipboardLocation::standard));
  // A grant holds for one direction and one location; the same password does not cover the others.
  EXPECT_FALSE(grants.contains("pw1", Direction::write, KittyClipboardLocation::standard));
  EXPECT_FALSE(grants.contains("pw1", Direction::read, KittyClipboardLocation::primary));
  // Now pw1 is the oldest and makes room.
  grants.insert("pw33", Direction::read, KittyClipboardLocation::standard);
  EXPECT_FALSE(grants.contains("pw1", Direction::read, KittyClipboardLocation::standard));
  EXPECT_TRUE(grants.contains("pw5", Direction::read, KittyClipboardLocation::standard));
  // An empty password is never stored, so a request without one cannot match a grant.
  grants.insert("", Direction::read, KittyClipboardLocation::standard);
  EXPECT_FALSE(grants.contains("", Direction::read, KittyClipboardLocation::standard));
}

TEST_F(KittyClipboard, DefaultOptionsRefuseWithExactReplies) {
  // Replaces the terminal from SetUp() with one whose policy allows nothing.
  make(0);
  const std::string dot = b64(".");
  struct Case {
    std::string body;
    Strings replies;
  };
  // A malformed write is answered with EINVAL and a well-formed one with ENOSYS. A malformed read
  // gets no reply at all: an unknown location, a "." mixed with types, a blank list or missing
  // padding. An unknown key such as "colour" does not make a write malformed, and the type is
  // case-sensitive.
  const std::vector<Case> cases = {
      {"type=write:id=a", {reply("type=write:status=ENOSYS:id=a")}},
      {"type=write:loc=secondary", {reply("type=write:status=EINVAL")}},
      {"type=write:loc=secondary:id=w1", {reply("type=write:status=EINVAL:id=w1")}},
      {"type=write:id=abc:", {reply("type=write:status=EINVAL:id=abc")}},
      {"type=write:id=a b/c", {reply("type=write:status=ENOSYS:id=abc")}},
      {"type=write:colour=red", {reply("type=write:status=ENOSYS")}},
      {"type=write:mime=QUJDQ", {reply("type=write:status=EINVAL")}},
      {"type=write:mime=" + b64("text/plain"), {reply("type=write:status=EINVAL")}},
      {"type=read;" + dot, {reply("type=read:status=ENOSYS")}},
      {"type=read:id=r;" + b64("text/plain"), {reply("type=read:status=ENOSYS:id=r")}},
      {"type=read", {}},
      {"type=read;", {}},
      {"type=READ;" + dot, {}},
      {"loc=primary;x", {}},
      {"type=read:loc=secondary;" + dot, {}},
      {"type=read;" + b64(". text/plain"), {}},
      {"type=read;" + b64("text/plain ."), {}},
      {"type=read;" + b64("   "), {}},
      {"type=read;aGVsbG8", {}},
      {"type=wdata:mime=!!", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(exchange(c.body), c.replies);
  }
  // A BEL-ended request is still answered with ESC \.
  feed("\x1b]5522;type=write:id=b\x07");
  EXPECT_EQ(received(), Strings{reply("type=write:status=ENOSYS:id=b")});
  // DECRQM 5522: not recognised without the policy.
  feed("\x1b[?5522$p");
  EXPECT_EQ(received(), Strings{"\x1b[?5522;0$y"});
}

TEST_F(KittyClipboard, WriteDeliversOnceHoweverTheHostAnswers) {
  for (Answer answer : {Answer::atOnce, Answer::late, Answer::twice}) {
    // The second pair cuts a quartet in two, so the decoder has to carry its state from one wdata
    // to the next.
    for (const Strings& chunks : {Strings{"aGVs", "bG8="}, Strings{"aGV", "sbG8="}}) {
      SCOPED_TRACE(static_cast<int>(answer));
      host->answer = answer;
      host->written.clear();
      // Opening a write gives no reply; the status follows only when the write ends or fails.
      EXPECT_EQ(exchange("type=write:id=w"), Strings{});
      for (const std::string& chunk : chunks)
        feed(osc("type=wdata:mime=" + b64("text/plain") + ";" + chunk));
      // A wdata without type and payload ends the write.
      feed(osc("type=wdata"));
      // Needed for the late answers, the permission and then the write; for the other modes
      // nothing is held.
      answerAll();
      EXPECT_EQ(received(), Strings{reply("type=write:status=DONE:id=w")});
      // In the mode that answers twice, a second permission must not cause a second write.
      ASSERT_EQ(host->written.size(), 1u);
      const std::vector<std::uint8_t> hello = {'h', 'e', 'l', 'l', 'o'};
      EXPECT_EQ(host->written[0].representations,
                (std::vector<KittyClipboardRepresentation>{{"text/plain", hello}}));
    }
  }
  // A reset while the host holds its answer silences the write.
  host->answer = Answer::late;
  // Opens, fills and ends a write whose permission answer is still held when the reset arrives.
  exchange("type=write");
  feed(osc("type=wdata:mime=" + b64("text/plain") + ";aGVsbG8="));
  feed(osc("type=wdata"));
  settle();
  feed("\x1b"
       "c");
  // The permission arrives now, for a write that the reset has forgotten.
  answerAll();
  EXPECT_EQ(received(), Strings{});
  // A refused request's completion is ignored: one ENOSYS for the refused write.
  host->answer = Answer::refuse;
  host->permission.rememberPassword = false;
  exchange("type=write:id=x");
  feed(osc("type=wdata"));
  // The fake completes with allow and then returns false. The refusal counts, so the reply is
  // EPERM, and it comes once.
  EXPECT_EQ(received(), Strings{reply("type=write:status=EPERM:id=x")});
}

TEST_F(KittyClipboard, WriteSequencingErrors) {
  const std::string plain = b64("text/plain"), html = b64("text/html");
  struct Case {
    Strings bodies;
    Strings replies;
  };
  // The first case fails only at the end, since "aGVsbG8" might still be continued, while
  // "aGVsbG9=" fails at once. A type may not be resumed after another has begun. An empty payload
  // after the semicolon is not the end mark. Data without an open write is ignored silently.
  const std::vector<Case> cases = {
      {{"type=write:id=t", "type=wdata:mime=" + plain + ";aGVsbG8", "type=wdata"},
       {reply("type=write:status=EINVAL:id=t")}},
      {{"type=write:id=t", "type=wdata:mime=" + plain + ";aGVsbG9="},
       {reply("type=write:status=EINVAL:id=t")}},
      {{"type=write:id=t", "type=wdata:mime=" + plain + ";QQ==",
        "type=wdata:mime=" + html + ";QQ==", "type=wdata:mime=" + plain + ";QQ=="},
       {reply("type=write:status=EINVAL:id=t")}},
      {{"type=write:id=t", "type=wdata:mime=" + plain}, {reply("type=write:status=EINVAL:id=t")}},
      {{"type=write:id=t", "type=wdata;"}, {reply("type=write:status=EINVAL:id=t")}},
      {{"type=write:id=t", "type=wdata:mime=!!"}, {reply("type=write:status=EINVAL:id=t")}},
      {{"type=write:id=t", "type=walias:mime=" + plain + ";" + b64("text/plain")},
       {}}, // an alias for itself is ignored; the write stays open
      {{"type=write:id=t;"}, {reply("type=write:status=EINVAL:id=t")}},
      {{"type=wdata:mime=" + plain + ";QQ=="}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bodies.back());
    for (const std::string& body : c.bodies) feed(osc(body));
    EXPECT_EQ(received(), c.replies);
    // Closes a write that a case left open, so the next case starts clean.
    feed("\x1b"
         "c");
  }
  // Aliases: kept in order, flattened after the representations; an alias for a type without
  // data is left out.
  exchange("type=write:id=a");
  // One walias can name several aliases, separated by a space.
  feed(osc("type=walias:mime=" + plain + ";" + b64("text/x-a text/x-b")));
  feed(osc("type=walias:mime=" + b64("image/png") + ";" + b64("image/x-none")));
  // The type matches text/plain regardless of case, so the next wdata continues the same data:
  // "hel" and then "lo". The spelling seen first is the one kept.
  feed(osc("type=wdata:mime=" + b64("TEXT/PLAIN") + ";aGVs"));
  feed(osc("type=wdata:mime=" + b64("text/plain") + ";bG8="));
  feed(osc("type=wdata"));
  EXPECT_EQ(received(), Strings{reply("type=write:status=DONE:id=a")});
  ASSERT_EQ(host->written.size(), 1u);
  // One representation and its two aliases; image/x-none is missing because image/png had no data.
  const std::vector<KittyClipboardRepresentation> flat = host->written[0].flattened();
  ASSERT_EQ(flat.size(), 3u);
  EXPECT_EQ(flat[0].mimeType, "TEXT/PLAIN");
  EXPECT_EQ(flat[1].mimeType, "text/x-a");
  EXPECT_EQ(flat[2].mimeType, "text/x-b");
  EXPECT_EQ(flat[2].data, flat[0].data);
  // The write caused a single prompt, which lists the aliases along with the type. The failing
  // cases above caused none.
  ASSERT_EQ(host->prompts.size(), 1u);
  EXPECT_EQ(host->prompts[0].mimeTypes, (Strings{"TEXT/PLAIN", "text/x-a", "text/x-b"}));
}

TEST_F(KittyClipboard, ASecondWriteDuringThePromptSilencesTheFirst) {
  host->answer = Answer::late;
  exchange("type=write:id=first");
  feed(osc("type=wdata:mime=" + b64("text/plain") + ";QQ=="));
  // Ends the first write, so its permission request is now held by the host.
  feed(osc("type=wdata"));
  settle();
  // Opening the second write drops the first, which gets no reply of its own.
  exchange("type=write:id=second");
  answerAll(); // the user allows the first prompt
  EXPECT_EQ(received(), Strings{});
  // The permission belonged to the first write and must not be applied to the second, which is
  // still open.
  EXPECT_TRUE(host->written.empty());
}

TEST_F(KittyClipboard, WithdrawnSupportAnswersWhatIsOpenAndTurnsPasteEventsOff) {
  feed("\x1b[?5522h");
  EXPECT_TRUE(
      locked([&] { return TerminalTestAccess(*terminal).core().reports.kittyPasteEventsEnabled; }));
  // Keeps the write and both reads open when the capabilities change.
  host->answer = Answer::never;
  exchange("type=write:id=w");
  exchange("type=read:id=r1;" + b64("text/plain"));
  exchange("type=read;" + b64("text/plain"));
  {
    std::lock_guard guard(host->mutex);
    // Standard write is gone and standard read remains.
    host->capabilities.rawValue = KittyClipboardCapabilities::standardRead;
  }
  locked([&] { terminal->refreshKittyClipboardCapabilities(); });
  // The write is answered first, then the reads in the order they were made. The reads get ENOSYS
  // too, although the host still supports reading.
  EXPECT_EQ(received(),
            (Strings{reply("type=write:status=ENOSYS:id=w"), reply("type=read:status=ENOSYS:id=r1"),
                     reply("type=read:status=ENOSYS")}));
  EXPECT_FALSE(
      locked([&] { return TerminalTestAccess(*terminal).core().reports.kittyPasteEventsEnabled; }));
  // Unchanged capabilities change nothing.
  locked([&] { terminal->refreshKittyClipboardCapabilities(); });
  EXPECT_EQ(received(), Strings{});
}

TEST_F(KittyClipboard, ReadsListAndChunkData) {
  // Large enough to need several DATA replies.
  host->contents["text/plain"] = std::vector<std::uint8_t>(10'000, 'x');
  // A type that exists but has no bytes, which differs from a type the host does not have.
  host->contents["image/png"] = {};
  // A list is asked for with "." and comes back under that same name, "Lg==" in base64, separated
  // by spaces and ended by a newline.
  EXPECT_EQ(exchange("type=read:id=l;" + b64(".")),
            Strings{reply("type=read:status=OK:id=l") +
                    reply("type=read:status=DATA:id=l:mime=Lg==;" + b64("text/plain image/png\n")) +
                    reply("type=read:status=DONE:id=l")});

  // The same type in two spellings is answered once, under the first.
  const Strings answer = exchange("type=read:id=r;" + b64("text/plain TEXT/PLAIN"));
  ASSERT_EQ(answer.size(), 1u); // one send for the whole answer
  const std::string head = "\x1b]5522;type=read:status=DATA:id=r:mime=" + b64("text/plain") + ";";
  std::vector<std::size_t> lengths;
  // Measures each payload from the end of its header to the terminator. Searching again from at +
  // 1 finds the next header.
  for (std::size_t at = answer[0].find(head); at != std::string::npos;
       at = answer[0].find(head, at + 1))
    lengths.push_back(answer[0].find("\x1b\\", at) - at - head.size());
  // A chunk holds 4096 bytes, which is 1366 groups of three and so 5464 characters. The remaining
  // 10000 - 8192 = 1808 bytes need 603 groups, or 2412 characters.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{5464, 5464, 2412}));
  EXPECT_TRUE(answer[0].starts_with(reply("type=read:status=OK:id=r")));
  EXPECT_TRUE(answer[0].ends_with(reply("type=read:status=DONE:id=r")));
  // The single prompt belongs to the read; listing the types did not ask.
  EXPECT_EQ(host->prompts.size(), 1u);

  // The empty type still gets one DATA reply, with nothing after the semicolon.
  EXPECT_EQ(exchange("type=read;" + b64("image/png")),
            Strings{reply("type=read:status=OK") +
                    reply("type=read:status=DATA:mime=" + b64("image/png") + ";") +
                    reply("type=read:status=DONE")});
  EXPECT_EQ(exchange("type=read:id=n;" + b64("text/html")),
            Strings{reply("type=read:status=ENOSYS:id=n")});
  // From here on the host answers prompts with a denial, which the program sees as EPERM and not
  // ENOSYS.
  host->permission.kind = KittyClipboardPermissionResult::Kind::deny;
  EXPECT_EQ(exchange("type=read:id=d;" + b64("text/plain")),
            Strings{reply("type=read:status=EPERM:id=d")});
}

TEST_F(KittyClipboard, RememberedGrantsSkipThePrompt) {
  host->contents["text/plain"] = {'h', 'i'};
  host->permission.rememberPassword = true;
  const std::string request =
      "type=read:pw=" + b64("secret") + ":name=" + b64("vim") + ";" + b64("text/plain");
  exchange(request);
  // The same password again: the grant from the first prompt serves it, so the count stays at one.
  exchange(request);
  ASSERT_EQ(host->prompts.size(), 1u);
  EXPECT_TRUE(host->prompts[0].canRememberPassword);
  // Without a name the password is not looked up among the grants, and the prompt does not offer
  // to remember it.
  exchange("type=read:pw=" + b64("secret") + ";" + b64("text/plain")); // no name
  ASSERT_EQ(host->prompts.size(), 2u);
  EXPECT_FALSE(host->prompts[1].canRememberPassword);
}

TEST_F(KittyClipboard, PendingReadsAreBounded) {
  host->answer = Answer::never;
  // Sixteen reads may wait at once. None is answered, because the host never completes.
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(exchange("type=read:id=r" + std::to_string(i) + ";" + b64("text/plain")), Strings{});
  // The one beyond the bound is refused at once and does not push out an older read.
  EXPECT_EQ(exchange("type=read:id=r16;" + b64("text/plain")),
            Strings{reply("type=read:status=EBUSY:id=r16")});
  // A reset forgets them; a read waiting for a prompt never gets a reply.
  feed("\x1b"
       "c");
  // No EBUSY this time: the reset freed the places, and the new read waits silently like the first
  // ones.
  EXPECT_EQ(exchange("type=read:id=again;" + b64("text/plain")), Strings{});
}

// Adds clipboard snapshots and pastes. A paste event hands the program a token, and a read that
// presents the token is served from the snapshot instead of the host.
class KittyPaste : public KittyClipboard {
protected:
  // The types read from snapshots, which tells such a read apart from one that went to the host.
  std::vector<std::string> snapshotReads;

  TerminalClipboardSnapshot
  snapshot(KittyClipboardLocation location = KittyClipboardLocation::standard,
           std::optional<double> expiresAfter = std::nullopt) {
    TerminalClipboardSnapshot s;
    s.location = location;
    s.mimeTypes = {"text/plain", "image/png"};
    s.expiresAfter = expiresAfter;
    // Answers at once with the single byte 'p', "cA==" in base64. The function keeps a pointer to
    // the fixture, so it must not outlive the test.
    s.read = [this](const std::string& type, std::function<void(KittyClipboardReadResult)> done) {
      snapshotReads.push_back(type);
      done({KittyClipboardReadResult::Kind::data, {'p'}});
      return true;
    };
    return s;
  }
  // The text a paste handed back for the host to type, since the last call.
  Strings typed;
  TerminalPasteResult paste(TerminalPasteRequest request, bool allowUnsafe = false) {
    const TerminalPasteResult result =
        locked([&] { return terminal->paste(request, allowUnsafe); });
    // The request is read after the call because paste() leaves the text to type in it: "a\nb"
    // comes back as "a\rb".
    if (result == TerminalPasteResult::textSent && request.text)
      typed.emplace_back(request.text->begin(), request.text->end());
    return result;
  }
  Strings typedText() { return std::exchange(typed, {}); }
  Strings readWithToken(const std::string& token, const std::string& name = "prog",
                        const std::string& location = "") {
    // The token travels in the password field. The name goes with it, and location is inserted as
    // a ready-made ":loc=..." key.
    return exchange("type=read" + location + ":pw=" + b64(token) + ":name=" + b64(name) + ";" +
                    b64("text/plain"));
  }
};

TEST_F(KittyPaste, EventBytesAndOneTimeToken) {
  // A fixed token makes the exact bytes predictable and lets the test present it.
  terminal->kittyClipboardTokenGenerator = [] { return std::string("tok"); };
  feed("\x1b[?5522h");
  // The request also has text, but once the event is sent the text is not used.
  EXPECT_EQ(paste({pasteBytes("typed"), snapshot()}), TerminalPasteResult::eventSent);
  // The event has the form of an answer to a list request, with the token added to the OK reply.
  EXPECT_EQ(received(),
            Strings{reply("type=read:status=OK:pw=" + b64("tok")) +
                    reply("type=read:status=DATA:mime=Lg==;" + b64("text/plain image/png\n")) +
                    reply("type=read:status=DONE")});
  // Served once without a prompt, from the snapshot.
  EXPECT_EQ(readWithToken("tok"),
            Strings{reply("type=read:status=OK") +
                    reply("type=read:status=DATA:mime=" + b64("text/plain") + ";cA==") +
                    reply("type=read:status=DONE")});
  EXPECT_EQ(snapshotReads, Strings{"text/plain"});
  EXPECT_TRUE(host->prompts.empty());
  // The token was used up by the first read, so this is an ordinary read and asks the user.
  readWithToken("tok");
  EXPECT_EQ(host->prompts.size(), 1u);

  // Primary adds loc=primary; a token for primary does not serve the standard clipboard.
  EXPECT_EQ(paste({std::nullopt, snapshot(KittyClipboardLocation::primary)}),
            TerminalPasteResult::eventSent);
  EXPECT_TRUE(received()[0].starts_with(reply("type=read:status=OK:loc=primary:pw=" + b64("tok"))));
  // The token was given for the primary location. Presenting it for the standard one asks the user
  // and does not use it up, as the read after it shows.
  readWithToken("tok");
  EXPECT_EQ(host->prompts.size(), 2u);
  readWithToken("tok", "prog", ":loc=primary");
  EXPECT_EQ(host->prompts.size(), 2u);
}

TEST_F(KittyPaste, TokensExpire) {
  feed("\x1b[?5522h");
  struct Case {
    std::optional<double> expiresAfter;
    std::uint64_t wait;
    bool served;
  };
  const std::uint64_t second = 1'000'000'000;
  // Tokens live 30 seconds at most; a shorter expiry is kept and 100 seconds is cut to 30. The
  // limit itself is already too late, so 5 seconds after a 5-second expiry fails. Zero and
  // negative values expire at once, and NaN counts as no value given.
  const std::vector<Case> cases = {
      {std::nullopt, 29 * second, true},
      {std::nullopt, 30 * second, false},
      {5.0, 4 * second, true},
      {5.0, 5 * second, false},
      {100.0, 29 * second, true},
      {100.0, 30 * second, false},
      {0.0, 0, false},
      {-1.0, 0, false},
      {std::nan(""), 29 * second, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    // A new token for each case, so one left over from an earlier case cannot serve this read.
    const std::string token = "token" + std::to_string(n++);
    terminal->kittyClipboardTokenGenerator = [token] { return token; };
    ASSERT_EQ(paste({std::nullopt, snapshot(KittyClipboardLocation::standard, c.expiresAfter)}),
              TerminalPasteResult::eventSent);
    // Takes the paste event out of the way.
    received();
    const std::size_t prompts = host->prompts.size();
    clock += c.wait;
    readWithToken(token);
    // The host is asked only when the token no longer works, so the growth in prompts shows
    // whether it served.
    EXPECT_EQ(host->prompts.size(), prompts + (c.served ? 0 : 1));
  }
}

TEST_F(KittyPaste, ThirtyThreeEventsKeepThirtyTwoTokens) {
  feed("\x1b[?5522h");
  // One token more than is kept, so t0 is dropped.
  for (int i = 0; i < 33; ++i) {
    terminal->kittyClipboardTokenGenerator = [i] { return "t" + std::to_string(i); };
    paste({std::nullopt, snapshot()});
  }
  received();
  readWithToken("t0");
  EXPECT_EQ(host->prompts.size(), 1u);
  // The oldest token that survived still works, so no second prompt appears.
  readWithToken("t1");
  EXPECT_EQ(host->prompts.size(), 1u);
}

TEST_F(KittyPaste, GeneratedTokensAndTextFallback) {
  // ^[2-9a-km-zA-HJ-NP-Z]{22}$
  auto allowed = [](char c) {
    return (c >= '2' && c <= '9') || (c >= 'a' && c <= 'k') || (c >= 'm' && c <= 'z') ||
           (c >= 'A' && c <= 'H') || (c >= 'J' && c <= 'N') || (c >= 'P' && c <= 'Z');
  };
  // The tokens differ from call to call, so several are tried.
  for (int i = 0; i < 50; ++i) {
    const std::optional<std::string> token = makeKittyClipboardPasteToken();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 22u);
    EXPECT_TRUE(std::all_of(token->begin(), token->end(), allowed)) << *token;
  }
  // Mode 5522 off: text handed back for the host to type, not sent by the terminal; without
  // text the paste fails.
  EXPECT_EQ(paste({pasteBytes("ls"), snapshot()}), TerminalPasteResult::textSent);
  EXPECT_EQ(typedText(), Strings{"ls"});
  EXPECT_EQ(received(), Strings{});
  EXPECT_EQ(paste({std::nullopt, snapshot()}), TerminalPasteResult::failed);
  EXPECT_TRUE(needsTextFallback(TerminalPasteResult::failed));
  // A line break counts as unsafe, and the paste is refused until the caller allows it. The text
  // to type then has a carriage return in its place.
  EXPECT_EQ(paste({pasteBytes("a\nb"), std::nullopt}), TerminalPasteResult::rejected);
  EXPECT_EQ(paste({pasteBytes("a\nb"), std::nullopt}, true), TerminalPasteResult::textSent);
  EXPECT_EQ(typedText(), Strings{"a\rb"});
  EXPECT_EQ(received(), Strings{});
  // A host that does not deliver the event: text when there is some, else failed.
  feed("\x1b[?5522h");
  EXPECT_TRUE(
      locked([&] { return terminal->kittyPasteEventPossible(KittyClipboardLocation::standard); }));
  // The event is possible but the host reports it as not delivered, so paste() has to fall back to
  // the text.
  host->deliverPasteEvents = false;
  EXPECT_EQ(paste({pasteBytes("x"), snapshot()}), TerminalPasteResult::textSent);
  EXPECT_EQ(paste({std::nullopt, snapshot()}), TerminalPasteResult::failed);
  EXPECT_EQ(typedText(), Strings{"x"});
  EXPECT_EQ(received(), Strings{});
  host->deliverPasteEvents = true;
  // Primary needs primary read as well.
  {
    std::lock_guard guard(host->mutex);
    // Only the standard location is left, so a paste from primary goes out as text.
    host->capabilities.rawValue = KittyClipboardCapabilities::standard;
  }
  EXPECT_FALSE(
      locked([&] { return terminal->kittyPasteEventPossible(KittyClipboardLocation::primary); }));
  EXPECT_EQ(paste({pasteBytes("y"), snapshot(KittyClipboardLocation::primary)}),
            TerminalPasteResult::textSent);
  // Losing standard write turns paste events off until the program asks again.
  {
    std::lock_guard guard(host->mutex);
    host->capabilities.rawValue = KittyClipboardCapabilities::standardRead;
  }
  EXPECT_FALSE(
      locked([&] { return terminal->kittyPasteEventPossible(KittyClipboardLocation::standard); }));
  // The capabilities were not refreshed here: checking whether an event is possible is enough to
  // notice the loss and turn the mode off.
  EXPECT_FALSE(
      locked([&] { return TerminalTestAccess(*terminal).core().reports.kittyPasteEventsEnabled; }));
}

TEST_F(KittyClipboard, TeardownWhileTheHostHoldsAnAnswer) {
  // Both the read and the finished write are now waiting for answers that the host keeps.
  host->answer = Answer::late;
  host->contents["text/plain"] = {'a'};
  exchange("type=read;" + b64("text/plain"));
  exchange("type=write");
  feed(osc("type=wdata:mime=" + b64("text/plain") + ";QQ=="));
  feed(osc("type=wdata"));
  settle();
  // The held completions outlive the terminal. They then run on other threads and must find it
  // gone without sending anything.
  terminal.reset();
  answerAll();
  EXPECT_EQ(received(), Strings{});
}

} // namespace
} // namespace vantrel
