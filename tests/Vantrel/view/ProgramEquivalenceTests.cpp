// Full-screen programs on a real pseudo-terminal feed the view on the main thread and are
// driven through the view's own send; once they are idle, the view shows what the headless
// terminal (vantrel-run) shows for the same bytes.
#include "ViewTestSupport.hpp"

#include <QElapsedTimer>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantrel::testing {
namespace {

// Carries what the view sends, keys and replies alike, to the program's terminal. The descriptor
// is opened and closed by ProgramRun, not here.
class PtyHost final : public TerminalViewDelegate {
public:
  int master = -1;
  void sizeChanged(TerminalView&, std::int64_t, std::int64_t) override {}
  void setTerminalTitle(TerminalView&, const std::string&) override {}
  void hostCurrentDirectoryUpdate(TerminalView&, const std::optional<std::string>&) override {}
  void send(TerminalView&, std::span<const std::uint8_t> data) override {
    std::size_t done = 0;
    // A short write goes on from where it stopped and an interrupted one is repeated; another
    // failure ends the call with the rest unsent.
    while (done < data.size()) {
      const ssize_t n = ::write(master, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void scrolled(TerminalView&, double) override {}
  void rangeChanged(TerminalView&, std::int64_t, std::int64_t) override {}
};

class ProgramRun {
public:
  ProgramRun(const std::vector<std::string>& argv, int cols, int rows) {
    viewTestApplication();
    view = std::make_unique<TerminalView>(nullptr, testFont());
    // Cells are 8 x 16 px, so 80 x 24 gives 640 x 384 px, the same grid the program is told
    // through winsize.
    view->resize(cols * 8, rows * 16);
    view->show();
    settle(*view);
    winsize size{static_cast<unsigned short>(rows), static_cast<unsigned short>(cols), 0, 0};
    pid = forkpty(&host->master, nullptr, nullptr, &size);
    if (pid == 0) {
      // The child's environment is fixed so that the user's own less options and history file do
      // not change what is drawn.
      setenv("TERM", "xterm-256color", 1);
      unsetenv("LESS");
      setenv("LESSHISTFILE", "-", 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached only if execvp fails. _exit leaves the child without running the exit handlers or
      // flushing the output buffers copied from the test process.
      _exit(127);
    }
    // Without this the read in waitIdle would block whenever the poll ended with no data.
    fcntl(host->master, F_SETFL, fcntl(host->master, F_GETFL) | O_NONBLOCK);
    view->setTerminalDelegate(host);
  }
  ~ProgramRun() {
    // A failed fork leaves pid at -1, and kill with -1 would signal every process it may reach.
    // The waitpid reaps the child so that no zombie remains.
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (host->master >= 0) close(host->master);
  }

  // Reads and feeds until nothing arrived for the quiet time.
  void waitIdle(int quietMs = 400, int limitMs = 10000) {
    // quiet restarts with each chunk that arrives, while total never does and bounds the wait for
    // a program that keeps writing.
    QElapsedTimer total;
    total.start();
    QElapsedTimer quiet;
    quiet.start();
    while (quiet.elapsed() < quietMs && total.elapsed() < limitMs) {
      pollfd fd{host->master, POLLIN, 0};
      ::poll(&fd, 1, 20);
      std::uint8_t buffer[65536];
      const ssize_t n = ::read(host->master, buffer, sizeof buffer);
      if (n > 0) {
        // The same bytes in the same order go to the record and to the view; the headless run
        // replays this record.
        recorded.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
        view->feedSender().feed(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(n)));
        quiet.restart();
      }
      // Lets the view's queued work run between reads.
      QCoreApplication::processEvents();
    }
    settle(*view);
  }

  std::unique_ptr<TerminalView> view;
  // Created before the constructor body runs, since forkpty writes into its master field.
  std::shared_ptr<PtyHost> host = std::make_shared<PtyHost>();
  pid_t pid = -1;
  std::string recorded;
};

// Strips padding at line ends and blank rows at the bottom, so the two sides may pad differently;
// blank rows above text still count.
std::vector<std::string> trimmed(std::vector<std::string> lines) {
  for (auto& line : lines) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::vector<std::string> headlessScreen(const std::string& bytes, int cols, int rows) {
  // A writable array, because mkstemp replaces the X characters in place.
  char path[] = "/tmp/vantrel-view-equivalence-XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  ::write(fd, bytes.data(), bytes.size());
  close(fd);
  const std::string command = std::string(VANTREL_RUN_PATH) + " --cols " + std::to_string(cols) +
                              " --rows " + std::to_string(rows) + " --feed " + path;
  std::vector<std::string> lines;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t n;
    // getline enlarges and reuses one buffer, which is freed once after the loop.
    while ((n = getline(&line, &capacity, pipe)) >= 0) {
      std::string text(line, static_cast<std::size_t>(n));
      if (!text.empty() && text.back() == '\n') text.pop_back();
      lines.push_back(text);
    }
    free(line);
    pclose(pipe);
  }
  unlink(path);
  return lines;
}

std::string sampleFile() {
  // The process id keeps test processes running at the same time apart; the caller deletes the
  // file.
  const std::string path = "/tmp/vantrel-view-sample-" + std::to_string(getpid()) + ".txt";
  std::ofstream out(path);
  // 200 lines are far more than the 24 rows, so both programs have to scroll; each seventh line
  // adds tabs and wraps.
  for (int i = 1; i <= 200; ++i) {
    out << "line " << i << ": the quick brown fox jumps over the lazy dog";
    if (i % 7 == 0)
      out << " \t tab\tstops and a longer tail that wraps past eighty columns of text";
    out << "\n";
  }
  return path;
}

struct ProgramCase {
  const char* name;
  std::vector<std::string> argv;
  std::vector<std::string> keys;
};

TEST(ProgramEquivalence, VimAndLessLookTheSameAsInTheHeadlessTerminal) {
  const std::string file = sampleFile();
  // The vim switches skip the user's vimrc, viminfo and swap file. \x06 is Ctrl-F, a page forward.
  const ProgramCase cases[] = {
      {"vim", {"vim", "-u", "NONE", "-i", "NONE", "-N", "-n", file}, {"50G", "/fox\r", "\x06"}},
      {"less", {"less", file}, {" ", "G", "g", "/tab\r"}},
  };
  for (const ProgramCase& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run(c.argv, 80, 24);
    run.waitIdle();
    // Each key waits for the previous redraw to finish. Only the last screen is compared, but it
    // rests on all the bytes since the start.
    for (const auto& key : c.keys) {
      run.view->send(key);
      run.waitIdle();
    }
    // Empty if the program could not be started, since the child then exits without output.
    ASSERT_FALSE(run.recorded.empty());
    const auto shown = trimmed(screenText(*run.view));
    EXPECT_EQ(shown, trimmed(headlessScreen(run.recorded, 80, 24)));
    EXPECT_FALSE(shown.empty());
  }
  unlink(file.c_str());
}

} // namespace
} // namespace vantrel::testing
