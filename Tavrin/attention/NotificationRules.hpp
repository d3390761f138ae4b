// The rules of desktop notifications and the dock badge, apart from how they are delivered:
// which status change raises a notification, with what title, body, sound and actions, and
// what the badge counts. The D-Bus end (Tavrin/app AgentNotifier) only sends what these say.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Ossel/protocol/PermissionPayloads.hpp"
#include "Tavrin/agent/PermissionBroker.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::notification {

inline constexpr std::string_view permissionCategory = "pellmoor.permission";
inline constexpr std::string_view allowAction = "pellmoor.permission.allow";
inline constexpr std::string_view denyAction = "pellmoor.permission.deny";
inline constexpr std::string_view allowTitle = "Allow";
inline constexpr std::string_view denyTitle = "Deny";
// The action a server sends for a click on the notification itself.
inline constexpr std::string_view defaultAction = "default";
inline constexpr std::string_view sessionIdKey = "sessionId";
inline constexpr std::string_view requestIdKey = "requestId";
// Agent text sent to the notification server is cut to this many characters.
inline constexpr std::size_t maxBodyCharacters = 1000;

// What one notification says; delivery turns it into the server's call.
struct Content {
  std::string identifier; // session id, a hyphen, the new status's name
  std::string title;
  std::string body; // the agent's text as it came (delivery makes it plain text)
  bool sound = false;
  std::string sessionId; // upper-case UUID text; also the thread identifier
  // Present when Allow and Deny belong on it.
  std::optional<std::string> requestId;

  bool operator==(const Content&) const = default;
};

// "<UUID>-<status>".
std::string requestIdentifier(const ossel::Uuid& sessionId, ossel::AgentStatus status);
// The six identifiers of a session, in status order.
std::array<std::string, 6> allIdentifiers(const ossel::Uuid& sessionId);

// The title of the notification to raise, or nothing: nothing while the pane is in view, when
// the status did not change, and for idle and running.
std::optional<std::string> notificationTitle(const ossel::AgentSession& session,
                                             const std::optional<ossel::AgentSession>& previous,
                                             bool isVisible);

// The whole notification for a change, or nothing. `pendingRequestId` is the request waiting on
// the pane; it brings Allow and Deny only while the pane waits for permission.
std::optional<Content> notificationContent(const ossel::AgentSession& session,
                                           const std::optional<ossel::AgentSession>& previous,
                                           bool isVisible,
                                           const std::optional<std::string>& pendingRequestId);

// The permission notification of a pane telling of the request it shows (none: the pane waits
// with no request listed, and its last message says what it waits for): the request's summary
// as its banner gives it, Allow and Deny only when `answerable`.
Content permissionContent(const ossel::AgentSession& session,
                          const std::optional<PermissionBroker::Pending>& request, bool answerable,
                          bool sound);

// Sessions waiting for the user (permission, input or error).
int badgeCount(std::span<const ossel::AgentSession> sessions);
// The badge's text: empty for none, else the count in decimal.
std::string badgeText(std::span<const ossel::AgentSession> sessions);

// Outside text made safe for a notification server: control characters (C0, DEL, C1) are
// removed except line feeds, invalid UTF-8 is repaired, at most maxBodyCharacters
// characters are kept, and with `escapeMarkup` "&", "<" and ">" become entities.
std::string plainText(std::string_view text, bool escapeMarkup);

// The decision an action key carries: Allow and Deny give theirs, anything else none.
std::optional<ossel::PermissionDecision> decisionForAction(std::string_view actionKey);

} // namespace tavrin::notification
