// cat of a large file in the real application's pane, beside the bare engine view (vantrel-view)
// and st, alacritty and kitty where installed, on the same display and the same generated files:
// plain ASCII; mixed Unicode with SGR colours, CJK and three distinct emoji; and colour-heavy
// text (a colour change every few characters). Each terminal runs the same small script, which
// waits until its terminal is up, notes its pane size and the time, and execs cat: the time
// counted runs from there until the child's exit is shown (the application logs it once the pane
// consumed all output; the other terminals exit then). Counters: seconds per terminal and the
// ratios pane ÷ bare view and pane ÷ each peer (aim: pane_over_view at most 1.2 and every
// pane_over_<peer> under 1). The view runs a second time at the pane's own size
// (view_at_pane_size), as the pane is larger than 80x24. The terminals take turns within each
// iteration, so drift in the machine's load falls on all alike. Run it on a screen with room for
// the application's window:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24"
//   build/rel/bench/Tavrin/app/app_cat_bench
// CAT_BENCH_MIB sets the files' size (default 32).
#include "BinaryUser.hpp"
#include "Tavrin/sessions/Workspace.hpp"
#include "Tavrin/sessions/WorkspaceStore.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPaneExited = "pane exited";
// A terminal still running cat after this is taken as stuck.
constexpr std::chrono::minutes kLongest{5};

std::size_t fileBytes() {
  const char* mib = std::getenv("CAT_BENCH_MIB");
  const long value = mib ? std::strtol(mib, nullptr, 10) : 32;
  return static_cast<std::size_t>(value > 0 ? value : 32) << 20;
}

enum class Kind { ascii, mixed, colour };

void appendCodePoint(std::string& out, char32_t c) {
  if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  }
  out += static_cast<char>(0x80 | (c & 0x3F));
}

// One line of about 20 to 80 columns.
std::string line(Kind kind, std::mt19937& random) {
  std::string out;
  const int columns = 20 + static_cast<int>(random() % 60);
  int column = 0;
  while (column < columns) {
    switch (kind) {
    case Kind::ascii:
      out += static_cast<char>('!' + random() % 94);
      ++column;
      break;
    case Kind::mixed: {
      const unsigned pick = random() % 100;
      if (pick < 8) {
        out += "\x1b[" + std::to_string(31 + random() % 7) + "m";
      } else if (pick < 10) {
        out += "\x1b[0m";
      } else if (pick < 12) {
        static constexpr char32_t emoji[] = {0x1F600, 0x1F680, 0x1F389};
        appendCodePoint(out, emoji[random() % 3]);
        column += 2;
      } else if (pick < 30) {
        appendCodePoint(out, 0x4E00 + random() % 0x5000); // CJK ideographs
        column += 2;
      } else if (pick < 45) {
        appendCodePoint(out, 0xC0 + random() % 0x100); // Latin with accents
        ++column;
      } else {
        out += static_cast<char>('a' + random() % 26);
        ++column;
      }
      break;
    }
    case Kind::colour: {
      out += "\x1b[38;5;" + std::to_string(random() % 256);
      if (random() % 2)
        out += ";48;2;" + std::to_string(random() % 256) + ";" + std::to_string(random() % 256) +
               ";" + std::to_string(random() % 256);
      if (random() % 4 == 0) out += ";1";
      out += "m";
      const int run = 1 + static_cast<int>(random() % 4);
      for (int i = 0; i < run; ++i) out += static_cast<char>('!' + random() % 94);
      column += run;
      break;
    }
    }
  }
  if (kind != Kind::ascii) out += "\x1b[0m";
  return out + "\n";
}

// A generated file of about fileBytes(), kept for the whole run.
struct CatFile {
  fs::path path;
  explicit CatFile(Kind kind) {
    std::string pattern = (fs::temp_directory_path() / "pellmoor-cat-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd >= 0) ::close(fd);
    path = pattern;
    std::ofstream out(path, std::ios::binary);
    std::mt19937 random(11);
    std::size_t written = 0;
    while (written < fileBytes()) {
      const std::string text = line(kind, random);
      out << text;
      written += text.size();
    }
  }
  ~CatFile() { std::remove(path.c_str()); }
};

const CatFile& catFile(Kind kind) {
  static const CatFile ascii(Kind::ascii), mixed(Kind::mixed), colour(Kind::colour);
  return kind == Kind::ascii ? ascii : kind == Kind::mixed ? mixed : colour;
}

std::string programOnPath(const std::string& name) {
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const fs::path candidate = fs::path(path.substr(start, end - start)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

template <class Predicate> bool waitFor(Predicate predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// One user and the script every terminal runs: it says it is ready, waits for `go`, writes the
// pane's size and the time (ns) it starts cat, then becomes cat.
struct CatRun : pellmoor::bench::BinaryUser {
  fs::path script = root / "cat.sh";
  fs::path ready = root / "ready";
  fs::path go = root / "go";
  fs::path stamp = root / "stamp";
  fs::path size = root / "size";
  fs::path log = root / "run.log";

  explicit CatRun(const fs::path& file) {
    std::ofstream(script) << ": > '" << ready.string() << "'\n"
                          << "while [ ! -e '" << go.string() << "' ]; do sleep 0.01; done\n"
                          << "stty size > '" << size.string() << "'\n"
                          << "date +%s%N > '" << stamp.string() << "'\n"
                          << "exec cat '" << file.string() << "'\n";
  }

  pid_t spawn(std::vector<std::string> argv) {
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& argument : argv) args.push_back(argument.data());
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir((root / "work").c_str()) != 0) ::_exit(126);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(out, STDOUT_FILENO);
      ::dup2(out, STDERR_FILENO);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }

  // Once the terminal runs the script, and its own start-up work has settled, cat may begin.
  bool start() {
    if (!waitFor([&] { return fs::exists(ready); }, 60s)) return false;
    std::this_thread::sleep_for(500ms);
    std::ofstream{go};
    return true;
  }

  // Seconds from the script's stamp to `end`; 0 when cat never started.
  double secondsTo(std::chrono::system_clock::time_point end) const {
    const std::string text = pellmoor::bench::readFile(stamp);
    if (text.empty()) return 0;
    const auto started = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(std::strtoll(text.c_str(), nullptr, 10))));
    return std::chrono::duration<double>(end - started).count();
  }
};

bool logHas(const fs::path& log, const char* text) {
  return pellmoor::bench::readFile(log).find(text) != std::string::npos;
}

// The application with one restored workspace whose shell pane runs the script (its login
// profile execs it). Seconds, 0 on failure.
double appSeconds(const fs::path& file, std::string& size) {
  CatRun run(file);
  fs::create_directories(run.root / "data/Pellmoor");
  fs::permissions(run.root / "data/Pellmoor", fs::perms::owner_all);
  std::ofstream(run.root / "home/.profile", std::ios::app)
      << "exec /bin/sh '" << run.script.string() << "'\n";
  tavrin::SavedPane pane;
  pane.id = ossel::Uuid::random();
  pane.title = "cat";
  pane.cwd = (run.root / "work").string();
  tavrin::Workspace workspace;
  workspace.id = ossel::Uuid::random();
  workspace.title = "cat";
  workspace.cwd = pane.cwd;
  workspace.layout = tavrin::PaneNode::leaf(pane.id);
  workspace.focused = pane.id;
  tavrin::WorkspaceSnapshot snapshot;
  snapshot.workspaces.push_back(workspace);
  snapshot.panes.push_back(pane);
  snapshot.selected = workspace.id;
  tavrin::WorkspaceStore(run.root / "data/Pellmoor/workspaces.json").write(snapshot);

  const pid_t pid = run.spawn({PELLMOOR_BINARY});
  double seconds = 0;
  if (run.start()) {
    if (waitFor([&] { return logHas(run.log, kPaneExited); }, kLongest))
      seconds = run.secondsTo(std::chrono::system_clock::now());
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  size = pellmoor::bench::readFile(run.size);
  return seconds;
}

// A terminal that exits with its child, started with `argv` + the script. Seconds, 0 on failure.
double terminalSeconds(const fs::path& file, std::vector<std::string> argv, std::string& size) {
  CatRun run(file);
  argv.insert(argv.end(), {"/bin/sh", run.script.string()});
  const pid_t pid = run.spawn(argv);
  double seconds = 0;
  if (run.start() && waitFor([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, kLongest)) {
    seconds = run.secondsTo(std::chrono::system_clock::now());
  } else {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  size = pellmoor::bench::readFile(run.size);
  return seconds;
}

struct Terminal {
  std::string name;
  std::vector<std::string> argv; // empty: the application
};

std::vector<Terminal> terminals() {
  std::vector<Terminal> all{
      {"pane", {}},
      {"view", {VANTREL_VIEW, "--cols", "80", "--rows", "24", "--"}},
      // Sized like the pane once it has run (see atPaneSize).
      {"view_at_pane_size", {VANTREL_VIEW, "--cols", "80", "--rows", "24", "--"}}};
  static bool noted = false;
  auto peer = [&](const char* name, const char* program, std::vector<std::string> options) {
    const std::string found = programOnPath(program);
    if (found.empty()) {
      if (!noted) std::cerr << "note: " << name << " is not installed, skipped\n";
      return;
    }
    options.insert(options.begin(), found);
    all.push_back({name, std::move(options)});
  };
  peer("st", "stterm", {"-g", "80x24", "-e"});
  peer("alacritty", "alacritty",
       {"-o", "window.dimensions.columns=80", "-o", "window.dimensions.lines=24", "-e"});
  peer("kitty", "kitty",
       {"-o", "initial_window_width=80c", "-o", "initial_window_height=24c", "-o",
        "remember_window_size=no"});
  noted = true;
  return all;
}

// The pane is as large as the window leaves it, not 80x24: the view is also timed at the pane's
// size ("rows cols", as stty prints it), so the ratio to it compares equal work.
std::vector<std::string> atPaneSize(std::vector<std::string> argv, const std::string& paneSize) {
  int rows = 0, cols = 0;
  if (std::sscanf(paneSize.c_str(), "%d %d", &rows, &cols) == 2 && rows > 0 && cols > 0) {
    argv[2] = std::to_string(cols);
    argv[4] = std::to_string(rows);
  }
  return argv;
}

void BM_Cat(benchmark::State& state, Kind kind) {
  const CatFile& file = catFile(kind);
  const std::vector<Terminal> all = terminals();
  std::map<std::string, double> total;
  std::map<std::string, std::string> sizes;
  std::size_t turn = 0;
  for (auto _ : state) {
    // Each iteration starts with the next terminal.
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Terminal& terminal = all[(turn + i) % all.size()];
      std::string size;
      const double seconds = terminal.argv.empty()
                                 ? appSeconds(file.path, size)
                                 : terminalSeconds(file.path,
                                                   terminal.name == "view_at_pane_size"
                                                       ? atPaneSize(terminal.argv, sizes["pane"])
                                                       : terminal.argv,
                                                   size);
      if (seconds <= 0) {
        state.SkipWithError((terminal.name + " did not show the end of cat").c_str());
        return;
      }
      total[terminal.name] += seconds;
      sizes[terminal.name] = size.substr(0, size.find('\n'));
    }
    ++turn;
  }
  const double n = static_cast<double>(state.iterations());
  std::string label;
  for (const auto& [name, seconds] : total) {
    state.counters[name + "_s"] = seconds / n;
    if (name != "pane") state.counters["pane_over_" + name] = total["pane"] / seconds;
    label += name + " " + sizes[name] + "; ";
  }
  state.SetLabel("rows cols: " + label);
}

} // namespace

BENCHMARK_CAPTURE(BM_Cat, ascii, Kind::ascii)->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Cat, mixed, Kind::mixed)->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Cat, colour, Kind::colour)->Iterations(3)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
