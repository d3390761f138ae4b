// Status dots and pills, the connection badge, and the one ticker that moves dots.
#include "Tavrin/window/Icons.hpp"
#include "Tavrin/window/Motion.hpp"
#include "Tavrin/window/StatusViews.hpp"
#include "Tavrin/window/Style.hpp"
#include "Tavrin/window/Theme.hpp"
#include "WindowTestSupport.hpp"
#include "tests/support/QtWait.hpp"

#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>

namespace tavrin::window {
namespace {

using ossel::AgentStatus;
using testing::PaintCounter;
using testing::windowTestApplication;

TEST(StatusViews, EachStatusHasItsWordsMotionAndGlow) {
  struct Case {
    AgentStatus status;
    const char* label;
    DotMotion motion;
    double glow;
  };
  const Case cases[] = {
      {AgentStatus::idle, "Idle", DotMotion::none, 0},
      {AgentStatus::running, "Working", DotMotion::breathing, 3},
      {AgentStatus::waitingPermission, "Needs approval", DotMotion::ring, 3},
      {AgentStatus::waitingInput, "Your turn", DotMotion::ring, 3},
      {AgentStatus::done, "Done", DotMotion::none, 3},
      {AgentStatus::error, "Error", DotMotion::none, 3},
  };
  windowTestApplication();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(statusLabel(c.status), c.label);
    EXPECT_EQ(dotMotion(c.status), c.motion);
    EXPECT_EQ(dotGlowRadius(c.status), c.glow);
    StatusPill pill(c.status);
    EXPECT_EQ(pill.text(), c.label);
    StatusDot dot(c.status, 8);
    EXPECT_EQ(dot.accessibleName(), c.label);
  }
}

TEST(StatusViews, DotsBreatheAndRingOnTheirOwnCycles) {
  // Running: full, then 0.35 at 0.9 s, full again at 1.8 s.
  EXPECT_DOUBLE_EQ(StatusDot::lookAt(AgentStatus::running, 0, false).dotOpacity, 1);
  EXPECT_NEAR(StatusDot::lookAt(AgentStatus::running, 0.9, false).dotOpacity, 0.35, 1e-9);
  EXPECT_NEAR(StatusDot::lookAt(AgentStatus::running, 1.8, false).dotOpacity, 1, 1e-9);
  EXPECT_EQ(StatusDot::lookAt(AgentStatus::running, 0.9, false).ringOpacity, 0);
  // A ring starts at the dot, opaque, and grows to 2.2 times while fading; every 1.4 s anew.
  const auto start = StatusDot::lookAt(AgentStatus::waitingInput, 0, false);
  EXPECT_DOUBLE_EQ(start.ringScale, 1);
  EXPECT_DOUBLE_EQ(start.ringOpacity, 1);
  const auto late = StatusDot::lookAt(AgentStatus::waitingInput, 1.39, false);
  EXPECT_GT(late.ringScale, 2.1);
  EXPECT_LT(late.ringOpacity, 0.05);
  EXPECT_DOUBLE_EQ(StatusDot::lookAt(AgentStatus::waitingInput, 1.4, false).ringScale, 1);
  // Still statuses, a failure among them, and reduced motion, do not move.
  for (auto status :
       {AgentStatus::idle, AgentStatus::done, AgentStatus::running, AgentStatus::error}) {
    const bool still = status != AgentStatus::running;
    for (bool reduce : {false, true}) {
      if (!still && !reduce) continue;
      const auto look = StatusDot::lookAt(status, 0.7, reduce);
      EXPECT_EQ(look.dotOpacity, 1);
      EXPECT_EQ(look.ringOpacity, 0);
    }
  }
}

TEST(StatusViews, TheTickerRunsOnlyWhileAVisibleDotMoves) {
  windowTestApplication();
  auto& ticker = DotTicker::shared();
  QWidget window;
  auto* first = new StatusDot(AgentStatus::idle, 8, &window);
  auto* second = new StatusDot(AgentStatus::done, 8, &window);
  window.show();
  EXPECT_FALSE(ticker.isRunning());
  first->setStatus(AgentStatus::running);
  second->setStatus(AgentStatus::waitingPermission);
  EXPECT_TRUE(ticker.isRunning());
  EXPECT_EQ(ticker.interval(), DotTicker::intervalMs) << "breathing takes the faster pace";
  first->setStatus(AgentStatus::done);
  EXPECT_TRUE(ticker.isRunning());
  EXPECT_EQ(ticker.interval(), DotTicker::ringIntervalMs) << "a ring alone takes the slower";
  // Another client drawing dots is ticked on the same clock, at the pace of its fastest dot.
  int ticks = 0;
  ticker.follow(&ticks, DotMotion::breathing, [&] { ++ticks; });
  EXPECT_EQ(ticker.interval(), DotTicker::intervalMs);
  ASSERT_TRUE(pellmoor::testing::runEventsUntil([&] { return ticks > 0; }));
  ticker.unfollow(&ticks);
  EXPECT_EQ(ticker.interval(), DotTicker::ringIntervalMs);
  second->hide();
  EXPECT_FALSE(ticker.isRunning());
  second->show();
  EXPECT_TRUE(ticker.isRunning());
  delete second;
  EXPECT_FALSE(ticker.isRunning());
  // Hidden windows move nothing.
  first->setStatus(AgentStatus::error);
  window.hide();
  EXPECT_FALSE(ticker.isRunning());
}

// A pill waiting for approval repaints its dot at the ring's rate and no faster (about 4 small
// repaints a second); the same dot scrolled out of its view is not repainted at all.
TEST(StatusViews, AMovingDotRepaintsAtTheTickerRateAndNotAtAllOutOfSight) {
  windowTestApplication();
  if (reduceMotion()) GTEST_SKIP() << "the desktop stills every dot";
  QScrollArea area;
  area.resize(200, 60);
  auto* content = new QWidget;
  content->resize(180, 600);
  auto* pill = new StatusPill(AgentStatus::waitingPermission, content);
  pill->move(10, 10);
  area.setWidget(content);
  area.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
  auto* dot = pill->findChild<StatusDot*>();
  ASSERT_TRUE(dot);
  PaintCounter dotPaints(dot);
  PaintCounter pillPaints(pill);
  constexpr int windowMs = 1000;
  QTest::qWait(windowMs);
  const int most = windowMs / DotTicker::ringIntervalMs + 2;
  EXPECT_GT(dotPaints.paints, most / 2);
  EXPECT_LE(dotPaints.paints, most);
  EXPECT_LE(pillPaints.paints, most);

  area.verticalScrollBar()->setValue(area.verticalScrollBar()->maximum());
  QApplication::processEvents();
  dotPaints.paints = pillPaints.paints = 0;
  ASSERT_TRUE(pellmoor::testing::runEventsForLaps(DotTicker::ringIntervalMs, 6));
  EXPECT_EQ(dotPaints.paints, 0);
  EXPECT_EQ(pillPaints.paints, 0);
}

TEST(StatusViews, TheConnectionBadgeNamesEachLinkState) {
  windowTestApplication();
  const std::pair<RelayBridge::Status, const char*> cases[] = {
      {RelayBridge::Status::notPaired, "Not paired"},
      {RelayBridge::Status::connecting, "Connecting"},
      {RelayBridge::Status::connected, "Relay online"},
      {RelayBridge::Status::offline, "Offline"},
  };
  ConnectionBadge badge(RelayBridge::Status::notPaired);
  for (const auto& [status, label] : cases) {
    badge.setStatus(status);
    EXPECT_EQ(badge.text(), label);
  }
  EXPECT_EQ(connectionColor(RelayBridge::Status::connected), QColor::fromRgbF(0.20f, 0.83f, 0.60f));
}

} // namespace
} // namespace tavrin::window

namespace tavrin::window {
namespace {

TEST(Icons, EverySymbolDrawsInItsColour) {
  windowTestApplication();
  // Every symbol the window names has an icon in the installed theme.
  for (std::string_view symbol : knownSymbols()) {
    SCOPED_TRACE(std::string(symbol));
    ASSERT_FALSE(freedesktopIconName(symbol).empty());
    const QImage image = symbolPixmap(symbol, Qt::red, 16, 1).toImage();
    int painted = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor pixel = image.pixelColor(x, y);
        if (pixel.alpha() == 0) continue;
        ++painted;
        EXPECT_EQ(pixel.red(), 255);
        EXPECT_EQ(pixel.green(), 0);
      }
    EXPECT_GT(painted, 10);
  }
  EXPECT_TRUE(freedesktopIconName("no.such.symbol").empty());
}

} // namespace
} // namespace tavrin::window

namespace tavrin::window {
namespace {

// The desktop's animation setting as a GNOME session keeps it (gsettings over its key file) and
// as KDE keeps it (kdeglobals), in a private configuration folder.
TEST(Motion, TheDesktopSettingDecides) {
  windowTestApplication();
  pellmoor::testing::TemporaryFolder config;
  const char* names[] = {"XDG_CONFIG_HOME", "GSETTINGS_BACKEND"};
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names)
    saved.push_back(std::getenv(name) ? std::optional<std::string>(std::getenv(name))
                                      : std::nullopt);
  setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  setenv("GSETTINGS_BACKEND", "keyfile", 1);
  const auto gnome = config.path() / "glib-2.0" / "settings" / "keyfile";
  const auto kde = config.path() / "kdeglobals";
  std::filesystem::create_directories(gnome.parent_path());
  struct Case {
    const char* name;
    const char* gnome; // the key file's line, or nothing
    const char* kde;   // the kdeglobals line, or nothing
    bool reduce;
  };
  const Case cases[] = {
      {"nothing said: animations run", nullptr, nullptr, false},
      {"GNOME animations on", "enable-animations=true", nullptr, false},
      {"GNOME animations off", "enable-animations=false", nullptr, true},
      {"KDE at instant speed", nullptr, "AnimationDurationFactor=0", true},
      {"KDE at half speed", nullptr, "AnimationDurationFactor=0.5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(gnome);
    std::filesystem::remove(kde);
    if (c.gnome) std::ofstream(gnome) << "[org/gnome/desktop/interface]\n" << c.gnome << "\n";
    if (c.kde) std::ofstream(kde) << "[KDE]\n" << c.kde << "\n";
    EXPECT_EQ(readDesktopReducesMotion(), c.reduce);
  }
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (saved[i])
      setenv(names[i], saved[i]->c_str(), 1);
    else
      unsetenv(names[i]);
  }
}

} // namespace
} // namespace tavrin::window
