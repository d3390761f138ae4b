// AgentNotifier: notifications out, responses and closings in, and the dock count.
#include "Tavrin/app/AgentNotifier.hpp"

#include "Log/Log.hpp"
#include "Tavrin/app/DesktopNotifications.hpp"
#include "Tavrin/sessions/SessionManager.hpp"

#include <QCoreApplication>
#include <algorithm>

namespace tavrin::app {

namespace {

// Keeps every message of the notifier under one log category, so callers pass only a level and a
// text.
void logNotify(pellmoor::log::Level level, std::string_view message) {
  pellmoor::log::write("pellmoor", "notify", level, message);
}

// Gives nothing instead of a dead connection. The default constructor passes that on, no server
// object is made, and the posting methods then return early.
std::optional<QDBusConnection> sessionBus() {
  // QtDBus delivers through the event loop of an application object.
  if (!QCoreApplication::instance()) return std::nullopt;
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return std::nullopt;
  return bus;
}

} // namespace

// Evaluates the bus at construction, so the application object has to exist before the notifier
// for notifications to work at all.
AgentNotifier::AgentNotifier() : AgentNotifier(sessionBus()) {}

AgentNotifier::AgentNotifier(std::optional<QDBusConnection> bus) {
  if (bus) _server = std::make_unique<DesktopNotifications>(*bus);
}

// Defined here because the header only forward-declares DesktopNotifications, and the unique_ptr
// needs the complete type to delete it.
AgentNotifier::~AgentNotifier() = default;

// The receivers are connected before start(), so that nothing the server announces from then on is
// missed.
void AgentNotifier::setUp() {
  if (!_server) {
    logNotify(pellmoor::log::Level::error,
              "notification permission failed: no session bus to reach the notification server");
    return;
  }
  // The server is ours: its receivers go with it.
  _server->actionChosen.connect(
      [this](quint32 id, const QString& key) { action(id, key.toStdString()); });
  _server->closed.connect([this](quint32 id) { closed(id); });
  // The remembered ids belong to the server that went away, so they are dropped without closing
  // them. Keeping them would make later posts replace, or actions match, ids of the new server.
  // _sends is not reset, so a late reply cannot match a newly created entry.
  _server->serverChanged.connect([this] {
    _entries.clear();
    _own.clear();
  });
  _server->capabilitiesFailed.connect([](const QString& error) {
    logNotify(pellmoor::log::Level::error,
              "notification permission failed: " + error.toStdString());
  });
  _server->start();
}

// Session notifications are looked up before the application's own. An entry whose first send is
// still unanswered gives nothing, even though it exists.
std::optional<std::uint32_t> AgentNotifier::serverId(const std::string& identifier) const {
  auto it = _entries.find(identifier);
  if (it != _entries.end()) return it->second.serverId;
  it = _own.find(identifier);
  if (it != _own.end()) return it->second.serverId;
  return std::nullopt;
}

// _badge is empty until the first call, so the first count is sent even when it is 0. After that,
// counts of 2, 2, 3 send two signals.
void AgentNotifier::updateBadge() {
  const int count = waitingCount ? waitingCount() : 0;
  // Docks keep the last count; only a change is worth a signal.
  if (_badge == count) return;
  _badge = count;
  if (_server) _server->sendLauncherCount(count);
}

// The lambdas hold the shared_ptr, so the notifier stays alive as long as the manager's signals
// keep these receivers.
void AgentNotifier::follow(SessionManager& manager, std::shared_ptr<AgentNotifier> notifier) {
  manager.sessionUpdated.connect([notifier](const ossel::AgentSession& session,
                                            const std::optional<ossel::AgentSession>& previous) {
    notifier->sessionDidUpdate(session, previous);
  });
  manager.sessionClosed.connect(
      [notifier](const ossel::Uuid& id) { notifier->sessionDidClose(id); });
}

void AgentNotifier::follow(RequestSurfaces& surfaces, std::shared_ptr<AgentNotifier> notifier) {
  surfaces.notify.connect(
      [notifier](const RequestSurfaces::Note& note) { notifier->tellRequest(note); });
  surfaces.closeNotification.connect(
      [notifier](const ossel::Uuid& id) { notifier->closeRequest(id); });
}

void AgentNotifier::sessionDidUpdate(const ossel::AgentSession& session,
                                     const std::optional<ossel::AgentSession>& previous) {
  // Comes before the early return, because a pane that starts waiting for permission can change
  // the count although its notification is posted through tellRequest.
  updateBadge();
  if (session.status() == ossel::AgentStatus::waitingPermission) return;
  const bool visible = isVisible && isVisible(session);
  auto content = notification::notificationContent(session, previous, visible, std::nullopt);
  if (content) post(*content);
}

// withdraw erases the entry, so the post that follows finds no server id, sends 0 as the id to
// replace and gets a new notification. Without it the entry keeps its id and is updated in place.
void AgentNotifier::tellRequest(const RequestSurfaces::Note& note) {
  const auto content =
      notification::permissionContent(note.session, note.request, note.answerable, note.sound);
  // A request not told before pops up as news; the same one told again changes quietly.
  if (note.fresh) withdraw(content.identifier);
  post(content);
}

void AgentNotifier::closeRequest(const ossel::Uuid& sessionId) {
  withdraw(notification::requestIdentifier(sessionId, ossel::AgentStatus::waitingPermission));
}

// Leaves no entry behind: the returned id is dropped, so this notification cannot be replaced or
// withdrawn later, and an action on it matches nothing.
void AgentNotifier::postPlain(const std::string& summary, const std::string& body) {
  if (!_server) return;
  DesktopNotifications::Request request;
  request.summary = QString::fromStdString(notification::plainText(summary, false));
  request.body =
      QString::fromStdString(notification::plainText(body, _server->hasCapability("body-markup")));
  request.hints["desktop-entry"] = QString("pellmoor");
  _server->notify(request, [](std::optional<quint32>) {});
}

void AgentNotifier::postOwn(const std::string& identifier, const std::string& summary,
                            const std::string& body,
                            const std::vector<std::pair<std::string, std::string>>& actions,
                            bool resident) {
  if (!_server) return;
  auto& entry = _own[identifier];
  // Numbers this send. The reply compares its captured number with the entry's to learn whether a
  // newer post came in between.
  entry.sent = ++_sends;
  DesktopNotifications::Request request;
  request.replacesId = entry.serverId.value_or(0);
  request.summary = QString::fromStdString(notification::plainText(summary, false));
  request.body =
      QString::fromStdString(notification::plainText(body, _server->hasCapability("body-markup")));
  for (const auto& [key, label] : actions)
    request.actions << QString::fromStdString(key) << QString::fromStdString(label);
  request.hints["desktop-entry"] = QString("pellmoor");
  if (resident) request.hints["resident"] = true;
  _server->notify(request, [this, identifier, sent = entry.sent](std::optional<quint32> id) {
    // A failed send leaves the entry as it was, so an earlier id stays usable for the next post.
    if (!id) return;
    auto it = _own.find(identifier);
    if (it == _own.end() || it->second.sent != sent) {
      // Closed or posted again while this call was on its way.
      if (it == _own.end() || it->second.serverId != id) _server->close(*id);
      return;
    }
    it->second.serverId = *id;
  });
}

// The entry goes even when no id has arrived yet; the pending reply then finds nothing and closes
// what it created.
void AgentNotifier::closeOwn(const std::string& identifier) {
  auto it = _own.find(identifier);
  if (it == _own.end()) return;
  if (_server && it->second.serverId) _server->close(*it->second.serverId);
  _own.erase(it);
}

// Reuses the entry of the same identifier and overwrites its request, so an Allow or Deny carries
// the request posted last.
void AgentNotifier::post(const notification::Content& content) {
  if (!_server) return;
  auto& entry = _entries[content.identifier];
  entry.sessionId = content.sessionId;
  entry.requestId = content.requestId;
  entry.sent = ++_sends;

  DesktopNotifications::Request request;
  request.replacesId = entry.serverId.value_or(0);
  request.summary = QString::fromStdString(notification::plainText(content.title, false));
  request.body = QString::fromStdString(
      notification::plainText(content.body, _server->hasCapability("body-markup")));
  // The list alternates key and label, so each pair has to stay together and in this order.
  request.actions << QString(notification::defaultAction.data()) << QString("Show");
  if (content.requestId && _server->hasCapability("actions")) {
    request.actions << QString(notification::allowAction.data())
                    << QString(notification::allowTitle.data())
                    << QString(notification::denyAction.data())
                    << QString(notification::denyTitle.data());
  }
  request.hints["desktop-entry"] = QString("pellmoor");
  if (content.requestId) {
    // A request waits until it is answered: the notification must not expire before. Servers
    // that keep no history may drop even a resident one after their timeout, unless critical.
    request.expireTimeout = 0;
    request.hints["resident"] = true;
    if (!_server->hasCapability("persistence"))
      request.hints["urgency"] = QVariant::fromValue(static_cast<uchar>(2));
  }
  if (content.sound)
    request.hints["sound-name"] = QString("message-new-instant");
  else
    request.hints["suppress-sound"] = true;

  // Captures copies, since the entry may be erased before the reply arrives.
  _server->notify(request, [this, identifier = content.identifier,
                            sent = entry.sent](std::optional<quint32> id) {
    if (id) received(identifier, sent, *id);
  });
}

// Sorts out replies that arrive in any order. Say sends 4 and 5 both went out before an id was
// known. If 4 answers first with id 30, it is kept as a stray; 5 then answers with 31, closes 30
// and becomes the entry's id. If 5 answers first, 30 is closed as soon as it arrives.
void AgentNotifier::received(const std::string& identifier, std::uint64_t sent, std::uint32_t id) {
  auto it = _entries.find(identifier);
  if (it == _entries.end()) {
    // Its pane closed (or the server changed) while the call was on its way.
    _server->close(id);
    return;
  }
  auto& entry = it->second;
  if (sent == entry.sent) {
    for (auto stray : entry.stray)
      if (stray != id) _server->close(stray);
    entry.stray.clear();
    entry.serverId = id;
  } else if (entry.serverId && *entry.serverId != id) {
    // An older send answered after the newest one; it is not replaced by anything.
    _server->close(id);
  } else if (!entry.serverId) {
    entry.stray.insert(id);
  }
}

void AgentNotifier::sessionDidClose(const ossel::Uuid& sessionId) {
  updateBadge();
  // Tries every identifier the session could have; those without an entry are passed over by
  // withdraw.
  for (const auto& identifier : notification::allIdentifiers(sessionId)) withdraw(identifier);
}

void AgentNotifier::withdraw(const std::string& identifier) {
  auto it = _entries.find(identifier);
  if (it == _entries.end()) return;
  if (_server) {
    if (it->second.serverId) _server->close(*it->second.serverId);
    for (auto stray : it->second.stray) _server->close(stray);
  }
  // A send still on its way finds no entry and closes what it made (received).
  _entries.erase(it);
}

// Finds the entry by the server's id. One that has no id yet compares unequal to any number, so it
// is never matched.
void AgentNotifier::action(std::uint32_t id, const std::string& key) {
  for (const auto& [identifier, entry] : _entries) {
    if (entry.serverId != id) continue;
    notification::Response response{entry.sessionId, entry.requestId, key};
    responded.notify(response);
    // Leaves at once, because a receiver may have withdrawn entries and invalidated the loop's
    // iterator.
    return;
  }
  for (const auto& [identifier, entry] : _own) {
    if (entry.serverId != id) continue;
    ownActionChosen.notify(identifier, key);
    return;
  }
  // An id we did not issue (or no longer know): nothing to answer.
}

// The server has already closed it, so only the bookkeeping is removed and no close is sent back.
// Forgetting the id makes the next post under that identifier a new notification.
void AgentNotifier::closed(std::uint32_t id) {
  std::erase_if(_own, [id](const auto& own) { return own.second.serverId == id; });
  for (auto it = _entries.begin(); it != _entries.end(); ++it) {
    if (it->second.serverId == id) {
      _entries.erase(it);
      return;
    }
  }
}

} // namespace tavrin::app
