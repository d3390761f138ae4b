// PushText: push kinds, bodies and per-phone sealing.
#include "Tavrin/relay/PushText.hpp"

#include "Ossel/protocol/TextUtil.hpp"
#include "Ossel/transport/PushSeal.hpp"

namespace tavrin {

using ossel::AgentStatus;
using ossel::NotifyKind;

// Decides from a session's old and new status whether a push is due and of what kind, words its
// body, and seals finished content for one phone. The three steps do not call each other: the
// caller takes the kind to the body and the body to the sealing. A session with no previous state
// counts as changed, so its first status can already call for a push.
std::optional<NotifyKind> pushKind(const ossel::AgentSession& session,
                                   const std::optional<ossel::AgentSession>& previous) {
  if (previous && previous->status() == session.status()) return std::nullopt;
  switch (session.status()) {
  case AgentStatus::waitingPermission:
    return NotifyKind::permission;
  case AgentStatus::waitingInput:
    // Claude's idle prompt after a finished turn: the done push already said it.
    if (previous && previous->status() == AgentStatus::done) return std::nullopt;
    return NotifyKind::input;
  case AgentStatus::done:
    return NotifyKind::done;
  case AgentStatus::error:
    return NotifyKind::error;
  case AgentStatus::idle:
  case AgentStatus::running:
    return std::nullopt;
  }
  return std::nullopt;
}

std::string pushBody(const ossel::AgentSession& session, NotifyKind kind,
                     std::optional<std::string_view> tool,
                     std::optional<std::string_view> summary) {
  // Stays empty when there is no last message or it holds nothing but whitespace; both cases then
  // fall back to the fixed sentence.
  std::string_view last;
  if (session.lastMessage()) last = ossel::text::trimWhitespaceAndNewlines(*session.lastMessage());
  auto lastOr = [&](std::string_view fallback) {
    return std::string(last.empty() ? fallback : last);
  };
  switch (kind) {
  case NotifyKind::permission: {
    if (!tool) return lastOr("Needs your permission");
    const std::string_view trimmed =
        summary ? ossel::text::trimWhitespaceAndNewlines(*summary) : std::string_view();
    std::string body = "Needs permission: " + std::string(*tool);
    // A summary that only repeats the tool is left out: tool "Bash" with summary "ls" gives both,
    // with summary "Bash" just the name.
    if (!trimmed.empty() && trimmed != *tool) body += " \u00B7 " + std::string(trimmed);
    return body;
  }
  case NotifyKind::done:
    return lastOr("Finished");
  case NotifyKind::error:
    return lastOr("Stopped with an error");
  case NotifyKind::input:
    return lastOr("Waiting for your input");
  }
  return {};
}

std::optional<std::string> sealPush(ossel::ByteView deviceKey, const ossel::PrivateKey& desktopKey,
                                    std::string_view pairId, const ossel::PushContent& content) {
  // The key comes from both sides' keys and the pair id; if either step fails the caller gets
  // nothing, not unsealed content.
  auto key = ossel::PushKey::derive(desktopKey, deviceKey, pairId);
  if (!key) return std::nullopt;
  auto sealed = ossel::PushSeal::seal(content, *key);
  if (!sealed) return std::nullopt;
  return std::move(*sealed);
}

} // namespace tavrin
