// Shell integration: where and when the start-up files are written, the arguments and
// environment of a shell pane, and real bash and zsh in a pseudo-terminal printing the markers.
#include "Common/ProcessInfo.hpp"
#include "Tavrin/sessions/ShellIntegration.hpp"
#include "tests/Tavrin/sessions/BashPreexecStandIn.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavrin {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(ShellIntegrationFiles, BashFileIsRewrittenOnlyWhenItDiffers) {
  pellmoor::testing::TemporaryFolder support;
  auto installed = ShellIntegration::installBash(support.path());
  ASSERT_TRUE(installed.ok());
  EXPECT_EQ(*installed, support / "shell-integration/bash/pellmoor.bashrc");
  EXPECT_EQ(readFile(*installed), ShellIntegration::bashRcText());

  auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(*installed, old);
  ASSERT_TRUE(ShellIntegration::installBash(support.path()).ok());
  EXPECT_EQ(fs::last_write_time(*installed), old) << "an identical file is left alone";

  auto edited = std::string(ShellIntegration::bashRcText());
  edited.back() = ' ';
  std::ofstream(*installed, std::ios::binary) << edited;
  ASSERT_TRUE(ShellIntegration::installBash(support.path()).ok());
  EXPECT_EQ(readFile(*installed), ShellIntegration::bashRcText());
}

TEST(ShellIntegrationFiles, ZshFolderIsRewrittenByVersionAndRcPresence) {
  pellmoor::testing::TemporaryFolder support;
  auto folder = ShellIntegration::installZsh(support.path());
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(*folder, support / "shell-integration/zsh");
  EXPECT_EQ(readFile(*folder / ".pellmoor-version"), ShellIntegration::zshVersion);
  EXPECT_EQ(readFile(*folder / ".zshrc"), ShellIntegration::zshRcText());
  EXPECT_EQ(readFile(*folder / ".zprofile"), ShellIntegration::zshForwardingText(".zprofile"));

  struct Case {
    const char* name;
    std::function<void()> change;
    bool rewritten;
  };
  const Case cases[] = {
      {"edited rc file, version intact", [&] { std::ofstream(*folder / ".zshrc") << "# mine\n"; },
       false},
      {"version with a line feed",
       [&] {
         std::ofstream(*folder / ".pellmoor-version") << ShellIntegration::zshVersion << "\n";
       },
       true},
      {"rc file deleted", [&] { fs::remove(*folder / ".zshrc"); }, true},
      {"version file deleted", [&] { fs::remove(*folder / ".pellmoor-version"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ShellIntegration::installZsh(support.path()).ok());
    std::ofstream(*folder / ".zlogin") << "# edited\n";
    c.change();
    ASSERT_TRUE(ShellIntegration::installZsh(support.path()).ok());
    EXPECT_EQ(readFile(*folder / ".zlogin") == ShellIntegration::zshForwardingText(".zlogin"),
              c.rewritten);
    if (c.rewritten) {
      EXPECT_EQ(readFile(*folder / ".pellmoor-version"), ShellIntegration::zshVersion);
    }
  }
}

TEST(ShellIntegrationFiles, UnwritableSupportFolderIsAnError) {
  pellmoor::testing::TemporaryFolder support;
  std::ofstream(support / "shell-integration") << "a file, not a folder";
  EXPECT_FALSE(ShellIntegration::installBash(support.path()).ok());
  auto zsh = ShellIntegration::installZsh(support.path());
  ASSERT_FALSE(zsh.ok());
  EXPECT_FALSE(zsh.error().description.empty());
}

TEST(ShellIntegrationSettings, ArgumentsAndEnvironmentByShellName) {
  const fs::path rc = "/support/shell-integration/bash/pellmoor.bashrc";
  struct ArgCase {
    const char* shell;
    bool haveRc;
    std::vector<std::string> arguments;
  };
  const ArgCase argCases[] = {
      {"/usr/local/bin/bash", true, {"--posix", "--noprofile", "-i"}},
      {"/usr/local/bin/bash", false, {"-l"}},
      {"/bin/sh", true, {"-l"}},
      {"/opt/bin/bash5", true, {"-l"}},
      {"/usr/bin/zsh", true, {"-l"}},
  };
  for (const auto& c : argCases) {
    SCOPED_TRACE(c.shell);
    const auto rcFile = c.haveRc ? std::optional(rc) : std::nullopt;
    EXPECT_EQ(ShellIntegration::bashArguments(c.shell, rcFile), c.arguments);
    // The rc file comes in through ENV exactly when the profile is skipped.
    EXPECT_EQ(ShellIntegration::bashEnvironment(c.shell, rcFile, {}).empty(),
              c.arguments == std::vector<std::string>{"-l"});
  }
  EXPECT_EQ(ShellIntegration::bashEnvironment("/bin/bash", rc, {}),
            (Environment{{"ENV", rc.string()}}));
  EXPECT_EQ(ShellIntegration::bashEnvironment("/bin/bash", rc, {{"ENV", "/home/me/.shinit"}}),
            (Environment{{"ENV", rc.string()}, {"PELLMOOR_USER_ENV", "/home/me/.shinit"}}));

  const fs::path zdot = "/support/shell-integration/zsh";
  struct EnvCase {
    const char* name;
    const char* shell;
    Environment app;
    std::optional<std::string> userFolder; // none: no entries at all
  };
  const EnvCase envCases[] = {
      {"own ZDOTDIR", "/bin/zsh", {{"ZDOTDIR", "/z"}, {"HOME", "/h"}}, "/z"},
      {"home", "/usr/bin/zsh", {{"HOME", "/h"}}, "/h"},
      {"neither", "/usr/bin/zsh", {}, userDatabaseHome()},
      {"bash", "/bin/bash", {{"HOME", "/h"}}, std::nullopt},
      {"zsh5", "/bin/zsh5", {{"HOME", "/h"}}, std::nullopt},
  };
  for (const auto& c : envCases) {
    SCOPED_TRACE(c.name);
    auto env = ShellIntegration::zshEnvironment(c.shell, zdot, c.app);
    if (!c.userFolder) {
      EXPECT_TRUE(env.empty());
      continue;
    }
    EXPECT_EQ(env,
              (Environment{{"ZDOTDIR", zdot.string()}, {"PELLMOOR_USER_ZDOTDIR", *c.userFolder}}));
  }
  EXPECT_TRUE(ShellIntegration::zshEnvironment("/bin/zsh", std::nullopt, {}).empty());
}

// A shell on a real pseudo-terminal, started as a pane starts it (argv[0] "-" and the file
// name: a login shell), with its output collected as it comes.
class PtyShell {
public:
  PtyShell(const std::string& shell, const std::vector<std::string>& args, const Environment& env,
           const fs::path& cwd) {
    winsize size{24, 200, 0, 0};
    _pid = ::forkpty(&_fd, nullptr, nullptr, &size);
    if (_pid == 0) {
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::vector<std::string> argStrings{"-" + fs::path(shell).filename().string()};
      argStrings.insert(argStrings.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : argStrings) argv.push_back(a.data());
      argv.push_back(nullptr);
      auto envStrings = environmentStrings(env);
      std::vector<char*> envp;
      for (auto& e : envStrings) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(shell.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~PtyShell() {
    if (_pid > 0) {
      ::kill(_pid, SIGKILL);
      ::waitpid(_pid, nullptr, 0);
    }
    if (_fd >= 0) ::close(_fd);
  }

  void type(const std::string& text) {
    ASSERT_EQ(::write(_fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Reads until the needle appears after `from`; returns its position or npos after 20 s.
  std::size_t waitFor(const std::string& needle, std::size_t from = 0) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto at = output.find(needle, from);
      if (at != std::string::npos) return at;
      if (std::chrono::steady_clock::now() > deadline) return std::string::npos;
      pollfd p{_fd, POLLIN, 0};
      if (::poll(&p, 1, 200) > 0) {
        char buffer[4096];
        ssize_t n = ::read(_fd, buffer, sizeof buffer);
        if (n <= 0) return std::string::npos;
        output.append(buffer, static_cast<std::size_t>(n));
        answerCursorReports();
      }
    }
  }

  // Waits until the shell sleeps, waiting for input, as a user waits for the prompt before
  // typing: bash takes a Ctrl+C only while it waits for a key.
  void waitUntilWaiting() {
    for (int tries = 0; tries < 4000; ++tries) {
      const auto status = pellmoor::processStatus(_pid);
      if (status && status->state == 'S') return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string output;

private:
  // A program that asks where the cursor is (fzf does) hears "top left", as from a terminal.
  void answerCursorReports() {
    for (auto at = output.find("\x1b[6n", _answered); at != std::string::npos;
         at = output.find("\x1b[6n", _answered)) {
      _answered = at + 4;
      type("\x1b[1;1R");
    }
  }

  int _fd = -1;
  pid_t _pid = -1;
  std::size_t _answered = 0;
};

std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The directory of the first OSC 7 at or after `from`: everything after "file://host" decoded.
std::optional<std::string> reportedDirectory(const std::string& output, std::size_t from) {
  auto start = output.find("\x1b]7;file://", from);
  if (start == std::string::npos) return std::nullopt;
  auto end = output.find('\a', start);
  if (end == std::string::npos) return std::nullopt;
  auto uri = std::string_view(output).substr(start + 11, end - start - 11);
  auto slash = uri.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return percentDecoded(uri.substr(slash));
}

struct ShellCase {
  const char* name;
  const char* shell;
};

class RealShell : public ::testing::TestWithParam<ShellCase> {};

// The folder name holds the characters that would break a naive OSC 7: '#', '?', '%', a
// control character (SOH) and non-ASCII text, which stays UTF-8 in the URL. The user's profile
// sets PATH anew, as Debian's /etc/profile does; skerrit's folder stays on it.
TEST_P(RealShell, PrintsPromptCommandAndDirectoryMarkers) {
  const auto& c = GetParam();
  if (::access(c.shell, X_OK) != 0) GTEST_SKIP() << c.shell << " is not installed";
  pellmoor::testing::TemporaryFolder folder;
  auto support = folder / "support";
  auto home = folder / "home";
  auto app = folder / "app dir";
  auto work = folder / "a #b?c%41\x01 d\xC3\xA9";
  fs::create_directories(home);
  fs::create_directories(work);
  fs::create_directories(app);
  std::ofstream(app / "skerrit") << "#!/bin/sh\n";
  fs::permissions(app / "skerrit", fs::perms::owner_all);
  std::ofstream(home / ".zshenv") << "export FROM_USER_ZSHENV=yes\n";
  std::ofstream(home / ".zshrc")
      << "PS1='> '\nPATH=/usr/bin:/bin\nalias hello='echo user-rc-$FROM_USER_ZSHENV'\n";
  std::ofstream(home / ".profile") << "PS1='> '\nPATH=/usr/bin:/bin\nFROM_PROFILE=yes\n";

  Environment appEnvironment{{"HOME", home.string()},
                             {"PATH", app.string() + ":/usr/bin:/bin"},
                             {"PELLMOOR_SKERRIT", (app / "skerrit").string()},
                             {"LANG", "C.UTF-8"},
                             {"TERM", "xterm-256color"}};
  std::optional<fs::path> rc, zdot;
  if (auto r = ShellIntegration::installBash(support)) rc = *r;
  if (auto z = ShellIntegration::installZsh(support)) zdot = *z;
  auto env = appEnvironment;
  for (auto& [k, v] : ShellIntegration::zshEnvironment(c.shell, zdot, appEnvironment)) env[k] = v;
  for (auto& [k, v] : ShellIntegration::bashEnvironment(c.shell, rc, appEnvironment)) env[k] = v;
  PtyShell shell(c.shell, ShellIntegration::bashArguments(c.shell, rc), env, work);

  auto prompt = shell.waitFor("\x1b]133;A\a");
  ASSERT_NE(prompt, std::string::npos) << shell.output;
  EXPECT_EQ(reportedDirectory(shell.output, 0), work.string());
  EXPECT_EQ(shell.output.find("\x1b]133;D"), std::string::npos) << "no command ran yet";
  auto seven = shell.output.find("\x1b]7;") + 4;
  auto sequence = shell.output.substr(seven, shell.output.find('\a', seven) - seven);
  EXPECT_TRUE(std::none_of(sequence.begin(), sequence.end(),
                           [](char ch) { return static_cast<unsigned char>(ch) < 0x20; }))
      << "raw control character in OSC 7: " << sequence;
  EXPECT_NE(sequence.find("/a%20%23b%3Fc%2541%01%20d\xC3\xA9"), std::string::npos) << sequence;

  shell.type("false\n");
  auto started = shell.waitFor("\x1b]133;C;false\a", prompt);
  ASSERT_NE(started, std::string::npos) << shell.output;
  auto ended = shell.waitFor("\x1b]133;D;1\a", started);
  ASSERT_NE(ended, std::string::npos) << shell.output;
  prompt = shell.waitFor("\x1b]133;A\a", ended);
  ASSERT_NE(prompt, std::string::npos);

  shell.type("cd ..\n");
  auto cdEnded = shell.waitFor("\x1b]133;D;0\a", prompt);
  ASSERT_NE(cdEnded, std::string::npos) << shell.output;
  ASSERT_NE(shell.waitFor("\x1b]133;A\a", cdEnded), std::string::npos);
  EXPECT_EQ(reportedDirectory(shell.output, cdEnded), folder.path().string());

  shell.type("echo found=$(command -v skerrit) login=$0\n");
  EXPECT_NE(shell.waitFor("found=" + (app / "skerrit").string() + " login=-", cdEnded),
            std::string::npos)
      << shell.output;
  if (std::string(c.name) == "zsh") {
    // ZDOTDIR is the user's again, and no child sees one where the user never set it.
    shell.type("hello; echo zdot=$ZDOTDIR; echo exported=$(printenv ZDOTDIR)=\n");
    EXPECT_NE(shell.waitFor("user-rc-yes", cdEnded), std::string::npos) << shell.output;
    EXPECT_NE(shell.waitFor("zdot=" + home.string(), cdEnded), std::string::npos) << shell.output;
    EXPECT_NE(shell.waitFor("exported==", cdEnded), std::string::npos) << shell.output;
  } else {
    // The profile ran, and the bootstrap left nothing behind for the shell's children.
    shell.type(
        "echo profile=$FROM_PROFILE; env | grep -c -e PROMPT_COMMAND -e ^ENV= -e PELLMOOR_USER\n");
    EXPECT_NE(shell.waitFor("profile=yes", cdEnded), std::string::npos) << shell.output;
    EXPECT_NE(shell.waitFor("\r\n0\r\n", cdEnded), std::string::npos) << shell.output;
  }
  shell.type("exit\n");
}

// The environment of a shell started in `home`, with the given entries added.
Environment shellEnvironment(const fs::path& home, const Environment& extra = {}) {
  Environment env{{"HOME", home.string()},
                  {"PATH", "/usr/bin:/bin"},
                  {"LANG", "C.UTF-8"},
                  {"TERM", "xterm-256color"}};
  for (const auto& [name, value] : extra) env[name] = value;
  return env;
}

// A pane's shell (bash or zsh) whose home is `home`, with the environment and arguments the
// launcher gives it.
std::unique_ptr<PtyShell> startPane(const std::string& shell, const fs::path& support,
                                    const fs::path& home, const Environment& extra = {}) {
  const auto env = shellEnvironment(home, extra);
  auto rc = ShellIntegration::installBash(support);
  auto zdot = ShellIntegration::installZsh(support);
  EXPECT_TRUE(rc.ok() && zdot.ok());
  const auto rcFile = rc.ok() ? std::optional(*rc) : std::nullopt;
  const auto zshFolder = zdot.ok() ? std::optional(*zdot) : std::nullopt;
  auto paneEnv = env;
  for (auto& [k, v] : ShellIntegration::bashEnvironment(shell, rcFile, env)) paneEnv[k] = v;
  for (auto& [k, v] : ShellIntegration::zshEnvironment(shell, zshFolder, env)) paneEnv[k] = v;
  return std::make_unique<PtyShell>(shell, ShellIntegration::bashArguments(shell, rcFile), paneEnv,
                                    home);
}

std::unique_ptr<PtyShell> startBashPane(const fs::path& support, const fs::path& home) {
  return startPane("/bin/bash", support, home);
}

// Bash with what users keep in ~/.bashrc, keys typed as a user types them. The pane hears of
// exactly the commands the user ran: not an empty line, Ctrl+C, a key binding's widget or the
// prompt's own commands; strict options never end the shell; the integration survives the rc
// file sourced again; the user's timers and prompt output see the truth. Each step is the keys
// and what comes back up to the next prompt ("ready> ").
TEST(RealBash, ReportsExactlyTheCommandsTheUserRuns) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "bash is not installed";
  using namespace std::chrono_literals;
  struct Step {
    std::string keys;
    std::optional<std::string> command; // the command reported, none: no command
    std::optional<int> status;
    std::vector<std::string> printed = {}; // before the prompt's mark
    std::vector<std::string> prompt = {};  // one of these in the prompt after it
    std::vector<std::string> absent = {};  // none of these in the prompt after it
    std::chrono::milliseconds idleBefore = 0ms;
    std::string until = {}; // what ends the step instead of a prompt
  };
  struct Case {
    const char* name;
    std::vector<const char*> needs;
    std::map<std::string, std::string> files; // below the home folder
    std::vector<Step> steps;
  };
  const std::string timer = "timer_start() { timer=${timer:-$SECONDS}; }\n"
                            "timer_stop() { timer_show=$((SECONDS - timer)); unset timer; }\n"
                            "trap 'timer_start' DEBUG\n";
  const Case cases[] = {
      {"strict options",
       {},
       {{".bashrc", "set -euo pipefail\nPS1='ready> '\n"}},
       {{"\r", std::nullopt, std::nullopt},
        {"\x03", std::nullopt, std::nullopt},
        {"echo typed\x03", std::nullopt, std::nullopt},
        {"false && true\r", "false && true", 1},
        {"! true\r", "! true", 1},
        {"true\r", "true", 0}}},
      {"rc file sourced again, with a timer and history -a",
       {},
       {{".bashrc", "PROMPT_COMMAND='history -a'\n" + timer +
                        "PROMPT_COMMAND=\"$PROMPT_COMMAND; echo -n . >> ~/prompts; timer_stop\"\n"
                        "PS1='[last: ${timer_show}s] ready> '\n"}},
       // The rc file assigns PROMPT_COMMAND anew: the prompt after it has no mark of ours, and
       // the line ends as the next starts (the second's segment holds the first's end).
       {{". ~/.bashrc\r", ". ~/.bashrc", std::nullopt, {}, {}, {}, 0ms, "ready> "},
        {". ~/.bashrc\r", ". ~/.bashrc", 0, {}, {}, {}, 0ms, "ready> "},
        {"mkdir -p sub && cd sub\r", "mkdir -p sub && cd sub", 0, {"/sub\a"}},
        {"false\r", "false", 1},
        {"rm -f ~/prompts\r", "rm -f ~/prompts", 0},
        {"\r", std::nullopt, std::nullopt},
        // The user's prompt command ran once at each of the two prompts.
        {"wc -c < ~/prompts\r", "wc -c < ~/prompts", 0, {"\a2\r\n"}},
        {"true\r", "true", 0, {}, {"[last: "}, {"[last: 2s]", "[last: 3s]"}, 2500ms}}},
      {"fzf's key bindings",
       {"/usr/bin/fzf", "/usr/share/doc/fzf/examples/key-bindings.bash"},
       {{".bashrc", ". /usr/share/doc/fzf/examples/key-bindings.bash\nPS1='ready> '\n"},
        {".bash_history", "echo recalled-one\necho other-two\n"}},
       {{"\x12", std::nullopt, std::nullopt, {}, {}, {}, 0ms, "2/2"},
        {"recalled", std::nullopt, std::nullopt, {}, {}, {}, 0ms, "1/2"},
        {"\r", std::nullopt, std::nullopt, {}, {}, {}, 0ms, "ready> echo recalled-one"},
        {"\r", "echo recalled-one", 0, {"recalled-one\r\n"}}}},
      {"liquidprompt, runtime shown",
       {"/usr/share/liquidprompt/liquidprompt"},
       {{".bashrc", ". /usr/share/liquidprompt/liquidprompt\n"},
        {".config/liquidpromptrc", "LP_PS1_POSTFIX='ready> '\nLP_ENABLE_RUNTIME=1\n"
                                   "LP_RUNTIME_THRESHOLD=1\n"}},
       {{"\r", std::nullopt, std::nullopt},
        // Whole seconds on the shell's clock: 1.1 s may read as 1 or 2, more on a busy machine.
        {"sleep 1.1\r", "sleep 1.1", 0, {}, {"1s", "2s", "3s"}},
        {"true\r", "true", 0, {}, {}, {"1s", "2s"}, 1500ms}}},
      {"direnv",
       {"/usr/bin/direnv"},
       {{".bashrc", "eval \"$(direnv hook bash)\"\nPS1='ready> '\n"},
        {"env/.envrc", "export FROM_ENVRC=1\n"}},
       {{"direnv allow env\r", "direnv allow env", 0},
        // Its prompt command prints after ours, which marks the prompt's start.
        {"cd env\r", "cd env", 0, {}, {"direnv: loading"}},
        {"echo from=$FROM_ENVRC\r", "echo from=$FROM_ENVRC", 0, {"from=1"}}}},
  };
  const std::string mark = "\x1b]133;A\a";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::any_of(c.needs.begin(), c.needs.end(),
                    [](const char* path) { return ::access(path, R_OK) != 0; })) {
      std::cout << "skipped, not installed: " << c.name << "\n";
      continue;
    }
    pellmoor::testing::TemporaryFolder folder;
    const auto home = folder / "home";
    for (const auto& [name, text] : c.files) {
      fs::create_directories((home / name).parent_path());
      std::ofstream(home / name) << text;
    }
    auto shell = startBashPane(folder / "support", home);
    auto promptAfter = [&](std::size_t from) {
      auto at = shell->waitFor(mark, from);
      return at == std::string::npos ? at : shell->waitFor("ready> ", at);
    };
    std::size_t from = promptAfter(0);
    ASSERT_NE(from, std::string::npos) << shell->output;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.keys);
      std::this_thread::sleep_for(step.idleBefore);
      shell->waitUntilWaiting();
      shell->type(step.keys);
      const auto end =
          step.until.empty() ? promptAfter(from) : shell->waitFor(step.until, from + 1);
      ASSERT_NE(end, std::string::npos) << shell->output.substr(from);
      const auto segment = shell->output.substr(from, end + 1 - from);
      const auto prompt = segment.rfind(mark);
      std::vector<std::string> reported;
      for (auto at = segment.find("\x1b]133;C;"); at != std::string::npos;
           at = segment.find("\x1b]133;C;", at + 1))
        reported.push_back(segment.substr(at + 8, segment.find('\a', at) - at - 8));
      EXPECT_EQ(reported, step.command ? std::vector{*step.command} : std::vector<std::string>{})
          << segment;
      if (step.status) {
        EXPECT_NE(segment.find("\x1b]133;D;" + std::to_string(*step.status) + "\a"),
                  std::string::npos)
            << segment;
      } else {
        EXPECT_EQ(segment.find("\x1b]133;D"), std::string::npos) << segment;
      }
      for (const auto& text : step.printed) {
        EXPECT_LT(segment.find(text), prompt) << text << " in " << segment;
      }
      if (!step.prompt.empty()) {
        EXPECT_TRUE(std::any_of(step.prompt.begin(), step.prompt.end(), [&](const auto& text) {
          const auto at = segment.rfind(text);
          return at != std::string::npos && at > prompt;
        })) << segment;
      }
      // Only the prompt: what comes before it names the random test folder.
      for (const auto& text : step.absent) {
        EXPECT_EQ(segment.find(text, prompt == std::string::npos ? 0 : prompt), std::string::npos)
            << text << " in " << segment;
      }
      from = end + 1;
    }
  }
}

// Every line the user runs is named once, with its status and the folder it leaves, whatever
// its form, and the user's own hooks and traps run exactly as often as in a plain login shell
// given the same keys. Most rows edit the start-up file and source it again, whatever form it
// gives the prompt hooks; others run lines no hook of ours sees start (a line from the editor),
// take the prompt command away, or leave a background job behind. Each rc file sets the prompt
// to "ready> " and its hooks and traps write lines to files named *.log in the home folder, which
// must read the same as the plain shell's, but for lines naming a hook of ours (a user's DEBUG
// trap sees our prompt command as any other, and at start-up our call that hooks in). The
// commands typed after a reload may be words of the rc's own prompt commands.
//
// bash hooks in only through PROMPT_COMMAND and PS0. A line that takes our prompt command away
// (unset, a new array) ends at no prompt of ours: the prompt after it has no mark, PS0 ends it
// with its status as the next line starts and puts ours back (the application closes it
// meanwhile, by its own view of the shell). A line from bash's editor (Ctrl+X Ctrl+E) runs
// neither hook and gets no mark at all; under bash-preexec its preexec starts it, and the next
// line ends it without a status.
TEST(RealShells, MatchAPlainShellLineByLine) {
  using namespace std::chrono_literals;
  // Where a line's end is reported.
  enum class Ends {
    atPrompt,   // at the prompt after it, which has our marks
    atNextLine, // as the next line starts; the prompt after it has no mark of ours
    unmarked,   // nowhere: no mark for the line, none at the prompt after it
  };
  struct Step {
    std::string keys;                // as typed (a line ends in "\r")
    std::string command;             // the name the pane reports
    std::optional<int> status = 0;   // the status it reports; none: it ends without one
    std::string folder = {};         // where the pane is after it (below the home folder unless
                                     // absolute, "~" the home folder); empty: where it was
    std::string keysAfterPause = {}; // typed 0.7 s after the keys (vi mode's Esc, then v)
    std::chrono::milliseconds idleBefore = 0ms;
    Ends ends = Ends::atPrompt;
  };
  struct Case {
    const char* name;
    const char* shell;
    std::string rc;
    std::string reload = ". ~/.bashrc";
    int reloads = 1;
    std::vector<std::string> typed = {"false", "cd next", "true"};
    std::vector<Step> steps = {}; // when given, in place of the reloads and the typed lines
    Environment env = {};
    // The visible text of each line is the plain shell's, byte for byte.
    bool sameText = false;
    // The integration's folder is read-only while the shell runs.
    bool readOnlyFolder = false;
    // Lines the pane's log holds beyond the plain shell's, each log as a whole.
    std::map<std::string, int> moreLines = {};
  };
  const std::string pc = "echo pc >> ~/pc.log";
  const std::string hooks = "my_precmd() { " + pc +
                            "; }\n"
                            "my_preexec() { echo \"pre:$1\" >> ~/pre.log; }\n";
  const std::string bashPreexec = "[[ -f ~/.bash-preexec.sh ]] && source ~/.bash-preexec.sh\n";
  const std::string reloadFunction = "reload() { . ~/.bashrc; }\n";
  const std::string returnTrap = "trap 'true' RETURN\n";
  const std::string title = "'echo -ne \"\\e]0;title\\a\"'";
  const std::vector<std::string> history = {"history", "false", "cd next", "true"};
  const std::vector<std::string> echo = {"echo", "false", "cd next", "true"};
  const std::string zshOwn =
      hooks + "precmd() { print -Pn '\\e]0;%~\\a'; echo own >> ~/own.log; }\n";
  // Sourced again, the rc file takes our precmd hook away: zsh's line-init ends the line without
  // its status, which only a precmd hook hears, and puts the hooks back.
  const auto zshReloaded = [](int times) {
    std::vector<Step> steps(static_cast<std::size_t>(times),
                            {"source ~/.zshrc\r", "source ~/.zshrc", std::nullopt});
    steps.insert(
        steps.end(),
        {{"false\r", "false", 1}, {"cd next\r", "cd next", 0, "next"}, {"true\r", "true"}});
    return steps;
  };
  // The command's first word: the editor's second is a file name of its own.
  const std::string debugTrap = "trap 'echo \"${BASH_COMMAND%% *}\" >> ~/debug.log' DEBUG\n";
  const std::string edited = "sleep 1; cd /usr; false";
  const Environment editor{{"VISUAL", "~/editor"}, {"EDITOR", "~/editor"}};
  const Case cases[] = {
      {"bash, string", "/bin/bash", "PROMPT_COMMAND='history -a; " + pc + "'\n"},
      {"bash, array", "/bin/bash", "PROMPT_COMMAND=('history -a' '" + pc + "')\n"},
      {"bash, appended element", "/bin/bash", "PROMPT_COMMAND+=('" + pc + "')\n"},
      {"bash, careful append under nounset", "/bin/bash",
       "set -u\nPROMPT_COMMAND=(${PROMPT_COMMAND[@]+\"${PROMPT_COMMAND[@]}\"} '" + pc + "')\n"},
      {"bash, prepended element", "/bin/bash",
       "PROMPT_COMMAND=('" + pc + "' ${PROMPT_COMMAND[@]+\"${PROMPT_COMMAND[@]}\"})\n"},
      {"bash, prepended string", "/bin/bash",
       "PROMPT_COMMAND=\"" + pc + "${PROMPT_COMMAND:+; $PROMPT_COMMAND}\"\n"},
      // The trap and the whole array both replaced.
      {"bash, array and a DEBUG-trap timer", "/bin/bash",
       "trap 'timer=${timer:-$SECONDS}' DEBUG\n"
       "PROMPT_COMMAND=('unset timer; " +
           pc + "')\n"},
      // Sourced inside a function, the file ends in no trap of the top level: the prompt that
      // follows finds the assignment.
      {"bash, string, sourced by a function", "/bin/bash",
       "PROMPT_COMMAND='" + pc + "'\nreload() { . ~/.bashrc; }\n", "reload"},
      {"bash, array, sourced by a function", "/bin/bash",
       "PROMPT_COMMAND=('history -a' '" + pc + "')\nreload() { . ~/.bashrc; }\n", "reload"},
      {"bash, appended element, sourced by a function", "/bin/bash",
       "PROMPT_COMMAND+=('history -a; " + pc + "')\nreload() { . ~/.bashrc; }\n", "reload"},
      // The commands typed are words of the prompt's own, which run after ours or without them.
      {"bash, history -a array, sourced by a function", "/bin/bash",
       "PROMPT_COMMAND=('history -a')\n" + reloadFunction, "reload", 1, history},
      {"bash, history -a appended, sourced by a function", "/bin/bash",
       "PROMPT_COMMAND+=('history -a')\n" + reloadFunction, "reload", 1, history},
      {"bash, history -a appended, sourced by a function three times", "/bin/bash",
       "PROMPT_COMMAND+=('history -a')\n" + reloadFunction, "reload", 3, history},
      {"bash, history -a array, own RETURN trap", "/bin/bash",
       returnTrap + "PROMPT_COMMAND=('history -a')\n", ". ~/.bashrc", 1, history},
      {"bash, history -a appended, own RETURN trap", "/bin/bash",
       returnTrap + "PROMPT_COMMAND+=('history -a')\n", ". ~/.bashrc", 1, history},
      {"bash, title array, sourced by a function", "/bin/bash",
       "PROMPT_COMMAND=(" + title + " '" + pc + "')\n" + reloadFunction, "reload", 1, echo},
      {"bash, title appended, own RETURN trap", "/bin/bash",
       returnTrap + "PROMPT_COMMAND+=(" + title + " '" + pc + "')\n", ". ~/.bashrc", 1, echo},
      // The rest of the line after a reload, its first words those of the prompt's command.
      {"bash, more commands after a reload on the line",
       "/bin/bash",
       "PROMPT_COMMAND=('history -a; " + pc + "')\n" + reloadFunction,
       "",
       1,
       {},
       {{"reload; history; false\r", "reload; history; false", 1, {}, {}, 0ms, Ends::atNextLine},
        {"reload; history -a\r", "reload; history -a", 0, {}, {}, 0ms, Ends::atNextLine},
        {"false\r", "false", 1},
        {"cd next\r", "cd next", 0, "next"}}},
      {"bash-preexec, hook arrays assigned", "/bin/bash",
       bashPreexec + hooks + "precmd_functions=(my_precmd)\npreexec_functions=(my_preexec)\n"},
      {"bash-preexec, hook arrays appended to", "/bin/bash",
       bashPreexec + hooks + "precmd_functions+=(my_precmd)\npreexec_functions+=(my_preexec)\n"},
      // The rc file's own PS0, set again as it is sourced again: ours goes back in front of it
      // at the prompt.
      {"bash, own PS0", "/bin/bash",
       "PS0='$(echo ps0 >> ~/ps0.log)'\nPROMPT_COMMAND+=('" + pc + "')\n"},
      // A line that is only a subshell, which runs no DEBUG trap of the shell's.
      {"bash, subshell lines",
       "/bin/bash",
       debugTrap + "PROMPT_COMMAND='" + pc + "'\n",
       "",
       1,
       {},
       {{"( false )\r", "( false )", 1},
        {"(cd /usr; sleep 1; exit 4)\r", "(cd /usr; sleep 1; exit 4)", 4},
        {"cd /tmp && (cd /usr; true)\r", "cd /tmp && (cd /usr; true)", 0, "/tmp"},
        {"true\r", "true"}}},
      // Nothing of ours runs inside a line: a line that starts with an assignment, a loop, a
      // line or a function that reads or unsets names near the prompt command (the function's
      // line stays open while it sleeps, then ends with its status and folder), and what a
      // command started from the pane finds open (ls's own folder handle aside): exactly what
      // plain bash prints, and each line's own status.
      {"bash, lines that assign, loop and read the prompt command",
       "/bin/bash",
       "PROMPT_COMMAND='" + pc +
           "'\n"
           "proj() { unset -v OLD; echo \"$PROMPT_COMMAND\" >/dev/null; cd /usr; sleep 2; false; "
           "}\n",
       "",
       1,
       {},
       {{"x=1\r", "x=1"},
        {"LANG=C ls /\r", "LANG=C ls /"},
        {"for i in 1 2 3; do n=$i; done\r", "for i in 1 2 3; do n=$i; done"},
        {"env | grep PROMPT_COMMAND=\r", "env | grep PROMPT_COMMAND=", 1},
        {"proj\r", "proj", 1, "/usr"},
        // A long line's name is cut within what the application reads of a mark.
        {": " + std::string(1500, 'x') + "\r", (": " + std::string(1500, 'x')).substr(0, 999)},
        {"ls -l /proc/self/fd | awk '{ gsub(/[0-9]+/, \"N\", $11); print $9, $10, $11 }'\r",
         "ls -l /proc/self/fd | awk '{ gsub(/[0-9]+/, \"N\", $11); print $9, $10, $11 }'"}},
       {},
       true},
      // The user's RETURN trap under set -T runs for the user's functions only.
      {"bash, set -T and a RETURN trap",
       "/bin/bash",
       "set -T\ntrap 'echo \"ret $BASH_COMMAND\" >> ~/return.log' RETURN\nf() { true; }\n"
       "PROMPT_COMMAND='" +
           pc + "'\n",
       "",
       1,
       {},
       {{"f\r", "f"},
        {"false\r", "false", 1},
        {"for i in 1 2; do f; done\r", "for i in 1 2; do f; done"},
        {"cd next\r", "cd next", 0, "next"}}},
      // Ctrl+X Ctrl+E and, in vi mode, Esc v run what the editor wrote from readline, which
      // shows the prompt again without PS0 or PROMPT_COMMAND: no mark for them.
      {"bash, lines from the editor",
       "/bin/bash",
       debugTrap + "PROMPT_COMMAND='" + pc + "'\n",
       "",
       1,
       {},
       {{"echo four\r", "echo four"},
        {"\x18\x05", "", 0, "/usr", {}, 0ms, Ends::unmarked},
        {"cd\r", "cd", 0, "~"},
        {"set -o vi\r", "set -o vi"},
        {"\x1b", "", 0, "/usr", "v", 0ms, Ends::unmarked},
        {"true\r", "true"}},
       editor},
      // The startup files run the user's RETURN trap once more as they end, sourced by the
      // pane's rc file (its line names us).
      {"bash, a line from the editor, own RETURN trap",
       "/bin/bash",
       "trap 'echo \"$BASH_COMMAND\" >> ~/return.log' RETURN\n",
       "",
       1,
       {},
       {{"rm ~/return.log\r", "rm ~/return.log"},
        {"\x18\x05", "", 0, "/usr", {}, 0ms, Ends::unmarked},
        {". ~/.bashrc\r", ". ~/.bashrc"},
        {"true\r", "true"}},
       editor},
      {"bash, the prompt command taken away and given back",
       "/bin/bash",
       debugTrap + "PROMPT_COMMAND='" + pc + "'\n",
       "",
       1,
       {},
       {{"unset PROMPT_COMMAND\r", "unset PROMPT_COMMAND", 0, {}, {}, 0ms, Ends::atNextLine},
        {"false\r", "false", 1},
        {"cd next\r", "cd next", 0, "next"},
        {"PROMPT_COMMAND='" + pc + "'\r",
         "PROMPT_COMMAND='" + pc + "'",
         0,
         {},
         {},
         0ms,
         Ends::atNextLine},
        {"true\r", "true"}}},
      // The job's end runs the CHLD trap as the next line starts, with BASH_COMMAND left at the
      // job's command. Each line's start runs it once more than plain bash does, for PS0's
      // command substitution (a child of the shell's), and with it the DEBUG trap, which bash
      // runs for a trap's run too, seeing the command before: the line before (the first
      // line's sees our start-up's, which names us).
      {"bash, own CHLD trap and a background job",
       "/bin/bash",
       "trap 'echo chld >> ~/chld.log' CHLD\n" + debugTrap,
       "",
       1,
       {},
       {{"sleep 1 &\r", "sleep 1 &"},
        {"true\r", "true", 0, {}, {}, 2000ms},
        {"false\r", "false", 1}},
       {},
       false,
       false,
       {{"chld.log", 3}, {"debug.log", 2}}},
      // The user's own functions named as builtins stay theirs; a line from the editor (through
      // the user's fc) gets no mark.
      {"bash, own trap and fc functions",
       "/bin/bash",
       "trap() { echo \"trap $*\" >> ~/trap.log; builtin trap \"$@\"; }\n"
       "fc() { echo \"fc $1\" >> ~/fc.log; builtin fc \"$@\"; }\n"
       "trap 'echo usr1 >> ~/usr1.log' USR1\n",
       "",
       1,
       {},
       {{"type -t trap fc >> ~/type.log\r", "type -t trap fc >> ~/type.log"},
        {"trap 'echo usr1 >> ~/usr1.log' USR1; kill -USR1 $$\r",
         "trap 'echo usr1 >> ~/usr1.log' USR1; kill -USR1 $$"},
        {"\x18\x05", "", 0, "/usr", {}, 0ms, Ends::unmarked},
        {"true\r", "true"}},
       editor},
      // A subshell line starts at PS0 like any other. A line from the editor starts where
      // bash-preexec calls its preexec functions (named as it names it) and ends, without a
      // status, as the next line starts.
      {"bash-preexec, a subshell and a line from the editor",
       "/bin/bash",
       bashPreexec + hooks + "precmd_functions+=(my_precmd)\npreexec_functions+=(my_preexec)\n",
       "",
       1,
       {},
       {{"( exit 3 )\r", "( exit 3 )", 3},
        {"\x18\x05",
         "fc -e \"${VISUAL:-${EDITOR:-$(command -v editor || echo emacs)}}\"",
         std::nullopt,
         "/usr",
         {},
         0ms,
         Ends::atNextLine},
        {"true\r", "true"}},
       editor},
      // bash-preexec's prompt commands taken away: ours take their place from the next line.
      {"bash-preexec, the prompt command taken away",
       "/bin/bash",
       bashPreexec + hooks + "precmd_functions+=(my_precmd)\npreexec_functions+=(my_preexec)\n",
       "",
       1,
       {},
       {{"false\r", "false", 1},
        {"unset PROMPT_COMMAND\r", "unset PROMPT_COMMAND", 0, {}, {}, 0ms, Ends::atNextLine},
        {"false\r", "false", 1},
        {"cd next\r", "cd next", 0, "next"}},
       {},
       false,
       true},
      {"bash, the prompt command taken away by a function, builtin and an empty array",
       "/bin/bash",
       debugTrap + "PROMPT_COMMAND='" + pc + "'\nunset() { builtin unset \"$@\"; }\n",
       "",
       1,
       {},
       {{"unpc() { unset PROMPT_COMMAND; }; unpc\r",
         "unpc() { unset PROMPT_COMMAND; }; unpc",
         0,
         {},
         {},
         0ms,
         Ends::atNextLine},
        {"false\r", "false", 1},
        {"builtin unset PROMPT_COMMAND\r",
         "builtin unset PROMPT_COMMAND",
         0,
         {},
         {},
         0ms,
         Ends::atNextLine},
        {"false\r", "false", 1},
        {"PROMPT_COMMAND=()\r", "PROMPT_COMMAND=()", 0, {}, {}, 0ms, Ends::atNextLine},
        {"cd next\r", "cd next", 0, "next"}},
       {},
       false,
       true},
      {"bash, POSIX mode in the rc file",
       "/bin/bash",
       "set -o posix\n",
       "",
       1,
       {},
       {{"false\r", "false", 1},
        {"unset PROMPT_COMMAND\r", "unset PROMPT_COMMAND", 0, {}, {}, 0ms, Ends::atNextLine},
        {"false\r", "false", 1},
        {"true\r", "true"}}},
      {"zsh, hook arrays assigned",
       "/usr/bin/zsh",
       hooks + "precmd_functions=(my_precmd)\npreexec_functions=(my_preexec)\n",
       "",
       1,
       {},
       zshReloaded(1)},
      // Appended to, the arrays keep our precmd hook: the status is heard.
      {"zsh, hook arrays appended to", "/usr/bin/zsh",
       hooks + "precmd_functions+=(my_precmd)\npreexec_functions+=(my_preexec)\n",
       "source ~/.zshrc"},
      // A precmd function of the user's own that sets the window title.
      {"zsh, own precmd and hook arrays assigned",
       "/usr/bin/zsh",
       zshOwn + "precmd_functions=(my_precmd)\npreexec_functions=(my_preexec)\n",
       "",
       1,
       {},
       zshReloaded(1)},
      {"zsh, own precmd and hook arrays assigned, sourced three times",
       "/usr/bin/zsh",
       zshOwn + "precmd_functions=(my_precmd)\npreexec_functions=(my_preexec)\n",
       "",
       1,
       {},
       zshReloaded(3)},
      {"zsh, own precmd and precmd hooks assigned",
       "/usr/bin/zsh",
       zshOwn + "precmd_functions=(my_precmd)\n",
       "",
       1,
       {},
       zshReloaded(1)},
      // The user's zle-line-init sees the status and its name; hooks added with
      // add-zle-hook-widget, in the rc file or typed, run at every prompt.
      {"zsh, own zle-line-init and add-zle-hook-widget",
       "/usr/bin/zsh",
       "autoload -Uz add-zle-hook-widget\n"
       "my_init() { echo \"init $? $WIDGET\" >> ~/init.log; }\nzle -N zle-line-init my_init\n"
       "my_hook() { echo \"hook $WIDGET\" >> ~/hook.log; }\n",
       "",
       1,
       {},
       {{"false\r", "false", 1},
        {"true\r", "true"},
        {"add-zle-hook-widget line-init my_hook\r", "add-zle-hook-widget line-init my_hook"},
        {"false\r", "false", 1}}},
      {"zsh, add-zle-hook-widget in the rc file", "/usr/bin/zsh",
       "autoload -Uz add-zle-hook-widget\nmy_hook() { echo \"hook $WIDGET\" >> ~/hook.log; }\n"
       "add-zle-hook-widget line-init my_hook\n",
       "source ~/.zshrc"},
      // A command started from the pane holds the descriptors a plain zsh hands it, and zle
      // watches none of ours.
      {"zsh, descriptors and zle's handlers",
       "/usr/bin/zsh",
       "",
       "",
       1,
       {},
       {{"ls -l /proc/self/fd | sed -n 's/.* \\([0-9]*\\) -> \\([a-z/]*\\).*/\\1 \\2/p' >> "
         "~/fd.log\r",
         "ls -l /proc/self/fd | sed -n 's/.* \\([0-9]*\\) -> \\([a-z/]*\\).*/\\1 \\2/p' >> "
         "~/fd.log"},
        {"zle -F >> ~/handlers.log\r", "zle -F >> ~/handlers.log"}}},
      // The user's sched list holds the user's entries only: removing one by its number, or one
      // more than there are, does what it does in a plain zsh, and a removed event never runs.
      {"zsh, the user's sched list",
       "/usr/bin/zsh",
       hooks + "precmd_functions+=(my_precmd)\n",
       "",
       1,
       {},
       {{"sched +2 'echo ev >> ~/ev.log'\r", "sched +2 'echo ev >> ~/ev.log'"},
        {"sched | wc -l >> ~/sched.log\r", "sched | wc -l >> ~/sched.log"},
        {"sched -1\r", "sched -1"},
        {"sched | wc -l >> ~/sched.log\r", "sched | wc -l >> ~/sched.log"},
        {"sched +2 'echo ev >> ~/ev.log'\r", "sched +2 'echo ev >> ~/ev.log'"},
        {"sched -2\r", "sched -2", 1},
        {"sched -1\r", "sched -1"},
        {"sleep 3\r", "sleep 3"},
        {"true\r", "true"}}},
  };
  const std::string mark = "\x1b]133;A\a";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (::access(c.shell, X_OK) != 0) {
      std::cout << "skipped, not installed: " << c.name << "\n";
      continue;
    }
    pellmoor::testing::TemporaryFolder folder;
    const auto home = folder / "home";
    fs::create_directories(home / "next");
    std::ofstream(home / ".profile") << ". ~/.bashrc\n";
    std::ofstream(home / ".bash-preexec.sh") << testing::kBashPreexecStandIn;
    std::ofstream(home / "editor") << "#!/bin/sh\nprintf '%s\\n' '" << edited << "' > \"$1\"\n";
    fs::permissions(home / "editor", fs::perms::owner_all);
    std::ofstream(home / (std::string(c.shell).ends_with("zsh") ? ".zshrc" : ".bashrc"))
        << "PS1='ready> '\n"
        << c.rc;
    auto steps = c.steps;
    if (steps.empty()) {
      // A bash rc that assigns PROMPT_COMMAND (or bash-preexec's precmd functions) anew,
      // without what it held, drops ours as it is sourced again.
      bool dropsHook = false;
      std::istringstream rcLines(c.rc);
      for (std::string line; std::getline(rcLines, line);)
        dropsHook = dropsHook || line.starts_with("precmd_functions=(") ||
                    (line.starts_with("PROMPT_COMMAND=") &&
                     line.find("PROMPT_COMMAND", 1) == std::string::npos);
      dropsHook = dropsHook && std::string(c.shell).ends_with("bash");
      std::vector<std::string> lines(static_cast<std::size_t>(c.reloads), c.reload);
      lines.insert(lines.end(), c.typed.begin(), c.typed.end());
      for (std::size_t at = 0; at < lines.size(); ++at) {
        const auto& line = lines[at];
        steps.push_back({line + "\r",
                         line,
                         line == "false" ? 1 : 0,
                         line == "cd next" ? "next" : "",
                         {},
                         0ms,
                         dropsHook && at < static_cast<std::size_t>(c.reloads) ? Ends::atNextLine
                                                                               : Ends::atPrompt});
      }
    }
    auto env = c.env;
    for (auto& [name, value] : env)
      if (value.starts_with("~/")) value = (home / value.substr(2)).string();
    // Runs the keys, each after the prompt; returns what came back for each and the hooks'
    // files.
    auto run = [&](PtyShell& shell, bool pane) {
      // The prompt after `from`: in a pane our mark and then the prompt's text, unless the step
      // leaves a prompt without our mark.
      auto promptAfter = [&](std::size_t from, bool marked) {
        auto at = pane && marked ? shell.waitFor(mark, from) : from;
        return at == std::string::npos ? at : shell.waitFor("ready> ", at);
      };
      std::vector<std::string> segments;
      auto from = promptAfter(0, true);
      EXPECT_NE(from, std::string::npos) << "no first prompt: " << shell.output;
      for (const auto& step : steps) {
        if (from == std::string::npos) break;
        std::this_thread::sleep_for(step.idleBefore);
        shell.waitUntilWaiting();
        shell.type(step.keys);
        if (!step.keysAfterPause.empty()) {
          std::this_thread::sleep_for(700ms);
          shell.type(step.keysAfterPause);
        }
        const auto end = promptAfter(from + 1, step.ends == Ends::atPrompt);
        EXPECT_NE(end, std::string::npos)
            << "no prompt after " << step.keys << ": " << shell.output;
        if (end == std::string::npos) break;
        segments.push_back(shell.output.substr(from, end - from));
        from = end;
      }
      // zle's line-init hooks run after the prompt is drawn, before the shell waits for keys.
      shell.waitUntilWaiting();
      std::map<std::string, std::string> logs;
      for (const auto& entry : fs::directory_iterator(home)) {
        if (entry.path().extension() != ".log") continue;
        logs[entry.path().filename().string()] = readFile(entry.path());
        fs::remove(entry.path());
      }
      return std::pair{segments, logs};
    };
    auto pane = startPane(c.shell, folder / "support", home, env);
    // Nothing of ours writes there once installed: read-only (which root passes by) and no
    // file in it made or changed.
    const auto integration = folder / "support" / "shell-integration";
    auto listing = [&] {
      std::map<std::string, std::string> files;
      for (const auto& entry : fs::recursive_directory_iterator(integration))
        files[entry.path().string()] = entry.is_regular_file() ? readFile(entry.path()) : "";
      return files;
    };
    const auto installed = listing();
    if (c.readOnlyFolder) {
      for (const auto& entry : fs::recursive_directory_iterator(integration))
        fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::remove);
      fs::permissions(integration, fs::perms::owner_write, fs::perm_options::remove);
    }
    auto [segments, paneLogs] = run(*pane, true);
    pane.reset();
    if (c.readOnlyFolder) {
      fs::permissions(integration, fs::perms::owner_write, fs::perm_options::add);
      for (const auto& entry : fs::recursive_directory_iterator(integration))
        fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
    }
    EXPECT_EQ(listing(), installed);
    PtyShell plainShell(c.shell, {}, shellEnvironment(home, env), home);
    const auto [plainSegments, plainLogs] = run(plainShell, false);
    EXPECT_EQ(plainSegments.size(), steps.size());
    if (c.rc.find(pc) != std::string::npos) EXPECT_TRUE(plainLogs.contains("pc.log"));
    if (c.rc.find("own.log") != std::string::npos) EXPECT_TRUE(plainLogs.contains("own.log"));
    // What the user's hooks and traps wrote: how often they ran and what they saw. A line that
    // names a hook of ours is what a user's trap sees of ours, as of any prompt command.
    for (auto& [name, text] : paneLogs) {
      std::istringstream lines(text);
      std::string kept;
      for (std::string line; std::getline(lines, line);)
        if (line.find("__pellmoor") == std::string::npos) kept += line + "\n";
      text = kept;
    }
    for (const auto& [name, more] : c.moreLines) {
      SCOPED_TRACE(name);
      // The plain shell's lines, in their order, among the pane's.
      std::istringstream paneLines(paneLogs[name]), plainLines(plainLogs.at(name));
      std::vector<std::string> pane, plain;
      for (std::string line; std::getline(paneLines, line);) pane.push_back(line);
      for (std::string line; std::getline(plainLines, line);) plain.push_back(line);
      EXPECT_EQ(pane.size(), plain.size() + static_cast<std::size_t>(more)) << paneLogs[name];
      auto next = pane.begin();
      for (const auto& line : plain) {
        next = std::find(next, pane.end(), line);
        EXPECT_NE(next, pane.end()) << line << " not in " << paneLogs[name];
        if (next == pane.end()) break;
        ++next;
      }
      paneLogs.erase(name);
    }
    auto plainCompared = plainLogs;
    for (const auto& [name, more] : c.moreLines) plainCompared.erase(name);
    EXPECT_EQ(paneLogs, plainCompared);

    EXPECT_EQ(segments.size(), steps.size());
    auto where = home;
    std::optional<std::optional<int>> lateEnd; // the line before ends as this one starts
    for (std::size_t step = 0; step < segments.size(); ++step) {
      SCOPED_TRACE(steps[step].keys);
      const auto& expected = steps[step];
      if (!expected.folder.empty())
        where = expected.folder == "~"             ? home
                : expected.folder.starts_with("/") ? fs::path(expected.folder)
                                                   : home / expected.folder;
      const auto& segment = segments[step];
      if (step < plainSegments.size()) {
        // Nothing of ours complains where the plain shell does not.
        EXPECT_EQ(occurrences(segment, "bash: "), occurrences(plainSegments[step], "bash: "))
            << segment << "\nplain: " << plainSegments[step];
        if (c.sameText) {
          std::string visible = segment;
          for (auto at = visible.find("\x1b]"); at != std::string::npos; at = visible.find("\x1b]"))
            visible.erase(at, visible.find('\a', at) + 1 - at);
          EXPECT_EQ(visible, plainSegments[step]);
        }
      }
      std::vector<std::string> reported;
      for (auto at = segment.find("\x1b]133;C;"); at != std::string::npos;
           at = segment.find("\x1b]133;C;", at + 1))
        reported.push_back(segment.substr(at + 8, segment.find('\a', at) - at - 8));
      const auto endMark = [](std::optional<int> status) {
        return status ? "\x1b]133;D;" + std::to_string(*status) + "\a"
                      : std::string("\x1b]133;D\a");
      };
      auto started = segment.find("\x1b]133;C;");
      if (lateEnd) {
        EXPECT_EQ(segment.find("\x1b]133;D"), segment.find(endMark(*lateEnd))) << segment;
        EXPECT_LT(segment.find(endMark(*lateEnd)), started) << segment;
      } else {
        EXPECT_GE(segment.find("\x1b]133;D"), started) << "nothing open before: " << segment;
      }
      lateEnd.reset();
      if (expected.ends == Ends::unmarked) {
        EXPECT_EQ(reported, std::vector<std::string>{}) << segment;
        EXPECT_EQ(segment.find("\x1b]133;"), std::string::npos) << segment;
        continue;
      }
      EXPECT_EQ(reported, std::vector{expected.command}) << segment;
      if (started == std::string::npos) continue;
      const auto ended = segment.find("\x1b]133;D", started);
      if (expected.ends == Ends::atNextLine) {
        EXPECT_EQ(ended, std::string::npos) << segment;
        EXPECT_EQ(segment.find(mark, started), std::string::npos) << segment;
        lateEnd = expected.status;
        continue;
      }
      EXPECT_NE(ended, std::string::npos) << "not finished: " << segment;
      if (ended == std::string::npos) continue;
      EXPECT_EQ(ended, segment.find(endMark(expected.status), started)) << segment;
      EXPECT_EQ(segment.find("\x1b]133;D", ended + 1), std::string::npos) << segment;
      EXPECT_EQ(reportedDirectory(segment, ended), where.string()) << segment;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, RealShell,
                         ::testing::Values(ShellCase{"bash", "/bin/bash"},
                                           ShellCase{"zsh", "/usr/bin/zsh"}),
                         [](const auto& info) { return std::string(info.param.name); });

// zsh lines that the table's walk from prompt to prompt cannot cut: vared and zcalc wait for keys
// inside the running line, and an rc file sourced again can replace every hook of ours (the
// prompt after it has no mark of ours). Each row runs in a pane and in a plain zsh with the same
// keys, each step typed once its text has come and the shell waits. The pane's output without our
// marks is the plain one's byte for byte (nothing drawn twice), the user's logs read the same,
// and the expected marks and texts come in order, with no other mark.
TEST(RealZsh, LinesThatWaitInsideOrLoseOurHooksMatchAPlainZsh) {
  if (::access("/usr/bin/zsh", X_OK) != 0) GTEST_SKIP() << "zsh is not installed";
  struct Step {
    std::string after; // what the shell prints before it waits for these keys
    std::string keys;
  };
  struct Case {
    const char* name;
    std::string rc;
    std::vector<Step> steps;          // the last one's keys empty: what ends the row
    std::vector<std::string> inOrder; // marks and output, after the first prompt
  };
  const std::string start = "\x1b]133;C;", end = "\x1b]133;D", prompt = "\x1b]133;A\a";
  const std::string inside = "\x1b]7771\a";
  const Case cases[] = {
      // Working until the Return that ends vared, then its status.
      {"vared",
       "",
       {{"ready> ", "vared -c v; (exit 4)\r"},
        {"(exit 4)", "abc\r"},
        {"ready> ", "echo $v\r"},
        {"ready> ", ""}},
       {start + "vared -c v; (exit 4)\a", inside, "abc", end + ";4\a", prompt, start + "echo $v\a",
        "abc\r\n", end + ";0\a", prompt}},
      {"zcalc, said once",
       "autoload -Uz zcalc\n",
       {{"ready> ", "zcalc; (exit 3)\r"}, {"1> ", "1+2\r"}, {"2> ", "q\r"}, {"ready> ", ""}},
       {start + "zcalc; (exit 3)\a", inside, "3\r\n", end + ";3\a", prompt}},
      // The user's own zle-line-init runs at every prompt with the plain status, and in vared.
      {"vared beside the user's zle-line-init",
       "my_init() { echo \"init $? $WIDGET $CONTEXT\" >> ~/init.log; }\n"
       "zle -N zle-line-init my_init\n",
       {{"ready> ", "false\r"},
        {"ready> ", "true; vared -c v; (exit 4)\r"},
        {"(exit 4)", "abc\r"},
        {"ready> ", ""}},
       {start + "false\a", end + ";1\a", prompt, start + "true; vared -c v; (exit 4)\a", inside,
        "abc", end + ";4\a", prompt}},
      // Sourced again, the rc file replaces the hook arrays, precmd and zle-line-init: the line
      // ends, without a status, as the next is taken, and ours are back for that one.
      {"precmd, hook arrays and zle-line-init replaced",
       "my_precmd() { echo pc >> ~/pc.log; }\nmy_preexec() { echo \"pre:$1\" >> ~/pre.log; }\n"
       "precmd() { print -Pn '\\e]0;%~\\a'; echo own >> ~/own.log; }\n"
       "precmd_functions=(my_precmd)\npreexec_functions=(my_preexec)\n"
       "my_init() { echo \"init $?\" >> ~/init.log; }\nzle -N zle-line-init my_init\n",
       {{"ready> ", "source ~/.zshrc\r"},
        {"ready> ", "false\r"},
        {"ready> ", "cd next\r"},
        {"ready> ", ""}},
       {start + "source ~/.zshrc\a", "false", end + "\a", start + "false\a", end + ";1\a", prompt,
        start + "cd next\a", end + ";0\a", "/next\a", prompt}},
      // Without zle, such a line ends as the next starts.
      {"precmd hooks replaced, zle off",
       "unsetopt zle\nprecmd_functions=()\n",
       {{"ready> ", "source ~/.zshrc\r"}, {"ready> ", "cd next\r"}, {"ready> ", ""}},
       {start + "source ~/.zshrc\a", end + "\a", start + "cd next\a", end + ";0\a", "/next\a",
        prompt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pellmoor::testing::TemporaryFolder folder;
    const auto home = folder / "home";
    fs::create_directories(home / "next");
    std::ofstream(home / ".zshrc") << "PS1='ready> '\n" << c.rc;
    // Types each step's keys once its text has come after the keys before; returns what came
    // back from the first prompt on, and the logs.
    auto run = [&](PtyShell& shell, std::size_t first) {
      auto from = first;
      for (const auto& step : c.steps) {
        const auto at = shell.waitFor(step.after, from);
        EXPECT_NE(at, std::string::npos) << "no " << step.after << ": " << shell.output;
        if (at == std::string::npos) break;
        shell.waitUntilWaiting();
        from = shell.output.size();
        shell.type(step.keys);
      }
      std::map<std::string, std::string> logs;
      for (const auto& entry : fs::directory_iterator(home)) {
        if (entry.path().extension() != ".log") continue;
        logs[entry.path().filename().string()] = readFile(entry.path());
        fs::remove(entry.path());
      }
      return std::pair{shell.output.substr(first), logs};
    };
    auto pane = startPane("/usr/bin/zsh", folder / "support", home);
    const auto firstPrompt = pane->waitFor("ready> ", pane->waitFor(prompt));
    ASSERT_NE(firstPrompt, std::string::npos) << pane->output;
    const auto paneRun = run(*pane, firstPrompt);
    const auto& [paneOutput, paneLogs] = paneRun;
    pane.reset();
    PtyShell plainShell("/usr/bin/zsh", {}, shellEnvironment(home), home);
    const auto plainPrompt = plainShell.waitFor("ready> ");
    ASSERT_NE(plainPrompt, std::string::npos) << plainShell.output;
    const auto [plainOutput, plainLogs] = run(plainShell, plainPrompt);
    EXPECT_EQ(paneLogs, plainLogs);

    // Our marks taken out; the folder's aside, they are counted.
    const auto ours = [&output = paneRun.first](std::size_t at) {
      const auto code = std::string_view(output).substr(at + 2);
      return code.starts_with("133;") || code.starts_with("7;") || code.starts_with("7771\a");
    };
    std::string visible;
    std::size_t marks = 0;
    for (std::size_t at = 0;;) {
      auto mark = paneOutput.find("\x1b]", at);
      while (mark != std::string::npos && !ours(mark)) mark = paneOutput.find("\x1b]", mark + 2);
      const auto close = mark == std::string::npos ? mark : paneOutput.find('\a', mark);
      visible += paneOutput.substr(at, close == std::string::npos ? close : mark - at);
      if (close == std::string::npos) break;
      if (paneOutput.compare(mark + 2, 2, "7;") != 0) ++marks;
      at = close + 1;
    }
    // Up to the last prompt, which may not have come whole yet.
    EXPECT_EQ(visible.substr(0, visible.rfind("ready> ")),
              plainOutput.substr(0, plainOutput.rfind("ready> ")));

    std::size_t at = 0, expectedMarks = 0;
    for (const auto& text : c.inOrder) {
      if (text.starts_with("\x1b]")) ++expectedMarks;
      const auto found = paneOutput.find(text, at);
      EXPECT_NE(found, std::string::npos) << text << " after " << paneOutput.substr(at);
      if (found == std::string::npos) break;
      at = found + text.size();
    }
    EXPECT_EQ(marks, expectedMarks) << paneOutput;
  }
}

} // namespace
} // namespace tavrin
