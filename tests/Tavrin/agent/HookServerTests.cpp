// The hook server over its real socket: request lines, held connections, limits, peers of
// another user, start-up and stop.
#include "Common/HookDeadline.hpp"
#include "Log/Log.hpp"
#include "Tavrin/agent/HookServer.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/Tavrin/sessions/FakeAgentSupport.hpp"
#include "tests/support/HookPeer.hpp"
#include "tests/support/LogRecorder.hpp"
#include "tests/support/RunProgram.hpp"
#include "tests/support/ThreadSyscall.hpp"
#include "tests/support/Wait.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tavrin::agent {
namespace {

using pellmoor::testing::HookClient;

using namespace std::chrono_literals;
using ossel::PermissionDecision;
using pellmoor::testing::LogRecorder;
using ::testing::Contains;

constexpr auto kRealTimeout = 10000ms;
constexpr const char* kSessionId = "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";

std::string request(std::string_view payload, std::string_view sessionId = kSessionId) {
  return std::string(R"({"sessionId":")") + std::string(sessionId) + R"(","payload":)" +
         std::string(payload) + "}\n";
}

class HookServerTest : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/hook-server-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    _dir = pattern;
    _path = _dir + "/hooks.sock";
    _server = std::make_unique<HookServer>(
        _path, _loop, [this](HookMessage message, std::shared_ptr<HookReply> reply) {
          _messages.push_back(std::move(message));
          _replies.push_back(std::move(reply));
        });
  }
  void TearDown() override {
    _server.reset();
    _replies.clear();
    std::filesystem::remove_all(_dir);
  }
  void start() { ASSERT_FALSE(_server->start()); }

  // The real hook tool run for one hook, its output read through a pipe.
  struct HookTool {
    pid_t pid = 0;
    int out = -1;
    // All it printed, once it has ended; then reaped.
    std::string printed() {
      std::string text;
      char buffer[4096];
      for (ssize_t n; (n = ::read(out, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
      ::close(out);
      int status = 0;
      ::waitpid(pid, &status, 0);
      return text;
    }
  };
  HookTool runHookTool(const std::string& input) {
    const std::string session = std::string("TERMINAL_SESSION_ID=") + kSessionId;
    const std::string socket = "TERMINAL_HOOK_SOCKET=" + _path;
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const char* argv[] = {SKERRIT_PATH, "hook", nullptr};
    const char* envp[] = {session.c_str(), socket.c_str(), nullptr};
    HookTool tool;
    EXPECT_EQ(::posix_spawn(&tool.pid, SKERRIT_PATH, &actions, nullptr, const_cast<char**>(argv),
                            const_cast<char**>(envp)),
              0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    tool.out = out[0];
    return tool;
  }
  // The stand-in agent, its hooks the real hook tool for a permission request with a hook
  // timeout of `hookSeconds`: it runs the hook once, logs the run to `hookLog` and exits.
  pid_t runStandInAgent(int hookSeconds, const std::string& hookLog) {
    // Written once: agents starting meanwhile read it.
    const std::string settings = _dir + "/settings-" + std::to_string(hookSeconds) + ".json";
    if (!std::filesystem::exists(settings))
      std::ofstream(settings) << nlohmann::json{
          {"hooks",
           {{"PermissionRequest",
             {{{"matcher", "*"},
               {"hooks",
                {{{"type", "command"},
                  {"command", std::string("'") + SKERRIT_PATH + "' hook"},
                  {"timeout", hookSeconds}}}}}}}}}};
    const std::vector<std::string> environment{std::string("TERMINAL_SESSION_ID=") + kSessionId,
                                               "TERMINAL_HOOK_SOCKET=" + _path,
                                               "HOME=" + _dir,
                                               "PATH=/usr/bin:/bin",
                                               "FAKE_CLAUDE_EVENTS=PermissionRequest",
                                               "FAKE_CLAUDE_HOOK_OUTPUT=" + hookLog,
                                               "FAKE_CLAUDE_TRANSCRIPT=" + hookLog + ".transcript"};
    std::vector<char*> envp;
    for (const auto& variable : environment) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    const char* argv[] = {PELLMOOR_FAKE_CLAUDE, "--settings", settings.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, PELLMOOR_FAKE_CLAUDE, &actions, nullptr, const_cast<char**>(argv),
                            envp.data()),
              0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  // The request the agent `pid` made, once it arrived; its index.
  std::optional<std::size_t> requestOf(pid_t agent) {
    for (std::size_t i = 0; i < _messages.size(); ++i)
      if (_messages[i].agentPid == agent) return i;
    return std::nullopt;
  }
  // Delivers an allow on the reply; the outcome comes through the loop.
  std::shared_ptr<std::optional<bool>> deliverAllow(const std::shared_ptr<HookReply>& reply) {
    auto outcome = std::make_shared<std::optional<bool>>();
    HookReply::deliver(reply, HookDecision{PermissionDecision::allow},
                       [outcome](bool delivered) { *outcome = delivered; });
    return outcome;
  }
  bool waitForMessages(std::size_t count) {
    return _loop.runUntil([&] { return _messages.size() >= count; }, kRealTimeout);
  }

  vantrel::ManualRunLoop _loop;
  std::string _dir;
  std::string _path;
  std::unique_ptr<HookServer> _server;
  std::vector<HookMessage> _messages;
  std::vector<std::shared_ptr<HookReply>> _replies;
};

TEST_F(HookServerTest, ReportedEventIsDeliveredBeforeItsConnectionIsClosed) {
  start();
  struct stat info {};
  ASSERT_EQ(::stat(_path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  HookClient client(_path);
  // A lower-case id; bytes after the line feed are ignored.
  client.write(request(R"({"hook_event_name":"Stop","last_assistant_message":"ok"})", kSessionId) +
               "trailing junk");
  // Held open until the handler has run, so the hook tool's next event cannot overtake it.
  EXPECT_TRUE(_messages.empty());
  ASSERT_TRUE(waitForMessages(1));
  EXPECT_EQ(client.readToEnd(), HookServer::kTakenLine) << "taken once handled";
  EXPECT_EQ(_messages[0].sessionId, *ossel::Uuid::parse(kSessionId));
  EXPECT_EQ(_messages[0].event.name, "Stop");
  EXPECT_EQ(_messages[0].event.summary, std::optional<std::string>("ok"));
  EXPECT_EQ(_replies[0], nullptr);
}

TEST_F(HookServerTest, TextCutInsideACharacterArrivesWithReplacementCharacters) {
  start();
  HookClient client(_path);
  client.write(request("{\"hook_event_name\":\"Stop\",\"last_assistant_message\":"
                       "\"cut \\ud83d \\udc00 \xFF\xC3(\"}"));
  ASSERT_TRUE(waitForMessages(1));
  EXPECT_EQ(_messages[0].event.name, "Stop");
  EXPECT_EQ(_messages[0].event.summary,
            std::optional<std::string>("cut \uFFFD \uFFFD \uFFFD\uFFFD("));
}

TEST_F(HookServerTest, InvalidRequestsAreDroppedWithoutReply) {
  start();
  const std::string cases[] = {
      R"({"sessionId":"6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","payload":{"hook_event_name":"Stop"}})", // no line feed
      "{not json\n",
      "{}\n",
      "[1]\n",
      request(R"({"hook_event_name":"Stop"})", "not-a-uuid"),
      request(R"({"hook_event_name":"Stop"})", "6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4"),
      R"({"sessionId":5,"payload":{"hook_event_name":"Stop"}})"
      "\n",
      R"({"sessionId":"6f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"})"
      "\n",
      request(R"([{"hook_event_name":"Stop"}])"),
      request(R"("Stop")"),
      request("42"),
      request(R"({"hook_event_name":"Stop","prompt":5})"),
      request(R"({"tool_name":"Bash"})"),
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes);
    HookClient client(_path);
    client.write(bytes);
    client.endOutput();
    EXPECT_EQ(client.readToEnd(), "");
  }
  HookClient good(_path);
  good.write(request(R"({"hook_event_name":"SessionStart"})"));
  ASSERT_TRUE(waitForMessages(1));
  _loop.runUntilIdle();
  ASSERT_EQ(_messages.size(), 1u);
  EXPECT_EQ(_messages[0].event.name, "SessionStart");
}

TEST_F(HookServerTest, QuietSpellsBeforeAnEventNeverCountAgainstIt) {
  // The server's clock runs ahead of the real one by the quiet spell; the event then comes
  // through the real hook tool.
  auto ahead = std::make_shared<std::atomic<std::int64_t>>(0);
  _server = std::make_unique<HookServer>(
      _path, _loop,
      [this](HookMessage message, std::shared_ptr<HookReply> reply) {
        _messages.push_back(std::move(message));
        _replies.push_back(std::move(reply));
      },
      [ahead] { return std::chrono::steady_clock::now() + std::chrono::seconds(ahead->load()); });
  start();
  const std::vector<std::string> environment{std::string("TERMINAL_SESSION_ID=") + kSessionId,
                                             "TERMINAL_HOOK_SOCKET=" + _path};
  const std::chrono::seconds quiet[] = {7s, 60s, 600s};
  for (std::size_t i = 0; i < std::size(quiet); ++i) {
    SCOPED_TRACE(quiet[i].count());
    // The server waits in its poll before the quiet spell passes.
    ASSERT_TRUE(pellmoor::testing::waitUntil([] {
      const auto thread = pellmoor::testing::threadNamed("pellmoor.hooks");
      return thread && pellmoor::testing::threadWaitsInPoll(*thread);
    }));
    *ahead += quiet[i].count();
    pellmoor::test::ProgramResult result;
    std::thread agent([&] {
      result = pellmoor::test::runProgram(SKERRIT_PATH, {"hook"}, environment,
                                          R"({"hook_event_name":"UserPromptSubmit","prompt":"p"})");
    });
    EXPECT_TRUE(waitForMessages(i + 1));
    agent.join();
    EXPECT_EQ(result.exitStatus, 0);
  }
}

// The one real wait past the read timeout, through the real hook tool.
TEST_F(HookServerTest, EventAfterRealQuietLongerThanTheReadTimeoutArrives) {
  start();
  std::this_thread::sleep_for(std::chrono::seconds(HookServer::kReceiveTimeoutSeconds) + 1s);
  auto result = std::async(std::launch::async, [&] {
    return pellmoor::test::runProgram(
        SKERRIT_PATH, {"hook"},
        {std::string("TERMINAL_SESSION_ID=") + kSessionId, "TERMINAL_HOOK_SOCKET=" + _path},
        R"({"hook_event_name":"Stop"})");
  });
  ASSERT_TRUE(waitForMessages(1));
  EXPECT_EQ(_messages[0].event.name, "Stop");
  EXPECT_EQ(result.get().exitStatus, 0);
}

TEST_F(HookServerTest, RequestOverTheLimitArrivesWithItsLongestStringsCut) {
  start();
  // As an older hook tool sent it, past the limit, with text still to repair.
  HookClient client(_path);
  client.write(
      std::string(R"({"sessionId":")") + kSessionId +
      R"(","payload":{"hook_event_name":"Stop","session_id":"c0nv-1","last_assistant_message":"Done)" +
      "\xFF" + std::string(HookServer::kMaxRequestBytes, 'x') + R"("}})" + "\n");
  ASSERT_TRUE(_loop.runUntil([&] { return !_messages.empty(); }, 60s));
  EXPECT_EQ(_messages[0].event.name, "Stop");
  EXPECT_EQ(_messages[0].event.claudeSessionId, std::optional<std::string>("c0nv-1"));
  EXPECT_TRUE(_messages[0].event.summary->starts_with("Done\uFFFD"));
  EXPECT_EQ(_messages[0].agentPid, std::nullopt);
}

TEST(HookRequestTest, AgentProcessIsReadWhenItIsAProcessId) {
  struct Case {
    const char* field;
    std::optional<std::int64_t> agentPid;
  };
  const Case cases[] = {
      {"", std::nullopt},         {R"("agentPid":4242,)", 4242}, {R"("agentPid":-1,)", 0},
      {R"("agentPid":"42",)", 0}, {R"("agentPid":1e30,)", 0},    {R"("agentPid":4294967297,)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    auto message =
        HookServer::decodeRequest(std::string("{") + c.field + R"("sessionId":")" + kSessionId +
                                  R"(","payload":{"hook_event_name":"Stop"}})" + "\n");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->agentPid, c.agentPid);
  }
}

TEST_F(HookServerTest, OversizedRequestWithoutLineFeedIsDropped) {
  start();
  HookClient client(_path);
  client.write(std::string(HookServer::kMaxReceivedBytes + 1, 'x'));
  EXPECT_EQ(client.readToEnd(), "");
  _loop.runUntilIdle();
  EXPECT_TRUE(_messages.empty());
}

TEST_F(HookServerTest, PermissionRequestsAndQuestionsWaitForTheirDecision) {
  start();
  struct Case {
    const char* payload;
    bool held;
    HookDecision decision;
    std::string line;
  };
  const Case cases[] = {
      {R"({"hook_event_name":"PermissionRequest","tool_name":"Bash","tool_input":{"command":"ls"}})",
       true,
       {PermissionDecision::allow, std::nullopt, ossel::ClaudePermissionMode::acceptEdits},
       R"({"decision":"allow","updatedPermissions":[{"destination":"session","mode":"acceptEdits","type":"setMode"}]})"
       "\n"},
      {R"({"hook_event_name":"PermissionRequest"})",
       true,
       {PermissionDecision::deny, std::nullopt, std::nullopt, "No."},
       "{\"decision\":\"deny\",\"message\":\"No.\"}\n"},
      {R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":"Q?"}]}})",
       true,
       {PermissionDecision::allow, R"({"answers":{"Q?":"A"}})"},
       "{\"decision\":\"allow\",\"updatedInput\":{\"answers\":{\"Q?\":\"A\"}}}\n"},
      {R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_input":{"questions":[{"header":"no text"}]}})",
       false,
       {},
       std::string(HookServer::kTakenLine)},
      {R"({"hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{"file_path":"/x"}})",
       false,
       {},
       std::string(HookServer::kTakenLine)},
  };
  std::size_t delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    HookClient client(_path);
    client.write(request(c.payload));
    ASSERT_TRUE(waitForMessages(++delivered));
    ASSERT_EQ(_replies.back() != nullptr, c.held);
    if (c.held) {
      EXPECT_TRUE(client.stillOpen());
      EXPECT_TRUE(_replies.back()->send(c.decision));
    }
    EXPECT_EQ(client.readToEnd(), c.line);
  }
}

TEST_F(HookServerTest, DroppedReplyAnswersAsk) {
  start();
  HookClient client(_path);
  client.write(request(R"({"hook_event_name":"PermissionRequest","tool_name":"Bash"})"));
  ASSERT_TRUE(waitForMessages(1));
  _replies.clear();
  EXPECT_EQ(client.readToEnd(), "{\"decision\":\"ask\"}\n");
}

TEST_F(HookServerTest, ClientHangingUpCancelsItsHeldReply) {
  start();
  HookClient client(_path);
  client.write(request(R"({"hook_event_name":"PermissionRequest","tool_name":"Bash"})"));
  ASSERT_TRUE(waitForMessages(1));
  auto reply = _replies[0];
  int gone = 0;
  reply->setPeerGoneHandler([&gone] { ++gone; });
  // A half-close is not a hang-up: the client may still read its decision. A later request is
  // read after the half-close was seen, so a hang-up would have come first.
  client.endOutput();
  HookClient later(_path);
  later.write(request(R"({"hook_event_name":"Stop"})"));
  ASSERT_TRUE(waitForMessages(2));
  EXPECT_EQ(gone, 0);
  EXPECT_FALSE(reply->isPeerGone());
  client.hangUp();
  ASSERT_TRUE(_loop.runUntil([&] { return gone > 0; }, kRealTimeout));
  EXPECT_TRUE(reply->isPeerGone());
  EXPECT_FALSE(reply->send(PermissionDecision::allow));
  _loop.runUntilIdle();
  EXPECT_EQ(gone, 1);
  // A handler set after the fact runs at once.
  int late = 0;
  reply->setPeerGoneHandler([&late] { ++late; });
  EXPECT_EQ(late, 1);
}

// A hundred clients stuck mid-request: more than are read at once and than the listen queue
// holds. The ones beyond wait their turn (in the queue, or in connect) instead of being closed
// unread, and an event sent through the real hook tool behind them still arrives and is
// acknowledged once the stuck ones have been given up after the read timeout.
TEST_F(HookServerTest, ABurstBeyondTheReadLimitWaitsItsTurnAndLosesNothing) {
  start();
  constexpr int kStuck = 100;
  std::vector<std::unique_ptr<HookClient>> stuck(kStuck);
  std::atomic<int> connected = 0;
  std::thread connecting([&] {
    for (auto& client : stuck) {
      client = std::make_unique<HookClient>(_path);
      client->write(R"({"sessionId":")");
      ++connected;
    }
  });
  // The listen queue is full: the rest of the burst waits in connect.
  ASSERT_TRUE(pellmoor::testing::waitUntil(
      [&] { return connected >= HookServer::kMaxReadingClients + HookServer::kListenBacklog; }));
  auto tool = std::async(std::launch::async, [&] {
    return pellmoor::test::runProgram(
        SKERRIT_PATH, {"hook"},
        {std::string("TERMINAL_SESSION_ID=") + kSessionId, "TERMINAL_HOOK_SOCKET=" + _path},
        R"({"hook_event_name":"UserPromptSubmit","prompt":"p"})");
  });
  ASSERT_TRUE(waitForMessages(1));
  EXPECT_EQ(_messages[0].event.name, "UserPromptSubmit");
  const auto result = tool.get();
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  connecting.join();
  EXPECT_EQ(stuck.front()->readToEnd(), "") << "given up, unanswered";
}

std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

// Silent clients take no thread, so a flood of them neither grows the process nor holds up a
// permission request behind them; requests waiting for the user hold no worker either, so more
// of them than there are workers still all arrive, and each gets its own answer.
TEST_F(HookServerTest, AFloodTakesNoThreadsAndWaitingRequestsHoldNoWorker) {
  start();
  const std::size_t idle = threadCount();
  std::vector<std::unique_ptr<HookClient>> silent;
  for (int i = 0; i < HookServer::kMaxReadingClients - 20; ++i) {
    silent.push_back(std::make_unique<HookClient>(_path));
    ASSERT_TRUE(silent.back()->connected());
  }
  constexpr int waiting = 3 * HookServer::kWorkerThreads + 1;
  std::vector<std::unique_ptr<HookClient>> asking;
  for (int i = 0; i < waiting; ++i) {
    asking.push_back(std::make_unique<HookClient>(_path));
    asking.back()->write(request(R"({"hook_event_name":"PermissionRequest"})"));
  }
  ASSERT_TRUE(waitForMessages(waiting));
  EXPECT_EQ(threadCount(), idle);
  // Delivered while the silent clients are still being read, not after they timed out.
  EXPECT_TRUE(silent.front()->stillOpen());
  for (int i = 0; i < waiting; ++i) {
    EXPECT_TRUE(_replies[static_cast<std::size_t>(i)]->send(
        HookDecision{PermissionDecision::deny, std::nullopt, std::nullopt, std::to_string(i)}));
  }
  // Every client gets one of the answers, each answer reaching one client.
  std::set<std::string> lines;
  for (auto& client : asking) lines.insert(client->readToEnd());
  std::set<std::string> expected;
  for (int i = 0; i < waiting; ++i)
    expected.insert(R"({"decision":"deny","message":")" + std::to_string(i) + "\"}\n");
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(threadCount(), idle);
}

TEST_F(HookServerTest, PeerOfAnotherUserIsRejected) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  LogRecorder log;
  start();
  // Let the other user reach the socket; the server must refuse it by its credentials.
  ::chmod(_dir.c_str(), 0711);
  ::chmod(_path.c_str(), 0666);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    HookClient other(_path);
    if (!other.connected()) ::_exit(3);
    other.write(request(R"({"hook_event_name":"PermissionRequest"})"));
    ::_exit(other.readToEnd().empty() ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(log.messages("hooks"),
              Contains("rejected hook connection from another user").Times(1));
  HookClient own(_path);
  own.write(request(R"({"hook_event_name":"Stop"})"));
  ASSERT_TRUE(waitForMessages(1));
  EXPECT_EQ(_messages.size(), 1u);
}

TEST_F(HookServerTest, AcceptLoopOutlivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer runtime opens pipes for its own memory checks and misreports without them.
  GTEST_SKIP() << "not under the sanitizers";
#endif
  // In a child process: the descriptor limit is lowered there, never in the test runner.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    LogRecorder log;
    const auto retried = [&log] {
      return std::ranges::count(log.messages("hooks"), "hook accept failed; retrying") > 0;
    };
    vantrel::ManualRunLoop loop;
    int delivered = 0;
    HookServer server(_path, loop,
                      [&delivered](HookMessage, std::shared_ptr<HookReply>) { ++delivered; });
    if (server.start()) ::_exit(10);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(11);
    std::vector<int> fillers;
    for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
    ::close(fillers.back()); // room for the client's own socket, none for the server's accept
    fillers.pop_back();
    HookClient client(_path);
    if (!client.connected()) ::_exit(12);
    client.write(request(R"({"hook_event_name":"Stop"})"));
    if (!pellmoor::testing::waitUntil(retried)) ::_exit(13);
    for (int fd : fillers) ::close(fd);
    bool ok = loop.runUntil([&] { return delivered == 1; }, kRealTimeout);
    ::_exit(ok ? 0 : 14);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(HookServerTest, PathLengthLimit) {
  auto pathOfLength = [&](std::size_t length) {
    return _dir + "/" + std::string(length - _dir.size() - 1, 's');
  };
  HookServer tooLong(pathOfLength(104), _loop, {});
  EXPECT_EQ(tooLong.start(), std::error_code(ENAMETOOLONG, std::generic_category()));
  EXPECT_FALSE(std::filesystem::exists(tooLong.path()));
  HookServer longest(pathOfLength(103), _loop, {});
  EXPECT_FALSE(longest.start());
  EXPECT_TRUE(longest.isListening());
}

TEST_F(HookServerTest, SecondServerDoesNotTakeOverARunningOne) {
  start();
  HookServer second(_path, _loop, {});
  EXPECT_EQ(second.start(), std::error_code(EADDRINUSE, std::generic_category()));
  second.stop();
  HookClient client(_path);
  client.write(request(R"({"hook_event_name":"Stop"})"));
  ASSERT_TRUE(waitForMessages(1));

  // A socket file left by a server that is gone is replaced.
  _server->stop();
  int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, _path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(stale);
  HookServer third(_path, _loop, [this](HookMessage message, std::shared_ptr<HookReply>) {
    _messages.push_back(std::move(message));
  });
  ASSERT_FALSE(third.start());
  HookClient again(_path);
  again.write(request(R"({"hook_event_name":"SessionStart"})"));
  ASSERT_TRUE(waitForMessages(2));
}

TEST_F(HookServerTest, HookToolGetsTheDecisionMadeOnTheMainThread) {
  start();
  const std::vector<std::string> environment{std::string("TERMINAL_SESSION_ID=") + kSessionId,
                                             "TERMINAL_HOOK_SOCKET=" + _path};
  pellmoor::test::ProgramResult result;
  std::thread agent([&] {
    result = pellmoor::test::runProgram(
        SKERRIT_PATH, {"hook"}, environment,
        R"({"hook_event_name":"PermissionRequest","tool_name":"Write","tool_input":{"file_path":"/w","content":"x"}})");
  });
  ASSERT_TRUE(waitForMessages(1));
  ASSERT_NE(_replies[0], nullptr);
  EXPECT_EQ(_messages[0].event.permissionDetail,
            ossel::PermissionDetail("/w", std::nullopt, {}, "x"));
  EXPECT_TRUE(_replies[0]->send(PermissionDecision::allow, std::nullopt,
                                ossel::ClaudePermissionMode::acceptEdits));
  agent.join();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(
      result.out,
      R"({"hookSpecificOutput":{"decision":{"behavior":"allow","updatedPermissions":[{"destination":"session","mode":"acceptEdits","type":"setMode"}]},"hookEventName":"PermissionRequest"}})"
      "\n");

  // Taken once the main thread has handled it.
  auto notify = std::async(std::launch::async, [&] {
    return pellmoor::test::runProgram(SKERRIT_PATH, {"notify", "build", "finished"}, environment,
                                      "");
  });
  ASSERT_TRUE(waitForMessages(2));
  EXPECT_EQ(notify.get().exitStatus, 0);
  EXPECT_EQ(_messages[1].event.agentEvent, ossel::AgentEvent::idlePrompt());
  EXPECT_EQ(_messages[1].event.summary, std::optional<std::string>("build finished"));
  EXPECT_EQ(_replies[1], nullptr);
}

// A hook tool whose hook ends just as the decision is written (the agent kills it at its
// timeout) never reads it: the decision counts as delivered only once the tool says it took
// it. An older tool that says nothing keeps the old rule: a whole line written is delivered.
TEST_F(HookServerTest, ADecisionIsDeliveredOnlyOnceTheHookToolTookIt) {
  start();
  const std::string input = R"({"hook_event_name":"PermissionRequest","tool_name":"Bash"})";
  enum class Tool { reads, killedBeforeReading, older };
  struct Case {
    const char* name;
    Tool tool;
    bool delivered;
  };
  const Case cases[] = {{"the tool reads it", Tool::reads, true},
                        {"the tool is killed before it reads", Tool::killedBeforeReading, false},
                        {"an older tool", Tool::older, true}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.tool == Tool::older) {
      HookClient older(_path);
      ASSERT_TRUE(older.write(request(R"({"hook_event_name":"PermissionRequest"})")));
      ASSERT_TRUE(waitForMessages(i + 1));
      EXPECT_FALSE(_messages[i].acknowledges);
      EXPECT_EQ(_replies[i]->send(PermissionDecision::allow), c.delivered);
      EXPECT_EQ(older.readToEnd(), "{\"decision\":\"allow\"}\n");
      continue;
    }
    auto tool = runHookTool(input);
    ASSERT_TRUE(waitForMessages(i + 1));
    EXPECT_TRUE(_messages[i].acknowledges);

    std::thread killer;
    if (c.tool == Tool::killedBeforeReading) {
      // Held still while the decision is written, then killed before it could read it.
      ASSERT_EQ(::kill(tool.pid, SIGSTOP), 0);
      killer = std::thread([pid = tool.pid] {
        std::this_thread::sleep_for(300ms);
        ::kill(pid, SIGKILL);
      });
    }
    EXPECT_EQ(_replies[i]->send(PermissionDecision::allow), c.delivered);
    if (killer.joinable()) killer.join();
    const std::string printed = tool.printed();
    EXPECT_EQ(printed.find("\"allow\"") != std::string::npos, c.delivered) << printed;
  }
}

// A hook tool held still (its job suspended) while Allow goes out: the main thread goes on
// with its work meanwhile. A tool that goes on within the confirmation wait gets the decision,
// which counts as delivered once it has taken it; one stopped for longer is given up on, and
// once it goes on it prints nothing, so the agent asks in its own prompt, as the user was told.
TEST_F(HookServerTest, AStoppedHookToolHoldsUpNoOtherWorkAndGetsOnlyWhatWasCountedDelivered) {
  start();
  const std::string input = R"({"hook_event_name":"PermissionRequest","tool_name":"Bash"})";
  struct Case {
    const char* name;
    bool stoppedPastTheWait;
  };
  const Case cases[] = {{"stopped for a moment", false}, {"stopped past the wait", true}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto tool = runHookTool(input);
    ASSERT_TRUE(waitForMessages(i + 1));
    EXPECT_TRUE(_messages[i].awaitsConfirmation);
    ASSERT_EQ(::kill(tool.pid, SIGSTOP), 0);
    const auto outcome = deliverAllow(_replies[i]);
    bool otherWorkRan = false;
    _loop.async([&] { otherWorkRan = true; });
    ASSERT_TRUE(_loop.runUntil([&] { return otherWorkRan; }, kRealTimeout));
    EXPECT_FALSE(outcome->has_value()) << "other work ran while the tool was stopped";
    if (c.stoppedPastTheWait)
      ASSERT_TRUE(_loop.runUntil([&] { return outcome->has_value(); }, kRealTimeout));
    else
      std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(tool.pid, SIGCONT), 0);
    ASSERT_TRUE(_loop.runUntil([&] { return outcome->has_value(); }, kRealTimeout));
    EXPECT_EQ(**outcome, !c.stoppedPastTheWait);
    const std::string printed = tool.printed();
    EXPECT_EQ(printed.find("\"allow\"") != std::string::npos, **outcome) << printed;
  }
}

// The stand-in agent times its hook out (killing the tool outright) while an Allow is on its
// way: sent in the last 100 ms before the timeout, and from just inside the margin within which
// neither the application nor the tool gives an answer to well before it. The user is told an
// answer was delivered exactly when the agent acted on it: never for a hook it timed out or one
// that printed nothing, always for an answer it took.
TEST_F(HookServerTest, AnAllowNearTheHooksTimeoutIsDeliveredExactlyWhenTheAgentActsOnIt) {
  static constexpr int kHookSeconds = 2;
  _server->setHookTimeout([](HookEventKind) { return std::chrono::seconds(kHookSeconds); });
  start();
  std::vector<std::chrono::microseconds> beforeTimeout;
  constexpr int kLastMomentTries = 50;
  for (int i = 0; i < kLastMomentTries; ++i)
    beforeTimeout.emplace_back(i * 100'000 / kLastMomentTries);
  for (int i = 0; i < 10; ++i)
    beforeTimeout.push_back(pellmoor::kHookDeadlineMargin - 100ms + i * 100ms);
  // Agents run a few at a time, so the sweep takes a dozen hook timeouts, not sixty.
  constexpr std::size_t kAtOnce = 5;
  int delivered = 0;
  for (std::size_t first = 0; first < beforeTimeout.size(); first += kAtOnce) {
    struct Try {
      std::chrono::microseconds beforeTimeout;
      std::string hookLog;
      pid_t agent = 0;
      bool ended = false;
      std::shared_ptr<std::atomic<int>> outcome = std::make_shared<std::atomic<int>>(-1);
    };
    std::vector<Try> tries;
    for (std::size_t i = first; i < std::min(first + kAtOnce, beforeTimeout.size()); ++i) {
      Try attempt{beforeTimeout[i], _dir + "/hooks-" + std::to_string(i) + ".jsonl"};
      attempt.agent = runStandInAgent(kHookSeconds, attempt.hookLog);
      tries.push_back(std::move(attempt));
    }
    // A hook the loaded machine did not start in time asks for nothing: the agent ends.
    const auto arrivedOrEnded = [&](Try& t) {
      if (!t.ended && ::waitpid(t.agent, nullptr, WNOHANG) == t.agent) t.ended = true;
      return t.ended || requestOf(t.agent).has_value();
    };
    ASSERT_TRUE(_loop.runUntil(
        [&] { return std::all_of(tries.begin(), tries.end(), arrivedOrEnded); }, kRealTimeout));
    // Each Allow goes out at its moment, before the hook's end as the server counts it (from
    // the start of the process the agent ran for the hook, as the agent does).
    std::vector<std::thread> answers;
    for (const Try& t : tries) {
      if (!requestOf(t.agent)) {
        *t.outcome = 0;
        continue;
      }
      const auto reply = _replies[*requestOf(t.agent)];
      ASSERT_TRUE(reply->timeLimit());
      const auto at = reply->timeLimit()->deadline - t.beforeTimeout;
      answers.emplace_back([reply, at, outcome = t.outcome] {
        std::this_thread::sleep_until(at);
        HookReply::deliver(reply, HookDecision{PermissionDecision::allow},
                           [outcome](bool delivered) { *outcome = delivered ? 1 : 0; });
      });
    }
    for (auto& answer : answers) answer.join();
    ASSERT_TRUE(_loop.runUntil(
        [&] {
          return std::all_of(tries.begin(), tries.end(),
                             [](const Try& t) { return *t.outcome >= 0; });
        },
        kRealTimeout));
    for (const Try& t : tries) {
      SCOPED_TRACE(std::to_string(t.beforeTimeout.count()) + " us before the timeout");
      if (!t.ended) ASSERT_EQ(::waitpid(t.agent, nullptr, 0), t.agent);
      const auto runs = testing::hookRuns(t.hookLog, "PermissionRequest");
      ASSERT_EQ(runs.size(), 1u);
      const std::string printed = runs[0]["stdout"];
      const bool actedOn =
          !runs[0]["timedOut"].get<bool>() && printed.find("\"allow\"") != std::string::npos;
      EXPECT_EQ(*t.outcome == 1, actedOn) << runs[0].dump();
      delivered += *t.outcome == 1 ? 1 : 0;
    }
  }
  // Answers sent with more than the margin left arrive.
  EXPECT_GT(delivered, 0);
}

// An Allow for an agent that no longer reads its hook's output is not delivered: the tool says
// it printed a decision only when it wrote it whole while its parent was the agent it started
// under.
TEST_F(HookServerTest, AnAllowForAnAgentThatNoLongerListensIsNotDelivered) {
  start();
  enum class Gone { agentKilled, outputClosed };
  struct Case {
    const char* name;
    Gone gone;
  };
  const Case cases[] = {{"the agent killed with kill -9", Gone::agentKilled},
                        {"the agent's end of the output closed", Gone::outputClosed}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::optional<HookTool> tool;
    pid_t agent = 0;
    if (c.gone == Gone::agentKilled)
      agent = runStandInAgent(300, _dir + "/killed.jsonl");
    else
      tool = runHookTool(R"({"hook_event_name":"PermissionRequest","tool_name":"Bash"})");
    ASSERT_TRUE(waitForMessages(i + 1));
    if (agent != 0) {
      ASSERT_EQ(::kill(agent, SIGKILL), 0);
      ASSERT_EQ(::waitpid(agent, nullptr, 0), agent);
    } else {
      ::close(tool->out);
      tool->out = -1;
    }
    const auto outcome = deliverAllow(_replies[i]);
    ASSERT_TRUE(_loop.runUntil([&] { return outcome->has_value(); }, kRealTimeout));
    EXPECT_FALSE(**outcome);
    if (tool) ::waitpid(tool->pid, nullptr, 0);
  }
}

// Forwards to the test's run loop and counts what other threads posted.
class CountingExecutor final : public vantrel::Executor {
public:
  explicit CountingExecutor(vantrel::ManualRunLoop& loop) : _loop(loop) {}
  void async(Task task) override {
    _loop.async(std::move(task));
    ++posted;
  }
  void sync(Task task) override { _loop.sync(std::move(task)); }
  bool isCurrent() const override { return _loop.isCurrent(); }
  vantrel::DelayedWork asyncAfter(std::chrono::nanoseconds delay, Task task) override {
    return _loop.asyncAfter(delay, std::move(task));
  }
  TimePoint now() const override { return _loop.now(); }
  std::atomic<int> posted{0};

private:
  vantrel::ManualRunLoop& _loop;
};

TEST_F(HookServerTest, StopEndsReadersRemovesTheSocketAndDiscardsLateRequests) {
  CountingExecutor executor(_loop);
  auto server = std::make_unique<HookServer>(
      _path, executor, [this](HookMessage message, std::shared_ptr<HookReply> reply) {
        _messages.push_back(std::move(message));
        _replies.push_back(std::move(reply));
      });
  ASSERT_FALSE(server->start());
  HookClient silent(_path);
  ASSERT_TRUE(silent.connected());
  HookClient finished(_path);
  finished.write(request(R"({"hook_event_name":"PermissionRequest"})"));
  // The request is read and handed over, but the loop is not driven before the server goes.
  pellmoor::testing::waitUntil([&] { return executor.posted != 0; });
  ASSERT_EQ(executor.posted, 1);
  auto before = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
  EXPECT_FALSE(std::filesystem::exists(_path));
  EXPECT_EQ(silent.readToEnd(), "");
  _loop.runUntilIdle();
  EXPECT_TRUE(_messages.empty());
  // Its request was discarded with the server; the dropped reply answered "ask".
  EXPECT_EQ(finished.readToEnd(), "{\"decision\":\"ask\"}\n");
  EXPECT_FALSE(HookClient(_path).connected());
}

} // namespace
} // namespace tavrin::agent
