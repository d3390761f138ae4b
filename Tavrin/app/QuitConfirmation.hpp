// QuitConfirmation: before the application quits while agents are working (running or waiting
// for permission), the user confirms. Signals end the application without asking.
#pragma once

#include "Tavrin/sessions/SessionManager.hpp"

#include <optional>
#include <string>

class QWidget;

namespace tavrin::app {

struct QuitConfirmationText {
  std::string message;
  std::string informative;
  bool operator==(const QuitConfirmationText&) const = default;
};

// The alert's texts for that many working agents; none below 1 (quit without asking).
std::optional<QuitConfirmationText> quitConfirmationText(int workingAgents);

// Asks when agents work; returns whether the quit goes ahead ("Quit"), false for "Cancel".
bool requestQuit(const SessionManager& manager, QWidget* parent = nullptr);

} // namespace tavrin::app
