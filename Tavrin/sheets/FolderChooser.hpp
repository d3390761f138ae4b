// FolderChooser: the one way the sheets ask for a project folder: a window-modal directory
// chooser ("Choose the project folder", button "Choose"), opened, never run in a nested loop.
#pragma once

#include <QFileDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

namespace tavrin::sheets {

class FolderChooser : public QObject {
public:
  explicit FolderChooser(QWidget* owner);
  ~FolderChooser() override;

  // Opens the chooser over the owner (a second call while it is open does nothing). `chosen`
  // hears the confirmed folder; a cancelled chooser changes nothing.
  void open(std::function<void(const QString& folder)> chosen);
  bool isOpen() const { return _dialog != nullptr; }
  // The open chooser, for tests.
  QFileDialog* dialog() const { return _dialog; }

private:
  QWidget* _owner;
  QPointer<QFileDialog> _dialog;
};

} // namespace tavrin::sheets
