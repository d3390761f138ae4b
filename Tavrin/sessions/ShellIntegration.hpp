// Shell integration: the start-up files for bash and zsh (shell/) that print prompt, command and
// directory markers (OSC 133 and OSC 7), where they are written in the support folder, and the
// arguments and environment that put them into effect for a shell pane.
#pragma once

#include "Ossel/protocol/Result.hpp"
#include "Tavrin/agent/AgentLaunch.hpp"
#include "Tavrin/agent/AtomicFile.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

struct ShellIntegration {
  // The generation of the zsh files; a folder holding another text is rewritten in full.
  static constexpr std::string_view zshVersion = "10";

  static std::string_view bashRcText();
  // ".zshenv", ".zprofile" or ".zlogin": sources the user's own file of that name.
  static std::string zshForwardingText(std::string_view fileName);
  static std::string_view zshRcText();

  // "<support>/shell-integration/bash/pellmoor.bashrc", written unless it already holds the
  // exact text.
  static ossel::Result<std::filesystem::path, FileError>
  installBash(const std::filesystem::path& supportFolder);
  // "<support>/shell-integration/zsh", written unless its version file reads exactly the
  // current generation and ".zshrc" exists.
  static ossel::Result<std::filesystem::path, FileError>
  installZsh(const std::filesystem::path& supportFolder);

  // "--posix" "--noprofile" "-i" for a shell named exactly bash with an rc file; otherwise "-l".
  // Started so (and as "-bash", a login shell), bash reads only the rc file named by ENV
  // (bashEnvironment), which sources the login startup files itself before bash reads the
  // history: the user's history settings hold from the start, and the integration can hook in
  // after the user's own traps and prompt commands.
  static std::vector<std::string> bashArguments(std::string_view loginShell,
                                                const std::optional<std::filesystem::path>& rcFile);
  // ENV naming the rc file, and the application's own ENV kept aside for the rc file to restore,
  // for a shell named exactly bash with an rc file; otherwise nothing.
  static Environment bashEnvironment(std::string_view loginShell,
                                     const std::optional<std::filesystem::path>& rcFile,
                                     const Environment& applicationEnvironment);
  // ZDOTDIR and PELLMOOR_USER_ZDOTDIR for a shell named exactly zsh with a folder; otherwise
  // nothing.
  static Environment zshEnvironment(std::string_view loginShell,
                                    const std::optional<std::filesystem::path>& zshFolder,
                                    const Environment& applicationEnvironment);
};

// The home folder from the user database (not $HOME).
std::string userDatabaseHome();

} // namespace tavrin
