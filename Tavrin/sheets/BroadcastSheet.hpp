// BroadcastSheet: one prompt to several agents. The user writes or picks a saved snippet, ticks
// the agents (those of the selected workspace are ticked on opening) and sends; agents the
// send could not reach are named and the sheet stays open.
#pragma once

#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/sheets/PromptSnippets.hpp"
#include "Tavrin/sheets/SheetDefaults.hpp"
#include "Tavrin/sheets/Sheets.hpp"

#include <QDialog>
#include <set>
#include <string>
#include <vector>

class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace tavrin::sheets {

class BroadcastSheet : public QDialog {
public:
  static constexpr int sheetSize = 520;

  BroadcastSheet(const SheetContext& context, QWidget* parent = nullptr);
  ~BroadcastSheet() override;

  const std::set<ossel::Uuid>& selected() const { return _selected; }
  void setTicked(const ossel::Uuid& id, bool ticked);
  void selectAll();
  void selectNone();
  const PromptSnippets& snippets() const { return _snippets; }
  const std::vector<std::string>& failures() const { return _failures; }
  void send();
  void saveSnippet();
  void insertSnippet(const std::string& snippet);
  void deleteSnippet(const std::string& snippet);

  // Parts, for tests.
  QPlainTextEdit* editor() const { return _editor; }
  QToolButton* snippetsButton() const { return _snippetsButton; }
  QListWidget* agentList() const { return _list; }
  QLabel* noAgentsLabel() const { return _noAgents; }
  QLabel* failureLabel() const { return _failureLabel; }
  QPushButton* saveButton() const { return _save; }
  QPushButton* sendButton() const { return _send; }
  QPushButton* cancelButton() const { return _cancel; }

protected:
  void showEvent(QShowEvent* event) override;

private:
  void rebuildList();
  void rebuildSnippetsMenu();
  void refresh();
  void storeSnippets(PromptSnippets snippets);

  SheetContext _context;
  SheetDefaults _defaults;
  PromptSnippets _snippets;
  std::set<ossel::Uuid> _selected;
  std::vector<std::string> _failures;
  bool _appeared = false;

  QPlainTextEdit* _editor;
  QToolButton* _snippetsButton;
  QStackedWidget* _listPane;
  QListWidget* _list;
  QLabel* _noAgents;
  QPushButton* _all;
  QPushButton* _none;
  QLabel* _failureLabel;
  QPushButton* _save;
  QPushButton* _cancel;
  QPushButton* _send;
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

} // namespace tavrin::sheets
