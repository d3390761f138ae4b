// ModelSignals: the manager's and the broker's signals passed on as Qt signals.
#include "Tavrin/window/ModelSignals.hpp"

namespace tavrin::window {

// Subscribes to the manager's property changes, its session updates and its broker's pending
// changes, and emits a Qt signal without arguments for each one it handles. Listeners therefore
// read the new state from manager(). The callbacks capture this object, so the connections kept in
// its members must not outlive it.
ModelSignals::ModelSignals(SessionManager& manager, QObject* parent)
    : QObject(parent), _manager(manager) {
  _managerChanges = manager.changed.connect([this](SessionManager::Property property) {
    switch (property) {
    case SessionManager::Property::workspaces:
      emit workspacesChanged();
      break;
    case SessionManager::Property::sessions:
      emit sessionsChanged();
      break;
    case SessionManager::Property::selectedWorkspaceId:
      emit selectionChanged();
      break;
    case SessionManager::Property::exited:
      emit exitedChanged();
      break;
    case SessionManager::Property::remoteSizes:
      emit remoteSizesChanged();
      break;
    case SessionManager::Property::inputNotices:
      emit inputNoticesChanged();
      break;
    case SessionManager::Property::folders:
      emit foldersChanged();
      break;
    case SessionManager::Property::collapsedFolderIds:
      emit collapsedFoldersChanged();
      break;
    // A property without a signal here is passed over.
    default:
      break;
    }
  });
  _sessionUpdates = manager.sessionUpdated.connect(
      [this](const ossel::AgentSession&, const std::optional<ossel::AgentSession>&) {
        // The updated session is not passed on; listeners see the same signal as for a change of
        // the list.
        emit sessionsChanged();
      });
  _pendingChanges = manager.permissions().pendingChanged.connect([this] { emit pendingChanged(); });
}

} // namespace tavrin::window
