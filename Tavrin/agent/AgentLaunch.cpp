// Building a pane's command line and environment.
#include "Tavrin/agent/AgentLaunch.hpp"

#include "Tavrin/agent/HookSettings.hpp"

#include <algorithm>
#include <clocale>
#include <cstring>
#include <locale.h>
#include <unistd.h>

// Works out what a pane runs from one AgentLaunchInputs. buildAgentLaunch picks the shell's
// arguments by the kind of pane, taking the agent's command from agentCommandLine, then lays the
// map from overrides over the inherited environment and lets environmentStrings flatten it.
// processEnvironment and paneFallbackLanguage read the running system instead and yield values of
// the kind those inputs hold.
extern char** environ;

namespace tavrin {

namespace {

Environment overrides(const AgentLaunchInputs& in) {
  Environment env;
  env["TERMINAL_SESSION_ID"] = in.sessionId.toString();
  env["TERMINAL_HOOK_SOCKET"] = in.hookSocketPath;
  env["TERM"] = "xterm-256color";
  env["COLORTERM"] = "truecolor";
  auto lang = in.inheritedEnvironment.find("LANG");
  // An inherited LANG is kept even when it is empty; the fallback serves only when the name is
  // absent.
  env["LANG"] = lang != in.inheritedEnvironment.end() ? lang->second : in.fallbackLanguage;
  if (in.agent == ossel::AgentKind::claude && in.accountFolder)
    env["CLAUDE_CONFIG_DIR"] = *in.accountFolder;
  if (in.skerritPath) {
    env["PELLMOOR_SKERRIT"] = *in.skerritPath;
    auto slash = in.skerritPath->rfind('/');
    // "/opt/x/skerrit" gives "/opt/x". For "/skerrit" the slash is at 0 and the cut leaves
    // nothing, so the next line puts "/" back.
    std::string folder = slash == std::string::npos ? "" : in.skerritPath->substr(0, slash);
    if (slash == 0) folder = "/";
    auto path = in.inheritedEnvironment.find("PATH");
    env["PATH"] = path != in.inheritedEnvironment.end() ? folder + ":" + path->second : folder;
  }
  // Runs last, so a shell integration value replaces one set above, PATH included.
  if (in.agent == ossel::AgentKind::shell)
    for (const auto& [name, value] : in.shellIntegrationEnvironment) env[name] = value;
  return env;
}

// The exit status of the last command: fish and the csh family name it $status.
std::string_view lastStatusVariable(std::string_view loginShell) {
  // "/usr/bin/fish" is compared as "fish".
  const auto slash = loginShell.rfind('/');
  const auto name = slash == std::string_view::npos ? loginShell : loginShell.substr(slash + 1);
  return name == "fish" || name == "csh" || name == "tcsh" ? "$status" : "$?";
}

} // namespace

std::vector<std::string> environmentStrings(const Environment& environment) {
  std::vector<std::string> strings;
  strings.reserve(environment.size());
  for (const auto& [name, value] : environment) strings.push_back(name + "=" + value);
  // The map's order by name is not the order of the strings: "A" comes before "A1", but "A1=x"
  // sorts before "A=x" because "1" is less than "=".
  std::sort(strings.begin(), strings.end());
  return strings;
}

std::string agentCommandLine(const AgentLaunchInputs& in) {
  std::vector<std::string> arguments;
  if (in.launchOptions) arguments = in.launchOptions->arguments();
  if (!in.launchOptions || !in.launchOptions->permissionMode()) {
    arguments.emplace_back("--permission-mode");
    arguments.emplace_back(ossel::rawValue(ossel::ClaudePermissionMode::defaultMode));
  }
  bool optionsBypass = in.launchOptions && in.launchOptions->permissionMode() ==
                                               ossel::ClaudePermissionMode::bypassPermissions;
  if (in.allowBypass == AllowBypass::yes || optionsBypass)
    arguments.emplace_back("--allow-dangerously-skip-permissions");
  std::string command;
  // Set on the command itself, after the login shell has read its startup files, so a value
  // exported there does not reach the agent.
  if (in.accountFolder) command += "CLAUDE_CONFIG_DIR=" + shellQuoted(*in.accountFolder) + " ";
  command += "claude --settings " + shellQuoted(in.settingsPath.value_or(""));
  for (const auto& argument : arguments) command += " " + shellQuoted(argument);
  if (in.resumeId) command += " --resume " + shellQuoted(*in.resumeId);
  // Must directly follow the agent, as any command between would replace its exit status. The
  // shell gets the octal escapes as text for printf to turn into bytes, and the double quotes let
  // it expand the variable.
  command += "; printf '\\033]" + std::to_string(kAgentExitOsc) + ";%s\\007' \"" +
             std::string(lastStatusVariable(in.loginShell)) + "\"";
  command += "; exec " + shellQuoted(in.loginShell) + " -l";
  return command;
}

bool agentRefusesBypass() {
  return ::geteuid() == 0;
}

AgentLaunch buildAgentLaunch(const AgentLaunchInputs& in) {
  AgentLaunch launch;
  launch.executable = in.loginShell;
  // An agent pane without a settings path gets a plain login shell and no agent.
  if (in.agent == ossel::AgentKind::shell)
    launch.arguments = in.shellArguments;
  else if (in.settingsPath)
    launch.arguments = {"-l", "-i", "-c", agentCommandLine(in)};
  else
    launch.arguments = {"-l"};
  auto env = in.inheritedEnvironment;
  for (auto& [name, value] : overrides(in)) env[name] = value;
  launch.environment = environmentStrings(env);
  return launch;
}

Environment processEnvironment() {
  Environment env;
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    // Entries without "=" are dropped. The split is at the first one, so "A=b=c" gives "A" the
    // value "b=c".
    if (!equals) continue;
    env.emplace(std::string(*entry, static_cast<std::size_t>(equals - *entry)),
                std::string(equals + 1));
  }
  return env;
}

std::string paneFallbackLanguage() {
  // Only asks whether the locale can be made; the process's own locale stays as it is.
  locale_t probe = ::newlocale(LC_ALL_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
  if (!probe) return "C.UTF-8";
  ::freelocale(probe);
  return "en_US.UTF-8";
}

} // namespace tavrin
