// Shell integration: where and when the start-up files are written, the arguments and
// environment of a shell pane, and real bash and zsh in a pseudo-terminal printing the markers.
#include "Tavrin/sessions/ShellIntegration.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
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
      }
    }
  }

  std::string output;

private:
  int _fd = -1;
  pid_t _pid = -1;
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
    shell.type("hello; echo zdot=$ZDOTDIR\n");
    EXPECT_NE(shell.waitFor("user-rc-yes", cdEnded), std::string::npos) << shell.output;
    EXPECT_NE(shell.waitFor("zdot=" + home.string(), cdEnded), std::string::npos) << shell.output;
  } else {
    // The profile ran, and the bootstrap left nothing behind for the shell's children.
    shell.type(
        "echo profile=$FROM_PROFILE; env | grep -c -e PROMPT_COMMAND -e ^ENV= -e PELLMOOR_USER\n");
    EXPECT_NE(shell.waitFor("profile=yes", cdEnded), std::string::npos) << shell.output;
    EXPECT_NE(shell.waitFor("\r\n0\r\n", cdEnded), std::string::npos) << shell.output;
  }
  shell.type("exit\n");
}

INSTANTIATE_TEST_SUITE_P(Shells, RealShell,
                         ::testing::Values(ShellCase{"bash", "/bin/bash"},
                                           ShellCase{"zsh", "/usr/bin/zsh"}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tavrin
