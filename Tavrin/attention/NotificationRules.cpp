// The rules of desktop notifications and the dock badge.
#include "Tavrin/attention/NotificationRules.hpp"

#include "Tavrin/agent/DisplayLine.hpp"
#include "Tavrin/agent/StatusDetail.hpp"
#include "Tavrin/attention/ActivityFeed.hpp"
#include "Vantrel/core/unicode/Utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace tavrin::notification {

namespace {

using ossel::AgentStatus;

// The next code point of `text` at `at`, advancing `at`; malformed bytes give U+FFFD one byte
// at a time.
char32_t nextCodePoint(std::string_view text, std::size_t& at) {
  // Reads the first byte before checking any bound, so the caller must keep `at` below
  // text.size(), as the loop in plainText does.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data()) + at;
  const int length = vantrel::UnicodeUtil::utf8SequenceLength(bytes[0]);
  // The length the lead byte announces is held against the bytes left before decoding, so a
  // sequence cut off by the end is never read past it: a three-byte lead with one byte after it
  // gives U+FFFD.
  const auto value = length > 0 && at + static_cast<std::size_t>(length) <= text.size()
                         ? vantrel::UnicodeUtil::decodeUtf8Sequence(bytes, length)
                         : std::nullopt;
  if (!value) {
    // Moving on by one byte, not by the announced length, keeps a valid character right behind a
    // broken lead, and ensures that a caller's loop ends.
    ++at;
    return 0xFFFD;
  }
  at += static_cast<std::size_t>(length);
  return *value;
}

} // namespace

// Built from session and status alone, so a session that enters the same status again gets the
// same identifier as before.
std::string requestIdentifier(const ossel::Uuid& sessionId, AgentStatus status) {
  return sessionId.toString() + "-" + std::string(ossel::wireName(status));
}

std::array<std::string, 6> allIdentifiers(const ossel::Uuid& sessionId) {
  std::array<std::string, 6> identifiers;
  // The array's size is fixed at six while the loop follows kAgentStatuses, so the two must change
  // together.
  for (std::size_t i = 0; i < ossel::kAgentStatuses.size(); ++i)
    identifiers[i] = requestIdentifier(sessionId, ossel::kAgentStatuses[i]);
  return identifiers;
}

std::optional<std::string> notificationTitle(const ossel::AgentSession& session,
                                             const std::optional<ossel::AgentSession>& previous,
                                             bool isVisible) {
  if (isVisible) return std::nullopt;
  // A session with no previous state counts as changed, so one first seen already waiting still
  // gets its title.
  if (previous && previous->status() == session.status()) return std::nullopt;
  const std::string title = displayLine(session.title());
  switch (session.status()) {
  case AgentStatus::waitingPermission:
    return title + " needs your approval";
  case AgentStatus::waitingInput:
    return title + " is waiting for you";
  case AgentStatus::done:
    return title + " finished";
  case AgentStatus::error:
    return title + " hit an error";
  case AgentStatus::idle:
  case AgentStatus::running:
    break;
  }
  return std::nullopt;
}

std::optional<Content> notificationContent(const ossel::AgentSession& session,
                                           const std::optional<ossel::AgentSession>& previous,
                                           bool isVisible,
                                           const std::optional<std::string>& pendingRequestId) {
  auto title = notificationTitle(session, previous, isVisible);
  if (!title) return std::nullopt;
  Content content;
  content.identifier = requestIdentifier(session.id(), session.status());
  content.title = std::move(*title);
  content.body = session.lastMessage().value_or("");
  // Only four statuses get past the title check: the two waits and the error sound, a finished
  // session stays silent.
  content.sound = session.status() != AgentStatus::done;
  content.sessionId = session.id().toString();
  if (session.status() == AgentStatus::waitingPermission && pendingRequestId)
    content.requestId = pendingRequestId;
  return content;
}

Content permissionContent(const ossel::AgentSession& session,
                          const std::optional<PermissionBroker::Pending>& request, bool answerable,
                          bool sound) {
  Content content;
  // The identifier is fixed to the permission status, whatever the session holds, so it equals the
  // one notificationContent gives for that wait. Visibility and change are not checked here; the
  // caller decides whether to post.
  content.identifier = requestIdentifier(session.id(), AgentStatus::waitingPermission);
  content.title = displayLine(session.title()) + " needs your approval";
  const std::optional<PermissionBroker::Shown> shown =
      request ? std::optional(PermissionBroker::Shown{*request, answerable}) : std::nullopt;
  content.body = statusDetail(session, shown).value_or("");
  content.sound = sound;
  content.sessionId = session.id().toString();
  // A request that cannot be answered still shapes the body but leaves requestId empty, and
  // answer() then focuses the pane.
  if (request && answerable) content.requestId = request->id;
  return content;
}

int badgeCount(std::span<const ossel::AgentSession> sessions) {
  return ActivityCounts(sessions).waiting;
}

std::string badgeText(std::span<const ossel::AgentSession> sessions) {
  const int count = badgeCount(sessions);
  return count == 0 ? std::string() : std::to_string(count);
}

std::string plainText(std::string_view text, bool escapeMarkup) {
  std::string out;
  // A first guess, not a limit: a code point takes at most four bytes in UTF-8, but an entity such
  // as "&amp;" takes five, and the string then grows.
  out.reserve(std::min(text.size(), maxBodyCharacters * 4));
  std::size_t at = 0;
  std::size_t characters = 0;
  while (at < text.size() && characters < maxBodyCharacters) {
    const char32_t c = nextCodePoint(text, at);
    // Tested on the decoded code point, not on raw bytes: the ellipsis U+2026 holds the byte 0x80
    // and stays. Removed characters do not count towards the limit, so "a", tab, "b" gives "ab"
    // and a count of 2.
    if ((c < 0x20 && c != '\n') || (c >= 0x7F && c < 0xA0)) continue;
    ++characters;
    // Each character is escaped as it is copied, so the "&" of an entity just written is not
    // escaped again. An entity counts as one character, so the cut never splits it.
    if (escapeMarkup && c == '&')
      out += "&amp;";
    else if (escapeMarkup && c == '<')
      out += "&lt;";
    else if (escapeMarkup && c == '>')
      out += "&gt;";
    else
      vantrel::UnicodeUtil::appendUtf8(out, c);
  }
  return out;
}

std::optional<ossel::PermissionDecision> decisionForAction(std::string_view actionKey) {
  if (actionKey == allowAction) return ossel::PermissionDecision::allow;
  if (actionKey == denyAction) return ossel::PermissionDecision::deny;
  // The default click ends here too, and having no decision is what makes answer() focus the pane.
  return std::nullopt;
}

} // namespace tavrin::notification
