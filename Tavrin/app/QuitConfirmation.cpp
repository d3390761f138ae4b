// QuitConfirmation: the quit alert.
#include "Tavrin/app/QuitConfirmation.hpp"

#include "Tavrin/window/Dialogs.hpp"
#include "Tavrin/window/Icons.hpp"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <algorithm>

namespace tavrin::app {

// Decides whether quitting needs the user's consent and remembers when the matter is settled.
// quitConfirmationText() turns the agent counts into the alert's wording, or into nothing when
// there is nobody to ask about. requestQuit() shows that wording in a modal alert and only returns
// the answer; the caller does the quitting with quitWithoutAsking(). That sets a flag which a
// window's close handler reads through isQuitDecided().
std::optional<QuitConfirmationText> quitConfirmationText(AgentsAtWork agents) {
  // Clamped one by one, so a negative count can't cancel the other: -1 working and 1 waiting still
  // asks.
  const int working = std::max(agents.working, 0);
  const int waiting = std::max(agents.waiting, 0);
  if (working + waiting < 1) return std::nullopt;
  std::string message;
  if (working > 0)
    message = working == 1 ? std::string("1 agent is still working")
                           : std::to_string(working) + " agents are still working";
  if (waiting > 0) {
    const std::string count = std::to_string(waiting);
    // The noun is dropped after a first clause: 2 and 1 give "2 agents are still working, 1 is
    // waiting for you", 0 and 1 give "1 agent is waiting for you".
    if (working > 0)
      message += ", " + count + (waiting == 1 ? " is" : " are") + " waiting for you";
    else
      message = count + (waiting == 1 ? " agent is" : " agents are") + " waiting for you";
  }
  return QuitConfirmationText{
      std::move(message),
      "Quitting stops them now. Claude conversations resume when you reopen Pellmoor.",
  };
}

bool requestQuit(const SessionManager& manager, QWidget* parent) {
  const auto text = quitConfirmationText(manager.agentsAtWork());
  if (!text) return true;
  QMessageBox alert(parent);
  // The warning sign drawn in the application's own colours, not the desktop style's.
  alert.setIconPixmap(window::symbolPixmap("exclamationmark.triangle.fill",
                                           QColor::fromRgbF(0.96f, 0.65f, 0.14f), 48,
                                           alert.devicePixelRatioF()));
  // Wide enough that the explanation reads in two lines rather than a narrow column.
  alert.setStyleSheet(QString("QLabel#qt_msgbox_label, QLabel#qt_msgbox_informativelabel "
                              "{ min-width: %1px; }")
                          .arg(quitAlertTextWidth));
  alert.setWindowTitle("Pellmoor");
  alert.setText(QString::fromStdString(text->message));
  alert.setInformativeText(QString::fromStdString(text->informative));
  QPushButton* quit = alert.addButton("Quit", QMessageBox::AcceptRole);
  QPushButton* cancel = alert.addButton("Cancel", QMessageBox::RejectRole);
  alert.setDefaultButton(quit);
  alert.setEscapeButton(cancel);
  window::holdInFront(alert);
  alert.exec();
  // Only a click on Quit, or Return on it as the default, goes ahead; Escape counts as Cancel.
  return alert.clickedButton() == quit;
}

namespace {
// Nothing here sets it back to false: once decided, the quit stays decided.
bool quitDecided = false;
} // namespace

void quitWithoutAsking() {
  // Set before quit(), because the windows closed on the way out read it.
  quitDecided = true;
  QCoreApplication::quit();
}

bool isQuitDecided() {
  return quitDecided;
}

} // namespace tavrin::app
