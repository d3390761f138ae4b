// Accessibility: buttons whose open menu belongs in the screen reader's tree.
#include "Tavrin/window/Accessibility.hpp"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVariant>

namespace tavrin::window {

namespace {

constexpr const char* menuProperty = "pellmoorMenuForScreenReaders";

QMenu* menuOf(QObject* object) {
  if (auto* tool = qobject_cast<QToolButton*>(object)) return tool->menu();
  if (auto* push = qobject_cast<QPushButton*>(object)) return push->menu();
  return nullptr;
}

// A button that opens a menu, with that menu as its one child while it is open.
class MenuButtonAccessible final : public QAccessibleWidget {
public:
  explicit MenuButtonAccessible(QAbstractButton* button)
      : QAccessibleWidget(button, QAccessible::ButtonMenu) {}

  int childCount() const override { return openMenu() ? 1 : 0; }

  QAccessibleInterface* child(int index) const override {
    QMenu* menu = openMenu();
    return index == 0 && menu ? QAccessible::queryAccessibleInterface(menu) : nullptr;
  }

  int indexOfChild(const QAccessibleInterface* child) const override {
    QMenu* menu = openMenu();
    return menu && child && child->object() == menu ? 0 : -1;
  }

  QString text(QAccessible::Text kind) const override {
    QString text = QAccessibleWidget::text(kind);
    if (kind == QAccessible::Name && text.isEmpty()) {
      text = button()->text();
      text.remove('&');
    }
    return text;
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.hasPopup = true;
    state.expandable = true;
    state.expanded = openMenu() != nullptr;
    state.pressed = button()->isDown();
    return state;
  }

  QStringList actionNames() const override {
    return QStringList{showMenuAction()} + QAccessibleWidget::actionNames();
  }

  void doAction(const QString& action) override {
    if (action != showMenuAction() && action != pressAction()) {
      QAccessibleWidget::doAction(action);
      return;
    }
    // The menu runs its own loop: opened on the next turn, not inside the reader's call.
    QMetaObject::invokeMethod(button(), "click", Qt::QueuedConnection);
  }

private:
  QAbstractButton* button() const { return static_cast<QAbstractButton*>(object()); }
  QMenu* openMenu() const {
    QMenu* menu = menuOf(object());
    return menu && menu->isVisible() ? menu : nullptr;
  }
};

QAccessibleInterface* menuButtons(const QString&, QObject* object) {
  if (!object || !object->property(menuProperty).toBool()) return nullptr;
  if (auto* button = qobject_cast<QAbstractButton*>(object))
    return new MenuButtonAccessible(button);
  return nullptr;
}

} // namespace

void showMenuToScreenReaders(QAbstractButton& button) {
  static const bool installed = [] {
    QAccessible::installFactory(&menuButtons);
    return true;
  }();
  (void)installed;
  button.setProperty(menuProperty, true);
  // Qt may have made the button's interface already (a change of its tooltip or name while it
  // was built asks for it): that one goes, so the next asked for is this one.
  QAccessibleInterface* made = QAccessible::queryAccessibleInterface(&button);
  if (made && !dynamic_cast<MenuButtonAccessible*>(made))
    QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
}

} // namespace tavrin::window
