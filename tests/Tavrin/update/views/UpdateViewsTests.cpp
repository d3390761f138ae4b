// The update sheet and banner as real widgets over a real updater on the HTTPS test server:
// every state's title, details and buttons; the keys; the notes box; the working-agents
// warning over agents' statuses; the banner's visibility, hover and click; and their look
// against committed images.
#include "Tavrin/update/views/UpdateBanner.hpp"
#include "Tavrin/update/views/UpdateSheet.hpp"
#include "Tavrin/update/views/UpdateTexts.hpp"
#include "tests/Tavrin/update/UpdaterTestSupport.hpp"
#include "tests/Tavrin/window/WindowTestSupport.hpp"
#include "tests/Vantrel/view/GoldenImage.hpp"
#include "tests/support/LayoutCheck.hpp"
#include "tests/support/Wait.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextEdit>
#include <atomic>
#include <nlohmann/json.hpp>
#include <sched.h>
#include <thread>

namespace tavrin::update {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using pellmoor::test::HttpsReply;
using Kind = Updater::State::Kind;
using ossel::AgentStatus;

// Sample notes with a heading, a blank line and six bullets. Alone they feed the layout tests; the
// tests that need the notes box to overflow join two copies with a line break.
const std::string longNotes = "What's new in 1.1.0\n\n"
                              "• Panes keep their scrollback across restarts.\n"
                              "• The sidebar's search finds workspaces by folder.\n"
                              "• Permission banners show the full command.\n"
                              "• Phones reconnect faster after the computer wakes.\n"
                              "• Faster drawing of wide terminals.\n"
                              "• Many small fixes.";

// Adds a session manager and the widgets to the updater, server and loop that the base fixture
// sets up. The sheet holds references to the updater and the manager, so it has to be destroyed
// before either is replaced; remake, TearDown and the case loops all keep that order.
class UpdateViewsTest : public UpdaterTest {
protected:
  void SetUp() override {
    // Qt needs its application object before the first widget is made, so this comes ahead of
    // everything else.
    window::testing::windowTestApplication();
    UpdaterTest::SetUp();
    // The manager runs on the process loop and the updater on the fixture's own, which is why pump
    // has to drive both.
    manager = std::make_unique<SessionManager>(window::testing::processLoop(),
                                               window::testing::pathsIn(folder.path()));
  }
  void TearDown() override {
    // Views go before what they refer to. The pump afterwards runs what their destruction left
    // queued, while the base fixture is still whole.
    sheet.reset();
    host.reset();
    manager.reset();
    pump();
    UpdaterTest::TearDown();
  }

  void pump() {
    // Work in one loop can queue work in another: an updater result changes a label, which in turn
    // asks for a new layout. Repeating the round three times lets such chains settle.
    for (int i = 0; i < 3; ++i) {
      _loop.runUntilIdle();
      window::testing::processLoop().runUntilIdle();
      QApplication::processEvents(QEventLoop::AllEvents, 5);
      // Widgets given to deleteLater are not freed by processEvents outside a running event loop.
      // Without this line a replaced row would still be found by findChild, and the checks that a
      // row is gone would fail.
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }

  // The manifest offers 1.1.0 with these notes (and as required when asked).
  void offer(const std::string& notes, bool required = false) {
    // Going through a JSON value lets dump add the quotes and escape line breaks, so multi-line
    // notes stay one valid string. Empty notes leave the key out of the manifest instead of
    // sending an empty string.
    nlohmann::json text = notes;
    std::string extra = notes.empty() ? "" : ",\"notes\":" + text.dump();
    // The installed version is 1.0.0 in these tests, so a minimum of 1.1.0 puts it below the limit
    // and turns the offer into a required one.
    if (required) extra += R"(,"minimumVersion":"1.1.0")";
    serveManifest("1.1.0", "11", extra);
  }

  // A new updater; views of the old one go first.
  void remake() {
    sheet.reset();
    host.reset();
    make();
  }

  // Runs the updater's posted results one at a time, stopping at the first in that state.
  void stopAt(Kind kind) {
    // Draining the whole loop could carry the updater through a short-lived state such as
    // installing before anyone looked. Here the condition is looked at between single tasks, and
    // the thread sleeps a millisecond when nothing is ready.
    pellmoor::testing::waitUntil([&] { return _updater->state().kind == kind; }, realTimeout,
                                 [&] {
                                   if (!_loop.runOneReady()) std::this_thread::sleep_for(1ms);
                                 });
    // Tells a wait that ran out from one that succeeded. A fatal assertion only leaves this
    // helper, not the test, so the caller has to check the state again, as the case loop does.
    ASSERT_EQ(_updater->state().kind, kind);
  }

  // Builds a sheet for the updater's present state, whether or not the updater says one should be
  // presented, and replaces the earlier sheet. The reference is valid until the next openSheet,
  // remake or reset.
  UpdateSheet& openSheet() {
    UpdateSheet::Actions actions;
    // The actions are only recorded, so a click on Quit doesn't end the test process. The
    // isQuitting action stays unset here; the test of the closing rule supplies its own.
    actions.quit = [this] { calls.push_back("quit"); };
    actions.openAddress = [this](const QUrl& url) {
      calls.push_back("open " + url.toString().toStdString());
    };
    sheet = std::make_unique<UpdateSheet>(*_updater, *manager, actions);
    sheet->show();
    // Only the widgets' events: the updater's next step must wait for the test.
    for (int i = 0; i < 3; ++i) {
      QApplication::processEvents(QEventLoop::AllEvents, 5);
      QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return *sheet;
  }

  // Every resize the sheet asked of the window system answered: an X server's late answer to an
  // earlier request would otherwise be measured as the sheet's size.
  void settle() {
    // The order matters: the sync brings in the window system's answers, and the pump then lets
    // the layout act on them.
    QGuiApplication::sync();
    pump();
  }

  std::string text(const char* name) const {
    auto* label = sheet->findChild<QLabel*>(name);
    return label ? label->text().toStdString() : "<none>";
  }
  // Object names of the items between the header and the buttons, top to bottom.
  std::vector<std::string> details() const {
    std::vector<std::string> names;
    auto* column = sheet->layout();
    // The first item is the header and the last the button row, so both ends are left out. With
    // header, notes, warning and buttons the count is 4 and i takes 1 and 2; with header and
    // buttons alone the loop doesn't run and the list is empty.
    for (int i = 1; i + 1 < column->count(); ++i)
      if (auto* widget = column->itemAt(i)->widget())
        names.push_back(widget->objectName().toStdString());
    return names;
  }
  // Writes the button row as text in layout order: "|" stands for the stretch and a trailing "*"
  // marks the default button. {"|", "Retry", "OK*"} therefore means both buttons sit after the
  // stretch and Return presses OK.
  std::vector<std::string> buttons() const {
    std::vector<std::string> texts;
    auto* row = sheet->findChild<QWidget*>("actions");
    for (int i = 0; i < row->layout()->count(); ++i) {
      // Qt takes a single "&" in a button's text as a shortcut mark, so a visible one is stored
      // doubled. Turning "&&" back into "&" lets the tests write "Update & Restart" as the user
      // sees it.
      auto* item = row->layout()->itemAt(i);
      if (item->spacerItem())
        texts.push_back("|");
      else if (auto* button = qobject_cast<QPushButton*>(item->widget()))
        texts.push_back(button->text().replace("&&", "&").toStdString() +
                        (button->isDefault() ? "*" : ""));
    }
    return texts;
  }
  // Finds a button by the label the user sees. It returns null when there is none, and callers
  // that click the result directly rely on the state having that button.
  QPushButton* button(const char* label) const {
    for (auto* made : sheet->findChildren<QPushButton*>())
      if (made->text().replace("&&", "&") == label) return made;
    return nullptr;
  }

  // Starts a real pane and places it in a workspace of its own. The record begins idle, and the
  // wanted status is applied afterwards through the same update that later changes use.
  ossel::Uuid addAgent(AgentStatus status) {
    const auto id = ossel::Uuid::random();
    ossel::AgentSession record(id, "agent", folder.path().string(), ossel::AgentKind::claude,
                               AgentStatus::idle, std::nullopt, std::nullopt, 80, 24,
                               std::chrono::system_clock::time_point(), std::nullopt, std::nullopt,
                               std::nullopt);
    // With no arguments cat waits for input, so the pane's process stays alive without doing
    // anything by itself.
    manager->startPane(record, PaneCommand{"/bin/cat", {}, std::nullopt});
    // Counted are the panes of workspaces.
    Workspace workspace;
    workspace.id = ossel::Uuid::random();
    workspace.title = "work";
    workspace.cwd = folder.path().string();
    workspace.layout = PaneNode::leaf(id);
    // setWorkspaces is given the full list, so the new workspace is appended to the present ones.
    // Sending it alone would drop the panes of agents added earlier, and two working agents would
    // be counted as one.
    auto all = manager->workspaces();
    all.push_back(workspace);
    manager->setWorkspaces(all);
    setStatus(id, status);
    return id;
  }
  void setStatus(const ossel::Uuid& id, AgentStatus status) {
    ossel::AgentSession::Changes changes;
    changes.status = status;
    manager->updateSession(id, changes);
  }

  // Declared before the manager, which keeps its paths inside this folder, and so destroyed after
  // it.
  pellmoor::testing::TemporaryFolder folder;
  std::unique_ptr<SessionManager> manager;
  std::unique_ptr<QWidget> host;
  std::unique_ptr<UpdateSheet> sheet;
  // What the sheet asked of the application, in order, as "quit" or "open " and the address. It is
  // not cleared when a new sheet is opened.
  std::vector<std::string> calls;
};

// Each case drives a fresh updater into one state and only then opens the sheet, so this covers
// sheets built in a state. Changes under an open sheet are left to the tests below.
TEST_F(UpdateViewsTest, EachStateHasItsTitleDetailsAndButtons) {
  // The reach function must leave the updater in the given kind. Details and buttons use the
  // notation of the two helpers, where an empty details list means nothing stands between header
  // and buttons.
  struct Case {
    const char* name;
    std::function<void()> reach;
    Kind kind;
    std::string title;
    std::vector<std::string> details;
    std::vector<std::string> buttons;
  };
  const std::vector<std::string> okOnly{"|", "OK*"};
  const std::vector<Case> cases{
      {"idle", [] {}, Kind::idle, "Updates", {}, okOnly},
      {"checking",
       [&] {
         // A reply that stops before its first body byte and then stalls keeps the check
         // unfinished, so the checking state holds while the sheet is examined.
         auto stalled = HttpsReply::text(200, "{}");
         stalled.truncateAfter = 0;
         stalled.stall = true;
         _server.setReply("/manifest.json", stalled);
         // Called directly because no result will come: the check helper used by the other cases
         // is for checks that finish.
         _updater->checkForUpdates(Updater::CheckOrigin::user);
       },
       Kind::checking,
       "Checking for updates…",
       {"spinner"},
       okOnly},
      {"up to date",
       [&] {
         // The server offers exactly what is installed, 1.0.0 with build 10, so there is nothing
         // newer to show.
         serveManifest("1.0.0", "10");
         check(Updater::CheckOrigin::user);
       },
       Kind::upToDate,
       "You're up to date",
       {},
       okOnly},
      {"failed check",
       [&] {
         _server.setReply("/manifest.json", HttpsReply::text(500, "oops"));
         check(Updater::CheckOrigin::user);
       },
       Kind::failed,
       "Update problem",
       {"failure"},
       {"|", "Retry", "OK*"}},
      {"available with notes",
       [&] {
         offer("Faster panes.");
         check(Updater::CheckOrigin::user);
       },
       Kind::available,
       "Pellmoor 1.1.0 is available",
       {"notes"},
       {"Skip This Version", "|", "Later", "Update & Restart*"}},
      {"available without notes",
       [&] {
         offer("");
         check(Updater::CheckOrigin::user);
       },
       Kind::available,
       "Pellmoor 1.1.0 is available",
       {},
       {"Skip This Version", "|", "Later", "Update & Restart*"}},
      {"required",
       [&] {
         offer("Faster panes.", true);
         check(Updater::CheckOrigin::user);
       },
       Kind::required,
       "Update required — Pellmoor 1.1.0",
       {"notes", "requiredWarning"},
       {"Download Manually", "|", "Quit", "Update & Restart*"}},
      {"required after a failed install",
       [&] {
         // The check has to succeed first; only the archive is then made to fail. A required
         // release goes back to its required form after that, with the error added and the default
         // button now reading Retry.
         offer("", true);
         check(Updater::CheckOrigin::user);
         _server.setReply("/pellmoor.tar.zst", HttpsReply::text(404, ""));
         _updater->install(*_updater->state().release);
         // The state was required before the install too. The wait still means something because
         // install moves to downloading at once, so required can only be seen again after the
         // failure.
         waitForState(Kind::required);
       },
       Kind::required,
       "Update required — Pellmoor 1.1.0",
       {"requiredWarning", "installError"},
       {"Download Manually", "|", "Quit", "Retry*"}},
      {"downloading a required release",
       [&] {
         offer("", true);
         check(Updater::CheckOrigin::user);
         // No byte of the archive arrives, so the download can't finish. While it runs even a
         // required release has the plain title and no buttons, not even Quit.
         auto stalled = HttpsReply::text(200, _archive);
         stalled.truncateAfter = 0;
         stalled.stall = true;
         _server.setReply("/pellmoor.tar.zst", stalled);
         _updater->install(*_updater->state().release);
       },
       Kind::downloading,
       "Pellmoor 1.1.0 is available",
       {"download"},
       {"|"}},
      {"installing",
       [&] {
         check(Updater::CheckOrigin::user);
         _updater->install(*_updater->state().release);
         // Installing passes quickly into restarting, so the results are stepped one by one up to
         // it. The sheet is then opened without running the updater's loop, which keeps the state
         // in place.
         stopAt(Kind::installing);
       },
       Kind::installing,
       "Pellmoor 1.1.0 is available",
       {"installing"},
       {"|"}},
      {"restarting",
       [&] {
         check(Updater::CheckOrigin::user);
         _updater->install(*_updater->state().release);
         waitForState(Kind::restarting);
       },
       Kind::restarting,
       "Restarting into Pellmoor 1.1.0…",
       {"restarting"},
       {"|"}},
  };
  // The last case's sheet stays open after the loop, and the final expectation reads its text. The
  // restarting case therefore has to remain last in the table.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sheet.reset();
    // The previous case's installation ends before the tree is laid out again.
    _updater.reset();
    // A case that ran to the end has installed 1.1.0 over this tree. Laying it out again as 1.0.0
    // (10) makes the offer newer once more and keeps the expected "You have" line true.
    pellmoor::test::makeInstallRoot(_root, "1.0.0", "10");
    publishArchive("1.1.0", "11");
    serveManifest("1.1.0", "11");
    remake();
    c.reach();
    // Stops the test when a case didn't arrive where it should, so a timeout isn't reported as
    // wrong titles and buttons.
    ASSERT_EQ(_updater->state().kind, c.kind);
    openSheet();
    EXPECT_EQ(text("title"), c.title);
    // The running version, whatever the state.
    EXPECT_EQ(text("installed"), "You have 1.0.0 (10)");
    EXPECT_EQ(details(), c.details);
    EXPECT_EQ(buttons(), c.buttons);
    EXPECT_EQ(sheet->width(), UpdateSheet::sheetWidth);
  }
  // The texts the details carry.
  EXPECT_EQ(text("text"), "Installed. Restarting…");
}

// Keeps sheets open while the updater moves on, to show that they rebuild their details. The same
// 404 ends differently by kind of release: a required one returns to required, an available one
// becomes failed.
TEST_F(UpdateViewsTest, DetailTextsFollowTheUpdater) {
  offer("", true);
  remake();
  check(Updater::CheckOrigin::user);
  openSheet();
  auto* required = sheet->findChild<QWidget*>("requiredWarning");
  ASSERT_NE(required, nullptr);
  EXPECT_EQ(required->findChild<QLabel*>("text")->text().toStdString(),
            "This version is no longer supported. Update to keep using Pellmoor.");
  // A failed install returns to the required form with its error as the last item.
  _server.setReply("/pellmoor.tar.zst", HttpsReply::text(404, ""));
  // Return presses the default button, which starts the install. The state is already downloading
  // when the key press returns, before the updater's loop has run.
  QTest::keyClick(sheet.get(), Qt::Key_Return);
  EXPECT_EQ(_updater->state().kind, Kind::downloading);
  waitForState(Kind::required);
  // The updater has reached its state, but the sheet's rebuilding may still be queued, and
  // replaced rows are only deleted in the pump.
  pump();
  EXPECT_EQ(text("installError"), "Download failed: HTTP 404");
  EXPECT_EQ(details().back(), "installError");

  // A failed install of an available release: the failure text and OK.
  offer("");
  remake();
  check(Updater::CheckOrigin::user);
  openSheet();
  QTest::keyClick(sheet.get(), Qt::Key_Return);
  waitForState(Kind::failed);
  pump();
  EXPECT_EQ(text("failure"), "Download failed: HTTP 404");
  // Kept by value, because the sheet it comes from is gone by the time the plain colour is
  // compared with it.
  const QColor red = sheet->findChild<QLabel*>("failure")->palette().color(QPalette::WindowText);
  EXPECT_EQ(buttons(), (std::vector<std::string>{"|", "Retry", "OK*"}));
  // Retry installs the same release again.
  _server.setReply("/pellmoor.tar.zst", HttpsReply::text(200, _archive));
  // Nothing is checked again here. The updater still knows the release whose install failed, and
  // with the archive back on the server it runs through to restarting.
  button("Retry")->click();
  waitForState(Kind::restarting);

  // Against a failure, a build without an update feed is a plain state: its own title, the
  // news in the text colour, and OK alone.
  sheet.reset();
  // An empty manifest address stands for a build without a feed. No request is needed to find that
  // out, so the sheet can be opened straight after the check without running the loop.
  auto unconfigured = settings();
  unconfigured.manifestURL.clear();
  make(unconfigured);
  _updater->checkForUpdates(Updater::CheckOrigin::user);
  openSheet();
  EXPECT_EQ(text("title"), "Updates");
  EXPECT_EQ(text("failure"), "Updates are not configured for this build.");
  const QColor plain = sheet->findChild<QLabel*>("failure")->palette().color(QPalette::WindowText);
  EXPECT_NE(plain, red);
  EXPECT_EQ(plain, sheet->palette().color(QPalette::WindowText));
  EXPECT_EQ(buttons(), (std::vector<std::string>{"|", "OK*"}));
}

// At the user's font size (the application font, which the buttons use) every state keeps its
// parts inside the sheet and apart, its buttons at least their natural size and its texts
// whole; states reached while the sheet is open are measured again.
TEST_F(UpdateViewsTest, SheetsKeepTheirLayoutAtEveryFontSize) {
  // The first function prepares the updater before the sheet exists, the second changes the state
  // under the open sheet. An empty second function measures the sheet as it was first built.
  struct Case {
    const char* name;
    std::function<void()> before;
    std::function<void()> whileOpen;
  };
  // Waits for the updater to stop being busy instead of for a named state, since the same failure
  // ends as failed for an available release and as required for a required one.
  auto failInstall = [&] {
    _server.setReply("/pellmoor.tar.zst", HttpsReply::text(404, ""));
    _updater->install(*_updater->state().release);
    ASSERT_TRUE(_loop.runUntil([&] { return !_updater->state().isBusy(); }, realTimeout));
    pump();
  };
  const std::vector<Case> cases{
      {"available",
       [&] {
         offer(longNotes);
         check(Updater::CheckOrigin::user);
       },
       [] {}},
      {"downloading",
       [&] {
         check(Updater::CheckOrigin::user);
         auto stalled = HttpsReply::text(200, _archive);
         stalled.truncateAfter = 0;
         stalled.stall = true;
         // Only the reply is set up here; the install starts once the sheet is open, so the
         // progress row replaces the offer's parts in a sheet that already has a size.
         _server.setReply("/pellmoor.tar.zst", stalled);
       },
       [&] {
         _updater->install(*_updater->state().release);
         pump();
       }},
      {"failed", [&] { check(Updater::CheckOrigin::user); }, failInstall},
      {"failed check",
       [&] {
         _server.setReply("/manifest.json", HttpsReply::text(503, ""));
         check(Updater::CheckOrigin::user);
       },
       [] {}},
      {"required",
       [&] {
         offer("Security fixes.", true);
         check(Updater::CheckOrigin::user);
       },
       [] {}},
      {"required, failed",
       [&] {
         offer(longNotes, true);
         check(Updater::CheckOrigin::user);
       },
       failInstall},
  };
  const QFont original = QApplication::font();
  for (double points : {9.0, 12.5, 24.0}) {
    // The font belongs to the whole application, so it is set before the sheets are built and put
    // back after the loop for the tests that follow.
    QFont font = original;
    font.setPointSizeF(points);
    QApplication::setFont(font);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(points) + " points");
      sheet.reset();
      _updater.reset();
      pellmoor::test::makeInstallRoot(_root, "1.0.0", "10");
      publishArchive("1.1.0", "11");
      serveManifest("1.1.0", "11");
      remake();
      c.before();
      openSheet();
      c.whileOpen();
      pump();
      settle();
      for (const auto& problem : pellmoor::test::layoutProblems(sheet.get()))
        ADD_FAILURE() << problem;
      // The way out of a required sheet is always there.
      if (_updater->state().kind == Kind::required) {
        ASSERT_NE(button("Quit"), nullptr);
        EXPECT_TRUE(button("Quit")->isVisible());
        // Masking tests the Tab bit alone, so a policy that also takes focus by click, such as
        // StrongFocus, passes as well.
        EXPECT_EQ(button("Quit")->focusPolicy() & Qt::TabFocus, Qt::TabFocus);
      }
    }
  }
  QApplication::setFont(original);
}

// The cores this process may run on: a run pinned to two of the machine's cores that started a
// hog for each of its eight starved the tests running beside it.
unsigned usableCores() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  // Process 0 means the caller. If the mask can't be read, the machine's core count is used; that
  // may be 0 when unknown, which the test's minimum of two threads covers.
  if (sched_getaffinity(0, sizeof cores, &cores) != 0) return std::thread::hardware_concurrency();
  return static_cast<unsigned>(CPU_COUNT(&cores));
}

// A machine with every core busy: the sheet that changes while open (a failed installation of a
// required release with long notes) keeps its layout at the largest font, twenty times in a row.
TEST_F(UpdateViewsTest, SheetsKeepTheirLayoutWithEveryCoreBusy) {
  std::atomic<bool> busy{true};
  std::vector<std::thread> hogs;
  for (unsigned i = 0; i < std::max(2u, usableCores()); ++i)
    hogs.emplace_back([&busy] {
      // The volatile counter keeps the loop doing real work. The flag can be read relaxed, because
      // it only tells the threads to stop and no other data depends on it.
      volatile std::uint64_t spin = 0;
      while (busy.load(std::memory_order_relaxed)) spin = spin + 1;
    });
  const QFont original = QApplication::font();
  QFont font = original;
  font.setPointSizeF(24);
  QApplication::setFont(font);
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    sheet.reset();
    _updater.reset();
    pellmoor::test::makeInstallRoot(_root, "1.0.0", "10");
    publishArchive("1.1.0", "11");
    serveManifest("1.1.0", "11");
    offer(longNotes, true);
    remake();
    check(Updater::CheckOrigin::user);
    openSheet();
    _server.setReply("/pellmoor.tar.zst", HttpsReply::text(404, ""));
    // Started with the sheet already open, so the error row is added to a sheet that is at its
    // full size with the long notes.
    _updater->install(*_updater->state().release);
    ASSERT_TRUE(_loop.runUntil([&] { return !_updater->state().isBusy(); }, realTimeout));
    pump();
    settle();
    const auto problems = pellmoor::test::layoutProblems(sheet.get());
    for (const auto& problem : problems) ADD_FAILURE() << problem;
    // Leaves the loop and not the test, because the font must be put back and the threads stopped
    // and joined below. One bad run is enough to report.
    if (!problems.empty()) break;
  }
  QApplication::setFont(original);
  // Cleared before the joins, since the threads spin until they see it. Each must be joined, as
  // destroying a joinable std::thread ends the process.
  busy = false;
  for (auto& hog : hogs) hog.join();
}

// Percentages are cut, not rounded: 0.999 shows 99%, so 100% appears only for a complete download.
// A negative progress of -1 shows as 0%.
TEST_F(UpdateViewsTest, DownloadShowsTruncatedPercentages) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "Downloading… 0%"},   {0.5, "Downloading… 50%"}, {0.999, "Downloading… 99%"},
      {1.0, "Downloading… 100%"}, {-1, "Downloading… 0%"},
  };
  for (const auto& [progress, line] : cases) EXPECT_EQ(downloadLine(progress), line) << progress;

  // The sheet follows a real download that stops half-way.
  remake();
  check(Updater::CheckOrigin::user);
  auto stalled = HttpsReply::text(200, _archive);
  // Half the archive arrives and then nothing more, so progress comes to rest near 0.5. Waiting
  // for more than 0.4 leaves room for how the bytes are delivered.
  stalled.truncateAfter = _archive.size() / 2;
  stalled.stall = true;
  _server.setReply("/pellmoor.tar.zst", stalled);
  openSheet();
  QTest::keyClick(sheet.get(), Qt::Key_Return);
  ASSERT_TRUE(_loop.runUntil([&] { return _updater->state().progress > 0.4; }, realTimeout));
  pump();
  // Read after the pump, so that the number compared is the one the sheet has already been told
  // about.
  const double progress = _updater->state().progress;
  EXPECT_EQ(text("progressText"), downloadLine(progress));
  auto* bar = sheet->findChild<QProgressBar*>("progress");
  EXPECT_EQ(bar->value(), static_cast<int>(progress * bar->maximum()));
  // No buttons while busy; Return does nothing.
  EXPECT_EQ(buttons(), std::vector<std::string>{"|"});
}

TEST_F(UpdateViewsTest, NotesScrollInABoxAtMost140PointsHigh) {
  constexpr std::size_t cap = UpdateManifest::maximumNotesLength;
  std::string wide; // characters of two, three and four bytes, at the cap
  // Each round adds two characters and the last line two more. With a cap of 10 the loop runs four
  // times, giving 8 + 2 = 10. The cap counts characters, not bytes, which is why the text mixes
  // lengths: a byte count would cut it early.
  for (std::size_t i = 0; i + 1 < cap / 2; ++i) wide += "é€";
  wide += "é🙂";
  // An empty shown text means the notes appear whole. It also decides whether the line about cut
  // notes is expected.
  struct Case {
    const char* name;
    std::string notes;
    bool scrolls;
    std::string shown; // when not the notes themselves
  };
  const Case cases[] = {
      {"short", "One fix.", false, {}},
      {"long", longNotes + "\n" + longNotes, true, {}},
      {"unbroken", std::string(2000, 'x'), true, {}},
      {"unbroken at the cap", wide, true, {}},
      // The updater keeps the first characters of longer notes, and the sheet says so.
      {"past the cap", wide + "ü" + std::string(100'000, 'y'), true, wide},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    offer(c.notes);
    remake();
    check(Updater::CheckOrigin::user);
    openSheet();
    auto* area = sheet->findChild<QTextEdit*>("notesArea");
    ASSERT_NE(area, nullptr);
    EXPECT_LE(area->height(), UpdateSheet::notesMaximumHeight);
    // A scroll bar's maximum is above 0 only when the content is taller than the view. The
    // horizontal one must stay at 0 even for 2000 letters without a space, which proves that long
    // runs wrap.
    EXPECT_EQ(area->verticalScrollBar()->maximum() > 0, c.scrolls);
    EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0);
    // Shown as they are, but for the break opportunities that wrap long runs, which a copy
    // leaves out.
    const std::string shown = c.shown.empty() ? c.notes : c.shown;
    // U+200B is the zero-width space that offers the break opportunities. It is removed here
    // before comparing, but not from the clipboard text below, so the second comparison shows that
    // a copy has none.
    EXPECT_EQ(area->toPlainText().remove(QChar(0x200B)).toStdString(), shown);
    area->selectAll();
    area->copy();
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), shown);
    auto* cut = sheet->findChild<QLabel*>("notesCut");
    EXPECT_EQ(cut != nullptr, !c.shown.empty());
    if (cut) {
      EXPECT_EQ(cut->text().toStdString(), notesCutLine());
    }
    auto* card = sheet->findChild<QWidget*>("notes");
    if (!cut) {
      // Without the cut line the card is the text area and 20 more in height. With it the card
      // holds a further row, so its height isn't compared.
      EXPECT_EQ(card->height(), area->height() + 20);
    }
  }
}

TEST_F(UpdateViewsTest, KeysAndCloseFollowTheRequiredRule) {
  // Available: Escape is "Later": the sheet closes, the offer stays.
  remake();
  check(Updater::CheckOrigin::user);
  // A check asked for by the user also raises the presented flag. It is confirmed first, so that
  // finding it lowered after Escape means something.
  ASSERT_TRUE(_updater->isSheetPresented());
  openSheet();
  QTest::keyClick(sheet.get(), Qt::Key_Escape);
  EXPECT_FALSE(sheet->isVisible());
  EXPECT_FALSE(_updater->isSheetPresented());
  EXPECT_EQ(_updater->state().kind, Kind::available);

  // Required: neither Escape nor the window's close dismisses it.
  offer("", true);
  remake();
  check(Updater::CheckOrigin::user);
  openSheet();
  QTest::keyClick(sheet.get(), Qt::Key_Escape);
  sheet->close();
  pump();
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_TRUE(_updater->isSheetPresented());
  // The application quitting closes it (quitting closes every window first).
  bool quitting = false;
  // Only isQuitting is set, as no button is pressed on this sheet. It refers to a local variable,
  // so the sheet is replaced by openSheet further down, before the variable goes out of scope.
  UpdateSheet::Actions actions;
  actions.isQuitting = [&] { return quitting; };
  sheet = std::make_unique<UpdateSheet>(*_updater, *manager, actions);
  sheet->show();
  sheet->close();
  EXPECT_TRUE(sheet->isVisible());
  quitting = true;
  sheet->close();
  EXPECT_FALSE(sheet->isVisible());
  // So does the updater taking it away.
  openSheet();
  // The release is still required. Lowering the flag alone is enough for the close to be accepted.
  _updater->setSheetPresented(false);
  sheet->close();
  EXPECT_FALSE(sheet->isVisible());
}

// Covers what each button does to the updater's state, to its presented flag and to the recorded
// actions. Download Manually and Quit only call out: the sheet stays up and the release stays
// required.
TEST_F(UpdateViewsTest, ButtonsDoWhatTheySay) {
  offer("", true);
  remake();
  check(Updater::CheckOrigin::user);
  openSheet();
  button("Download Manually")->click();
  button("Quit")->click();
  EXPECT_EQ(calls, (std::vector<std::string>{"open " + _server.url("/pellmoor.tar.zst"), "quit"}));
  EXPECT_TRUE(sheet->isVisible());
  EXPECT_EQ(_updater->state().kind, Kind::required);

  offer("");
  remake();
  check(Updater::CheckOrigin::user);
  openSheet();
  button("Later")->click();
  EXPECT_FALSE(_updater->isSheetPresented());
  EXPECT_EQ(_updater->state().kind, Kind::available);
  // Later lowered the flag but kept the offer, so a new sheet on the same updater shows the same
  // buttons, and Skip This Version can be tried without another check.
  openSheet();
  button("Skip This Version")->click();
  EXPECT_EQ(_updater->state().kind, Kind::upToDate);
  // The skip is stored in the defaults by version. The state turns to up to date although the
  // server still offers 1.1.0.
  EXPECT_EQ(_defaults->string(Updater::skippedVersionKey), "1.1.0");
  EXPECT_FALSE(_updater->isSheetPresented());

  // Skipping has already lowered the flag. It is raised again so that the expectation after OK can
  // fail if the button does nothing.
  _updater->setSheetPresented(true);
  openSheet();
  button("OK")->click();
  EXPECT_FALSE(_updater->isSheetPresented());
  EXPECT_EQ(_updater->state().kind, Kind::upToDate);
}

TEST_F(UpdateViewsTest, WorkingAgentsAreCountedFromTheirStatuses) {
  struct Case {
    std::vector<AgentStatus> statuses;
    std::string warning;
  };
  // Running agents and those waiting for permission count as working; agents waiting for input,
  // idle, done or failed don't. An empty warning means the row must be absent, not merely blank.
  const Case cases[] = {
      {{AgentStatus::running}, "1 agent is working — updating restarts Pellmoor and stops them."},
      {{AgentStatus::running, AgentStatus::waitingPermission},
       "2 agents are working — updating restarts Pellmoor and stops them."},
      {{AgentStatus::waitingInput, AgentStatus::idle, AgentStatus::done, AgentStatus::error}, ""},
  };
  remake();
  check(Updater::CheckOrigin::user);
  for (const auto& c : cases) {
    std::vector<ossel::Uuid> agents;
    for (auto status : c.statuses) agents.push_back(addAgent(status));
    openSheet();
    auto* row = sheet->findChild<QWidget*>("workingWarning");
    EXPECT_EQ(row ? row->findChild<QLabel*>("text")->text().toStdString() : "", c.warning);
    // The sheet follows status changes while it is open.
    for (const auto& id : agents) setStatus(id, AgentStatus::done);
    pump();
    EXPECT_EQ(sheet->findChild<QWidget*>("workingWarning"), nullptr);
  }
}

TEST_F(UpdateViewsTest, BannerShowsOnlyAnOfferBrightensOnHoverAndOpensTheSheet) {
  remake();
  host = std::make_unique<QWidget>();
  // A fixed width and no margins or spacing, so that the column's height at the end is the
  // banner's alone.
  host->setFixedWidth(270);
  auto* column = new QVBoxLayout(host.get());
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // Parented to the host, which deletes it. The stretch below takes the spare height, so the
  // banner keeps its natural size.
  auto* banner = new UpdateBanner(*_updater, host.get());
  column->addWidget(banner);
  column->addStretch(1);
  host->show();
  pump();
  EXPECT_FALSE(banner->isVisible());

  offer("", true);
  check(Updater::CheckOrigin::user);
  pump();
  EXPECT_TRUE(banner->isVisible());
  EXPECT_EQ(banner->findChild<QLabel*>("heading")->text(), "Update available");
  EXPECT_EQ(banner->findChild<QLabel*>("version")->text(), "Pellmoor 1.1.0");
  // Both kinds of offer show the banner: the required one above and now the ordinary one.
  offer("");
  check(Updater::CheckOrigin::user);
  pump();
  EXPECT_TRUE(banner->isVisible());

  // Hover: the fill goes from 0.10 to 0.16 of the accent; the border stays.
  auto* button = banner->button();
  // Draws the button into an image and reads two pixels in the middle of its width: 4 down for the
  // fill and 0 for the border. The image is in device pixels, so positions are scaled; at a ratio
  // of 2 the fill is read at row 8.
  auto sample = [&] {
    const QImage image = button->grab().toImage();
    const double ratio = image.devicePixelRatio();
    return std::pair{image.pixelColor(QPoint(int(button->width() / 2 * ratio), int(4 * ratio))),
                     image.pixelColor(QPoint(int(button->width() / 2 * ratio), 0))};
  };
  // The accent at an opacity over a colour.
  auto over = [](const QColor& under, double opacity) {
    // Plain mixing for each channel: the colour below plus the opacity times the distance to the
    // accent. From 40 towards 140 at 0.10 gives 50.
    const QColor accent = window::Theme::accent.toQColor();
    return QColor::fromRgbF(float(under.redF() + (accent.redF() - under.redF()) * opacity),
                            float(under.greenF() + (accent.greenF() - under.greenF()) * opacity),
                            float(under.blueF() + (accent.blueF() - under.blueF()) * opacity));
  };
  // Allows three levels of 255 in each channel, as drawing rounds blended colours to whole levels.
  auto near = [](const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 3 && std::abs(a.green() - b.green()) <= 3 &&
           std::abs(a.blue() - b.blue()) <= 3;
  };
  // The button is grabbed without its host, so the see-through fill would have no known colour
  // under it. Filling the button's own background with the panel colour gives the expected mix a
  // fixed base.
  QPalette panel = host->palette();
  panel.setColor(QPalette::Window, window::Theme::panel.toQColor());
  panel.setColor(QPalette::Button, window::Theme::panel.toQColor());
  button->setPalette(panel);
  button->setAutoFillBackground(true);
  const QColor under = window::Theme::panel.toQColor();
  // The platform's pointer may rest on it from the start.
  QEvent start(QEvent::Leave);
  QApplication::sendEvent(button, &start);
  // Fill over the panel, and the border's 0.35 over the fill, whatever the fill.
  for (const double fill : {UpdateBanner::fillOpacity, UpdateBanner::hoveredFillOpacity}) {
    SCOPED_TRACE(fill);
    // The resting fill is sampled first and the enter event sent only in the second round, so the
    // order of the two opacities matters.
    if (fill == UpdateBanner::hoveredFillOpacity) {
      QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
      QApplication::sendEvent(button, &enter);
    }
    EXPECT_EQ(banner->isHovered(), fill == UpdateBanner::hoveredFillOpacity);
    const auto [fillPixel, borderPixel] = sample();
    EXPECT_TRUE(near(fillPixel, over(under, fill))) << fillPixel.name().toStdString();
    // The border lies over the fill, so the expected colour is mixed twice: the fill over the
    // panel, then the accent at 0.35 over that result.
    EXPECT_TRUE(near(borderPixel, over(over(under, fill), 0.35)))
        << borderPixel.name().toStdString();
  }
  // The loop compares the pixels with these same constants and would follow any change to them.
  // Here the values themselves are pinned.
  EXPECT_DOUBLE_EQ(UpdateBanner::fillOpacity, 0.10);
  EXPECT_DOUBLE_EQ(UpdateBanner::hoveredFillOpacity, 0.16);
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(button, &leave);
  EXPECT_FALSE(banner->isHovered());

  // The user's checks raised the flag, so it is lowered first to make the click's effect visible.
  _updater->setSheetPresented(false);
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_TRUE(_updater->isSheetPresented());

  // Busy states and every other state show nothing, and take no space.
  _updater->install(*_updater->state().release);
  pump();
  EXPECT_FALSE(banner->isVisible());
  // A hidden widget takes no room in its layout, and margins, spacing and stretch add nothing, so
  // the whole column shrinks to 0.
  EXPECT_EQ(column->sizeHint().height(), 0);
  // Lets the install started above run to its end before the fixture is taken down.
  waitForState(Kind::restarting);
}

// ----- Look ------------------------------------------------------------------------------------

std::string goldenName(const QWidget& widget, const std::string& name) {
  // Screens of double density have their own images, since a grab there has more pixels: "banner"
  // becomes "update-banner" or "update-banner@2x".
  return "update-" + name + (widget.devicePixelRatioF() >= 2 ? "@2x" : "");
}

TEST_F(UpdateViewsTest, GoldenSheets) {
  struct Case {
    const char* name;
    std::function<void()> reach;
  };
  const Case cases[] = {
      {"available-long-notes",
       [&] {
         // Doubled so that the box overflows and the image includes its scrolling form.
         offer(longNotes + "\n" + longNotes);
         check(Updater::CheckOrigin::user);
       }},
      {"required-install-error",
       [&] {
         offer("Security fixes.", true);
         check(Updater::CheckOrigin::user);
         _server.setReply("/pellmoor.tar.zst", HttpsReply::text(404, ""));
         _updater->install(*_updater->state().release);
         waitForState(Kind::required);
       }},
      {"downloading",
       [&] {
         check(Updater::CheckOrigin::user);
         auto stalled = HttpsReply::text(200, _archive);
         // The stall holds progress at one place, so the bar and its percentage look the same in
         // every run.
         stalled.truncateAfter = _archive.size() / 2;
         stalled.stall = true;
         _server.setReply("/pellmoor.tar.zst", stalled);
         _updater->install(*_updater->state().release);
         ASSERT_TRUE(
             _loop.runUntil([&] { return _updater->state().progress >= 0.5; }, realTimeout));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sheet.reset();
    // The install tree isn't laid out again here, because none of these cases completes an
    // installation.
    publishArchive("1.1.0", "11");
    serveManifest("1.1.0", "11");
    remake();
    c.reach();
    openSheet();
    const auto result =
        vantrel::testing::compareWithGolden(sheet->grab().toImage(), goldenName(*sheet, c.name));
    EXPECT_TRUE(result.passed) << result.message;
  }
}

TEST_F(UpdateViewsTest, GoldenBanner) {
  remake();
  check(Updater::CheckOrigin::user);
  host = std::make_unique<QWidget>();
  host->setFixedWidth(270);
  // The banner's fill is partly transparent, so the host is painted in the panel colour to give
  // the image the background it is mixed with.
  host->setAutoFillBackground(true);
  QPalette panel = host->palette();
  panel.setColor(QPalette::Window, window::Theme::panel.toQColor());
  host->setPalette(panel);
  auto* column = new QVBoxLayout(host.get());
  column->setContentsMargins(0, 8, 0, 0);
  auto* banner = new UpdateBanner(*_updater, host.get());
  column->addWidget(banner);
  host->show();
  pump();
  // The platform's pointer may rest on it from the start.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(banner->button(), &leave);
  // Asserted before the image is taken: a pointer resting on the banner would otherwise show up as
  // a wrong picture instead of a wrong state.
  ASSERT_FALSE(banner->isHovered());
  auto plain =
      vantrel::testing::compareWithGolden(host->grab().toImage(), goldenName(*host, "banner"));
  EXPECT_TRUE(plain.passed) << plain.message;
  // A hover is made by sending the event, without moving the pointer. The state changes at once
  // and grab draws anew, so no pump is needed between them.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(banner->button(), &enter);
  ASSERT_TRUE(banner->isHovered());
  auto hovered = vantrel::testing::compareWithGolden(host->grab().toImage(),
                                                     goldenName(*host, "banner-hovered"));
  EXPECT_TRUE(hovered.passed) << hovered.message;
}

} // namespace
} // namespace tavrin::update
