// ModelSignals: manager and broker listeners turned into signals.
#include "Tavrin/window/ModelSignals.hpp"

#include <QPointer>

namespace tavrin::window {

ModelSignals::ModelSignals(SessionManager& manager, QObject* parent)
    : QObject(parent), _manager(manager) {
  QPointer<ModelSignals> self(this);
  manager.addChangeListener([self](SessionManager::Property property) {
    if (!self) return;
    switch (property) {
    case SessionManager::Property::workspaces:
      emit self->workspacesChanged();
      break;
    case SessionManager::Property::sessions:
      emit self->sessionsChanged();
      break;
    case SessionManager::Property::selectedWorkspaceId:
      emit self->selectionChanged();
      break;
    case SessionManager::Property::exited:
      emit self->exitedChanged();
      break;
    case SessionManager::Property::remoteSizes:
      emit self->remoteSizesChanged();
      break;
    case SessionManager::Property::inputNotices:
      emit self->inputNoticesChanged();
      break;
    case SessionManager::Property::folders:
    case SessionManager::Property::collapsedFolderIds:
      emit self->foldersChanged();
      break;
    default:
      break;
    }
  });
  // The broker has one change callback; an earlier owner keeps hearing it.
  auto& broker = manager.permissions();
  broker.onPendingChanged = [self, previous = std::move(broker.onPendingChanged)] {
    if (previous) previous();
    if (self) emit self->pendingChanged();
  };
}

} // namespace tavrin::window
