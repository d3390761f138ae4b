// QuitConfirmation: the quit alert.
#include "Tavrin/app/QuitConfirmation.hpp"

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
  alert.setIcon(QMessageBox::Warning);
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
