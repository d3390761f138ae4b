// Sheets: what the sheets work with, and their registration with the main window for the
// new-session, broadcast, changes and pairing flags.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/agent/AccountStore.hpp"
#include "Tavrin/agent/AgentLaunch.hpp"
#include "Tavrin/agent/Settings.hpp"
#include "Tavrin/sessions/GitSupport.hpp"
#include "Tavrin/sessions/SessionManager.hpp"
#include "Tavrin/sheets/NewSession.hpp"

#include <filesystem>
#include <functional>
#include <optional>

namespace tavrin {
class RelayBridge;
}

namespace tavrin::sheets {

struct SheetContext {
  SessionManager* manager = nullptr;
  AccountStore* accounts = nullptr;
  Settings* defaults = nullptr;
  const GitSupport* git = nullptr;
  NewSessionLauncher* launcher = nullptr;
  // The phone bridge the pairing sheet works on; without it that sheet is not offered.
  RelayBridge* bridge = nullptr;
  // The user's home folder: the default account's e-mail and the "~" of paths.
  std::filesystem::path home;
  // The flags the sheets open for.
  std::function<std::optional<ossel::AgentKind>()> newSessionAgent;
  std::function<std::optional<ossel::Uuid>()> changesWorkspaceId;
  // Whether the agent refuses its bypass mode here (as root); replaceable for tests.
  std::function<bool()> agentRefusesBypass = tavrin::agentRefusesBypass;
};

// The home folder from $HOME (else the password database).
std::filesystem::path homeFolder();

// Registers the sheets with the main window; the context must outlive every window.
void installSheets(SheetContext context);

} // namespace tavrin::sheets
