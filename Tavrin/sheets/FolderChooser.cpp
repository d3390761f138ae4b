// FolderChooser over Qt's own file dialog.
#include "Tavrin/sheets/FolderChooser.hpp"

namespace tavrin::sheets {

FolderChooser::FolderChooser(QWidget* owner) : QObject(owner), _owner(owner) {}

FolderChooser::~FolderChooser() {
  delete _dialog.data();
}

void FolderChooser::open(std::function<void(const QString& folder)> chosen) {
  if (_dialog) return;
  auto* dialog = new QFileDialog(_owner, "Choose the project folder");
  dialog->setObjectName("folderChooser");
  dialog->setFileMode(QFileDialog::Directory);
  dialog->setOption(QFileDialog::ShowDirsOnly, true);
  dialog->setLabelText(QFileDialog::Accept, "Choose");
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  connect(dialog, &QFileDialog::finished, this, [this, dialog, chosen](int result) {
    if (_dialog == dialog) _dialog = nullptr;
    if (result != QDialog::Accepted) return;
    const auto files = dialog->selectedFiles();
    if (!files.isEmpty() && !files.front().isEmpty() && chosen) chosen(files.front());
  });
  _dialog = dialog;
  dialog->open();
}

} // namespace tavrin::sheets
