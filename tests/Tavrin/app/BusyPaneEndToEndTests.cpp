// One pane flooded with huge control strings leaves the rest of the application live: the real
// application on a 1280×800 virtual display with one workspace of two shell panes side by side.
// Pane A's child cats files of huge palette resets, palette sets and a clipboard write, then
// asks for the cursor position; pane B's child asks for the cursor position five times a second
// throughout and notes how long each answer took. Run inside dbus-run-session and
// scripts/with-display.
#include "BinaryEndToEnd.hpp"
#include "Tavrin/sessions/WorkspaceStore.hpp"
#include "tests/support/HostileStreams.hpp"

#include <cinttypes>
#include <cstdio>
#include <thread>

namespace tavrin::app {
namespace {

using namespace tavrin::app::testing;
using namespace std::chrono_literals;
using pellmoor::testing::askingPaneScript;
using pellmoor::testing::floodingPaneScript;
using pellmoor::testing::PaneAsk;
using pellmoor::testing::paneAsks;
using pellmoor::testing::realTimeNanoseconds;

std::int64_t statusKilobytes(pid_t pid, const std::string& field) {
  std::istringstream status(pellmoor::processFile(pid, "status").value_or(""));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  return -1;
}

class BusyPaneEndToEnd : public BinaryEndToEnd {
protected:
  BusyPaneEndToEnd() {
    // The sanitizer's quarantine of freed blocks would count in the application's resident
    // size; a small one keeps the figure the program's own.
    auto& options = env["ASAN_OPTIONS"];
    options += std::string(options.empty() ? "" : ":") + "quarantine_size_mb=16";
  }

  // One saved workspace of two shell panes side by side, in folders "a" and "b"; each pane's
  // login shell runs its script from the profile.
  void saveTwoPanes() {
    WorkspaceSnapshot saved;
    std::vector<PaneNode> leaves;
    std::ofstream profile(fs::path(env.at("HOME")) / ".profile");
    profile << "case \"$PWD\" in\n";
    for (const auto& [side, script] :
         {std::pair{"a", floodingPaneScript}, {"b", askingPaneScript}}) {
      const fs::path cwd = folderNamed(side);
      std::ofstream(root / (std::string(side) + ".sh")) << script;
      profile << "  */work/" << side << ") exec /bin/sh '" << (root / side).string() << ".sh' '"
              << root.string() << "' ;;\n";
      SavedPane pane;
      pane.id = ossel::Uuid::random();
      pane.title = side;
      pane.cwd = cwd.string();
      saved.panes.push_back(pane);
      leaves.push_back(PaneNode::leaf(pane.id));
    }
    profile << "esac\n";
    Workspace workspace;
    workspace.id = ossel::Uuid::random();
    workspace.title = "busy";
    workspace.cwd = work().string();
    workspace.layout = PaneNode::split(SplitAxis::horizontal, leaves);
    workspace.focused = leaves.back().leafIds().front();
    saved.workspaces.push_back(workspace);
    saved.selected = workspace.id;
    fs::create_directories(support());
    fs::permissions(support(), fs::perms::owner_all);
    ASSERT_FALSE(WorkspaceStore(support() / "workspaces.json").write(saved));
  }
};

// Sizes of the streams: a sanitizer build on two cores parses a few megabytes a second, so it
// runs smaller floods that still keep the terminal busy for seconds; hostile_stream_bench runs
// the full sizes in the application's pane.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::int64_t resetFields = 4 << 20;
constexpr std::int64_t setFields = 800'000;
#else
constexpr std::int64_t resetFields = 32 << 20; // 64 MB
constexpr std::int64_t setFields = 6'400'000;  // 64 MB
#endif
constexpr std::int64_t clipboardQuads = 15 << 20; // 60 MB of base64

TEST_F(BusyPaneEndToEnd, HugeControlStringsInOnePaneLeaveTheOtherAnsweringAndMemoryBounded) {
  pellmoor::testing::writeFloodStreams(root, resetFields, setFields, clipboardQuads);
  saveTwoPanes();
  startInstance();
  // Pane B answers steadily before anything starts.
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto found = paneAsks(root / "b.times");
        return found.size() >= 5 && found[4].answered;
      },
      60s))
      << readFile(root / "b.log") << instance->output();
  std::this_thread::sleep_for(1s);
  const pid_t app = instance->pid();
  const std::int64_t idle = statusKilobytes(app, "VmRSS");
  std::ofstream("/proc/" + std::to_string(app) + "/clear_refs") << "5";

  const std::int64_t started = realTimeNanoseconds();
  std::ofstream(root / "go") << "";
  ASSERT_TRUE(waitUntil([&] { return fs::exists(root / "a.answered"); }, 240s))
      << readFile(root / "a.log") << instance->output();
  // Two more answers in pane B after pane A's, then pane B stops asking.
  const std::int64_t paneAAnswered = std::stoll(readFile(root / "a.answered"));
  EXPECT_TRUE(waitUntil(
      [&] {
        const auto found = paneAsks(root / "b.times");
        return std::count_if(found.begin(), found.end(), [&](const PaneAsk& ask) {
                 return ask.answered && ask.asked > paneAAnswered;
               }) >= 2;
      },
      30s));
  std::ofstream(root / "stop") << "";
  const std::int64_t peak = statusKilobytes(app, "VmHWM");

  const std::int64_t streamed = std::stoll(readFile(root / "a.streamed"));
  EXPECT_GE(paneAAnswered, streamed);
  // Pane B answers while pane A's flood is still being taken in, not only once it is through.
  // How quickly is hostile_stream_bench's to measure: a loaded machine stretches every answer.
  std::int64_t longest = 0;
  int during = 0;
  int answeredInFlood = 0;
  for (const PaneAsk& ask : paneAsks(root / "b.times")) {
    if (ask.asked < started) continue;
    ++during;
    const std::int64_t took = ask.answered.value_or(realTimeNanoseconds()) - ask.asked;
    longest = std::max(longest, took);
    if (ask.answered && *ask.answered < paneAAnswered) ++answeredInFlood;
  }
  std::printf("streams %.1f s in pane A, its answer %.0f ms after them; pane B: %d asks, "
              "%d answered before pane A's, longest %" PRId64 " ms; peak %" PRId64
              " MiB above idle (%" PRId64 " MiB)\n",
              static_cast<double>(streamed - started) / 1e9,
              static_cast<double>(paneAAnswered - streamed) / 1e6, during, answeredInFlood,
              longest / 1'000'000, (peak - idle) / 1024, idle / 1024);
  EXPECT_GE(during, 2);
  EXPECT_GE(answeredInFlood, 2) << "pane B waited for pane A's flood";
  EXPECT_LE(peak - idle, 128 * 1024) << "kilobytes above idle";
  quitInstance();
}

} // namespace
} // namespace tavrin::app
