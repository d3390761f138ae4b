// The decision line and the held connection it is written on.
#include "Tavrin/agent/HookServer.hpp"
#include "tests/support/HookPeer.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrin::agent {
namespace {

using pellmoor::testing::HookPeer;

using ossel::ClaudePermissionMode;
using ossel::PermissionDecision;

// Checks the JSON line that answers a hook and the connection it is written on. The first test
// compares text alone, built both by HookDecision::payload and by HookReply::makePayload. The
// others take a reply from a HookPeer and look at what reaches the far end of the socket. A reply
// answers once: the first send settles it, and one dropped without a send answers "ask".
TEST(HookReply, PayloadCarriesOnlyWhatItsDecisionAllows) {
  struct Case {
    const char* name;
    HookDecision decision;
    const char* expected;
  };
  // What a decision cannot carry is left out without an error: the message goes only with deny,
  // input and mode only with allow, and ask takes nothing. Replacement input must be a JSON
  // object, so "[1,2]" and "{nope" both leave a plain allow.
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
  HookPeer peer;
  auto reply = peer.takeReply();
  EXPECT_TRUE(reply->send(PermissionDecision::deny, std::nullopt, std::nullopt, "no"));
  EXPECT_TRUE(reply->isSettled());
  // A later allow must not overrule the deny already written.
  EXPECT_FALSE(reply->send(PermissionDecision::allow));
  // Destroying a settled reply must add nothing: the text read below holds the deny line alone,
  // with no "ask" after it.
  reply.reset();
  EXPECT_EQ(peer.readAll(), "{\"decision\":\"deny\",\"message\":\"no\"}\n");
}

TEST(HookReply, DroppedReplyAnswersAsk) {
  HookPeer peer;
  peer.takeReply().reset();
  EXPECT_EQ(peer.readAll(), "{\"decision\":\"ask\"}\n");
}

TEST(HookReply, SendToAClientThatLeftReportsFailureWithoutSignal) {
  HookPeer peer;
  peer.hangUp();
  const auto reply = peer.takeReply();
  // Without MSG_NOSIGNAL this would end the test process with SIGPIPE.
  EXPECT_FALSE(reply->send(PermissionDecision::allow));
  // A send that fails still uses up the reply.
  EXPECT_TRUE(reply->isSettled());
}

} // namespace
} // namespace tavrin::agent
