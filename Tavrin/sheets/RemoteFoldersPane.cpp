// RemoteFoldersPane: the list, its buttons and the store.
#include "Tavrin/sheets/RemoteFoldersPane.hpp"

#include "Tavrin/sheets/PairingRules.hpp"
#include "Tavrin/sheets/RemoteFolders.hpp"
#include "Tavrin/sheets/SheetStyle.hpp"
#include "Tavrin/window/Icons.hpp"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace tavrin::sheets {

namespace {

// Shows the stored folders as a list and turns each action into a write of the whole list. An
// action builds a changed copy of _roots and hands it to store(), which writes it, reads it back
// and rebuilds the rows. refresh() then sets the hint and the buttons from _roots and the
// selection. Each row carries its exact entry under this role, because its visible text has gone
// through oneLine() and need not equal the entry.
constexpr int entryRole = Qt::UserRole + 1;

// Drawn for the widget's pixel ratio at the time of the call: rows get a fresh icon at each
// rebuild, while the buttons keep the one from the constructor.
QIcon symbolIcon(const char* symbol, const QWidget* widget) {
  return QIcon(window::symbolPixmap(symbol, window::Theme::text.toQColor(), window::iconPixels(16),
                                    widget->devicePixelRatioF()));
}

} // namespace

RemoteFoldersPane::RemoteFoldersPane(RemoteFolderStore& store, QWidget* parent)
    : QWidget(parent), _store(store), _roots(store.allowedFolders()) {
  setObjectName("remoteFoldersPane");
  auto* column = new QVBoxLayout(this);
  column->setSpacing(8);

  auto* header = window::plainLabel("Folders phones may open", this);
  header->setFont(window::systemFont(12, QFont::DemiBold));
  column->addWidget(header);

  _list = new QListWidget(this);
  _list->setObjectName("folders");
  _list->setMinimumHeight(120);
  _list->setSelectionMode(QAbstractItemView::SingleSelection);
  _list->setTextElideMode(Qt::ElideMiddle);
  _list->setWordWrap(false);
  column->addWidget(_list, 1);
  // Over the list, centred, while it is empty.
  _empty = captionLabel("No folders: phones can't start agents on this computer.",
                        window::Theme::secondaryText.toQColor(), _list->viewport());
  _empty->setObjectName("emptyText");
  _empty->setAlignment(Qt::AlignCenter);
  auto* overlay = new QVBoxLayout(_list->viewport());
  overlay->addWidget(_empty, 0, Qt::AlignCenter);
  // Follows selection changes made by the user or by select(). rebuild() blocks this signal and
  // calls refresh() itself.
  connect(_list, &QListWidget::itemSelectionChanged, this, [this] { refresh(); });

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(4);
  _add = new QToolButton(this);
  _add->setObjectName("add");
  _add->setAutoRaise(true);
  _add->setIcon(symbolIcon("plus", this));
  _add->setToolTip("Add a folder");
  _add->setAccessibleName("Add a folder");
  _remove = new QToolButton(this);
  _remove->setObjectName("remove");
  _remove->setAutoRaise(true);
  _remove->setIcon(symbolIcon("minus", this));
  _remove->setToolTip("Remove the selected folder");
  _remove->setAccessibleName("Remove the selected folder");
  _reset = new QPushButton("Reset to Home", this);
  _reset->setObjectName("reset");
  _reset->setFlat(true);
  _reset->setAutoDefault(false);
  buttons->addWidget(_add);
  buttons->addWidget(_remove);
  buttons->addStretch(1);
  buttons->addWidget(_reset);
  column->addLayout(buttons);
  connect(_add, &QToolButton::clicked, this, [this] { addFolders(); });
  connect(_remove, &QToolButton::clicked, this, [this] { removeSelected(); });
  connect(_reset, &QPushButton::clicked, this, [this] { resetToHome(); });

  column->addWidget(captionLabel(
      "Paired phones can browse sub-folders (never files) and start agents only inside these "
      "folders. Hidden folders, ~/.ssh, ~/.aws, ~/.gnupg and system folders stay blocked, unless "
      "you add a folder inside them here.",
      window::Theme::secondaryText.toQColor(), this));

  _chooser = new FolderChooser(this, {"Choose folders paired phones may open", "Allow", true});
  // Last, because rebuild() and the refresh() it ends with use the list, the empty text and the
  // buttons made above.
  rebuild();
}

RemoteFoldersPane::~RemoteFoldersPane() = default;

std::optional<std::string> RemoteFoldersPane::selection() const {
  const auto selected = _list->selectedItems();
  if (selected.isEmpty()) return std::nullopt;
  return selected.front()->data(entryRole).toString().toStdString();
}

// Selects the first row whose stored entry equals `entry`. None, or an entry that isn't listed,
// leaves nothing selected.
void RemoteFoldersPane::select(const std::optional<std::string>& entry) {
  _list->clearSelection();
  if (!entry) return;
  for (int row = 0; row < _list->count(); ++row) {
    auto* item = _list->item(row);
    if (item->data(entryRole).toString().toStdString() != *entry) continue;
    item->setSelected(true);
    _list->setCurrentItem(item);
    return;
  }
}

void RemoteFoldersPane::addFolders() {
  _chooser->openMany([this](const QStringList& paths) { addChosen(paths); });
}

void RemoteFoldersPane::addChosen(const QStringList& paths) {
  const QString home = QDir::homePath();
  const std::string plain = home.toStdString();
  // canonicalPath() resolves symbolic links and is empty when the home folder doesn't exist;
  // abbreviateFolder() then skips that form.
  const std::string canonical = QDir(home).canonicalPath().toStdString();
  auto roots = _roots;
  // With the home folder /home/ann, "/home/ann/src" is appended as "~/src" and "/srv/data" as it
  // stands.
  for (const QString& path : paths)
    roots.push_back(abbreviateFolder(path.toStdString(), plain, canonical));
  store(roots);
}

void RemoteFoldersPane::removeSelected() {
  const auto selected = selection();
  if (!selected) return;
  auto roots = _roots;
  // Removes by value, not by row number, so each entry equal to the selected one goes.
  std::erase(roots, *selected);
  store(roots);
}

void RemoteFoldersPane::resetToHome() {
  store({"~"});
}

// After the constructor, _roots changes only here, which keeps it, the store and the rows in step.
void RemoteFoldersPane::store(const std::vector<std::string>& roots) {
  _store.setAllowedFolders(roots);
  // Read back, so the pane shows exactly what was stored.
  _roots = _store.allowedFolders();
  rebuild();
}

// The rows are made anew, so the selection is lost and Remove stays off until a row is selected
// again.
void RemoteFoldersPane::rebuild() {
  {
    // Clearing can signal a selection change, which would run refresh() halfway through. The
    // blocker ends with this scope, before the one refresh() below.
    const QSignalBlocker quiet(_list);
    _list->clear();
    for (const auto& entry : _roots) {
      // Passing _list as the parent appends the row and gives the list ownership of it, so clear()
      // deletes it.
      auto* item = new QListWidgetItem(symbolIcon(entry == "~" ? "house" : "folder", this),
                                       window::qText(oneLine(entry)), _list);
      item->setData(entryRole, window::qText(entry));
      item->setToolTip(window::qText(entry));
    }
  }
  refresh();
}

void RemoteFoldersPane::refresh() {
  _empty->setVisible(_roots.empty());
  _remove->setEnabled(selection().has_value());
  // Hidden only when the list is exactly "~", where a reset would change nothing. An empty list,
  // or "~" beside other folders, shows it.
  _reset->setVisible(_roots != std::vector<std::string>{"~"});
}

} // namespace tavrin::sheets
