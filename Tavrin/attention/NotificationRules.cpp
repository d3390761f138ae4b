// The rules of desktop notifications and the dock badge.
#include "Tavrin/attention/NotificationRules.hpp"

#include "Tavrin/attention/ActivityFeed.hpp"

#include <algorithm>
#include <cstdint>

namespace tavrin::notification {

namespace {

using ossel::AgentStatus;

// The next code point of `text` at `at`, advancing `at`; malformed bytes give U+FFFD one byte
// at a time.
char32_t nextCodePoint(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  int length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    ++at;
    return 0xFFFD;
  }
  if (at + length > text.size()) {
    ++at;
    return 0xFFFD;
  }
  for (int i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) {
      ++at;
      return 0xFFFD;
    }
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    ++at;
    return 0xFFFD;
  }
  at += length;
  return value;
}

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

} // namespace

std::string requestIdentifier(const ossel::Uuid& sessionId, AgentStatus status) {
  return sessionId.toString() + "-" + std::string(ossel::wireName(status));
}

std::array<std::string, 6> allIdentifiers(const ossel::Uuid& sessionId) {
  std::array<std::string, 6> identifiers;
  for (std::size_t i = 0; i < ossel::kAgentStatuses.size(); ++i)
    identifiers[i] = requestIdentifier(sessionId, ossel::kAgentStatuses[i]);
  return identifiers;
}

std::optional<std::string> notificationTitle(const ossel::AgentSession& session,
                                             const std::optional<ossel::AgentSession>& previous,
                                             bool isVisible) {
  if (isVisible) return std::nullopt;
  if (previous && previous->status() == session.status()) return std::nullopt;
  switch (session.status()) {
  case AgentStatus::waitingPermission:
    return session.title() + " needs your approval";
  case AgentStatus::waitingInput:
    return session.title() + " is waiting for you";
  case AgentStatus::done:
    return session.title() + " finished";
  case AgentStatus::error:
    return session.title() + " hit an error";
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
  content.sound = session.status() != AgentStatus::done;
  content.sessionId = session.id().toString();
  if (session.status() == AgentStatus::waitingPermission && pendingRequestId)
    content.requestId = pendingRequestId;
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
  out.reserve(std::min(text.size(), maxBodyCharacters * 4));
  std::size_t at = 0;
  std::size_t characters = 0;
  while (at < text.size() && characters < maxBodyCharacters) {
    const char32_t c = nextCodePoint(text, at);
    if ((c < 0x20 && c != '\n') || (c >= 0x7F && c < 0xA0)) continue;
    ++characters;
    if (escapeMarkup && c == '&')
      out += "&amp;";
    else if (escapeMarkup && c == '<')
      out += "&lt;";
    else if (escapeMarkup && c == '>')
      out += "&gt;";
    else
      appendUtf8(out, c);
  }
  return out;
}

std::optional<ossel::PermissionDecision> decisionForAction(std::string_view actionKey) {
  if (actionKey == allowAction) return ossel::PermissionDecision::allow;
  if (actionKey == denyAction) return ossel::PermissionDecision::deny;
  return std::nullopt;
}

} // namespace tavrin::notification
