// cat of a large file in the real application's pane, beside the bare engine view (vantrel-view)
// and st, alacritty and kitty where installed, on the same display and the same generated files:
// plain ASCII; mixed text as prompts and test runners print it (true-colour foreground and
// background runs, emoji on most lines, CJK and accented Latin); and colour-heavy text (a colour
// change every few characters). Each terminal runs the same small script, which waits until its
// terminal is up, notes its pane size and the time, and execs cat: the time counted runs from
// there until the child's exit is shown (the application logs it once the pane consumed all
// output; the other terminals exit then). Counters: seconds per terminal and the ratios pane ÷
// bare view and pane ÷ each peer (aim: pane_over_view_at_pane_size at most 1.2 and every
// pane_over_<peer> under 1, quiet and busy). The view runs a second time at the pane's own size
// (view_at_pane_size), as the pane is larger than 80x24. The terminals take turns within each
// iteration, so drift in the machine's load falls on all alike. The `_busy` cases keep one busy
// loop per core running beside the terminals, as a build or a test run would; `load` is the
// one-minute load average at their end. The pane and the view count, during cat, the PNG
// decodes (each a colour emoji loaded from its bitmap) and the copies of a font's colour
// tables: <name>_png_decodes and <name>_colour_table_copies, per run. Run it on a screen with
// room for the application's window:
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1280x800x24"
//   build/rel/bench/Tavrin/app/app_cat_bench
// CAT_BENCH_MIB sets the files' size (default 32).
#include "BinaryUser.hpp"
#include "CatCounters.hpp"
#include "Tavrin/sessions/Workspace.hpp"
#include "Tavrin/sessions/WorkspaceStore.hpp"

#include <algorithm>
#include <atomic>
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
#include <optional>
#include <random>
#include <string>
#include <sys/mman.h>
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

std::string trueColour(int layer, std::mt19937& random) {
  return "\x1b[" + std::to_string(layer) + ";2;" + std::to_string(random() % 256) + ";" +
         std::to_string(random() % 256) + ";" + std::to_string(random() % 256) + "m";
}

// A piece of a line as prompts and test runners print them; returns its columns. Emoji come
// from a set of two dozen, CJK from thousands of ideographs.
int mixedPiece(std::string& out, std::mt19937& random) {
  static constexpr char32_t emoji[] = {0x1F600, 0x1F680, 0x1F389, 0x1F4C1, 0x1F33F, 0x1F525,
                                       0x1F40D, 0x1F980, 0x1F4E6, 0x1F50D, 0x1F41B, 0x1F4A5,
                                       0x1F31F, 0x1F6A7, 0x1F4DD, 0x1F527, 0x1F9EA, 0x1F4CA,
                                       0x1F512, 0x1F514, 0x1F3AF, 0x1F4A1, 0x1F30D, 0x1F916};
  const unsigned pick = random() % 100;
  if (pick < 6) { // a prompt's segment: true-colour background and foreground, an emoji
    out += trueColour(48, random) + trueColour(38, random) + " ";
    appendCodePoint(out, emoji[random() % std::size(emoji)]);
    out += " main \x1b[0m";
    return 9;
  }
  if (pick < 10) { // a test runner's verdict
    const bool passed = random() % 4 != 0;
    out += passed ? "\x1b[38;2;80;200;120m" : "\x1b[38;2;230;60;60m";
    appendCodePoint(out, passed ? 0x2705 : 0x274C);
    out += passed ? " ok\x1b[0m " : " FAILED\x1b[0m ";
    return passed ? 6 : 10;
  }
  if (pick < 13) {
    appendCodePoint(out, emoji[random() % std::size(emoji)]);
    return 2;
  }
  if (pick < 18) {
    out += trueColour(38, random);
    return 0;
  }
  if (pick < 20) {
    out += "\x1b[0m";
    return 0;
  }
  if (pick < 32) {
    appendCodePoint(out, 0x4E00 + random() % 0x5000); // CJK ideographs
    return 2;
  }
  if (pick < 42) {
    appendCodePoint(out, 0xC0 + random() % 0x100); // Latin with accents
    return 1;
  }
  out += static_cast<char>('a' + random() % 26);
  return 1;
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
    case Kind::mixed:
      column += mixedPiece(out, random);
      break;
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

using pellmoor::bench::CatCounts;

// The counts a preloaded terminal keeps, in a file of ours mapped for reading.
class SharedCounts {
public:
  explicit SharedCounts(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    if (::ftruncate(fd, sizeof(CatCounts)) == 0) {
      void* at = ::mmap(nullptr, sizeof(CatCounts), PROT_READ, MAP_SHARED, fd, 0);
      if (at != MAP_FAILED) _counts = static_cast<const CatCounts*>(at);
    }
    ::close(fd);
  }
  ~SharedCounts() {
    if (_counts) ::munmap(const_cast<CatCounts*>(_counts), sizeof(CatCounts));
  }
  SharedCounts(const SharedCounts&) = delete;
  SharedCounts& operator=(const SharedCounts&) = delete;

  CatCounts now() const {
    if (!_counts) return {};
    const auto read = [](const std::uint64_t& field) {
      return std::atomic_ref<const std::uint64_t>(field).load(std::memory_order_relaxed);
    };
    return {read(_counts->pngDecodes), read(_counts->colourTableCopies),
            read(_counts->colourTableBytes)};
  }

private:
  const CatCounts* _counts = nullptr;
};

CatCounts operator-(const CatCounts& a, const CatCounts& b) {
  return {a.pngDecodes - b.pngDecodes, a.colourTableCopies - b.colourTableCopies,
          a.colourTableBytes - b.colourTableBytes};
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
  SharedCounts counts{root / "counts"};
  CatCounts countsAtGo;

  // `counted`: the terminal is ours and keeps the counts.
  CatRun(const fs::path& file, bool counted) {
    std::ofstream(script) << ": > '" << ready.string() << "'\n"
                          << "while [ ! -e '" << go.string() << "' ]; do sleep 0.01; done\n"
                          << "stty size > '" << size.string() << "'\n"
                          << "date +%s%N > '" << stamp.string() << "'\n"
                          << "exec cat '" << file.string() << "'\n";
    if (counted) {
      environment.push_back(std::string("LD_PRELOAD=") + CAT_BENCH_COUNTERS);
      environment.push_back("CAT_BENCH_COUNTS=" + (root / "counts").string());
    }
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
    countsAtGo = counts.now();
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

// One terminal's run: 0 seconds on failure; the size as stty prints it; the counts kept during
// cat (zero for a peer).
struct Outcome {
  double seconds = 0;
  std::string size;
  CatCounts counts;
};

// The application with one restored workspace whose shell pane runs the script (its login
// profile execs it).
Outcome appRun(const fs::path& file) {
  CatRun run(file, true);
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
  Outcome outcome;
  if (run.start()) {
    if (waitFor([&] { return logHas(run.log, kPaneExited); }, kLongest))
      outcome.seconds = run.secondsTo(std::chrono::system_clock::now());
  }
  outcome.counts = run.counts.now() - run.countsAtGo;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  outcome.size = pellmoor::bench::readFile(run.size);
  return outcome;
}

// A terminal that exits with its child, started with `argv` + the script.
Outcome terminalRun(const fs::path& file, std::vector<std::string> argv, bool counted) {
  CatRun run(file, counted);
  argv.insert(argv.end(), {"/bin/sh", run.script.string()});
  const pid_t pid = run.spawn(argv);
  Outcome outcome;
  if (run.start() && waitFor([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, kLongest)) {
    outcome.seconds = run.secondsTo(std::chrono::system_clock::now());
  } else {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  outcome.counts = run.counts.now() - run.countsAtGo;
  outcome.size = pellmoor::bench::readFile(run.size);
  return outcome;
}

struct Terminal {
  std::string name;
  std::vector<std::string> argv; // empty: the application
  bool ours = false;             // keeps the counts
};

std::vector<Terminal> terminals() {
  std::vector<Terminal> all{
      {"pane", {}, true},
      {"view", {VANTREL_VIEW, "--cols", "80", "--rows", "24", "--"}, true},
      // Sized like the pane once it has run (see atPaneSize).
      {"view_at_pane_size", {VANTREL_VIEW, "--cols", "80", "--rows", "24", "--"}, true}};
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

enum class Load { quiet, busy };

// One busy loop per core while it lives, as a build or a test run keeps the machine.
class BusyLoops {
public:
  BusyLoops() {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i)
      _loops.emplace_back([this] {
        std::uint64_t spin = 0;
        while (!_stop.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++spin);
      });
  }
  ~BusyLoops() {
    _stop = true;
    for (std::thread& loop : _loops) loop.join();
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

private:
  std::atomic<bool> _stop{false};
  std::vector<std::thread> _loops;
};

double loadAverage() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  return load;
}

void BM_Cat(benchmark::State& state, Kind kind, Load load) {
  const CatFile& file = catFile(kind);
  const std::vector<Terminal> all = terminals();
  std::optional<BusyLoops> busy;
  if (load == Load::busy) busy.emplace();
  std::map<std::string, double> total;
  std::map<std::string, CatCounts> counts;
  std::map<std::string, std::string> sizes;
  std::size_t turn = 0;
  for (auto _ : state) {
    // Each iteration starts with the next terminal.
    for (std::size_t i = 0; i < all.size(); ++i) {
      const Terminal& terminal = all[(turn + i) % all.size()];
      const Outcome outcome = terminal.argv.empty()
                                  ? appRun(file.path)
                                  : terminalRun(file.path,
                                                terminal.name == "view_at_pane_size"
                                                    ? atPaneSize(terminal.argv, sizes["pane"])
                                                    : terminal.argv,
                                                terminal.ours);
      if (outcome.seconds <= 0) {
        state.SkipWithError((terminal.name + " did not show the end of cat").c_str());
        return;
      }
      total[terminal.name] += outcome.seconds;
      CatCounts& sum = counts[terminal.name];
      sum.pngDecodes += outcome.counts.pngDecodes;
      sum.colourTableCopies += outcome.counts.colourTableCopies;
      sum.colourTableBytes += outcome.counts.colourTableBytes;
      sizes[terminal.name] = outcome.size.substr(0, outcome.size.find('\n'));
    }
    ++turn;
  }
  state.counters["load"] = loadAverage();
  const double n = static_cast<double>(state.iterations());
  std::string label;
  for (const auto& [name, seconds] : total) {
    state.counters[name + "_s"] = seconds / n;
    if (name != "pane") state.counters["pane_over_" + name] = total["pane"] / seconds;
    label += name + " " + sizes[name] + "; ";
  }
  for (const Terminal& terminal : all) {
    if (!terminal.ours) continue;
    const CatCounts& sum = counts[terminal.name];
    state.counters[terminal.name + "_png_decodes"] = static_cast<double>(sum.pngDecodes) / n;
    state.counters[terminal.name + "_colour_table_copies"] =
        static_cast<double>(sum.colourTableCopies) / n;
    state.counters[terminal.name + "_colour_table_mib"] =
        static_cast<double>(sum.colourTableBytes) / n / (1 << 20);
  }
  state.SetLabel("rows cols: " + label);
}

} // namespace

BENCHMARK_CAPTURE(BM_Cat, ascii, Kind::ascii, Load::quiet)->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Cat, mixed, Kind::mixed, Load::quiet)->Iterations(3)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Cat, colour, Kind::colour, Load::quiet)
    ->Iterations(3)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Cat, ascii_busy, Kind::ascii, Load::busy)
    ->Iterations(3)
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Cat, mixed_busy, Kind::mixed, Load::busy)
    ->Iterations(3)
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
