// AgentNotifier: turns agent status changes into desktop notifications and keeps the dock's
// count of agents that need the user. It follows the session manager's announcements; the
// application model answers its questions (is the pane in view, how many wait, every pane). A
// pane's permission notification says what the request record (RequestSurfaces) tells it: the
// request the pane shows, with Allow and Deny only while they reach it. Notifications of one
// session and status replace each other; a pane's notifications close with the pane. Allow,
// Deny and clicks come back through responded. Main thread only.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Tavrin/attention/NotificationResponse.hpp"
#include "Tavrin/attention/NotificationRules.hpp"
#include "Tavrin/attention/RequestSurfaces.hpp"
#include "Tavrin/base/Signal.hpp"

#include <QDBusConnection>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavrin {
class SessionManager;
}

namespace tavrin::app {

class DesktopNotifications;

class AgentNotifier {
public:
  // On the session bus, when the process has one.
  AgentNotifier();
  explicit AgentNotifier(std::optional<QDBusConnection> bus);
  ~AgentNotifier();
  AgentNotifier(const AgentNotifier&) = delete;
  AgentNotifier& operator=(const AgentNotifier&) = delete;

  // Neutral answers until the model installs its own.
  std::function<bool(const ossel::AgentSession&)> isVisible = [](const ossel::AgentSession&) {
    return false;
  };
  // How many panes wait for the user.
  std::function<int()> waitingCount = [] { return 0; };
  // Every pane's record, in display order.
  std::function<std::vector<ossel::AgentSession>()> allSessions = [] {
    return std::vector<ossel::AgentSession>{};
  };
  // A click, Allow or Deny on one of our notifications.
  Signal<const notification::Response&> responded;

  // Listens to the notification server and asks what it can show. A failure is logged;
  // notifications are still sent.
  void setUp();

  // A notification of its own, with no session behind it (a phone waiting for approval).
  void postPlain(const std::string& summary, const std::string& body);

  // A notification kept under an identifier of the application's own: a new post replaces it,
  // closeOwn withdraws it, and its actions (key, label pairs) come back through ownActionChosen. A
  // resident one stays until it is closed.
  void postOwn(const std::string& identifier, const std::string& summary, const std::string& body,
               const std::vector<std::pair<std::string, std::string>>& actions = {},
               bool resident = false);
  void closeOwn(const std::string& identifier);
  Signal<const std::string& /*identifier*/, const std::string& /*key*/> ownActionChosen;

  // Has `notifier` hear every change and close of `manager`'s panes, for the manager's life.
  static void follow(SessionManager& manager, std::shared_ptr<AgentNotifier> notifier);
  // Has `notifier` post and close the permission notifications `surfaces` decides on.
  static void follow(RequestSurfaces& surfaces, std::shared_ptr<AgentNotifier> notifier);
  // Status changes other than into a wait for permission, which the request record tells.
  void sessionDidUpdate(const ossel::AgentSession& session,
                        const std::optional<ossel::AgentSession>& previous);
  void sessionDidClose(const ossel::Uuid& sessionId);
  // The pane's permission notification as the record says: a fresh one closes the one before
  // and comes as a notification of its own; otherwise it changes the one up in place.
  void tellRequest(const RequestSurfaces::Note& note);
  void closeRequest(const ossel::Uuid& sessionId);

  // The server's id of a live notification, by its identifier ("<UUID>-<status>", or an own
  // one's).
  std::optional<std::uint32_t> serverId(const std::string& identifier) const;
  // Our end of the notification server; absent without a session bus.
  const DesktopNotifications* server() const { return _server.get(); }

private:
  struct Entry {
    std::string sessionId;
    std::optional<std::string> requestId; // the request Allow and Deny answer
    std::optional<std::uint32_t> serverId;
    std::uint64_t sent = 0;        // the latest Notify sent for it
    std::set<std::uint32_t> stray; // ids of earlier sends that may still need closing
  };

  void updateBadge();
  void post(const notification::Content& content);
  void received(const std::string& identifier, std::uint64_t sent, std::uint32_t id);
  // Closes the notification with that identifier, if we have one.
  void withdraw(const std::string& identifier);
  void action(std::uint32_t id, const std::string& key);
  void closed(std::uint32_t id);

  std::unique_ptr<DesktopNotifications> _server;
  std::map<std::string, Entry> _entries;
  std::map<std::string, Entry> _own; // sessionId unused
  std::uint64_t _sends = 0;
  std::optional<int> _badge;
};

} // namespace tavrin::app
