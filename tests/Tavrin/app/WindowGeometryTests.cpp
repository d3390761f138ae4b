// The main window on a 1280×800 screen under a real window manager: it opens within the screen,
// a split the screen has no room for is refused with a beep (a phone's with an error), and the
// window's minimum follows the selected workspace; a minimised window's dots stay still. Real
// model, real window, live shell panes.
#include "AppTestSupport.hpp"
#include "Tavrin/app/AppModel.hpp"
#include "Tavrin/app/PaneShutdown.hpp"
#include "Tavrin/app/RootView.hpp"
#include "Tavrin/app/SupportDirectory.hpp"
#include "Tavrin/relay/PhoneFolders.hpp"
#include "Tavrin/relay/PhoneLink.hpp"
#include "Tavrin/relay/WorkerThreads.hpp"
#include "Tavrin/window/PaneHeader.hpp"
#include "Tavrin/window/SidebarList.hpp"
#include "Tavrin/window/SidebarView.hpp"
#include "Tavrin/window/StatusViews.hpp"
#include "Tavrin/window/TerminalHost.hpp"
#include "Tavrin/window/TerminalPane.hpp"
#include "Tavrin/window/WorkspaceView.hpp"
#include "tests/support/PaintCounter.hpp"
#include "tests/support/QtWait.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTest>
#include <QToolBar>
#include <QWindow>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>

namespace tavrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The numbers after `label` in a tool's output, up to the line's end.
std::vector<int> numbersAfter(const QString& output, const QString& label) {
  std::vector<int> numbers;
  const auto at = output.indexOf(label);
  if (at < 0) return numbers;
  const auto end = output.indexOf('\n', at);
  for (const QString& part : output.mid(at + label.size(), end < 0 ? -1 : end - at - label.size())
                                 .split(QRegularExpression("[^0-9]+"), Qt::SkipEmptyParts))
    numbers.push_back(part.toInt());
  return numbers;
}

QString run(const QString& program, const QStringList& arguments) {
  QProcess process;
  process.start(program, arguments);
  process.waitForFinished(10'000);
  return QString::fromUtf8(process.readAllStandardOutput());
}

// The window's frame and the screen's work area in the X server's own pixels, as the window
// manager has them: at a fractional scale each logical size is rounded on its own.
::testing::AssertionResult frameInsideWorkAreaInDevicePixels(const QWidget& view) {
  const QString id = QString::number(view.winId());
  const QString info = run("xwininfo", {"-id", id});
  const auto x = numbersAfter(info, "Absolute upper-left X:");
  const auto y = numbersAfter(info, "Absolute upper-left Y:");
  const auto width = numbersAfter(info, "Width:");
  const auto height = numbersAfter(info, "Height:");
  const auto extents = numbersAfter(run("xprop", {"-id", id, "_NET_FRAME_EXTENTS"}), "=");
  const auto area = numbersAfter(run("xprop", {"-root", "_NET_WORKAREA"}), "=");
  if (x.empty() || y.empty() || width.empty() || height.empty() || extents.size() < 4 ||
      area.size() < 4)
    return ::testing::AssertionFailure() << "no geometry from the X server";
  const QRect frame(x[0] - extents[0], y[0] - extents[2], width[0] + extents[0] + extents[1],
                    height[0] + extents[2] + extents[3]);
  const QRect work(area[0], area[1], area[2], area[3]);
  if (work.contains(frame)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
         << frame.height() << " in device pixels, the work area " << work.width() << "x"
         << work.height();
}
// The window ids in an X property, in order.
std::vector<WId> windowIds(const QStringList& xpropArguments) {
  std::vector<WId> ids;
  const QString output = run("xprop", xpropArguments);
  const QRegularExpression hex("0x[0-9a-fA-F]+");
  for (auto match = hex.globalMatch(output.mid(output.indexOf('#'))); match.hasNext();)
    ids.push_back(static_cast<WId>(match.next().captured().toULongLong(nullptr, 16)));
  return ids;
}

using ossel::AgentKind;
using pellmoor::testing::PaintCounter;
using testing::processLoop;

QApplication& xApplication() {
  static QApplication* application = [] {
    static int argc = 1;
    static char name[] = "tavrin_app_window_geometry_tests";
    static char* argv[] = {name, nullptr};
    setenv("FONTCONFIG_FILE", PELLMOOR_TEST_DATA_DIR "/view/fonts.conf", 1);
    return new QApplication(argc, argv);
  }();
  return *application;
}

class WindowGeometry : public ::testing::Test {
protected:
  void SetUp() override {
    xApplication();
    for (const auto& folder : {support, home, project}) fs::create_directories(folder);
    makeModel(PreparedPaths{AppPaths(locations(support)), std::nullopt, false});
  }

  AppPaths::Locations locations(const fs::path& supportFolder) const {
    return {supportFolder,      root / "caches",        root / "uploads",
            root / "worktrees", fs::path(SKERRIT_PATH), "/bin/sh"};
  }

  void makeModel(PreparedPaths paths) {
    AppModel::Launch launch;
    launch.mainThread = &loop;
    launch.paths = std::move(paths);
    launch.defaults = std::make_shared<MemorySettings>();
    launch.isApplicationActive = [] { return true; };
    launch.terminalFactory = window::viewTerminalFactory(nullptr);
    model = std::make_unique<AppModel>(std::move(launch));
    model->launcher().environment = [this] { return environment; };
  }

  void TearDown() override {
    delete view.data();
    const auto leaders = model->paneProcessGroups();
    model->shutdown();
    endProcessGroups(leaders, 0ms);
    EXPECT_TRUE(waitFor([&] { return model->panesStillRunning() == 0; }));
    model.reset();
    pump();
  }

  // Opens the window as a start does and waits until the window manager has framed it.
  void open() {
    view = RootView::open(*model);
    view->beep = [this] { ++beeps; };
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.data()));
    ASSERT_TRUE(waitFor([&] { return view->frameGeometry().size() != view->size(); }))
        << "no window manager framed the window";
    pump();
  }

  bool waitFor(const std::function<bool()>& condition) {
    return pellmoor::testing::runLoopAndEventsUntil(loop, condition);
  }

  void pump() {
    for (int i = 0; i < 20; ++i) {
      loop.runUntil([] { return false; }, 5ms);
      QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
  }

  ossel::Uuid shell(const std::string& title) {
    return model->launcher().createPane(
        {title, project.string(), AgentKind::shell, std::nullopt, std::nullopt});
  }

  QRect screenArea() const { return view->screen()->availableGeometry(); }

  // The window, frame included, inside the screen's free area, and the window manager agrees.
  void expectWithinScreen(const std::string& when) {
    SCOPED_TRACE(when);
    pump();
    EXPECT_TRUE(screenArea().contains(view->frameGeometry()))
        << view->frameGeometry().x() << "," << view->frameGeometry().y() << " "
        << view->frameGeometry().width() << "×" << view->frameGeometry().height();
    for (auto* pane : view->workspaceView()->panes()) {
      EXPECT_GE(pane->width(), window::minimumPaneWidth);
      const QRect shown(pane->mapTo(view, QPoint()), pane->size());
      EXPECT_TRUE(view->rect().contains(shown));
    }
  }

  pellmoor::testing::TemporaryFolder root;
  fs::path support = root / "support";
  fs::path home = root / "home";
  fs::path project = root / "project";
  Environment environment{{"HOME", home.string()},
                          {"PATH", "/usr/bin:/bin"},
                          {"LANG", "C.UTF-8"},
                          {"TERM", "xterm-256color"}};
  vantrel::ManualRunLoop& loop = processLoop();
  std::unique_ptr<AppModel> model;
  QPointer<RootView> view;
  int beeps = 0;
};

// A first start: about two thirds of the screen, centred, with a compact toolbar row.
TEST_F(WindowGeometry, AFirstStartOpensCentredOnTwoThirdsOfTheScreen) {
  open();
  const QRect area = screenArea();
  EXPECT_EQ(view->size(), view->firstStartGeometry().size());
  EXPECT_GT(view->width(), RootView::minimumWidth);
  EXPECT_GT(view->height(), RootView::minimumHeight);
  EXPECT_TRUE(area.contains(view->frameGeometry()));
  const QPoint offset = view->frameGeometry().center() - area.center();
  EXPECT_LE(offset.manhattanLength(), 40) << offset.x() << "," << offset.y();
  auto* toolbar = view->findChild<QToolBar*>("toolbar");
  ASSERT_TRUE(toolbar);
  EXPECT_LE(toolbar->height(), 32);
}

// A first start, then a restart with four panes side by side, place the whole window, frame
// included, on the screen. The suite runs this again on a 1920×1080 screen at twice the scale:
// 960×540 logical pixels, less than the window's designed minimum, which gives way to the screen.
TEST_F(WindowGeometry, FirstAndRestoredStartsFitTheScreen) {
  auto expectOnScreen = [&](const std::string& when) {
    SCOPED_TRACE(when);
    waitFor([&] { return screenArea().contains(view->frameGeometry()); });
    pump();
    const QRect frame = view->frameGeometry();
    EXPECT_TRUE(screenArea().contains(frame))
        << frame.x() << "," << frame.y() << " " << frame.width() << "×" << frame.height() << " on "
        << screenArea().width() << "×" << screenArea().height();
    EXPECT_TRUE(frameInsideWorkAreaInDevicePixels(*view));
    EXPECT_LE(view->minimumSize().width(), view->availableContentSize().width());
    EXPECT_LE(view->minimumSize().height(), view->availableContentSize().height());
  };
  open();
  expectOnScreen("first start");

  const auto first = shell("first");
  ossel::Uuid last = first;
  // Four panes side by side, as a larger screen would have allowed: the shown window's room
  // would refuse the last of them here.
  model->manager().splitHasRoom = nullptr;
  for (int i = 0; i < 3; ++i)
    last = model->manager().splitPane(last, SplitAxis::horizontal, AgentKind::shell)->id();
  ASSERT_TRUE(
      waitFor([&] { return view->workspaceView() && view->workspaceView()->panes().size() == 4; }));
  pump();
  delete view.data();
  pump();
  open();
  ASSERT_TRUE(view->workspaceView());
  EXPECT_EQ(view->workspaceView()->panes().size(), 4u);
  expectOnScreen("restored with four panes");
}

// Four panes restored side by side open within the screen; splitting right until refused
// never takes the window past it (a refusal beeps and changes nothing, splitting down still
// works); a one-pane workspace selected afterwards lets the window shrink to its minimum.
TEST_F(WindowGeometry, TheWindowNeverOutgrowsTheScreen) {
  const auto first = shell("first");
  ossel::Uuid last = first;
  for (int i = 0; i < 3; ++i)
    last = model->manager().splitPane(last, SplitAxis::horizontal, AgentKind::shell)->id();
  const auto busy = model->manager().workspaceContaining(first)->id;
  open();
  ASSERT_TRUE(view->workspaceView());
  ASSERT_EQ(view->workspaceView()->panes().size(), 4u);
  expectWithinScreen("restored with four panes");

  int refused = 0;
  for (int step = 0; step < 4 && refused == 0; ++step) {
    const auto before = model->manager().workspaceContaining(first)->layout.leafIds().size();
    const int beepsBefore = beeps;
    view->workspaceView()->pane(last)->header()->splitRightButton()->click();
    pump();
    const auto after = model->manager().workspaceContaining(first)->layout.leafIds();
    expectWithinScreen("split right " + std::to_string(step));
    if (after.size() == before) {
      ++refused;
      EXPECT_EQ(beeps, beepsBefore + 1);
    } else {
      EXPECT_EQ(beeps, beepsBefore);
      last = after.back();
    }
  }
  EXPECT_EQ(refused, 1);
  const auto width = model->manager().workspaceContaining(first)->layout.leafIds().size();
  view->workspaceView()->pane(last)->header()->splitDownButton()->click();
  pump();
  EXPECT_EQ(model->manager().workspaceContaining(first)->layout.leafIds().size(), width + 1);
  expectWithinScreen("split down");

  // Another workspace of one pane: the window may be as small as its own minimum again.
  shell("alone");
  ASSERT_TRUE(waitFor([&] {
    return view->workspaceView() && view->workspaceView()->workspaceId() != busy &&
           view->workspaceView()->panes().size() == 1;
  }));
  pump();
  EXPECT_EQ(view->minimumSize(), QSize(RootView::minimumWidth, RootView::minimumHeight));
  view->resize(RootView::minimumWidth, RootView::minimumHeight);
  EXPECT_TRUE(waitFor(
      [&] { return view->size() == QSize(RootView::minimumWidth, RootView::minimumHeight); }));
}

// A working dot in the sidebar animates while the window is shown; minimised through the window
// manager, as its button does, nothing ticks or repaints; restored, the dot moves again.
TEST_F(WindowGeometry, AMinimisedWindowsDotsStayStill) {
  const auto pane = shell("working");
  open();
  ossel::AgentSession::Changes working;
  working.status = ossel::AgentStatus::running;
  model->manager().updateSession(pane, working);
  auto* list = view->sidebarView()->list();
  ASSERT_TRUE(waitFor([&] { return list->isAnimatingDots(); }));
  const std::string windowId = std::to_string(view->winId());

  ASSERT_EQ(std::system(("xdotool windowminimize --sync " + windowId).c_str()), 0);
  ASSERT_TRUE(waitFor([&] { return view->isMinimized(); }));
  pump();
  EXPECT_FALSE(list->isAnimatingDots());
  EXPECT_FALSE(window::DotTicker::shared().isRunning());
  PaintCounter counter(list->viewport());
  ASSERT_TRUE(pellmoor::testing::runEventsForLaps(window::DotTicker::intervalMs, 6));
  pump();
  EXPECT_EQ(counter.paints, 0);

  ASSERT_EQ(std::system(("xdotool windowactivate --sync " + windowId).c_str()), 0);
  ASSERT_TRUE(waitFor([&] { return !view->isMinimized() && view->windowHandle()->isExposed(); }));
  pump();
  EXPECT_TRUE(list->isAnimatingDots());
  counter.paints = 0;
  EXPECT_TRUE(waitFor([&] { return counter.paints > 0; }));
}

// A data folder that cannot be made (a file where its parent folder should be, as a read-only
// home is to a user): the start's error alert is the window's child for the window manager, in
// front of it and holding the keyboard; once Return presses its OK, the pane takes the keys typed.
TEST_F(WindowGeometry, AStartsErrorAlertIsInFrontOfItsWindowAndTakesTheKeyboard) {
  model->shutdown();
  model.reset();
  { std::ofstream blocking(root / "share"); }
  auto prepared = prepareSupportDirectory(AppPaths(locations(root / "share" / "pellmoor")),
                                          std::nullopt, root.path().string());
  ASSERT_TRUE(prepared.problem);
  makeModel(std::move(prepared));
  ASSERT_TRUE(model->errorMessage());
  shell("first");
  open();
  QPointer<QMessageBox> alert = view->errorAlert();
  ASSERT_TRUE(alert);
  ASSERT_TRUE(waitFor([&] { return alert->isVisible() && alert->windowHandle()->isExposed(); }));
  EXPECT_EQ(alert->text(), "Something went wrong");
  EXPECT_TRUE(
      alert->informativeText().startsWith("Could not create the Application Support folder"));
  // The whole message shows (at a fractional scale the alert's logical height is rounded: a
  // pixel may go).
  const auto* message = alert->findChild<QLabel*>("qt_msgbox_informativelabel");
  ASSERT_TRUE(message);
  EXPECT_GE(message->height() + 1, message->heightForWidth(message->width()));
  EXPECT_EQ(message->visibleRegion().boundingRect(), message->rect()) << "the message is cut";
  const WId shown = alert->winId();
  const WId main = view->winId();
  const auto owner = windowIds({"-id", QString::number(shown), "WM_TRANSIENT_FOR"});
  ASSERT_EQ(owner.size(), 1u) << "the alert is no child of any window";
  EXPECT_EQ(owner.front(), main);
  // In front of the window, and the window manager's active window.
  EXPECT_TRUE(waitFor([&] {
    const auto active = windowIds({"-root", "_NET_ACTIVE_WINDOW"});
    return !active.empty() && active.front() == shown;
  })) << "the alert does not take the keyboard";
  const auto stacking = windowIds({"-root", "_NET_CLIENT_LIST_STACKING"});
  const auto above = std::find(stacking.begin(), stacking.end(), shown);
  const auto below = std::find(stacking.begin(), stacking.end(), main);
  ASSERT_NE(above, stacking.end());
  ASSERT_NE(below, stacking.end());
  EXPECT_GT(above, below) << "the alert lies behind its window";

  // Keys go to the alert: Return presses OK.
  ASSERT_EQ(std::system("xdotool key Return"), 0);
  ASSERT_TRUE(waitFor([&] { return !alert || !alert->isVisible(); }));
  EXPECT_FALSE(model->errorMessage());
  // Then to the pane.
  const fs::path typed = root / "typed";
  ASSERT_TRUE(waitFor([&] { return QApplication::activeWindow() == view.data(); }));
  pump();
  ASSERT_EQ(std::system(("xdotool type --delay 20 'touch " + typed.string() + "'").c_str()), 0);
  ASSERT_EQ(std::system("xdotool key Return"), 0);
  EXPECT_TRUE(waitFor([&] { return fs::exists(typed); })) << "the pane took no keys";
}

// The phone's side of the link: what it was sent.
class PhoneInbox final : public PhoneLink {
public:
  std::vector<ossel::ProtocolError> errors;

  SendOutcome send(const ossel::Message& message, std::optional<ossel::Uuid>,
                   const std::string&) override {
    if (auto error = message.get<ossel::MessageKind::error>()) errors.push_back(*error);
    return SendOutcome::queued;
  }
  void sendAside(std::shared_ptr<const ossel::Message>, std::optional<ossel::Uuid>,
                 const std::string&) override {}
  void broadcast(const ossel::Message&, std::optional<ossel::Uuid>) override {}
  std::vector<std::string> linkedDevices() const override { return {"phone"}; }
  int outboxDepth() const override { return 0; }
  bool isCongested() const override { return false; }
  std::optional<std::string> deviceName(const std::string&) const override { return "phone"; }
};

// A phone's split takes the desktop's check: the screen's room for the workspace it splits,
// whichever workspace the window shows. A refused one changes nothing and tells the phone.
TEST_F(WindowGeometry, APhoneSplitIsRefusedWhereTheDesktopsWouldBe) {
  const auto first = shell("first");
  const auto busy = model->manager().workspaceContaining(first)->id;
  open();
  WorkerThreads workers;
  PhoneInbox inbox;
  PhoneFolders folders(inbox, model->manager(), model->defaults(), loop, workers, home.string());
  auto phoneSplit = [&](const ossel::Uuid& pane) {
    const auto errors = inbox.errors.size();
    folders.handle(ossel::Message::make<ossel::MessageKind::sessionSplit>(
                       ossel::SessionSplit{AgentKind::shell}),
                   pane, "phone");
    pump();
    return inbox.errors.size() == errors;
  };
  auto panesOf = [&](const ossel::Uuid& workspace) {
    for (const auto& shown : model->manager().workspaces())
      if (shown.id == workspace) return shown.layout.leafIds().size();
    return std::size_t(0);
  };

  std::size_t splits = 0;
  while (splits < 6 && phoneSplit(first)) {
    ++splits;
    expectWithinScreen("phone split " + std::to_string(splits));
  }
  ASSERT_GT(splits, 0u);
  ASSERT_LT(splits, 6u) << "no split was refused";
  ASSERT_EQ(inbox.errors.size(), 1u);
  EXPECT_EQ(inbox.errors[0].code, "no_room");
  EXPECT_EQ(inbox.errors[0].message,
            "There is no room on this computer's screen for another pane beside that one.");
  EXPECT_EQ(panesOf(busy), splits + 1);
  expectWithinScreen("phone split refused");
  // The desktop's own split of the same workspace is refused too.
  const int beepsBefore = beeps;
  view->workspaceView()->pane(first)->header()->splitRightButton()->click();
  pump();
  EXPECT_EQ(beeps, beepsBefore + 1);
  EXPECT_EQ(panesOf(busy), splits + 1);

  // With a one-pane workspace shown, the full one still has no room; the shown one has.
  const auto alone = shell("alone");
  ASSERT_TRUE(waitFor(
      [&] { return view->workspaceView() && view->workspaceView()->workspaceId() != busy; }));
  pump();
  EXPECT_FALSE(phoneSplit(first));
  EXPECT_EQ(panesOf(busy), splits + 1);
  EXPECT_TRUE(phoneSplit(alone));
  EXPECT_EQ(panesOf(model->manager().workspaceContaining(alone)->id), 2u);
  expectWithinScreen("phone split of the shown workspace");
}

} // namespace
} // namespace tavrin::app
