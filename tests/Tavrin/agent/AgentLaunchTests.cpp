// A pane's launch: the agent command line, the argument lists and the environment list, and
// the command line run for real by a login shell with the test agent on its PATH.
#include "Tavrin/agent/AgentLaunch.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spawn.h>
#include <sys/wait.h>

namespace tavrin {
namespace {

using ossel::AgentKind;
using ossel::ClaudeLaunchOptions;
using ossel::ClaudePermissionMode;

// Checks how launch inputs become an executable, an argument list and a sorted environment.
// agentInputs supplies a complete Claude pane, and each test changes the few fields it is about
// before calling buildAgentLaunch or agentCommandLine. Most checks compare exact text, so quoting
// and option order count. The last test passes the result to a real bash and reads back what the
// test agent received.
const auto kSession = *ossel::Uuid::parse("0f3c2a4e-9b1d-4c7a-8e2f-5d6b7a8c9e01");
// After the agent: its exit status reported to the terminal, then the login shell.
const std::string kZshTail = "; printf '\\033]7770;%s\\007' \"$?\"; exec '/bin/zsh' -l";

// The inherited TERM is "dumb" so that tests can see it replaced. allowBypass is left at its
// default, which offers the bypass, as the expected arguments of the next test show.
AgentLaunchInputs agentInputs() {
  AgentLaunchInputs in;
  in.agent = AgentKind::claude;
  in.loginShell = "/bin/zsh";
  in.settingsPath = "/home/me/.local/share/Pellmoor/claude-settings.json";
  in.sessionId = kSession;
  in.hookSocketPath = "/home/me/.local/share/Pellmoor/hooks.sock";
  in.inheritedEnvironment = {{"HOME", "/home/me"}, {"PATH", "/usr/bin:/bin"}, {"TERM", "dumb"}};
  in.skerritPath = "/opt/pellmoor/bin/skerrit";
  return in;
}

TEST(AgentLaunch, AgentPaneWithEverything) {
  auto in = agentInputs();
  in.accountFolder = "/home/me/claude-work";
  in.launchOptions = ClaudeLaunchOptions("opus", ClaudePermissionMode::plan);
  in.resumeId = "a1b2c3";
  auto launch = buildAgentLaunch(in);
  EXPECT_EQ(launch.executable, "/bin/zsh");
  // The account folder is set in front of the command as well as in the environment. Such an
  // assignment takes effect after the shell's startup files have run, so a value exported there
  // cannot replace it. Plan mode still carries the bypass offer, because that comes from
  // allowBypass.
  EXPECT_EQ(launch.arguments,
            (std::vector<std::string>{
                "-l", "-i", "-c",
                "CLAUDE_CONFIG_DIR='/home/me/claude-work' claude --settings "
                "'/home/me/.local/share/Pellmoor/claude-settings.json' '--model' 'opus' "
                "'--permission-mode' 'plan' '--allow-dangerously-skip-permissions' --resume "
                "'a1b2c3'" +
                    kZshTail}));
  // The entries are sorted, the helper's folder goes in front of the inherited PATH, and the
  // session id is upper case although it was parsed from lower case.
  EXPECT_EQ(launch.environment,
            (std::vector<std::string>{
                "CLAUDE_CONFIG_DIR=/home/me/claude-work",
                "COLORTERM=truecolor",
                "HOME=/home/me",
                "LANG=en_US.UTF-8",
                "PATH=/opt/pellmoor/bin:/usr/bin:/bin",
                "PELLMOOR_SKERRIT=/opt/pellmoor/bin/skerrit",
                "TERM=xterm-256color",
                "TERMINAL_HOOK_SOCKET=/home/me/.local/share/Pellmoor/hooks.sock",
                "TERMINAL_SESSION_ID=0F3C2A4E-9B1D-4C7A-8E2F-5D6B7A8C9E01",
            }));
}

TEST(AgentLaunch, PermissionModeIsAlwaysPassedAndTheBypassOfferFollowsTheSettingOrTheMode) {
  struct Case {
    const char* name;
    AllowBypass allow;
    std::optional<ClaudeLaunchOptions> options;
    const char* tail; // what follows the quoted settings path
  };
  // The bypass offer appears when the setting is yes or the mode is bypassPermissions: with the
  // setting at no, plan goes without it and bypassPermissions gets it. Without a chosen mode,
  // 'default' is passed explicitly, also when the options name just a model.
  const Case cases[] = {
      {"allowed, no options", AllowBypass::yes, std::nullopt,
       " '--permission-mode' 'default' '--allow-dangerously-skip-permissions'"},
      {"not allowed, no options", AllowBypass::no, std::nullopt, " '--permission-mode' 'default'"},
      {"not allowed, options naming the default mode", AllowBypass::no,
       ClaudeLaunchOptions(std::nullopt, ClaudePermissionMode::defaultMode),
       " '--permission-mode' 'default'"},
      {"not allowed, bypass mode", AllowBypass::no,
       ClaudeLaunchOptions(std::nullopt, ClaudePermissionMode::bypassPermissions),
       " '--permission-mode' 'bypassPermissions' '--allow-dangerously-skip-permissions'"},
      {"not allowed, plan mode", AllowBypass::no,
       ClaudeLaunchOptions(std::nullopt, ClaudePermissionMode::plan),
       " '--permission-mode' 'plan'"},
      {"allowed, model only", AllowBypass::yes, ClaudeLaunchOptions("sonnet", std::nullopt),
       " '--model' 'sonnet' '--permission-mode' 'default' '--allow-dangerously-skip-permissions'"},
      {"not allowed, auto mode", AllowBypass::no,
       ClaudeLaunchOptions(std::nullopt, ClaudePermissionMode::autoMode),
       " '--permission-mode' 'auto'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = agentInputs();
    in.allowBypass = c.allow;
    in.launchOptions = c.options;
    // No account folder and no resume id are set here, so the line starts at "claude" and the
    // shell tail follows the options directly.
    EXPECT_EQ(agentCommandLine(in),
              "claude --settings '/home/me/.local/share/Pellmoor/claude-settings.json'" +
                  std::string(c.tail) + kZshTail);
  }
}

// Looks up one variable in the "NAME=value" list. Nothing found gives nullopt, which differs from
// a variable that is present but empty.
std::optional<std::string> entry(const AgentLaunch& launch, const std::string& name) {
  // The "=" belongs to the prefix so that TERM cannot match TERMINAL_SESSION_ID. For
  // "LANG=C.UTF-8" the value starts at 4 + 1 = 5.
  for (const auto& e : launch.environment)
    if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
  return std::nullopt;
}

TEST(AgentLaunch, EnvironmentRules) {
  {
    SCOPED_TRACE("inherited LANG stays; without one the fallback is used");
    auto in = agentInputs();
    in.inheritedEnvironment["LANG"] = "de_DE.UTF-8";
    EXPECT_EQ(entry(buildAgentLaunch(in), "LANG"), "de_DE.UTF-8");
    in.inheritedEnvironment.erase("LANG");
    in.fallbackLanguage = "C.UTF-8";
    EXPECT_EQ(entry(buildAgentLaunch(in), "LANG"), "C.UTF-8");
  }
  {
    SCOPED_TRACE("no inherited PATH: the helper's folder alone");
    auto in = agentInputs();
    in.inheritedEnvironment.erase("PATH");
    // There must be no colon at the end, since a shell takes an empty PATH element for the current
    // folder.
    EXPECT_EQ(entry(buildAgentLaunch(in), "PATH"), "/opt/pellmoor/bin");
  }
  {
    SCOPED_TRACE("no helper: no helper variable, PATH untouched");
    auto in = agentInputs();
    in.skerritPath.reset();
    auto launch = buildAgentLaunch(in);
    EXPECT_EQ(entry(launch, "PELLMOOR_SKERRIT"), std::nullopt);
    EXPECT_EQ(entry(launch, "PATH"), "/usr/bin:/bin");
  }
  {
    SCOPED_TRACE("agent pane without a settings path: a plain login shell");
    auto in = agentInputs();
    // Without settings the whole agent command is dropped, -i and -c included, although the agent
    // is still claude.
    in.settingsPath.reset();
    EXPECT_EQ(buildAgentLaunch(in).arguments, std::vector<std::string>{"-l"});
  }
}

TEST(AgentLaunch, ShellPaneGetsTheHelperAndItsIntegrationButNoAccount) {
  auto in = agentInputs();
  in.agent = AgentKind::shell;
  in.settingsPath.reset();
  // Set on purpose: a shell pane must ignore the account folder, as the missing CLAUDE_CONFIG_DIR
  // below shows.
  in.accountFolder = "/home/me/claude-work";
  in.loginShell = "/usr/bin/zsh";
  in.shellArguments = {"-l"};
  // TERM is also set by the launch itself, so this entry tests which of the two wins.
  in.shellIntegrationEnvironment = {{"ZDOTDIR", "/support/shell-integration/zsh"},
                                    {"PELLMOOR_USER_ZDOTDIR", "/home/me"},
                                    {"TERM", "xterm-kitty"}};
  auto launch = buildAgentLaunch(in);
  EXPECT_EQ(launch.executable, "/usr/bin/zsh");
  EXPECT_EQ(launch.arguments, std::vector<std::string>{"-l"});
  EXPECT_EQ(entry(launch, "CLAUDE_CONFIG_DIR"), std::nullopt);
  EXPECT_EQ(entry(launch, "TERMINAL_SESSION_ID"), "0F3C2A4E-9B1D-4C7A-8E2F-5D6B7A8C9E01");
  EXPECT_EQ(entry(launch, "PELLMOOR_SKERRIT"), "/opt/pellmoor/bin/skerrit");
  EXPECT_EQ(entry(launch, "PATH"), "/opt/pellmoor/bin:/usr/bin:/bin");
  EXPECT_EQ(entry(launch, "ZDOTDIR"), "/support/shell-integration/zsh");
  EXPECT_EQ(entry(launch, "TERM"), "xterm-kitty"); // the integration's entry wins
  // The integration's variables must be merged before sorting, not appended at the end.
  EXPECT_TRUE(std::is_sorted(launch.environment.begin(), launch.environment.end()));
}

// Runs the launch for real: the login shell must hand the agent exactly the arguments that
// were quoted, however strange the paths, and the agent must see the pane's environment.
TEST(AgentLaunch, LoginShellRunsTheAgentWithTheQuotedArguments) {
  pellmoor::testing::TemporaryFolder folder;
  auto bin = folder / "bin";
  std::filesystem::create_directories(bin);
  // The command line says just "claude", so the test agent needs a link of that name in a folder
  // on PATH.
  std::filesystem::create_symlink(PELLMOOR_FAKE_CLAUDE, bin / "claude");
  // A fresh home has no .bash_profile or .bash_login, which bash would read in place of .profile.
  auto home = folder / "home";
  std::filesystem::create_directories(home);
  // Debian's /etc/profile sets PATH anew in every login shell; the user's own profile is what
  // puts the agent on it.
  std::ofstream(home / ".profile") << "PATH=\"" << bin.string() << ":$PATH\"\n";
  // The name holds characters a shell acts on: both quotes, a space, a dollar sign, a semicolon
  // and backticks. Unquoted or badly quoted, the path would be split, expanded or run as a
  // command.
  auto odd = folder / "it's a \"dir\" $HOME;`x`";
  std::filesystem::create_directories(odd);
  auto log = folder / "agent.jsonl";

  AgentLaunchInputs in;
  in.agent = AgentKind::claude;
  in.loginShell = "/bin/bash";
  in.settingsPath = (odd / "claude-settings.json").string();
  in.sessionId = kSession;
  in.hookSocketPath = (odd / "hooks.sock").string();
  in.inheritedEnvironment = {{"HOME", home.string()},
                             {"PATH", "/usr/bin:/bin"},
                             {"FAKE_CLAUDE_LOG", log.string()},
                             {"FAKE_CLAUDE_EVENTS", ""}};
  in.accountFolder = (odd / "account").string();
  in.launchOptions = ClaudeLaunchOptions("opus", ClaudePermissionMode::acceptEdits);
  // An apostrophe cannot stand inside single quotes, so wrapping the id in a pair of them is not
  // enough.
  in.resumeId = "it's-1";
  auto launch = buildAgentLaunch(in);

  // The pointers lead into the strings of launch, which must stay alive and unchanged until the
  // spawn. Both arrays need a null pointer at the end.
  std::vector<char*> argv{launch.executable.data()};
  for (auto& a : launch.arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : launch.environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The command line ends by replacing itself with a login shell. Reading from /dev/null, that
  // shell meets end of file at once and exits; with a terminal as input it would wait and the test
  // would hang.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawn returns the error number itself, so 0 means success and errno is not consulted.
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  // exec keeps the process id, so this wait covers both the command and the login shell after it.
  // The agent has finished by then and its log can be read.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);

  std::ifstream file(log);
  std::string line;
  ASSERT_TRUE(std::getline(file, line)) << "the agent did not run";
  auto record = nlohmann::json::parse(line);
  // The quotes are gone and the arguments are whole again, in the order of the command line. The
  // bypass offer is there because allowBypass was left at its default.
  EXPECT_EQ(record["argv"],
            (std::vector<std::string>{
                "--settings", in.settingsPath.value(), "--model", "opus", "--permission-mode",
                "acceptEdits", "--allow-dangerously-skip-permissions", "--resume", "it's-1"}));
  EXPECT_EQ(record["env"]["CLAUDE_CONFIG_DIR"], in.accountFolder.value());
  EXPECT_EQ(record["env"]["TERMINAL_SESSION_ID"], kSession.toString());
  EXPECT_EQ(record["env"]["TERMINAL_HOOK_SOCKET"], in.hookSocketPath);
  // No TERM was inherited in this test, so the value comes from the launch and has passed through
  // the login shell.
  EXPECT_EQ(record["env"]["TERM"], "xterm-256color");
}

} // namespace
} // namespace tavrin
