// RequestSurfaces: the record of what a waiting pane's notification and pushes told, and the
// differences that go out.
#include "Tavrin/attention/RequestSurfaces.hpp"

#include "Tavrin/sessions/SessionManager.hpp"

namespace tavrin {

namespace {

using ossel::AgentStatus;

// A phone's answer reaches a request held in its hook, and a question also in the agent's
// prompt (typed into its picker).
bool phoneAnswers(const PermissionBroker::Shown& shown) {
  return shown.answerable || shown.request.hasQuestions();
}

} // namespace

void RequestSurfaces::follow(SessionManager& manager, std::shared_ptr<RequestSurfaces> surfaces) {
  surfaces->_manager = &manager;
  manager.sessionUpdated.connect([surfaces](const ossel::AgentSession& session,
                                            const std::optional<ossel::AgentSession>& previous) {
    surfaces->sessionUpdated(session, previous);
  });
  manager.sessionClosed.connect(
      [surfaces](const ossel::Uuid& id) { surfaces->_records.erase(id); });
  // The broker tells its list's receivers once a change is whole (several requests withdrawn
  // and the status moved on), so a pane is settled once, on what it shows in the end.
  auto& broker = manager.permissions();
  broker.pendingChanged.connect([surfaces] { surfaces->settleAll(false); });
  broker.requested.connect(
      [surfaces](const PermissionBroker::Pending& request) { surfaces->requestAdded(request); });
}

const RequestSurfaces::Record* RequestSurfaces::record(const ossel::Uuid& sessionId) const {
  const auto it = _records.find(sessionId);
  return it == _records.end() ? nullptr : &it->second;
}

void RequestSurfaces::visibilityChanged() {
  settleAll(true);
}

void RequestSurfaces::sessionUpdated(const ossel::AgentSession& session,
                                     const std::optional<ossel::AgentSession>& previous) {
  if (session.status() != AgentStatus::waitingPermission) {
    const auto it = _records.find(session.id());
    if (it == _records.end()) return;
    if (it->second.notified) closeNotification.notify(session.id());
    _records.erase(it);
    return;
  }
  const bool began = !previous || previous->status() != AgentStatus::waitingPermission;
  Record& record = _records[session.id()];
  if (began) {
    record = Record{};
    // The wait itself is pushed, naming what a phone can answer, if anything.
    std::optional<PermissionBroker::Pending> named;
    if (const auto shown = _manager->permissions().shownRequest(session.id());
        shown && phoneAnswers(*shown))
      named = shown->request;
    pushRequest(session, record, named);
  }
  settle(session, record, false);
}

void RequestSurfaces::requestAdded(const PermissionBroker::Pending& request) {
  // The first request of a wait is told with the status that follows it.
  const auto it = _records.find(request.sessionId);
  if (it == _records.end() || it->second.pushed.contains(request.id)) return;
  const auto session = _manager->session(request.sessionId);
  if (!session || session->status() != AgentStatus::waitingPermission) return;
  if (!_manager->permissions().holdsReply(request.id) && !request.hasQuestions()) return;
  pushRequest(*session, it->second, request);
}

void RequestSurfaces::settleAll(bool quiet) {
  for (auto it = _records.begin(); it != _records.end();) {
    const auto session = _manager->session(it->first);
    if (!session || session->status() != AgentStatus::waitingPermission) {
      it = _records.erase(it);
      continue;
    }
    settle(*session, it->second, quiet);
    ++it;
  }
}

void RequestSurfaces::settle(const ossel::AgentSession& session, Record& record, bool quiet) {
  const auto shown = _manager->permissions().shownRequest(session.id());
  const Told now{shown ? std::optional<std::string>(shown->request.id) : std::nullopt,
                 shown && shown->answerable};
  if (record.notified != now) {
    if (isVisible && isVisible(session)) {
      // The user looks at the pane: a notification telling of another request goes; the one
      // shown now is told if the user looks away while it waits.
      if (record.notified) {
        closeNotification.notify(session.id());
        record.notified.reset();
      }
    } else {
      Note note{session, shown ? std::optional(shown->request) : std::nullopt, now.answerable};
      note.fresh = !record.notified || record.notified->requestId != now.requestId;
      note.sound = note.fresh && !quiet;
      record.notified = now;
      notify.notify(note);
    }
  }
  if (shown && phoneAnswers(*shown) && !record.pushed.contains(shown->request.id))
    pushRequest(session, record, shown->request);
}

void RequestSurfaces::pushRequest(const ossel::AgentSession& session, Record& record,
                                  const std::optional<PermissionBroker::Pending>& request) {
  if (request) record.pushed.insert(request->id);
  push.notify(session, request);
}

} // namespace tavrin
