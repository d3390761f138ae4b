// RemoteFoldersPane: the settings pane that edits the folders paired phones may browse and
// start agents in. It shows the list as stored and writes it at each action (the bridge reads
// it afresh on every phone request, so there is no Save step); it never expands or checks an
// entry. Chosen folders are stored as "~", "~/…" or absolute paths.
#pragma once

#include "Tavrin/relay/RemoteFolderStore.hpp"
#include "Tavrin/sheets/FolderChooser.hpp"

#include <QWidget>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;
class QToolButton;

namespace tavrin::sheets {

class RemoteFoldersPane : public QWidget {
public:
  explicit RemoteFoldersPane(RemoteFolderStore& store, QWidget* parent = nullptr);
  ~RemoteFoldersPane() override;

  const std::vector<std::string>& roots() const { return _roots; }
  std::optional<std::string> selection() const;
  void select(const std::optional<std::string>& entry);

  // Opens the chooser; the folders confirmed there are added.
  void addFolders();
  // Adds chosen paths (abbreviated against the home folder) after the list, without duplicates.
  void addChosen(const QStringList& paths);
  void removeSelected();
  void resetToHome();

  // Parts, for tests.
  QListWidget* list() const { return _list; }
  QLabel* emptyText() const { return _empty; }
  QToolButton* addButton() const { return _add; }
  QToolButton* removeButton() const { return _remove; }
  QPushButton* resetButton() const { return _reset; }
  FolderChooser* chooser() const { return _chooser; }

private:
  void store(const std::vector<std::string>& roots);
  void rebuild();
  void refresh();

  RemoteFolderStore& _store;
  std::vector<std::string> _roots;
  QListWidget* _list;
  QLabel* _empty;
  QToolButton* _add;
  QToolButton* _remove;
  QPushButton* _reset;
  FolderChooser* _chooser;
};

} // namespace tavrin::sheets
