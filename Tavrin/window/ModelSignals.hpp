// ModelSignals: the session manager's and its permission broker's signals as Qt signals, so
// every widget of the window connects to what it shows and nothing polls. One per window; it
// outlives no manager, and its connections to the manager end with it.
#pragma once

#include "Tavrin/sessions/SessionManager.hpp"

#include <QObject>

namespace tavrin::window {

class ModelSignals final : public QObject {
  Q_OBJECT

public:
  explicit ModelSignals(SessionManager& manager, QObject* parent = nullptr);

  SessionManager& manager() const { return _manager; }

signals:
  void workspacesChanged();
  void sessionsChanged();
  void selectionChanged();
  void exitedChanged();
  void remoteSizesChanged();
  void foldersChanged();
  // Which folders are collapsed.
  void collapsedFoldersChanged();
  void pendingChanged();
  void inputNoticesChanged();

private:
  SessionManager& _manager;
  ScopedConnection _managerChanges;
  ScopedConnection _sessionUpdates;
  ScopedConnection _pendingChanges;
};

} // namespace tavrin::window
