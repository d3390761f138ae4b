// Dialogs that block a window: always in front of it and holding the keyboard.
#include "Tavrin/window/Dialogs.hpp"

#include <QDialog>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWindow>

namespace tavrin::window {

namespace {

void nameTransientParent(QDialog& dialog, QWidget& owner) {
  if (!owner.windowHandle()) return;
  dialog.winId();
  if (QWindow* handle = dialog.windowHandle()) handle->setTransientParent(owner.windowHandle());
}

// Keeps a dialog in front of a window not shown yet: the dialog becomes the window's child for
// the window manager as soon as the window has its native window (before it is mapped), and is
// raised and given the keyboard once the window manager has shown the window, which it raised
// and focused as a new window.
class FrontKeeper final : public QObject {
public:
  static constexpr const char* name = "frontKeeper";

  FrontKeeper(QWidget& owner, QDialog& dialog)
      : QObject(&dialog), _owner(&owner), _dialog(&dialog) {
    setObjectName(name);
    owner.installEventFilter(this);
  }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (!_dialog || !_owner) return false;
    if (watched == _owner && event->type() == QEvent::WinIdChange) {
      nameTransientParent(*_dialog, *_owner);
    } else if (watched == _owner && event->type() == QEvent::Show) {
      nameTransientParent(*_dialog, *_owner);
      if (QWindow* shown = _owner->windowHandle()) shown->installEventFilter(this);
    } else if (watched == _owner->windowHandle() && event->type() == QEvent::Expose &&
               _owner->windowHandle()->isExposed()) {
      _owner->removeEventFilter(this);
      watched->removeEventFilter(this);
      QTimer::singleShot(0, this, [this] {
        if (_dialog && _dialog->isVisible()) {
          _dialog->raise();
          _dialog->activateWindow();
        }
        deleteLater();
      });
    }
    return false;
  }

private:
  QPointer<QWidget> _owner;
  QPointer<QDialog> _dialog;
};

} // namespace

void holdInFront(QDialog& dialog) {
  QWidget* parent = dialog.parentWidget();
  if (!parent) return;
  QWidget* owner = parent->window();
  // Qt names the transient parent only when the parent window already has its native window;
  // a window not shown yet gets it from the keeper.
  nameTransientParent(dialog, *owner);
  if (!owner->isVisible() &&
      !dialog.findChild<QObject*>(FrontKeeper::name, Qt::FindDirectChildrenOnly))
    new FrontKeeper(*owner, dialog);
}

void openInFront(QDialog& dialog) {
  if (dialog.windowModality() == Qt::NonModal) dialog.setWindowModality(Qt::WindowModal);
  holdInFront(dialog);
  dialog.open();
  dialog.raise();
  dialog.activateWindow();
}

} // namespace tavrin::window
