// The shared table of hostile streams, each printed by a real child into a pane of the
// application: the session manager's pane process, its live terminal view shown in a window on
// a real X server, Qt's event loop turning meanwhile. The process's memory may rise only by the
// stream's bound above the idle pane, and afterwards the pane still answers a cursor position
// request. How soon it answers is the benchmark's to measure: under a loaded machine any fixed
// time here fails a pane that works.
#include "HostileStreamPane.hpp"
#include "Tavrin/sessions/PTYSession.hpp"
#include "WindowTestSupport.hpp"
#include "tests/support/HostileStreams.hpp"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

namespace tavrin::window {
namespace {

using namespace testing;
using pellmoor::testing::HostileStream;
using pellmoor::testing::mebibyte;
using pellmoor::testing::PeakMemory;

class HostileStreamPane : public WindowFixture, public ::testing::WithParamInterface<int> {};

TEST_P(HostileStreamPane, MemoryStaysBoundedAndThePaneAnswers) {
  const HostileStream c = pellmoor::testing::hostileStreams()[static_cast<std::size_t>(GetParam())];
  // The pane's terminal takes the application's parser limit; the engine's own test covers a
  // smaller one.
  if (c.oscLimit) GTEST_SKIP() << "needs a terminal made with another OSC size limit";
  const auto started = tavrin::testing::startHostileStreamPane(*manager, folder.path(), c.stream());
  const auto& pty = started.pty;
  const std::string& path = started.path;
  ASSERT_TRUE(pty);
  QWidget window;
  window.resize(800, 600);
  auto* host = new TerminalHostView(&window);
  host->resize(800, 600);
  host->setPane(pty);
  window.show();
  ASSERT_TRUE(pumpUntil([&] { return host->holdsView() && pty->childProcessId() > 0; }));
  pump(20);

  const PeakMemory peak;
  std::ofstream(path + ".go") << "";
  const bool answered = pumpUntil([&] { return std::filesystem::exists(path + ".answer"); });
  const std::int64_t above = peak.aboveIdle();
  ASSERT_TRUE(answered) << "the pane did not answer the cursor position request";
  EXPECT_LE(above, c.bound) << above / mebibyte << " MiB above idle";
  std::int64_t milliseconds = -1;
  std::ifstream(path + ".answer") >> milliseconds;
  std::printf("%s: %lld MiB above idle, answered %lld ms after the stream\n", c.name,
              static_cast<long long>(above / mebibyte), static_cast<long long>(milliseconds));
  EXPECT_GE(milliseconds, 0);
  ::kill(pty->childProcessId(), SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, HostileStreamPane,
    ::testing::Range(0, static_cast<int>(pellmoor::testing::hostileStreams().size())),
    [](const ::testing::TestParamInfo<int>& info) {
      std::string name =
          pellmoor::testing::hostileStreams()[static_cast<std::size_t>(info.param)].name;
      for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

} // namespace
} // namespace tavrin::window
