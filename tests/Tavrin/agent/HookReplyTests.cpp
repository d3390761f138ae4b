// The decision line and the held connection it is written on.
#include "Tavrin/agent/HookServer.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrin::agent {
namespace {

using ossel::ClaudePermissionMode;
using ossel::PermissionDecision;

// Both ends of a connected stream socket; the test keeps the client end.
struct SocketPair {
  int server = -1;
  int client = -1;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server = fds[0];
    client = fds[1];
  }
  ~SocketPair() {
    if (client >= 0) ::close(client);
  }
  // Everything the server end wrote until it closed.
  std::string readAll() const {
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(client, buffer, sizeof buffer)) > 0)
      all.append(buffer, static_cast<std::size_t>(n));
    return all;
  }
};

TEST(HookReply, PayloadCarriesOnlyWhatItsDecisionAllows) {
  struct Case {
    const char* name;
    HookDecision decision;
    const char* expected;
  };
  const Case cases[] = {
      {"ask", {}, R"({"decision":"ask"})"},
      {"ask ignores the rest",
       {std::nullopt, R"({"a":1})", ClaudePermissionMode::plan, "m"},
       R"({"decision":"ask"})"},
      {"plain allow", {PermissionDecision::allow}, R"({"decision":"allow"})"},
      {"allow with mode",
       {PermissionDecision::allow, std::nullopt, ClaudePermissionMode::acceptEdits},
       R"({"decision":"allow","updatedPermissions":[{"destination":"session","mode":"acceptEdits","type":"setMode"}]})"},
      {"allow with input and mode, keys sorted",
       {PermissionDecision::allow, R"({"z":1,"answers":{"Q":"A"}})",
        ClaudePermissionMode::defaultMode, "dropped"},
       R"({"decision":"allow","updatedInput":{"answers":{"Q":"A"},"z":1},"updatedPermissions":[{"destination":"session","mode":"default","type":"setMode"}]})"},
      {"allow with an array as input",
       {PermissionDecision::allow, "[1,2]"},
       R"({"decision":"allow"})"},
      {"allow with unparseable input",
       {PermissionDecision::allow, "{nope"},
       R"({"decision":"allow"})"},
      {"deny with message",
       {PermissionDecision::deny, std::nullopt, std::nullopt, "Keep planning."},
       R"({"decision":"deny","message":"Keep planning."})"},
      {"deny drops input and mode",
       {PermissionDecision::deny, R"({"a":1})", ClaudePermissionMode::plan},
       R"({"decision":"deny"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.decision.payload(), c.expected);
    EXPECT_EQ(HookReply::makePayload(c.decision.decision, c.decision.updatedInput, c.decision.mode,
                                     c.decision.message),
              c.expected);
  }
}

TEST(HookReply, OnlyTheFirstSendWritesAndClosesTheConnection) {
  SocketPair pair;
  auto reply = std::make_shared<HookReply>(pair.server);
  EXPECT_TRUE(reply->send(PermissionDecision::deny, std::nullopt, std::nullopt, "no"));
  EXPECT_TRUE(reply->isSettled());
  EXPECT_FALSE(reply->send(PermissionDecision::allow));
  reply.reset();
  EXPECT_EQ(pair.readAll(), "{\"decision\":\"deny\",\"message\":\"no\"}\n");
}

TEST(HookReply, DroppedReplyAnswersAsk) {
  SocketPair pair;
  std::make_shared<HookReply>(pair.server).reset();
  EXPECT_EQ(pair.readAll(), "{\"decision\":\"ask\"}\n");
}

TEST(HookReply, SendToAClientThatLeftReportsFailureWithoutSignal) {
  SocketPair pair;
  ::close(pair.client);
  pair.client = -1;
  HookReply reply(pair.server);
  // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
  EXPECT_FALSE(reply.send(PermissionDecision::allow));
  EXPECT_TRUE(reply.isSettled());
}

} // namespace
} // namespace tavrin::agent
