// DiagnosticsPane: the settings window's Diagnostics tab. It shows whether what agent status
// tracking and the phone link depend on is in place (the claude command on the login shell's
// PATH, the hook socket, skerrit, panes reporting through their hooks, the relay and each
// phone) and loads, copies and reloads the application's own journal lines of the last 30
// minutes. It changes no state of the application.
#pragma once

#include "Tavrin/agent/Settings.hpp"
#include "Tavrin/relay/RelayBridge.hpp"
#include "Tavrin/sessions/SessionManager.hpp"
#include "Tavrin/sheets/DiagnosticsRows.hpp"
#include "Tavrin/sheets/DiagnosticsRuns.hpp"

#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace tavrin::window {
class ModelSignals;
}

namespace tavrin::sheets {

class DiagnosticsPane : public QWidget {
public:
  // `defaults` is the store the bridge keeps the relay's address in. All three outlive the pane.
  DiagnosticsPane(SessionManager& manager, RelayBridge& bridge, const Settings& defaults,
                  diagnostics::RunConfiguration runs = {}, QWidget* parent = nullptr);
  ~DiagnosticsPane() override;

  void checkClaude();
  void loadLogs();
  void copyLogs();
  // Works the rows out again from the owners.
  void refreshRows();

  // State, for tests.
  const std::optional<std::string>& claudePath() const { return _claudePath; }
  bool checkedClaude() const { return _checkedClaude; }
  const std::string& logs() const { return _logs; }
  bool isLoadingLogs() const { return _isLoadingLogs; }
  const std::vector<diagnostics::CheckRow>& agentRows() const { return _agentRows; }
  const std::vector<diagnostics::CheckRow>& relayRows() const { return _relayRows; }
  const std::optional<std::string>& relayError() const { return _relayError; }

  // Parts, for tests.
  QPushButton* loadButton() const { return _load; }
  QPushButton* copyButton() const { return _copy; }
  QPushButton* reloadButton() const { return _reload; }
  QPlainTextEdit* logView() const { return _logView; }
  QWidget* viewer() const { return _viewer; }
  QLabel* relayErrorLabel() const { return _errorLabel; }
  QLabel* footerLabel() const { return _footer; }
  QLabel* logSourceLabel() const { return _logSource; }

protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

private:
  void showRows(QVBoxLayout* layout, const std::vector<diagnostics::CheckRow>& rows);
  void showLogs();

  SessionManager& _manager;
  RelayBridge& _bridge;
  const Settings& _defaults;
  diagnostics::Runs _runs;
  window::ModelSignals* _signals;

  std::optional<std::string> _claudePath;
  bool _checkedClaude = false;
  std::string _logs;
  bool _isLoadingLogs = false;
  // Only the newest lookup and the newest load are shown.
  unsigned _lookup = 0;
  unsigned _loadRun = 0;

  std::vector<diagnostics::CheckRow> _agentRows;
  std::vector<diagnostics::CheckRow> _relayRows;
  std::optional<std::string> _relayError;

  QVBoxLayout* _agentsBox;
  QVBoxLayout* _relayBox;
  QLabel* _errorLabel;
  QPushButton* _load;
  QWidget* _viewer;
  QLabel* _logSource;
  QPlainTextEdit* _logView;
  QPushButton* _copy;
  QPushButton* _reload;
  QLabel* _footer;
  // Last, so the pane stops hearing the bridge before anything else of it goes.
  std::vector<ScopedConnection> _listening;
};

} // namespace tavrin::sheets
