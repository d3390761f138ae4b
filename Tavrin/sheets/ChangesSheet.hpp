// ChangesSheet: one workspace's changed files beside the selected file's diff, with "Show in
// Files", Refresh and Done. The state lives in a ChangesModel; this is its view.
#pragma once

#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/sheets/ChangesModel.hpp"
#include "Tavrin/sheets/Sheets.hpp"

#include <QDialog>
#include <memory>

class QLabel;
class QListWidget;
class QPushButton;
class QSplitter;
class QStackedWidget;

namespace tavrin::window {
class ElidedLabel;
}

namespace tavrin::sheets {

class DiffView;

class ChangesSheet : public QDialog {
public:
  static constexpr int minimumWidth = 760;
  static constexpr int minimumHeight = 480;
  static constexpr int listMinimum = 220;
  static constexpr int listInitial = 260;
  static constexpr int listMaximum = 360;
  static constexpr int diffMinimum = 420;

  ChangesSheet(ossel::Uuid workspaceId, ChangesSource source, const SheetContext& context,
               QWidget* parent = nullptr);
  ~ChangesSheet() override;

  ChangesModel& model() { return *_model; }

  // The badge letter and colour of a kind.
  static QString badgeLetter(ChangedFile::Kind kind);
  static QColor badgeColor(ChangedFile::Kind kind);
  // The selected row's fill: the accent tinted into the panel.
  static QColor selectionColor();

  // Parts, for tests.
  window::ElidedLabel* titleLabel() const { return _title; }
  QWidget* branchLabel() const { return _branch; }
  window::ElidedLabel* branchText() const { return _branchText; }
  QPushButton* revealButton() const { return _reveal; }
  QPushButton* refreshButton() const { return _refresh; }
  QPushButton* doneButton() const { return _done; }
  QSplitter* splitter() const { return _splitter; }
  QStackedWidget* listPane() const { return _listPane; }
  QListWidget* fileList() const { return _list; }
  QWidget* emptyPanel() const { return _panel; }
  QLabel* panelTitle() const { return _panelTitle; }
  QLabel* panelText() const { return _panelText; }
  DiffView* diffView() const { return _diffView; }

  // Opens the file manager at a folder; replaceable for tests.
  std::function<void(const QString& folder)> reveal;

protected:
  void showEvent(QShowEvent* event) override;

private:
  void apply();
  void applyList();

  std::unique_ptr<ChangesModel> _model;
  Connection _modelChanges;
  bool _appeared = false;
  bool _applyingList = false;
  std::string _shownDiff;
  std::vector<ChangedFile> _shownFiles;

  window::ElidedLabel* _title;
  QWidget* _branch;
  window::ElidedLabel* _branchText;
  QPushButton* _reveal;
  QPushButton* _refresh;
  QPushButton* _done;
  QSplitter* _splitter;
  QStackedWidget* _listPane;
  QListWidget* _list;
  QWidget* _panel;
  QWidget* _panelSymbol;
  QLabel* _panelTitle;
  QLabel* _panelText;
  DiffView* _diffView;
};

} // namespace tavrin::sheets
