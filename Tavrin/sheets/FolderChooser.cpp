// FolderChooser over Qt's own file dialog.
#include "Tavrin/sheets/FolderChooser.hpp"

#include <QAbstractItemView>
#include <algorithm>

namespace tavrin::sheets {

namespace {

// Several folders come in the order a listing by name shows them, whatever order they were
// clicked in.
QStringList listedOrder(QStringList files) {
  std::sort(files.begin(), files.end(), [](const QString& a, const QString& b) {
    return QString::localeAwareCompare(a, b) < 0;
  });
  return files;
}

} // namespace

FolderChooser::FolderChooser(QWidget* owner) : FolderChooser(owner, Options()) {}

FolderChooser::FolderChooser(QWidget* owner, Options options)
    : QObject(owner), _owner(owner), _options(std::move(options)) {}

FolderChooser::~FolderChooser() {
  delete _dialog.data();
}

void FolderChooser::open(std::function<void(const QString& folder)> chosen) {
  openMany([chosen](const QStringList& folders) {
    if (chosen) chosen(folders.front());
  });
}

void FolderChooser::openMany(std::function<void(const QStringList& folders)> chosen) {
  if (_dialog) return;
  auto* dialog = new QFileDialog(_owner, _options.title);
  dialog->setObjectName("folderChooser");
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  if (_options.several) dialog->setOption(QFileDialog::DontUseNativeDialog, true);
  dialog->setLabelText(QFileDialog::Accept, _options.acceptLabel);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QFileDialog::finished, this, [this, dialog, chosen](int result) {
    if (_dialog == dialog) _dialog = nullptr;
    if (result != QDialog::Accepted) return;
    QStringList files = dialog->selectedFiles();
    files.removeAll(QString());
    if (files.size() > 1) files = listedOrder(std::move(files));
    if (!files.isEmpty() && chosen) chosen(files);
  });
  _dialog = dialog;
  dialog->open();
  if (_options.several) {
    // A directory chooser takes one folder; its own views, made by now, can select several.
    for (auto* view : dialog->findChildren<QAbstractItemView*>())
      if (view->objectName() == "listView" || view->objectName() == "treeView")
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  }
}

} // namespace tavrin::sheets
