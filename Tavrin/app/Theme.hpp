// The application's look lives with the window; the application's own code keeps its names.
#pragma once

#include "Tavrin/window/Theme.hpp"

namespace tavrin::app {
using window::applyTerminalAppearance;
using window::statusColor;
using window::terminalAppearance;
using window::TerminalAppearance;
using window::TerminalAppearanceTarget;
using window::Theme;
using window::ThemeColor;
} // namespace tavrin::app
