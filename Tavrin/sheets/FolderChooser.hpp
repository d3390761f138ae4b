// FolderChooser: the one way the sheets ask for folders: a window-modal directory chooser
// (by default "Choose the project folder", button "Choose"), opened, never run in a nested
// loop. It can let the user pick several folders at once.
#pragma once

#include <QFileDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>

namespace tavrin::sheets {

class FolderChooser : public QObject {
public:
  struct Options {
    QString title = "Choose the project folder";
    QString acceptLabel = "Choose";
    bool several = false;
  };

  explicit FolderChooser(QWidget* owner);
  FolderChooser(QWidget* owner, Options options);
  ~FolderChooser() override;

  // Opens the chooser over the owner (a second call while it is open does nothing). `chosen`
  // hears the confirmed folder; a cancelled chooser changes nothing.
  void open(std::function<void(const QString& folder)> chosen);
  // The same for every confirmed folder, in the chooser's order.
  void openMany(std::function<void(const QStringList& folders)> chosen);
  bool isOpen() const { return _dialog != nullptr; }
  // The open chooser, for tests.
  QFileDialog* dialog() const { return _dialog; }

private:
  QWidget* _owner;
  Options _options;
  QPointer<QFileDialog> _dialog;
};

} // namespace tavrin::sheets
