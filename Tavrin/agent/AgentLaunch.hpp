// What a pane's pseudo-terminal runs: the login shell, its arguments (for an agent pane a
// command line that starts the agent with the hook settings and then becomes a login shell)
// and the environment that tells skerrit which pane it runs in. Pure functions of their inputs.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Ossel/protocol/ClaudeLaunchOptions.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

using Environment = std::map<std::string, std::string>;

struct AgentLaunch {
  std::string executable;
  std::vector<std::string> arguments;
  std::vector<std::string> environment; // "NAME=value", sorted ascending

  bool operator==(const AgentLaunch&) const = default;
};

enum class AllowBypass { no, yes };

// After the agent returns, the login shell prints this OSC with the agent's exit status
// ("ESC ] 7770 ; <status> BEL") before it becomes the pane's shell, so the application can
// tell an agent that failed to start from one the user left.
inline constexpr int kAgentExitOsc = 7770;
// A shell pane's zsh prints "ESC ] 7771 BEL" when its line editor starts for the running
// command (vared, read -k) rather than at the prompt: the line stays open although the shell
// waits at its editor, until the line's end or the next line.
inline constexpr int kEditingInLineOsc = 7771;

struct AgentLaunchInputs {
  ossel::AgentKind agent = ossel::AgentKind::shell;
  std::string loginShell;
  std::optional<std::string> settingsPath; // agent panes only
  ossel::Uuid sessionId;
  std::string hookSocketPath;
  Environment inheritedEnvironment;
  std::optional<std::string> accountFolder;
  std::optional<std::string> resumeId;
  std::optional<ossel::ClaudeLaunchOptions> launchOptions;
  std::optional<std::string> skerritPath;
  Environment shellIntegrationEnvironment; // shell panes only
  std::vector<std::string> shellArguments; // shell panes only
  AllowBypass allowBypass = AllowBypass::yes;
  // LANG when the application has none: en_US.UTF-8 where that locale is installed, else
  // C.UTF-8 (see paneFallbackLanguage()).
  std::string fallbackLanguage = "en_US.UTF-8";
};

AgentLaunch buildAgentLaunch(const AgentLaunchInputs& inputs);

// The environment map as "NAME=value" strings, sorted ascending (plain byte order).
std::vector<std::string> environmentStrings(const Environment& environment);

// The agent's command line run by "-c" (without the leading shell arguments). The permission
// mode is always passed ("default" when the options name none), so the agent's own default
// never decides.
std::string agentCommandLine(const AgentLaunchInputs& inputs);

// The agent refuses its bypass flags when it runs with root privileges, and the panes' agents
// run as this process's user.
bool agentRefusesBypass();

// The process's own environment as a map.
Environment processEnvironment();

// "en_US.UTF-8" when this computer has that locale, else "C.UTF-8".
std::string paneFallbackLanguage();

} // namespace tavrin
