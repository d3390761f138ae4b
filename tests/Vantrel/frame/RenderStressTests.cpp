// Lock-order stress: a real render loop and frame driver, a parse thread feeding a mixed stream
// through the render owner, the main loop publishing, resizing, toggling visibility and binding
// renderers, and the watchdog ending stuck updates on a real timer queue. Nothing may deadlock,
// and the final screen must equal a fresh terminal given the same bytes and resizes in the order
// the terminal saw them. VANTREL_STRESS_SECONDS sets the run time (default 3).
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "Vantrel/core/sync/SerialQueue.hpp"
#include "Vantrel/frame/FrameDriver.hpp"
#include "Vantrel/frame/RenderLoop.hpp"
#include "Vantrel/frame/TerminalRenderOwner.hpp"
#include "tests/Vantrel/frame/FrameTestSupport.hpp"
#include "tests/support/TerminalTestAccess.hpp"
#include "tests/support/Wait.hpp"

#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <variant>

namespace vantrel {
namespace {

using namespace std::chrono_literals;

// Records, in terminal-lock order, each chunk (by the title its first bytes set) and each
// resize, so the run can be replayed.
class OrderDelegate : public TerminalDelegate {
public:
  void send(Terminal&, std::span<const std::uint8_t>) override {}
  void setTerminalTitle(Terminal&, const std::string& title) override {
    if (title.starts_with("c")) events.push_back(std::stoi(title.substr(1)));
  }
  std::vector<std::variant<int, FrameTerminalSize>> events;
};

// The owner invalidates the search under the terminal lock before every feed and right after
// a resize: a changed size seen here is a resize, in lock order.
class ResizeLog : public SearchService {
public:
  ResizeLog(Terminal& terminal, OrderDelegate& log)
      : _terminal(terminal), _log(log), _last{terminal.cols(), terminal.rows()} {}
  void invalidate() override {
    const FrameTerminalSize now{_terminal.cols(), _terminal.rows()};
    if (now == _last) return;
    _last = now;
    _log.events.push_back(now);
  }

private:
  Terminal& _terminal;
  OrderDelegate& _log;
  FrameTerminalSize _last;
};

class ReadingRenderer : public FrameRenderer {
public:
  bool waitForFrameInFlight(std::chrono::nanoseconds) override { return true; }
  void draw() override {
    // Reads the prepared rows without the terminal lock, as a renderer does.
    if (!preparedSnapshot) return;
    for (const auto& row : preparedSnapshot->snapshot->rows) {
      for (std::int64_t c = 0; c < row->line->count(); ++c) {
        cells += preparedSnapshot->snapshot->cellText(c, row->line->packedCell(c), *row).size();
      }
    }
    draws += 1;
  }
  std::atomic<std::int64_t> draws = 0;
  std::size_t cells = 0;
};

std::string makeChunk(int index, std::mt19937& random) {
  static const char* pieces[] = {"plain text ",
                                 "\r\n",
                                 "\x1b[1;31mred\x1b[0m ",
                                 "\x1b[?2026h",
                                 "\x1b[?2026l",
                                 "\x1b[3;8r\x1b[5;1H\x1bM\x1b[r",
                                 "\x1b[2S",
                                 "\x1b[1T",
                                 "\xE4\xB8\xAD\xE6\x96\x87 ",
                                 "\x1b[5mblink\x1b[25m",
                                 "\x1b[10;1Hlow",
                                 "\x1b[K",
                                 "\x1b[2J",
                                 "wrapwrapwrapwrapwrapwrap",
                                 "\x1b[?1049h alt \x1b[?1049l"};
  std::string chunk = "\x1b]2;c" + std::to_string(index) + "\x07";
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  for (int i = 0; i < 6; ++i) chunk += pieces[pick(random)];
  return chunk;
}

std::vector<std::string> screenOf(testing::RecordingTerminal& terminal) {
  return terminal.screen();
}

TEST(RenderStressTests, NoDeadlockAndTheScreenMatchesAReplay) {
  double seconds = 3;
  if (const char* value = std::getenv("VANTREL_STRESS_SECONDS")) seconds = std::atof(value);

  ManualRunLoop main;
  SerialQueue timers("vantrel-io-timers-stress");
  auto owner = std::make_shared<TerminalRenderOwner>(timers);
  auto delegate = std::make_shared<OrderDelegate>();
  TerminalOptions options;
  options.cols = 40;
  options.rows = 12;
  auto terminal = owner->makeTerminal(delegate, options);
  TerminalTestAccess(*terminal).core().setSynchronizedOutputTimeoutSeconds(0.01);
  owner->attach(terminal, nullptr, std::make_shared<ResizeLog>(*terminal, *delegate));

  auto signal = std::make_shared<FrameDriverSignal>(main);
  auto driver = FrameDriver::make(signal);
  std::atomic<int> effectsApplied = 0;
  RenderLoop renderLoop([owner, &main, &effectsApplied] {
    if (auto effects = owner->renderPendingFrame()) {
      main.async([&effectsApplied] { effectsApplied += 1; });
    }
  });
  renderLoop.start();
  FrameViewState view;
  view.viewBounds = FrameRect{0, 0, 320, 192};
  view.viewFrameHeight = 192;
  view.notifyUpdateChanges = true;
  driver->onTick = [&] {
    owner->mailbox().with([&](auto& box) { box.latestViewState = view; });
    renderLoop.signal();
  };
  driver->onVisibilityChanged = [&](bool visible) {
    owner->setVisibility(visible ? TerminalVisibility::potentiallyVisible
                                 : TerminalVisibility::notVisible);
  };
  driver->attach(FrameDriver::Window{.visible = true,
                                     .makeTickSource = [](std::shared_ptr<FrameDriverSignal> s) {
                                       return std::make_shared<TimerTickSource>(std::move(s), 2ms);
                                     }});

  // Read by the test thread only after the parser has been joined.
  std::vector<std::string> chunks;
  std::atomic<bool> stop = false;
  std::atomic<int> fed = 0;
  std::thread parser([&] {
    setCurrentProfilingOwner(ProfilingOwner::parse);
    std::mt19937 parseRandom(7);
    while (!stop) {
      const int index = static_cast<int>(chunks.size());
      chunks.push_back(makeChunk(index, parseRandom));
      // Now and then an update is left open and the stream pauses: the watchdog ends it.
      const bool pause = index % 500 == 499;
      if (pause) chunks.back() += "\x1b[?2026h";
      owner->feedText(chunks.back());
      fed += 1;
      signal->signal(FrameEvents::dirty);
      // The stream stays paused until the watchdog ended the update (or the run is over).
      if (pause)
        pellmoor::testing::waitUntil([&] {
          return stop || !terminal->terminalLock().with([&] {
            return TerminalTestAccess(*terminal).core().synchronizedOutputActive();
          });
        });
    }
  });

  std::mt19937 mainRandom(11);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  auto second = std::make_shared<ReadingRenderer>();
  auto first = std::make_shared<ReadingRenderer>();
  bool visible = true;
  while (std::chrono::steady_clock::now() < end) {
    main.runUntil([] { return false; }, 3ms);
    switch (mainRandom() % 4) {
    case 0: {
      const FrameTerminalSize size{30 + static_cast<std::int64_t>(mainRandom() % 20),
                                   8 + static_cast<std::int64_t>(mainRandom() % 8)};
      owner->mailbox().with([&](auto& box) { box.pendingSize = size; });
      signal->signal(FrameEvents::dirty);
      break;
    }
    case 1:
      visible = !visible;
      driver->setWindowVisible(visible);
      break;
    case 2:
      ASSERT_TRUE(owner->bindRenderer(mainRandom() % 2 ? first : second, true));
      break;
    default:
      owner->refreshSnapshot(view);
      terminal->recordUserInput(std::vector<std::uint8_t>{'\r'});
      break;
    }
  }
  stop = true;
  parser.join();
  driver->setWindowVisible(true);
  renderLoop.stop();
  driver->shutdown();
  ASSERT_TRUE(owner->unbindRenderer());
  owner->synchronizedOutputWatchdog().invalidate();
  main.runUntilIdle();

  EXPECT_GT(fed.load(), 0);
  EXPECT_GT(first->draws + second->draws, 0);
  EXPECT_GT(effectsApplied.load(), 0);
  EXPECT_GT(owner->synchronizedOutputWatchdog().counters().fired, 0);
  RecordProperty("chunks", fed.load());

  testing::RecordingTerminal replay(40, 12);
  for (const auto& event : delegate->events) {
    if (const int* chunk = std::get_if<int>(&event)) {
      replay.feed(chunks[static_cast<std::size_t>(*chunk)]);
    } else {
      const auto size = std::get<FrameTerminalSize>(event);
      replay.resize(size.cols, size.rows);
    }
  }
  const auto live = terminal->terminalLock().with([&] {
    std::vector<std::string> rows;
    for (std::int64_t r = 0; r < terminal->rows(); ++r) {
      BufferLine* line = TerminalTestAccess(*terminal).core().getLine(LineOffset{r});
      std::string text;
      for (std::int64_t c = 0; line && c < line->count(); ++c) {
        const PackedCell cell = line->packedCell(c);
        if (cell.widthCode() == 2) continue;
        std::string t = TerminalTestAccess(*terminal).core().cellArena().text(cell);
        text += t.empty() || t == std::string(1, '\0') ? " " : t;
      }
      while (!text.empty() && text.back() == ' ') text.pop_back();
      rows.push_back(text);
    }
    return rows;
  });
  EXPECT_EQ(live, screenOf(replay));
}

} // namespace
} // namespace vantrel
