// QuitConfirmation: the quit alert.
#include "Tavrin/app/QuitConfirmation.hpp"

#include "Tavrin/window/Icons.hpp"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>

namespace tavrin::app {

std::optional<QuitConfirmationText> quitConfirmationText(int workingAgents) {
  if (workingAgents < 1) return std::nullopt;
  return QuitConfirmationText{
      workingAgents == 1 ? std::string("1 agent is still working")
                         : std::to_string(workingAgents) + " agents are still working",
      "Quitting stops them now. Claude conversations resume when you reopen Pellmoor.",
  };
}

bool requestQuit(const SessionManager& manager, QWidget* parent) {
  const auto text = quitConfirmationText(countWorkingAgents(manager.allSessions()));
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
  alert.exec();
  return alert.clickedButton() == quit;
}

namespace {
bool quitDecided = false;
} // namespace

void quitWithoutAsking() {
  quitDecided = true;
  QCoreApplication::quit();
}

bool isQuitDecided() {
  return quitDecided;
}

} // namespace tavrin::app
