// Sheets: registering the sheets with the main window.
#include "Tavrin/sheets/Sheets.hpp"

#include "Tavrin/sheets/BroadcastSheet.hpp"
#include "Tavrin/sheets/ChangesSheet.hpp"
#include "Tavrin/sheets/NewSessionSheet.hpp"
#include "Tavrin/sheets/PairingSheet.hpp"
#include "Tavrin/window/RootWindow.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace tavrin::sheets {

std::filesystem::path homeFolder() {
  // An empty HOME counts as unset. The password entry of the real user id comes next, and the root
  // folder is the last resort, so the result is not empty for want of HOME.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

void installSheets(SheetContext context) {
  using window::RootWindow;
  using window::Sheet;
  // The factory holds its own copy of the context, but the pointers in it are shared. The agent is
  // asked for when the factory runs, not at registration.
  RootWindow::registerSheet(Sheet::newSession, [context](QWidget* parent) -> QDialog* {
    const auto agent = context.newSessionAgent ? context.newSessionAgent() : std::nullopt;
    return new NewSessionSheet(agent.value_or(ossel::AgentKind::claude), context, parent);
  });
  RootWindow::registerSheet(Sheet::broadcast, [context](QWidget* parent) -> QDialog* {
    return new BroadcastSheet(context, parent);
  });
  RootWindow::registerSheet(Sheet::changes, [context](QWidget* parent) -> QDialog* {
    const auto id = context.changesWorkspaceId ? context.changesWorkspaceId() : std::nullopt;
    // Without a workspace the factory returns null instead of a sheet, before git is dereferenced.
    if (!id) return nullptr;
    return new ChangesSheet(*id, ChangesSource::of(*context.git), context, parent);
  });
  // Checked once, at registration: the factory below can then dereference the bridge.
  if (context.bridge)
    RootWindow::registerSheet(Sheet::pairing, [context](QWidget* parent) -> QDialog* {
      return new PairingSheet(*context.bridge, *context.defaults, parent);
    });
}

} // namespace tavrin::sheets
