// vantrel-view: a window with one terminal view running the login shell, or the program named
// after "--". A developer tool for trying the view by hand and driving it from tests.
#include "Vantrel/view/LocalProcessTerminalView.hpp"

#include <QApplication>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Opens one terminal view sized for the requested columns and rows, and runs a program or the
// user's shell in it. main parses the arguments before it creates the QApplication, so a bad
// command line ends with status 2 without needing a display. Window receives the view's callbacks:
// it passes title changes back to the view and, when the child ends, leaves the event loop with
// the child's exit code, which main returns.
const char* const usage = "usage: vantrel-view [--cols N] [--rows N] [-- PROGRAM ARGS...]\n";

struct Options {
  std::int64_t cols = 80;
  std::int64_t rows = 24;
  std::vector<std::string> program;
};

bool parseCount(const std::string& text, std::int64_t& out) {
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  // Text without digits leaves end at its start, so "abc" fails on *end, and a number too large is
  // clamped by strtoll and fails the upper bound. out is written only on success, so a refused
  // value leaves the default.
  if (text.empty() || *end != '\0' || value < 1 || value > 1000) return false;
  out = value;
  return true;
}

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      for (++i; i < argc; ++i) options.program.emplace_back(argv[i]);
      break;
    }
    // An option without a value, as in a final "--cols", falls through to the refusal below.
    if ((arg == "--cols" || arg == "--rows") && i + 1 < argc) {
      if (!parseCount(argv[++i], arg == "--cols" ? options.cols : options.rows))
        return std::nullopt;
      continue;
    }
    return std::nullopt;
  }
  return options;
}

std::string loginShell() {
  if (const char* shell = std::getenv("SHELL"); shell && *shell) return shell;
  // An empty SHELL or an empty shell field counts as missing, and the next source is tried.
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_shell && *entry->pw_shell)
    return entry->pw_shell;
  return "/bin/sh";
}

// A program named without a directory is looked up on PATH, as a shell would.
std::string resolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The test is <= so that an empty last entry is still searched: for "/bin:" the second pass
  // starts at 5, the string's length, and looks in the current directory.
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string dir = dirs.substr(start, end - start);
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

class Window final : public vantrel::LocalProcessTerminalViewDelegate {
public:
  void sizeChanged(vantrel::LocalProcessTerminalView&, std::int64_t, std::int64_t) override {}
  void setTerminalTitle(vantrel::LocalProcessTerminalView& source,
                        const std::string& title) override {
    source.setWindowTitle(QString::fromStdString(title));
  }
  void hostCurrentDirectoryUpdate(vantrel::LocalProcessTerminalView&,
                                  const std::optional<std::string>&) override {}
  void processTerminated(vantrel::LocalProcessTerminalView&,
                         std::optional<std::int32_t> exitCode) override {
    // A child that ended without an exit code is reported as status 1.
    QApplication::exit(exitCode.value_or(1));
  }
};

} // namespace

// Fontconfig keeps its configuration until the process ends; the sanitizer build's leak check
// is told so and still reports every leak of ours.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}
#endif

int main(int argc, char** argv) {
  const std::optional<Options> options = parse(argc, argv);
  if (!options) {
    std::fputs(usage, stderr);
    return 2;
  }
  QApplication app(argc, argv);
  Window window;
  vantrel::LocalProcessTerminalView view;
  view.setProcessDelegate(&window);
  view.setWindowTitle("vantrel-view");
  const auto cell = *view.cellDimension();
  // Rounded up so the area is not short of the last cell: 24 rows of 18.4 pixels need 441.6, and
  // 441 would cut into the last row.
  view.resize(static_cast<int>(std::ceil(cell.width * static_cast<double>(options->cols) +
                                         view.reservedScrollerWidth())),
              static_cast<int>(std::ceil(cell.height * static_cast<double>(options->rows))));
  view.show();
  view.activateWindow();
  view.setFocus();
  if (options->program.empty()) {
    const std::string shell = loginShell();
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is the
    // name. The dash put before it, as in "-bash", is the Unix convention that makes a shell act
    // as a login shell.
    const std::string name = shell.substr(shell.find_last_of('/') + 1);
    view.startProcess(shell, {}, std::nullopt, "-" + name);
  } else {
    const std::vector<std::string> args(options->program.begin() + 1, options->program.end());
    view.startProcess(resolveProgram(options->program.front()), args, std::nullopt,
                      options->program.front());
  }
  const int code = QApplication::exec();
  // Detaches window before both objects are destroyed, so the view no longer holds a pointer to it
  // during teardown.
  view.setProcessDelegate(nullptr);
  return code;
}
