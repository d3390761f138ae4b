// QuitConfirmation: before the application quits while agents are working (running or held in
// a hook for permission) or ask for permission in their own prompt, the user confirms. Signals
// end the application without asking.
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

// The alert's texts for those agents; none when no agent works or waits (quit without asking).
std::optional<QuitConfirmationText> quitConfirmationText(AgentsAtWork agents);

// The least width of the alert's texts, in logical pixels.
inline constexpr int quitAlertTextWidth = 380;

// Asks when agents work; returns whether the quit goes ahead ("Quit"), false for "Cancel".
bool requestQuit(const SessionManager& manager, QWidget* parent = nullptr);

// Ends the main loop once the quit is decided (confirmed, or asked for by a signal). The
// toolkit closes every window on the way out, and a window's close must not ask again.
void quitWithoutAsking();
bool isQuitDecided();

} // namespace tavrin::app
