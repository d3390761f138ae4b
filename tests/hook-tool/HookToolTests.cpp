// The built skerrit binary run as a child process against a scripted peer on a real Unix
// socket: what it sends, what it prints, and its exit status for every hook kind.
#include "tests/support/RunProgram.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using pellmoor::test::InputEnd;
using pellmoor::test::ProgramResult;
using pellmoor::test::runProgram;

// Has the shape of a UUID because the tool drops events whose session id is not one, as the
// "pane-1" case below shows. Requests are compared byte for byte, so the upper-case letters must
// come back unchanged.
constexpr const char* kSessionId = "0A1B2C3D-4E5F-4061-8273-94A5B6C7D8E9";
// What the application writes once it has taken an event that needs no answer.
const std::string kTaken = "{\"taken\":true}\n";

// Stands in for the application's end: reads each request line, then writes its scripted
// reply and closes, or keeps the connection open when there is no reply.
class ScriptedPeer {
public:
  // Binds and listens before the constructor returns, so a tool started right after it can connect
  // even if the thread has not reached accept yet; the kernel queues the connection. The checks
  // are EXPECT, not ASSERT, because ASSERT returns from the function and cannot be used in a
  // constructor.
  explicit ScriptedPeer(std::string path) : _path(std::move(path)) {
    _listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and one byte less than the array is copied, so the path stays
    // terminated. A longer path would be cut without an error and bound under another name; the
    // fixture's short directory under /tmp keeps it well within the array.
    std::strncpy(address.sun_path, _path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(_listen, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(_listen, 8), 0);
    // Started last: serve() uses _listen without the lock, and the members declared after _thread
    // are already built when the constructor body runs.
    _thread = std::thread([this] { serve(); });
  }
  ~ScriptedPeer() {
    ::shutdown(_listen, SHUT_RDWR);
    // The shutdown makes the blocked accept4 fail, which ends serve(). Joining before the close
    // keeps the descriptor number from being reused while the thread may still call accept4 on it,
    // and lets _held be walked below without the lock.
    _thread.join();
    ::close(_listen);
    for (int fd : _held) ::close(fd);
  }
  // The reply of later connections; none holds the connection open without writing.
  void reply(std::optional<std::string> bytes) {
    std::lock_guard lock(_mutex);
    _reply = std::move(bytes);
  }
  std::vector<std::string> requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
  }
  // The requests once `count` have been read: the tool may exit before the peer's thread has
  // finished reading what it wrote.
  std::vector<std::string> requests(std::size_t count) const {
    std::unique_lock lock(_mutex);
    // A timeout is not reported here: the list comes back as it is, possibly short. Callers
    // therefore assert the size before they look at the last entry.
    _received.wait_for(lock, std::chrono::seconds(20), [&] { return _requests.size() >= count; });
    return _requests;
  }

private:
  void serve() {
    for (;;) {
      // Any accept error ends the thread, which is what the destructor relies on. Close-on-exec
      // keeps these connections out of tool processes started later; an inherited copy would keep
      // a connection open after the peer closed its own.
      int fd = ::accept4(_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string received;
      char buffer[4096];
      ssize_t n;
      // Stops at the first line feed instead of at end of input, since the tool may keep its side
      // open while it waits for the answer. Looking only at the newest chunk is enough, because an
      // earlier line feed would already have ended the loop.
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        received.append(buffer, static_cast<std::size_t>(n));
        if (std::memchr(buffer, '\n', static_cast<std::size_t>(n))) break;
      }
      // Held to the end of the iteration, through the send and the close. A test waiting in
      // requests(count) thus wakes only after the reply has gone out, and reply() cannot change
      // the bytes while they are being sent.
      std::lock_guard lock(_mutex);
      // A connection that ended without sending anything is recorded too, as an empty string, so
      // the count is one per connection served.
      _requests.push_back(received);
      _received.notify_all();
      if (!_reply) {
        // Kept so the other side sees no end of stream; the destructor closes it.
        _held.push_back(fd);
        continue;
      }
      ::send(fd, _reply->data(), _reply->size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  std::string _path;
  int _listen = -1;
  std::thread _thread;
  mutable std::mutex _mutex;
  // Mutable, like the mutex, so that the const requests() can lock and wait.
  mutable std::condition_variable _received;
  // Starts as none, so a test that sets no reply gets connections that are held open.
  std::optional<std::string> _reply;
  std::vector<std::string> _requests;
  // Touched only by the serving thread until the destructor has joined it.
  std::vector<int> _held;
};

// Gives each test a directory and socket path of its own. No socket is created here: a test that
// wants the application present builds a ScriptedPeer on _socket, and one without it runs the tool
// with a path where nothing listens.
class HookToolTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A writable array, not a pointer to a literal, because mkdtemp replaces the X characters in
    // place.
    char pattern[] = "/tmp/skerrit-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    _dir = pattern;
    _socket = _dir + "/hooks.sock";
  }
  void TearDown() override { std::filesystem::remove_all(_dir); }

  std::vector<std::string> paneEnvironment() const {
    return {std::string("TERMINAL_SESSION_ID=") + kSessionId, "TERMINAL_HOOK_SOCKET=" + _socket};
  }
  // With no environment given the tool gets both pane variables. An empty vector is different from
  // none: it is passed on as it is, which is how the tests run the tool outside a pane.
  ProgramResult run(const std::vector<std::string>& arguments, const std::string& input = "",
                    std::optional<std::vector<std::string>> environment = std::nullopt,
                    InputEnd inputEnd = InputEnd::close) {
    return runProgram(SKERRIT_PATH, arguments, environment.value_or(paneEnvironment()), input,
                      inputEnd);
  }

  std::string _dir;
  std::string _socket;
};

// No peer listens here, so these answers cannot depend on the application. Command names are
// case-sensitive ("Hook" gets the usage text), and words after --version are ignored.
TEST_F(HookToolTest, CommandLine) {
  const std::string usage =
      "usage: skerrit notify <message>   notify this computer and your phone from this pane\n"
      "       skerrit hook               (used by Claude Code hooks)\n";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{}, 64, "", usage},
      {{"help"}, 64, "", usage},
      {{"Hook"}, 64, "", usage},
      {{"--version"}, 0, "skerrit 0.2.0\n", ""},
      {{"--version", "extra"}, 0, "skerrit 0.2.0\n", ""},
  };
  for (const auto& c : cases) {
    // The call without arguments has no first element to name the case by.
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments[0]);
    auto result = run(c.arguments);
    EXPECT_EQ(result.exitStatus, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(HookToolTest, ForwardsTheHookInputAndPrintsTheDecisionForTheAgent) {
  ScriptedPeer peer(_socket);
  const std::string permission =
      R"({"hook_event_name":"PermissionRequest","tool_name":"Bash","tool_input":{"command":"ls"}})";
  const std::string question =
      R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":"Q?"}]}})";
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> reply; // none: the peer holds the connection without answering
    std::string out;
  };
  // Expected output is in nlohmann's key order, which is alphabetical, not the order of the reply.
  // In "answered question" the reply has questions before answers and the output has them the
  // other way round. Where the expected output is empty, the reply was taken but held no usable
  // decision, and the agent is left to ask by itself.
  const Case cases[] = {
      {"reported event does not wait", R"({"hook_event_name":"Stop"})", kTaken, ""},
      {"other tool does not wait", R"({"hook_event_name":"PreToolUse","tool_name":"Read"})", kTaken,
       ""},
      {"allowed", permission, "{\"decision\":\"allow\"}\n",
       R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"
       "\n"},
      {"allowed with a mode change and input, message dropped", permission,
       R"({"decision":"allow","message":"m","updatedInput":{"command":"ls -a"},"updatedPermissions":[{"destination":"session","mode":"acceptEdits","type":"setMode"}]})"
       "\n",
       R"({"hookSpecificOutput":{"decision":{"behavior":"allow","updatedInput":{"command":"ls -a"},"updatedPermissions":[{"destination":"session","mode":"acceptEdits","type":"setMode"}]},"hookEventName":"PermissionRequest"}})"
       "\n"},
      {"permissions with a non-object are left out", permission,
       R"({"decision":"allow","updatedPermissions":[{"type":"setMode"},"x"],"updatedInput":[1]})"
       "\n",
       R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"
       "\n"},
      {"denied plan", R"({"hook_event_name":"PermissionRequest","tool_name":"ExitPlanMode"})",
       R"({"decision":"deny","message":"Keep planning.","updatedInput":{"a":1}})"
       "\n",
       R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"Keep planning."},"hookEventName":"PermissionRequest"}})"
       "\n"},
      {"denied without message", permission, "{\"decision\":\"deny\",\"message\":5}\n",
       R"({"hookSpecificOutput":{"decision":{"behavior":"deny"},"hookEventName":"PermissionRequest"}})"
       "\n"},
      {"decision without line feed before close", permission, "{\"decision\":\"deny\"}",
       R"({"hookSpecificOutput":{"decision":{"behavior":"deny"},"hookEventName":"PermissionRequest"}})"
       "\n"},
      {"ask falls back to the agent", permission, "{\"decision\":\"ask\"}\n", ""},
      // The application closes without counting it delivered: the agent asks in its prompt.
      {"a decision to confirm, never counted delivered", permission,
       "{\"confirms\":true,\"decision\":\"allow\"}\n", ""},
      {"empty line", permission, "\n", ""},
      {"not JSON", permission, "allow\n", ""},
      {"decision of another type", permission, "{\"decision\":true}\n", ""},
      {"line of a mebibyte", permission,
       R"({"decision":"allow","pad":")" + std::string(1024 * 1024, 'p') + "\"}\n", ""},
      {"answered question", question,
       R"({"decision":"allow","updatedInput":{"questions":[],"answers":{}}})"
       "\n",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","updatedInput":{"answers":{},"questions":[]}}})"
       "\n"},
      {"question allowed without answers", question,
       R"({"decision":"allow","updatedInput":{"questions":[]}})"
       "\n",
       ""},
      {"question answers not an object", question,
       R"({"decision":"allow","updatedInput":{"answers":["A"]}})"
       "\n",
       ""},
      {"skipped question", question,
       R"({"decision":"deny","message":"ignored"})"
       "\n",
       R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"The user skipped the question."}})"
       "\n"},
      {"question without questions still waits and is taken unanswered",
       R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion"})", kTaken, ""},
  };
  // One peer serves the whole table and its list only grows, so the wait is for a running total:
  // after the third case three requests must be there, and the last one belongs to that case.
  std::size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.reply(c.reply);
    auto result = run({"hook"}, c.input);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, "");
    auto received = peer.requests(++requests);
    ASSERT_EQ(received.size(), requests);
    auto payload = nlohmann::json::parse(c.input);
    // The test process is the tool's parent, so its own process id is what the tool must report as
    // the agent's. The payload is expected whole, not reduced to the fields the tool reads.
    auto expected =
        nlohmann::json({{"sessionId", kSessionId}, {"agentPid", ::getpid()}, {"payload", payload}});
    // A request that waits for a decision says the tool confirms the one it reads.
    if (payload["hook_event_name"] == "PermissionRequest" ||
        payload.value("tool_name", "") == "AskUserQuestion") {
      // Adding these keys late does not matter for the byte comparison, since dump() sorts them:
      // acks, agentPid, awaitsConfirmation, payload, sessionId.
      expected["acks"] = true;
      expected["awaitsConfirmation"] = true;
    }
    EXPECT_EQ(received.back(), expected.dump() + "\n");
  }
}

TEST_F(HookToolTest, ReportsTheAgentItRunsForAlsoThroughAShell) {
  // Agents run hook commands through `sh -c`; the shell between them is not the agent.
  ScriptedPeer peer(_socket);
  peer.reply(kTaken);
  const std::string stop = R"({"hook_event_name":"Stop"})";
  auto direct = run({"hook"}, stop);
  // The trailing "true" keeps the shell alive as the tool's parent; with a single command many
  // shells replace themselves with it and there would be nothing to look past. It also makes the
  // shell's status 0 whatever the tool returned, so the proof for this run is the request itself.
  auto throughShell = runProgram(
      "/bin/sh", {"-c", std::string("'") + SKERRIT_PATH + "' hook; true"}, paneEnvironment(), stop);
  EXPECT_EQ(direct.exitStatus, 0);
  EXPECT_EQ(throughShell.exitStatus, 0);
  auto received = peer.requests(2);
  ASSERT_EQ(received.size(), 2u);
  for (const auto& request : received)
    EXPECT_EQ(nlohmann::json::parse(request)["agentPid"], ::getpid());
}

TEST_F(HookToolTest, InputOverTheLimitIsCutToFitAndKeepsItsNameAndIds) {
  ScriptedPeer peer(_socket);
  peer.reply(kTaken);
  // Applies to the request as sent, line feed included. The second case has 3,670,016 stray bytes,
  // which is below the limit, but each becomes a three-byte replacement character, 11,010,048
  // bytes in all. The tool must therefore measure after the repair, not before.
  constexpr std::size_t kLimit = 4 * 1024 * 1024;
  const std::string ids =
      R"("session_id":"c0nv-1","transcript_path":"/t/c0nv-1.jsonl","permission_mode":"default",)";
  struct Case {
    const char* name;
    std::string input;
    const char* event;
    nlohmann::json::json_pointer cut; // the string that must arrive cut
  };
  const Case cases[] = {
      {"six mebibytes of tool output",
       R"({"hook_event_name":"PostToolUse",)" + ids +
           R"("tool_name":"Bash","tool_input":{"command":"cat big"},"tool_response":{"stdout":")" +
           std::string(6 * 1024 * 1024, 'o') + R"(","stderr":"e"}})",
       "PostToolUse", nlohmann::json::json_pointer("/tool_response/stdout")},
      // Three and a half mebibytes of broken bytes grow to more than ten when repaired.
      {"text repair pushes it over",
       R"({"hook_event_name":"Stop",)" + ids + R"("last_assistant_message":"Done)" +
           std::string(3584 * 1024, '\xFF') + R"("})",
       "Stop", nlohmann::json::json_pointer("/last_assistant_message")},
  };
  std::size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Megabytes take the sanitized build many seconds.
    auto result = runProgram(SKERRIT_PATH, {"hook"}, paneEnvironment(), c.input, InputEnd::close,
                             std::chrono::minutes(2));
    EXPECT_EQ(result.exitStatus, 0);
    auto received = peer.requests(++requests);
    ASSERT_EQ(received.size(), requests);
    EXPECT_LE(received.back().size(), kLimit);
    // The parser throws on invalid UTF-8, so this also checks that the cut did not split a
    // character.
    const auto payload = nlohmann::json::parse(received.back())["payload"];
    EXPECT_EQ(payload["hook_event_name"], c.event);
    EXPECT_EQ(payload["session_id"], "c0nv-1");
    EXPECT_EQ(payload["transcript_path"], "/t/c0nv-1.jsonl");
    const std::string cut = payload[c.cut];
    // The long text must be shortened, not dropped: well over a mebibyte of it still fits beside
    // the other fields.
    EXPECT_GT(cut.size(), 1024u * 1024u);
    EXPECT_TRUE(cut.ends_with("\u2026[cut]")) << cut.substr(cut.size() - 20);
  }
}

TEST_F(HookToolTest, TextCutInsideACharacterIsForwardedWithReplacementCharacters) {
  ScriptedPeer peer(_socket);
  peer.reply(kTaken);
  struct Case {
    const char* name;
    std::string text;     // inside the JSON string, as the agent wrote it
    std::string expected; // the string the application receives
  };
  const std::string replacement = "\xEF\xBF\xBD";
  // Raw literals hold JSON escapes, the others hold the bytes themselves. A lone surrogate escape
  // becomes one replacement character, while broken bytes become one each: E2 82 gives two, ED A0
  // BD three. After an escaped backslash, ud83d is plain text and stays. The "stray bytes" literal
  // is split because b is a hex digit and would otherwise join the escape before it.
  const Case cases[] = {
      {"lone high surrogate at the end", R"(cut \ud83d)", "cut " + replacement},
      {"high surrogate before another escape", R"(\ud83d\u0041)", replacement + "A"},
      {"lone low surrogate", R"(\ude00!)", replacement + "!"},
      {"a pair stays", R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {"escaped backslash before u", R"(\\ud83d)", "\\ud83d"},
      {"escaped quote before a surrogate", R"(\"\ud83d)", "\"" + replacement},
      {"stray bytes",
       "a\xFF\xFE"
       "b",
       "a" + replacement + replacement + "b"},
      {"sequence cut short", "\xE2\x82", replacement + replacement},
      {"encoded surrogate", "\xED\xA0\xBD", replacement + replacement + replacement},
      {"overlong slash", "\xC0\xAF", replacement + replacement},
      {"valid text", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
  };
  std::size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input =
        R"({"hook_event_name":"Stop","last_assistant_message":")" + c.text + R"("})";
    auto result = run({"hook"}, input);
    EXPECT_EQ(result.exitStatus, 0);
    auto received = peer.requests(++requests);
    ASSERT_EQ(received.size(), requests);
    // Throws if a lone surrogate escape or a broken byte was passed on unrepaired.
    const auto request = nlohmann::json::parse(received.back());
    EXPECT_EQ(request["payload"]["hook_event_name"], "Stop");
    EXPECT_EQ(request["payload"]["last_assistant_message"], c.expected);
  }
}

TEST_F(HookToolTest, HookProblemsEndSilently) {
  // Has no reply set, so a tool that did connect would find the connection held open instead of
  // getting an answer.
  ScriptedPeer peer(_socket);
  const std::string stop = R"({"hook_event_name":"Stop"})";
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> environment;
  };
  const std::string socket = "TERMINAL_HOOK_SOCKET=" + _socket;
  const std::string session = std::string("TERMINAL_SESSION_ID=") + kSessionId;
  // Each case breaks one thing and leaves the rest valid. The oversized input is well-formed JSON
  // with a known event, so only its size can rule it out; unlike the six mebibytes above, which
  // are cut to fit, it is dropped whole.
  const Case cases[] = {
      {"no session id", stop, {socket}},
      {"session id not a UUID", stop, {"TERMINAL_SESSION_ID=pane-1", socket}},
      {"no socket", stop, {session}},
      {"socket file missing", stop, {session, "TERMINAL_HOOK_SOCKET=" + _dir + "/gone.sock"}},
      {"socket path too long", stop, {session, "TERMINAL_HOOK_SOCKET=/" + std::string(103, 's')}},
      {"empty input", "", paneEnvironment()},
      {"not JSON", "Stop", paneEnvironment()},
      {"not an object", "[" + stop + "]", paneEnvironment()},
      {"empty object", "{}", paneEnvironment()},
      {"event name of another type", R"({"hook_event_name":1})", paneEnvironment()},
      {"input over sixty-four mebibytes",
       R"({"hook_event_name":"Stop","pad":")" + std::string(64 * 1024 * 1024, 'p') + "\"}",
       paneEnvironment()},
      {"nested beyond reason",
       R"({"hook_event_name":"Stop","x":)" + std::string(100000, '[') + std::string(100000, ']') +
           "}",
       paneEnvironment()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run({"hook"}, c.input, c.environment);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
  // Counts connections too, since the peer records even one that sent nothing.
  EXPECT_TRUE(peer.requests().empty());
  // Outside a pane the input is not even read: an input that never ends does not hold it up.
  auto outside = run({"hook"}, stop, std::vector<std::string>{}, InputEnd::keepOpen);
  EXPECT_FALSE(outside.timedOut);
  EXPECT_EQ(outside.exitStatus, 0);
}

// An application that closes the connection without taking the event (it found the request
// invalid, or was stopping): the tool says so instead of passing it off as delivered, with a
// status the agent shows but does not act on.
TEST_F(HookToolTest, EventsTheApplicationDidNotTakeAreReported) {
  ScriptedPeer peer(_socket);
  // Once a reply is set, the peer closes each connection after sending it; with none it would hold
  // the connection open.
  peer.reply("");
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string input;
    std::string err;
  };
  const Case cases[] = {
      {"reported event",
       {"hook"},
       R"({"hook_event_name":"Stop"})",
       "skerrit: Pellmoor did not take the Stop event\n"},
      {"permission request",
       {"hook"},
       R"({"hook_event_name":"PermissionRequest"})",
       "skerrit: Pellmoor did not take the PermissionRequest event\n"},
      {"odd event name",
       {"hook"},
       R"({"hook_event_name":"A\u001b]0;x\u0007"})",
       "skerrit: Pellmoor did not take the A??0?x? event\n"},
      {"notify", {"notify", "hi"}, "", "skerrit: Pellmoor did not take the notification\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run(c.arguments, c.input);
    EXPECT_FALSE(result.timedOut);
    // Differs from the "empty line" and "not JSON" replies in the forwarding test, which end with
    // status 0 and no message: a line that says nothing useful still counts as taken.
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(HookToolTest, NotifySendsTheCleanedMessage) {
  ScriptedPeer peer(_socket);
  peer.reply(kTaken);
  struct Case {
    std::vector<std::string> words;
    std::string message;
  };
  // The letter e followed by a combining acute accent: two code points and three bytes, but one
  // character to the reader.
  const std::string accented = "e\u0301";
  // Words are joined with spaces and then trimmed, and "Done" stands in when nothing is left. The
  // limit is 500 characters as a reader sees them: 499 x and one accented e make 500, though that
  // is 501 code points and 502 bytes, so the first accented letter stays whole and the second
  // goes.
  const Case cases[] = {
      {{"  build finished  "}, "build finished"},
      {{"tests", "passed", "\n"}, "tests passed"},
      {{}, "Done"},
      {{"   ", "\t"}, "Done"},
      {{std::string(600, 'x')}, std::string(500, 'x')},
      {{std::string(499, 'x') + accented + accented}, std::string(499, 'x') + accented},
  };
  std::size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> arguments{"notify"};
    arguments.insert(arguments.end(), c.words.begin(), c.words.end());
    auto result = run(arguments);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, "");
    auto received = peer.requests(++requests);
    ASSERT_EQ(received.size(), requests);
    // Unlike a hook request, a notification carries no agentPid and no fields about confirmation.
    nlohmann::json expected = {
        {"sessionId", kSessionId},
        {"payload", {{"hook_event_name", "PellmoorNotify"}, {"message", c.message}}}};
    EXPECT_EQ(received.back(), expected.dump() + "\n");
  }
}

TEST_F(HookToolTest, NotifyReportsWhyItCannotReachTheApplication) {
  const std::string outside = "skerrit: run this inside a Pellmoor pane\n";
  const std::string unreachable = "skerrit: Pellmoor isn't reachable\n";
  const std::string session = std::string("TERMINAL_SESSION_ID=") + kSessionId;
  // A socket file left behind by an application that quit.
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, _socket.c_str(), sizeof address.sun_path - 1);
  // Closing a bound socket does not remove its file, so the path exists afterwards but connecting
  // to it is refused.
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    std::string err;
  };
  // The two messages separate where the tool was started from whether the application answers. A
  // missing or malformed variable means outside a pane; with both variables usable, a refused
  // connection or an overlong path means unreachable. Hook mode ends silently with status 0 on
  // such an environment, but here a person typed the command and is told.
  const Case cases[] = {
      {"no environment", {}, outside},
      {"bad session id", {"TERMINAL_SESSION_ID=x", "TERMINAL_HOOK_SOCKET=" + _socket}, outside},
      {"no socket variable", {session}, outside},
      {"stale socket", paneEnvironment(), unreachable},
      {"socket path too long",
       {session, "TERMINAL_HOOK_SOCKET=/" + std::string(103, 's')},
       unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = run({"notify", "hi"}, "", c.environment);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
}

} // namespace
