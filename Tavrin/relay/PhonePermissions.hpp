// PhonePermissions: permission requests, questions and plan approvals told to phones, and the
// answers phones send back to the permission broker. A request too large for the relay goes
// with its detail cut rather than not at all, since a phone that never hears of it could not
// answer it.
//
// Threads: main thread only.
#pragma once

#include "Ossel/protocol/PermissionPayloads.hpp"
#include "Tavrin/agent/PermissionBroker.hpp"
#include "Tavrin/agent/Settings.hpp"

#include <memory>
#include <string>

namespace tavrin {

class PhoneLink;
class SessionManager;

class PhonePermissions {
public:
  PhonePermissions(PhoneLink& link, SessionManager& manager, Settings& defaults);
  PhonePermissions(const PhonePermissions&) = delete;
  PhonePermissions& operator=(const PhonePermissions&) = delete;

  // A new request: every phone with an open channel hears it.
  void requested(const PermissionBroker::Pending& pending);
  // Every waiting request, to a phone that just said hello.
  void sendPending(const std::string& deviceId);
  // A phone's permission.respond, routed to the broker with its answers cleaned: "stale" when
  // nothing was pending, "mode_not_allowed" (request kept) for a plan mode a phone may not set.
  void respond(const ossel::PermissionResponse& response, const std::string& deviceId);

private:
  // permission.request to one phone; one too large for the relay goes with its detail cut.
  void send(const PermissionBroker::Pending& pending, const std::string& deviceId);

  PhoneLink& _link;
  SessionManager& _manager;
  Settings& _defaults;
  // Answers whose delivery ends later hold this weakly.
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

} // namespace tavrin
