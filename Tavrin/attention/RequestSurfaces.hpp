// RequestSurfaces: what the surfaces away from a pane (its desktop notification, the phones'
// push) were told of the request the pane shows, one record per pane waiting for permission,
// and the one place that decides what they are told next. Whatever changes the request a pane
// shows (an answer, a withdrawal, a hook that ended, a new request, the asking agent's end, the
// status itself) comes here, is compared with the record, and only the difference goes out:
// a notification for the request now shown (with Allow and Deny only while they reach it) or
// its close, and a push for every request a phone can answer that no push named yet. No surface
// decides on its own, so none can name a request other than the one its answers reach.
//
// Main thread only, like the session manager it follows.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/agent/PermissionBroker.hpp"
#include "Tavrin/base/Signal.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace tavrin {

class SessionManager;

class RequestSurfaces {
public:
  // What the pane's permission notification says: the request it tells of (none while the pane
  // waits with no request listed) and whether its Allow and Deny reach that request.
  struct Told {
    std::optional<std::string> requestId;
    bool answerable = false;
    bool operator==(const Told&) const = default;
  };
  // One pane waiting for permission.
  struct Record {
    std::optional<Told> notified; // none: no notification told of this wait yet
    std::set<std::string> pushed; // the requests a push named during this wait
  };
  // The notification to post for a pane.
  struct Note {
    ossel::AgentSession session;
    std::optional<PermissionBroker::Pending> request;
    bool answerable = false;
    // A request the notification did not tell of before: a notification of its own rather than
    // the old one changed in place.
    bool fresh = false;
    bool sound = false;
  };

  // Whether the pane is in front of the user, who then needs no notification.
  std::function<bool(const ossel::AgentSession&)> isVisible = [](const ossel::AgentSession&) {
    return false;
  };
  // Post (or change) the pane's permission notification.
  Signal<const Note&> notify;
  // Close the pane's permission notification.
  Signal<const ossel::Uuid&> closeNotification;
  // A permission push for the pane, naming the request (none: nothing a phone can answer).
  Signal<const ossel::AgentSession&, const std::optional<PermissionBroker::Pending>&> push;

  // Follows `manager` for its life; the connections hold the record.
  static void follow(SessionManager& manager, std::shared_ptr<RequestSurfaces> surfaces);
  // What the user sees changed: a request that waited in view is told once out of sight.
  void visibilityChanged();

  // The pane's record while it waits for permission.
  const Record* record(const ossel::Uuid& sessionId) const;

private:
  void sessionUpdated(const ossel::AgentSession& session,
                      const std::optional<ossel::AgentSession>& previous);
  void requestAdded(const PermissionBroker::Pending& request);
  // Brings every waiting pane's surfaces to the request it shows; `quiet`: without sound.
  void settleAll(bool quiet);
  void settle(const ossel::AgentSession& session, Record& record, bool quiet);
  void pushRequest(const ossel::AgentSession& session, Record& record,
                   const std::optional<PermissionBroker::Pending>& request);

  SessionManager* _manager = nullptr;
  std::map<ossel::Uuid, Record> _records;
};

} // namespace tavrin
