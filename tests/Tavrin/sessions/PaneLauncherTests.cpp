// Creating and launching panes: the agent pane's real child (its argument vector and
// environment read back from /proc), the hook settings file the test agent runs hooks from,
// shell panes with integration and the user's own shell set-up, the helper tool missing,
// accounts that are gone, the git branch lookup, and what a shell pane's close or a quit leaves
// running.
#include "Common/ProcessInfo.hpp"
#include "Tavrin/agent/HookSettings.hpp"
#include "Tavrin/agent/Preferences.hpp"
#include "tests/Tavrin/sessions/AgentPaneFixture.hpp"
#include "tests/Tavrin/sessions/BashPreexecStandIn.hpp"
#include "tests/support/LogRecorder.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ossel::AgentKind;
using ossel::AgentStatus;
using ossel::ClaudeLaunchOptions;
using ossel::ClaudePermissionMode;
using ::testing::Contains;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> nulSeparated(const std::string& bytes) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    parts.push_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

class Recorder {
public:
  static void follow(SessionManager& manager, const std::shared_ptr<Recorder>& recorder) {
    manager.sessionUpdated.connect(
        [recorder](const ossel::AgentSession& session, const std::optional<ossel::AgentSession>&) {
          recorder->updates.push_back(session);
        });
    manager.sessionOutput.connect(
        [recorder](const ossel::Uuid&, std::span<const std::uint8_t> bytes) {
          recorder->output.append(bytes.begin(), bytes.end());
        });
  }
  std::vector<ossel::AgentSession> updates;
  std::string output;
};

// Every processor kept busy, as on a loaded machine, while it lives.
class CpuHog {
public:
  CpuHog() {
    const unsigned count = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", "while :; do :; done", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (pid > 0) _children.push_back(pid);
    }
  }
  ~CpuHog() {
    for (pid_t pid : _children) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  CpuHog(const CpuHog&) = delete;
  CpuHog& operator=(const CpuHog&) = delete;

private:
  std::vector<pid_t> _children;
};

class PaneLauncherTest : public testing::AgentPaneFixture {
protected:
  void SetUp() override {
    fs::create_directories(app);
    skerrit = app / "skerrit";
    std::ofstream(skerrit)
        << "#!/bin/sh\n[ \"$1\" = hook ] && { cat; echo; } >> \"$SKERRIT_LOG\"\n";
    fs::permissions(skerrit, fs::perms::owner_all);
    ASSERT_TRUE(git::runGit({}, {"init", "-q", "-b", "main"}, project.string()).ok());
    ASSERT_TRUE(git::runGit({},
                            {"-c", "user.email=t@example.com", "-c", "user.name=T", "commit", "-q",
                             "--allow-empty", "-m", "first"},
                            project.string())
                    .ok());
    environment["FAKE_CLAUDE_LOG"] = agentLog.string();
    environment["FAKE_CLAUDE_WAIT"] = "1";
    environment["SKERRIT_LOG"] = hookLog.string();
    uploads = root / "caches" / "uploads";
    makeManager(skerrit, "/bin/bash");
  }

  void makeManager(std::optional<fs::path> helper, fs::path loginShell) {
    AgentPaneFixture::makeManager(std::move(helper), std::move(loginShell));
    Recorder::follow(*manager, recorder);
    launcher->agentRefusesBypass = [this] { return runsAsRoot; };
  }

  fs::path app = root / "app";
  fs::path skerrit;
  fs::path agentLog = root / "agent.jsonl";
  bool runsAsRoot = false;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  // Last: it starts recording once the rest is set up and stops before the rest goes.
  pellmoor::testing::LogRecorder log;
};

TEST_F(PaneLauncherTest, AgentPaneRunsTheAgentWithTheExactCommandLineAndEnvironment) {
  auto account = *accounts.add("Work");
  auto id = launcher->createPane({PaneLauncher::titleOrFolderName("  \n", project.string()),
                                  project.string(), AgentKind::claude, account.id,
                                  ClaudeLaunchOptions("opus", ClaudePermissionMode::plan)});

  ASSERT_TRUE(waitFor([&] {
    return readFile(hookLog).find("UserPromptSubmit") != std::string::npos;
  })) << "the agent did not run the hooks of its settings file";
  auto record = nlohmann::json::parse(readFile(agentLog));
  auto shellPid = record["ppid"].get<int>();

  const std::string settings = (support / "claude-settings.json").string();
  EXPECT_EQ(nulSeparated(pellmoor::processFile(shellPid, "cmdline").value_or("")),
            (std::vector<std::string>{
                "-bash", "-l", "-i", "-c",
                "CLAUDE_CONFIG_DIR='" + account.configDir + "' claude --settings '" + settings +
                    "' '--model' 'opus' '--permission-mode' 'plan' "
                    "'--allow-dangerously-skip-permissions'; printf '\\033]7770;%s\\007' "
                    "\"$?\"; exec '/bin/bash' -l"}));
  EXPECT_EQ(nulSeparated(pellmoor::processFile(shellPid, "environ").value_or("")),
            (std::vector<std::string>{
                "CLAUDE_CONFIG_DIR=" + account.configDir,
                "COLORTERM=truecolor",
                "FAKE_CLAUDE_LOG=" + agentLog.string(),
                "FAKE_CLAUDE_WAIT=1",
                "HOME=" + home.string(),
                "LANG=C.UTF-8",
                "PATH=" + app.string() + ":/usr/bin:/bin",
                "PELLMOOR_SKERRIT=" + skerrit.string(),
                "SKERRIT_LOG=" + hookLog.string(),
                "TERM=xterm-256color",
                "TERMINAL_HOOK_SOCKET=" + (support / "hooks.sock").string(),
                "TERMINAL_SESSION_ID=" + id.toString(),
            }));
  EXPECT_EQ(record["cwd"], project.string());
  EXPECT_EQ(readFile(settings),
            *buildClaudeHookSettings(skerrit.string(), (root / "caches" / "uploads").string()));
  auto firstHook = nlohmann::json::parse(readFile(hookLog).substr(0, readFile(hookLog).find('\n')));
  EXPECT_EQ(firstHook["hook_event_name"], "SessionStart");

  ASSERT_TRUE(waitFor([&] { return manager->session(id)->gitBranch().has_value(); }));
  auto session = *manager->session(id);
  EXPECT_EQ(session.title(), "project");
  EXPECT_EQ(session.status(), AgentStatus::idle);
  EXPECT_EQ(session.permissionMode(), ClaudePermissionMode::plan);
  EXPECT_EQ(session.accountId(), account.id);
  EXPECT_EQ(session.gitBranch(), "main");
  ASSERT_EQ(manager->workspaces().size(), 1u);
  EXPECT_EQ(manager->workspaces()[0].title, "project");
  EXPECT_EQ(manager->workspaces()[0].focused, id);
  EXPECT_EQ(manager->selectedWorkspaceId(), manager->workspaces()[0].id);
  manager->flushSaves();
  EXPECT_TRUE(fs::exists(support / "workspaces.json"));
}

// Every agent pane shares the hook settings file: a launch writes it again only when it is
// missing or differs, so a restored start does not flush one copy per agent.
TEST_F(PaneLauncherTest, HookSettingsFileIsWrittenOnlyWhenMissingOrChanged) {
  auto id = launcher->createPane({"a", project.string(), AgentKind::claude, std::nullopt, {}});
  const fs::path settings = support / "claude-settings.json";
  const std::string expected = readFile(settings);
  ASSERT_FALSE(expected.empty());
  auto inode = [&] {
    struct stat info {};
    return ::stat(settings.c_str(), &info) == 0 ? info.st_ino : 0;
  };
  const auto written = inode();
  const auto record = *manager->session(id);
  ASSERT_TRUE(launcher->buildLaunch(record, std::nullopt));
  EXPECT_EQ(inode(), written) << "an unchanged file was replaced";

  for (const char* altered : {"{}", "", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(altered ? altered : "(removed)");
    fs::remove(settings);
    if (altered) std::ofstream(settings) << altered;
    ASSERT_TRUE(launcher->buildLaunch(record, std::nullopt));
    EXPECT_EQ(readFile(settings), expected);
  }
}

TEST_F(PaneLauncherTest, ShellPaneGetsIntegrationPerLoginShell) {
  struct Case {
    const char* shell;
    std::vector<std::string> arguments;
    bool zdotdir;
  };
  const Case cases[] = {
      {"/bin/bash", {"--posix", "--noprofile", "-i"}, false},
      {"/usr/bin/zsh", {"-l"}, true},
      {"/bin/sh", {"-l"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shell);
    makeManager(std::nullopt, c.shell); // a shell needs no helper
    ossel::AgentSession record(ossel::Uuid::random(), "t", project.string(), AgentKind::shell,
                               AgentStatus::idle, std::nullopt, std::nullopt, 80, 24,
                               manager->now(), std::nullopt, std::nullopt, std::nullopt);
    auto command = launcher->buildLaunch(record, std::nullopt);
    ASSERT_TRUE(command.ok()) << command.error();
    EXPECT_EQ(command->executable, c.shell);
    EXPECT_EQ(command->arguments, c.arguments);
    const auto& env = *command->environment;
    bool hasZdotdir = std::any_of(env.begin(), env.end(), [&](const std::string& e) {
      return e == "ZDOTDIR=" + (support / "shell-integration/zsh").string();
    });
    EXPECT_EQ(hasZdotdir, c.zdotdir);
    const bool hasBashRc =
        std::find(env.begin(), env.end(),
                  "ENV=" + (support / "shell-integration/bash/pellmoor.bashrc").string()) !=
        env.end();
    EXPECT_EQ(hasBashRc, std::string(c.shell) == "/bin/bash");
    EXPECT_FALSE(fs::exists(support / "claude-settings.json")) << "shells write no settings";
  }
}

// Shell panes as the application starts them (argv[0] "-bash" or "-zsh", through the
// launcher): a folder with blanks and 200 non-ASCII characters reaches the record and the saved
// workspaces, a long command shows Working, then Done with its summary, and skerrit is on PATH
// although /etc/profile sets PATH anew.
TEST_F(PaneLauncherTest, ShellPanesFollowFoldersAndCommands) {
  std::string deep = project.string();
  for (int part = 0; part < 4; ++part) {
    deep += "/My Dir ";
    for (int i = 0; i < 50; ++i) deep += "\xC3\xA9"; // é
  }
  fs::create_directories(deep);
  for (const char* shell : {"/bin/bash", "/usr/bin/zsh"}) {
    SCOPED_TRACE(shell);
    if (::access(shell, X_OK) != 0) continue;
    makeManager(skerrit, shell);
    std::ofstream(home / ".zshrc") << "PATH=/usr/bin:/bin\n";
    auto id = launcher->createPane({"s", project.string(), AgentKind::shell, std::nullopt, {}});
    auto pane = manager->pty(id);
    ASSERT_TRUE(pane);
    auto type = [&](const std::string& text) {
      pane->send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    };

    type("cd '" + deep + "'\n");
    ASSERT_TRUE(waitFor([&] { return manager->session(id)->cwd() == deep; }))
        << manager->session(id)->cwd();
    manager->flushSaves();
    EXPECT_NE(readFile(support / "workspaces.json").find("My Dir"), std::string::npos);

    type("sleep 1\n");
    ASSERT_TRUE(waitFor([&] { return manager->session(id)->lastMessage() == "$ sleep 1"; }));
    EXPECT_EQ(manager->session(id)->status(), AgentStatus::running);
    loop.advance(std::chrono::seconds(21));
    ASSERT_TRUE(waitFor([&] { return manager->session(id)->status() == AgentStatus::done; }));
    EXPECT_EQ(manager->session(id)->lastMessage(), "✓ sleep 1 · 21s");

    const auto found = root / "found";
    fs::remove(found);
    type("command -v skerrit > '" + found.string() + "'\n");
    ASSERT_TRUE(waitFor([&] { return readFile(found) == skerrit.string() + "\n"; }))
        << readFile(found);

    // A line that takes the prompt's hook away ends once the shell waits at its prompt again,
    // without a status, and the next line is reported whole: the shell's own file and the
    // application's view of the shell together.
    const bool bash = std::string_view(shell).ends_with("bash");
    const auto timeFlows = [&](const std::function<bool()>& done) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!done() && std::chrono::steady_clock::now() < deadline) {
        pellmoor::testing::runUntil(loop, done, std::chrono::milliseconds(20));
        loop.advance(std::chrono::milliseconds(20));
      }
      return done();
    };
    const std::string takeAway = bash ? "unset PROMPT_COMMAND" : "precmd_functions=()";
    type(takeAway + "\n");
    ASSERT_TRUE(timeFlows([&] {
      const auto record = manager->session(id);
      return record->status() == AgentStatus::idle && !record->lastMessage();
    })) << manager->session(id)->lastMessage().value_or("(none)");
    // The folder is written just after the line's end, and may come in a later read.
    type("cd /usr; false\n");
    ASSERT_TRUE(timeFlows([&] {
      const auto record = manager->session(id);
      return record->lastMessage().value_or("").starts_with(
                 "\u2717 exit 1 \u00b7 cd /usr; false \u00b7 ") &&
             record->cwd() == "/usr";
    })) << manager->session(id)->lastMessage().value_or("(none)")
        << " in " << manager->session(id)->cwd();
  }
}

// A user's own shell set-up survives a pane: a home with a 2,000-line history and the user's
// larger history size, strict options, their own DEBUG trap or hooks and prompt commands. The
// pane opens, runs commands and the user exits the shell as usual or closes the pane; the history
// then holds every old line and the new ones (one pane is closed with every processor busy),
// nothing printed an error, the user's hooks ran, and the pane still followed the commands and
// the folder.
TEST_F(PaneLauncherTest, ShellPaneKeepsTheUsersHistoryHooksAndStrictOptions) {
  struct Case {
    const char* name;
    const char* shell;
    std::map<std::string, std::string> files; // below the home folder
    const char* history;                      // below the home folder
    std::vector<std::string> hookLines;       // the user's hooks wrote these from the first prompt
    bool busy = false;                        // the pane is closed with every processor busy
  };
  const std::string bashStrict = "HISTSIZE=100000\nHISTFILESIZE=100000\n"
                                 "set -u\nset -o pipefail\nshopt -s extdebug\n"
                                 "trap 'echo \"trap:$BASH_COMMAND\" >> ~/hooks.log' DEBUG\n";
  const Case cases[] = {
      {"bash with only an rc file, prompt commands as an array",
       "/bin/bash",
       {{".bashrc", bashStrict + "PROMPT_COMMAND=('echo \"prompt:$?\" >> ~/hooks.log' "
                                 "'echo second >> ~/hooks.log')\n"}},
       ".bash_history",
       {"prompt:0", "second", "trap:false", "prompt:1", "second", "trap:cd 'a dir'", "prompt:0",
        "second"}},
      {"bash with a profile, own history file, prompt command as a string",
       "/bin/bash",
       {{".bash_profile", "[ -f ~/.bashrc ] && . ~/.bashrc\n"},
        {".bashrc", "HISTFILE=~/.state/history\n" + bashStrict +
                        "PROMPT_COMMAND='echo \"prompt:$?\" >> ~/hooks.log'\n"}},
       ".state/history",
       {"prompt:0", "trap:false", "prompt:1", "trap:cd 'a dir'", "prompt:0"}},
      {"bash with bash-preexec's hook arrays",
       "/bin/bash",
       {{".bash-preexec.sh", std::string(testing::kBashPreexecStandIn)},
        {".bashrc", "HISTSIZE=100000\nHISTFILESIZE=100000\nset -u\n"
                    "[[ -f ~/.bash-preexec.sh ]] && source ~/.bash-preexec.sh\n"
                    "mine_pre() { echo \"preexec:$1\" >> ~/hooks.log; }\n"
                    "mine_post() { echo \"precmd:$?\" >> ~/hooks.log; }\n"
                    "preexec_functions+=(mine_pre)\nprecmd_functions+=(mine_post)\n"}},
       ".bash_history",
       {"precmd:0", "preexec:false", "precmd:1", "preexec:cd 'a dir'", "precmd:0"},
       true},
      {"zsh with its own hooks and a history file below ZDOTDIR",
       "/usr/bin/zsh",
       {{".zshrc", "HISTFILE=${ZDOTDIR:-$HOME}/.zsh_history\nHISTSIZE=100000\nSAVEHIST=100000\n"
                   "setopt nounset pipefail ksh_arrays\n"
                   "preexec() { echo \"preexec:$1\" >> ~/hooks.log; }\n"
                   "precmd() { echo \"precmd:$?\" >> ~/hooks.log; }\n"
                   "autoload -Uz add-zsh-hook\n"
                   "mine() { echo \"mine:$?\" >> ~/hooks.log; }\nadd-zsh-hook precmd mine\n"}},
       ".zsh_history",
       {"precmd:0", "mine:0", "preexec:false", "precmd:1", "mine:1", "preexec:cd 'a dir'",
        "precmd:0", "mine:0"}},
      {"zsh whose .zshenv moves ZDOTDIR",
       "/usr/bin/zsh",
       {{".zshenv", "export ZDOTDIR=~/.config/zsh\n"},
        {".config/zsh/.zshrc", "HISTFILE=$ZDOTDIR/.zsh_history\nHISTSIZE=100000\nSAVEHIST=100000\n"
                               "precmd() { echo \"precmd:$?\" >> ~/hooks.log; }\n"}},
       ".config/zsh/.zsh_history",
       {"precmd:0", "precmd:1", "precmd:0"}},
  };
  std::string oldHistory;
  for (int line = 1; line <= 2000; ++line) oldHistory += "echo old " + std::to_string(line) + "\n";
  const auto dir = project / "a dir";
  fs::create_directories(dir);

  for (const auto& c : cases) {
    if (::access(c.shell, X_OK) != 0) continue;
    for (const bool closePane : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (closePane ? ", pane closed" : ", exit typed"));
      fs::remove_all(home);
      fs::create_directories((home / c.history).parent_path());
      for (const auto& [name, text] : c.files) {
        fs::create_directories((home / name).parent_path());
        std::ofstream file(home / name);
        file << text;
        if (name.ends_with("rc")) file << "PS1='ready> '\n";
      }
      std::ofstream(home / c.history) << oldHistory;
      makeManager(skerrit, c.shell);
      recorder->output.clear();
      auto id = launcher->createPane({"s", project.string(), AgentKind::shell, std::nullopt, {}});
      auto pane = manager->pty(id);
      ASSERT_TRUE(pane);
      auto type = [&](const std::string& text) {
        pane->send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
      };
      auto lastMessage = [&] { return manager->session(id)->lastMessage().value_or(""); };
      // The end of the next whole prompt after `from`: its mark and then the user's prompt text.
      // The pane reports a command's end before the prompt commands run, so a line typed or a
      // close before then would land while the shell still runs them.
      auto promptAfter = [&](std::size_t from) {
        std::size_t end = std::string::npos;
        EXPECT_TRUE(waitFor([&] {
          const auto& out = recorder->output;
          const auto mark = out.find("\x1b]133;A", from);
          const auto text = mark == std::string::npos ? mark : out.find("ready> ", mark);
          if (text != std::string::npos) end = text + 7;
          return text != std::string::npos;
        })) << "a prompt after byte "
            << from << ": " << recorder->output;
        return end;
      };
      const auto firstPrompt = promptAfter(0);
      ASSERT_NE(firstPrompt, std::string::npos);

      type("false\n");
      ASSERT_TRUE(waitFor([&] { return lastMessage() == "✗ exit 1 · false · 0s"; }))
          << lastMessage() << recorder->output;
      const auto beforeCd = promptAfter(firstPrompt);
      ASSERT_NE(beforeCd, std::string::npos);
      type("cd 'a dir'\n");
      ASSERT_TRUE(waitFor([&] { return manager->session(id)->cwd() == dir.string(); }))
          << recorder->output;
      EXPECT_EQ(lastMessage(), "✓ cd 'a dir' · 0s");
      // The user's hooks ran at each prompt and before each command, with the command's status
      // (the DEBUG trap also sees other commands, which are left out).
      auto hookLines = [&] {
        std::istringstream hooks(readFile(home / "hooks.log"));
        std::vector<std::string> seen;
        for (std::string line; std::getline(hooks, line);)
          if (std::find(c.hookLines.begin(), c.hookLines.end(), line) != c.hookLines.end())
            seen.push_back(line);
        return seen;
      };
      EXPECT_TRUE(waitFor([&] { return hookLines() == c.hookLines; }))
          << readFile(home / "hooks.log");
      std::string added = "false\ncd 'a dir'\n";
      std::optional<CpuHog> hog;
      if (closePane) {
        // Closed while the shell waits for input (bash skips saving when the hang-up comes while
        // a trap runs, with or without the pane): the prompt after `cd` is drawn, which comes
        // after the folder and the hooks, and after every prompt command and trap.
        ASSERT_NE(promptAfter(beforeCd), std::string::npos) << "the prompt after cd";
        // As a closing terminal window does: the shell is hung up on and saves its history,
        // on a machine whose every processor is busy.
        if (c.busy) hog.emplace();
        manager->closeSession(id);
      } else {
        type("exit\n");
        ASSERT_TRUE(waitFor([&] { return lastMessage() == "Shell exited"; })) << recorder->output;
        added += "exit\n";
      }
      waitFor([&] { return readFile(home / c.history) == oldHistory + added; });
      hog.reset();

      const auto history = readFile(home / c.history);
      EXPECT_EQ(history.substr(0, oldHistory.size()), oldHistory) << "old lines lost";
      EXPECT_EQ(history.substr(std::min(history.size(), oldHistory.size())), added);
      for (const char* error : {"unbound", "not set", "bash:", "zsh:", "not found"})
        EXPECT_EQ(recorder->output.find(error), std::string::npos) << error << recorder->output;
    }
  }
}

bool processGone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

std::vector<pid_t> pidsIn(const fs::path& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
  return pids;
}

// A shell pane ends as a terminal window does, whether it is closed or the application quits:
// the shell ends, and with it the job in its foreground and its job in the background (the shell
// hands its hang-up on to them), while what the user detached from the shell runs on: a job
// under nohup that was disowned (bash's disown, zsh's &!) and a subshell's child.
TEST_F(PaneLauncherTest, ClosedOrQuittingShellPanesLeaveWhatTheUserDetachedRunning) {
  struct Case {
    const char* shell;
    const char* detach;
  };
  const Case cases[] = {
      {"/bin/bash", "nohup sleep 301 >/dev/null 2>&1 & echo $! > detached; disown; "
                    "(sleep 302 >/dev/null 2>&1 & echo $! >> detached)\n"},
      {"/usr/bin/zsh", "nohup sleep 301 >/dev/null 2>&1 &! echo $! > detached; "
                       "(sleep 302 >/dev/null 2>&1 & echo $! >> detached)\n"},
  };
  for (const Case& c : cases) {
    if (::access(c.shell, X_OK) != 0) continue;
    for (const bool quit : {false, true}) {
      SCOPED_TRACE(std::string(c.shell) + (quit ? ", application quit" : ", pane closed"));
      fs::remove(project / "detached");
      fs::remove(project / "attached");
      std::ofstream(home / ".zshrc") << "PATH=/usr/bin:/bin\n";
      makeManager(skerrit, c.shell);
      recorder->output.clear();
      auto id = launcher->createPane({"s", project.string(), AgentKind::shell, std::nullopt, {}});
      auto pane = manager->pty(id);
      ASSERT_TRUE(pane);
      ASSERT_TRUE(waitFor([&] { return recorder->output.find("\x1b]133;A") != std::string::npos; }))
          << recorder->output;
      const std::string lines = std::string(c.detach) + "sleep 300 & echo $! > attached\n" +
                                "sh -c 'echo $$ >> attached; exec sleep 300'\n";
      pane->send(std::span(reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size()));
      ASSERT_TRUE(waitFor([&] {
        return pidsIn(project / "detached").size() == 2 && pidsIn(project / "attached").size() == 2;
      })) << recorder->output;
      const pid_t shell = pane->childProcessId();
      pane.reset();

      if (quit)
        manager->stopAllChildren();
      else
        manager->closeSession(id);
      EXPECT_TRUE(waitFor([&] { return processGone(shell); }));
      for (pid_t job : pidsIn(project / "attached"))
        EXPECT_TRUE(waitFor([&] { return processGone(job); })) << "job " << job;
      // Once the shell is reaped nothing of the pane's end signals any more.
      for (pid_t job : pidsIn(project / "detached")) {
        EXPECT_FALSE(processGone(job)) << "detached job " << job;
        ::kill(job, SIGKILL);
      }
    }
  }
}

TEST_F(PaneLauncherTest, AgentPaneFailsWithoutTheHelperWhileShellsStillStart) {
  makeManager(std::nullopt, "/bin/sh");
  auto agent = launcher->createPane({"a", project.string(), AgentKind::claude, std::nullopt, {}});
  auto session = *manager->session(agent);
  EXPECT_EQ(session.status(), AgentStatus::error);
  EXPECT_EQ(session.lastMessage(), std::string(description(SessionError::helperMissing)));
  EXPECT_THAT(log.messages("sessions"),
              Contains("launch failed: " + std::string(description(SessionError::helperMissing))));

  auto shell = launcher->createPane({"s", project.string(), AgentKind::shell, std::nullopt, {}});
  EXPECT_EQ(manager->session(shell)->status(), AgentStatus::idle);
  EXPECT_EQ(manager->workspaces().size(), 2u);
}

TEST_F(PaneLauncherTest, AccountsThatAreGone) {
  auto kept = *accounts.add("Kept");
  auto gone = *accounts.add("Gone");
  accounts.remove(gone.id, DeleteFiles::no);
  EXPECT_EQ(launcher->resolveAccountId(AgentKind::claude, kept.id), kept.id);
  EXPECT_EQ(launcher->resolveAccountId(AgentKind::claude, gone.id), std::nullopt);
  EXPECT_EQ(launcher->resolveAccountId(AgentKind::shell, kept.id), std::nullopt);
  EXPECT_TRUE(log.messages("sessions").empty()) << "creation drops a missing account silently";

  // A restored pane still names the removed account: it runs with the default account.
  ossel::AgentSession restored(ossel::Uuid::random(), "r", project.string(), AgentKind::claude,
                               AgentStatus::idle, std::nullopt, std::nullopt, 80, 24,
                               manager->now(), gone.id, std::nullopt, std::nullopt);
  auto command = launcher->buildLaunch(restored, std::string("conversation-1"));
  ASSERT_TRUE(command.ok());
  EXPECT_EQ(log.messages("sessions"),
            std::vector<std::string>{"account " + gone.id.toString() +
                                     " is gone; using the default Claude account"});
  for (const auto& e : *command->environment) EXPECT_NE(e.rfind("CLAUDE_CONFIG_DIR=", 0), 0u);
  EXPECT_EQ(command->arguments.back().find("CLAUDE_CONFIG_DIR"), std::string::npos);
  EXPECT_NE(command->arguments.back().find(" --resume 'conversation-1'; printf"),
            std::string::npos);
}

TEST_F(PaneLauncherTest, BypassOfferFollowsTheUserDefault) {
  ossel::AgentSession record(ossel::Uuid::random(), "r", project.string(), AgentKind::claude,
                             AgentStatus::idle, std::nullopt, std::nullopt, 80, 24, manager->now(),
                             std::nullopt, std::nullopt, std::nullopt);
  const std::string flag = "'--allow-dangerously-skip-permissions'";
  EXPECT_NE(launcher->buildLaunch(record, std::nullopt)->arguments.back().find(flag),
            std::string::npos);
  defaults.setString(preferenceKey(&Preferences::allowBypassPermissions), "false");
  EXPECT_EQ(launcher->buildLaunch(record, std::nullopt)->arguments.back().find(flag),
            std::string::npos);
}

// The agent's start as the login shell runs it: refused, missing, or running as root without
// the bypass offer it would refuse. A failed start leaves the pane in error, in the exited set
// (the banner with Relaunch) and showing the agent's last line; the login shell stays.
TEST_F(PaneLauncherTest, AnAgentThatFailsToStartShowsWhy) {
  const std::string refusal = "--dangerously-skip-permissions cannot be used with root/sudo "
                              "privileges for security reasons";
  struct Case {
    const char* name;
    bool root;
    bool agentOnPath;
    std::chrono::seconds before; // time passing before the pane's output is read
    bool fails;
    std::string message;      // the end of the pane's last message when it fails
    std::string failure = {}; // an error the agent gives up with, then its terminal clean-up
  };
  const Case cases[] = {
      {"bypass offered, the agent refuses it", false, true, 0s, true, refusal},
      {"as root: no offer, the agent runs", true, true, 0s, false, ""},
      {"agent not on the login shell's PATH", false, false, 0s, true, "claude: command not found"},
      {"not found, long after the start", false, false, 60s, true, "claude: command not found"},
      {"refused long after the start: an ended agent", false, true, 60s, true, "Claude exited (1)"},
      {"an error, then the clean-up of the agent's terminal", true, true, 0s, true,
       "Error: something failed", "Error: something failed"},
  };
  environment["FAKE_CLAUDE_REFUSE_BYPASS"] = "1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runsAsRoot = c.root;
    environment["FAKE_CLAUDE_FAIL"] = c.failure;
    fs::remove(bin / "claude");
    if (c.agentOnPath) fs::create_symlink(PELLMOOR_FAKE_CLAUDE, bin / "claude");
    fs::remove(agentLog);
    fs::remove(hookLog);
    auto id = launcher->createPane({"a", project.string(), AgentKind::claude, std::nullopt, {}});
    loop.advance(c.before);
    if (c.fails) {
      ASSERT_TRUE(waitFor([&] { return manager->exited().contains(id); }));
      auto session = *manager->session(id);
      EXPECT_EQ(session.status(), AgentStatus::error);
      ASSERT_TRUE(session.lastMessage());
      EXPECT_TRUE(session.lastMessage()->ends_with(c.message)) << *session.lastMessage();
      if (!c.failure.empty()) {
        EXPECT_EQ(*session.lastMessage(), c.failure);
      }
      EXPECT_TRUE(manager->pty(id)->hasProcess()) << "the login shell stays";
    } else if (c.root) {
      ASSERT_TRUE(
          waitFor([&] { return readFile(hookLog).find("UserPromptSubmit") != std::string::npos; }));
      auto argv = nlohmann::json::parse(readFile(agentLog))["argv"].get<std::vector<std::string>>();
      EXPECT_THAT(argv, ::testing::Not(Contains("--allow-dangerously-skip-permissions")));
      EXPECT_THAT(argv, ::testing::IsSupersetOf({"--permission-mode", "default"}));
    } else {
      // Until the exit status the login shell reports has been read.
      ASSERT_TRUE(waitFor([&] {
        const auto bytes = manager->pty(id)->scrollback().contents();
        return std::string(bytes.begin(), bytes.end()).find("\x1b]7770;1") != std::string::npos;
      }));
    }
    if (!c.fails) {
      EXPECT_FALSE(manager->exited().contains(id));
      EXPECT_NE(manager->session(id)->status(), AgentStatus::error);
    }
    manager->closeSession(id);
  }
}

// As root the agent refuses bypass permissions: a pane kept with that mode starts, and is kept
// from then on, in the default mode, and says why once.
TEST_F(PaneLauncherTest, KeptBypassStartsInTheDefaultModeAsRoot) {
  runsAsRoot = true;
  environment["FAKE_CLAUDE_REFUSE_BYPASS"] = "1";
  const auto id = launcher->createPane(
      {"a", project.string(), AgentKind::claude, std::nullopt,
       ossel::ClaudeLaunchOptions("opus", ossel::ClaudePermissionMode::bypassPermissions)});
  EXPECT_EQ(manager->session(id)->lastMessage(),
            std::optional<std::string>(PaneLauncher::bypassRefusedMessage));
  EXPECT_EQ(manager->session(id)->launch(), ossel::ClaudeLaunchOptions("opus", std::nullopt));
  ASSERT_TRUE(
      waitFor([&] { return readFile(hookLog).find("UserPromptSubmit") != std::string::npos; }));
  const auto argv =
      nlohmann::json::parse(readFile(agentLog))["argv"].get<std::vector<std::string>>();
  EXPECT_THAT(argv, ::testing::IsSupersetOf({"--model", "opus", "--permission-mode", "default"}));
  EXPECT_THAT(argv, ::testing::Not(Contains("--allow-dangerously-skip-permissions")));
  EXPECT_FALSE(manager->exited().contains(id));

  manager->relaunch(id);
  EXPECT_EQ(manager->session(id)->lastMessage(), std::nullopt) << "said once";
}

TEST_F(PaneLauncherTest, UnchangedBranchNotifiesNobody) {
  makeManager(skerrit, "/bin/sh");
  auto id = launcher->createPane({"s", project.string(), AgentKind::shell, std::nullopt, {}});
  ASSERT_TRUE(waitFor([&] { return manager->session(id)->gitBranch() == "main"; }));
  auto updates = recorder->updates.size();
  bool looked = false;
  gitSupport.gitCurrentBranch(project.string(), [&](auto) { looked = true; });
  launcher->refreshGitBranch(id);
  ASSERT_TRUE(waitFor([&] { return looked; }));
  loop.runUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(recorder->updates.size(), updates);

  ASSERT_TRUE(git::runGit({}, {"checkout", "-q", "-b", "feature"}, project.string()).ok());
  launcher->refreshGitBranch(id);
  ASSERT_TRUE(waitFor([&] { return manager->session(id)->gitBranch() == "feature"; }));
  EXPECT_EQ(recorder->updates.size(), updates + 1);
}

// A restored start looks the branches up once its last waiting pane has started (or was
// closed before its turn), one git child per folder instead of one per pane meanwhile.
TEST_F(PaneLauncherTest, RestoredPanesGetTheirBranchOnceTheLastWaitingPaneIsGone) {
  for (bool closeLastWaiting : {false, true}) {
    SCOPED_TRACE(closeLastWaiting ? "last waiting pane closed" : "every pane started");
    makeManager(skerrit, "/bin/sh");
    WorkspaceSnapshot snapshot;
    for (int i = 0; i < 3; ++i) {
      SavedPane pane;
      pane.id = ossel::Uuid::random();
      pane.title = "pane " + std::to_string(i);
      pane.cwd = project.string();
      pane.agent = AgentKind::shell;
      Workspace workspace;
      workspace.id = ossel::Uuid::random();
      workspace.title = pane.title;
      workspace.cwd = pane.cwd;
      workspace.layout = PaneNode::leaf(pane.id);
      workspace.focused = pane.id;
      snapshot.panes.push_back(pane);
      snapshot.workspaces.push_back(workspace);
    }
    snapshot.selected = snapshot.workspaces.front().id;
    ASSERT_FALSE(WorkspaceStore(support / "workspaces.json").write(snapshot));

    manager->restore();
    ASSERT_EQ(manager->panesWaitingToStart(), 2u);
    const ossel::Uuid shown = snapshot.panes.front().id;
    ASSERT_TRUE(manager->pty(shown)->hasProcess());
    EXPECT_FALSE(manager->session(shown)->gitBranch()) << "looked up before the others started";
    std::vector<ossel::Uuid> kept{shown, snapshot.panes[1].id};
    if (closeLastWaiting)
      manager->closeSession(snapshot.panes[2].id);
    else
      kept.push_back(snapshot.panes[2].id);
    for (int turn = 0; turn < 10 && manager->panesWaitingToStart() > 0; ++turn)
      loop.advance(SessionManager::waitingStartPause);
    ASSERT_EQ(manager->panesWaitingToStart(), 0u);
    EXPECT_TRUE(waitFor([&] {
      return std::all_of(kept.begin(), kept.end(), [&](const auto& id) {
        return manager->session(id)->gitBranch() == "main";
      });
    }));
  }
}

TEST_F(PaneLauncherTest, WorktreeIsRecordedOnThePanesWorkspace) {
  makeManager(skerrit, "/bin/sh");
  auto id = launcher->createPane({"s", project.string(), AgentKind::shell, std::nullopt, {}});
  WorktreeInfo worktree{project.string(), (root / "worktrees/project/s-abc123").string(),
                        "pellmoor/s-abc123"};
  launcher->setWorktree(id, worktree);
  EXPECT_EQ(manager->workspaceContaining(id)->worktree, worktree);
  manager->flushSaves();
  EXPECT_NE(readFile(support / "workspaces.json").find("pellmoor\\/s-abc123"), std::string::npos);
}

} // namespace
} // namespace tavrin
