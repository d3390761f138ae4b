// The diagnostics pane in a bare window on an X server: the real session manager and relay
// bridge, real bash with a start-up file in a temporary home, journalctl doubles first on the
// PATH, the clipboard, and the real journal where journald runs.
#include "DiagnosticsTestSupport.hpp"
#include "Log/Log.hpp"
#include "Log/journal/JournalSink.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/relay/RelayBridgeOptions.hpp"
#include "Tavrin/sheets/DiagnosticsPane.hpp"
#include "Tavrin/window/Style.hpp"
#include "Tavrin/window/Theme.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/Tavrin/sessions/TestPaths.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/Wait.hpp"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>
#include <gtest/gtest.h>
#include <thread>

namespace tavrin::sheets {
namespace {

using tavrin::testing::processLoop;

using namespace std::chrono_literals;
using namespace testing;
namespace words = diagnostics::text;

// Qt allows one application object per process, so it is made on first use and shared by the
// tests. Its argc and argv are static because QApplication keeps referring to them for as long as
// it lives. It is not deleted, which keeps it out of the destruction of statics at exit.
QApplication& xApplication() {
  static QApplication* application = [] {
    static int argc = 1;
    static char name[] = "tavrin_diagnostics_pane_tests";
    static char* argv[] = {name, nullptr};
    // Has to be set before the application is constructed, because Qt chooses its style from the
    // environment.
    setenv("QT_STYLE_OVERRIDE", "Fusion", 1);
    auto* made = new QApplication(argc, argv);
    QApplication::setPalette(window::Theme::palette());
    return made;
  }();
  return *application;
}

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

// A copy of one row at one moment. It does not follow later changes, so tests fetch it again after
// waiting.
struct ShownRow {
  QString title, detail, symbol;
  QColor tint;
};

class DiagnosticsPaneTest : public ::testing::Test {
protected:
  // Builds what the pane needs but not the pane itself, so a test can still write scripts and
  // change config before it calls open(). The application comes first because no widget may exist
  // without it, and the manager comes before the bridge that is built on it.
  DiagnosticsPaneTest() {
    xApplication();
    fs::create_directories(folder / "support");
    writeScript(folder / "bin/skerrit", "#!/bin/sh\n");
    AppPaths::Locations locations;
    locations.supportDirectory = folder / "support";
    locations.cachesDirectory = folder / "caches";
    locations.uploadsDirectory = folder / "uploads";
    locations.worktreesDirectory = folder / "worktrees";
    locations.helperTool = folder / "bin/skerrit";
    locations.loginShell = "/bin/bash";
    manager = std::make_unique<SessionManager>(loop, AppPaths(locations));
    bridge =
        std::make_unique<RelayBridge>(*manager, RemoteIdentityStore{ossel::SecretStore(""), ""},
                                      defaults, loop, RelayBridge::Options{});
    // HOME points a login bash at start-up files in the temporary folder. The "path" folder stands
    // first on PATH, so a journalctl script written there is found before the system's own.
    config.environment = std::vector<std::string>{
        "HOME=" + folder.path().string(), "PATH=" + (folder / "path").string() + ":/usr/bin:/bin"};
    fs::create_directories(folder / "path");
  }
  // The order matters. The window goes first and takes the pane with it, then the background runs
  // are waited for, then the bridge goes before the manager it was built on. The last turn of the
  // loop drains what is still posted, since the loop outlives this test and would carry it into
  // the next.
  ~DiagnosticsPaneTest() override {
    window.reset();
    waitForRuns();
    bridge.reset();
    manager.reset();
    loop.runUntilIdle();
  }

  void open() {
    window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    // The window owns the pane through Qt's parent link, so this plain pointer dangles once the
    // window is reset.
    pane = new DiagnosticsPane(*manager, *bridge, defaults, config, window.get());
    layout->addWidget(pane);
    window->resize(520, 720);
    window->show();
    pump();
  }
  // Work posted to the loop runs first, so that the widget changes it causes are handled by Qt in
  // the same call. The 5 is Qt's limit in milliseconds.
  void pump() {
    loop.runUntilIdle();
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  // The loop runs when it is told to and not by itself, so a plain wait would never see a posted
  // result. Each step sleeps 5 ms to let other threads work and then pumps.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
    pump();
    return pellmoor::testing::waitUntil(done, timeout, [&] {
      std::this_thread::sleep_for(5ms);
      pump();
    });
  }
  // The count can reach zero while the last result is still queued, so one more pump delivers it.
  void waitForRuns() {
    pumpUntil([] { return diagnostics::Runs::running() == 0; }, 30s);
    pump();
  }
  // The rows of a section as drawn, in order.
  std::vector<ShownRow> shownRows() const {
    std::vector<ShownRow> rows;
    for (auto* row : pane->findChildren<QWidget*>("checkRow")) {
      auto* title = row->findChild<QLabel*>("rowTitle");
      auto* symbol = row->findChild<window::SymbolLabel*>("rowSymbol");
      auto* detail = row->findChild<QLabel*>("rowDetail");
      // The detail comes from the row's property, which holds the full text, because the label may
      // show a shortened one.
      rows.push_back({title->text(), row->property("rowDetail").toString(),
                      QString::fromStdString(symbol->symbol()),
                      title->palette().color(QPalette::WindowText)});
      // Leaves room for one added character, such as an ellipsis: a detail of 20 characters may
      // show as at most 21.
      EXPECT_TRUE(detail->text().size() <= row->property("rowDetail").toString().size() + 1);
    }
    return rows;
  }
  std::optional<ShownRow> shownRow(const QString& title) const {
    for (auto& row : shownRows())
      if (row.title == title) return row;
    return std::nullopt;
  }

  vantrel::ManualRunLoop& loop = processLoop();
  pellmoor::testing::TemporaryFolder folder;
  MemorySettings defaults;
  std::unique_ptr<SessionManager> manager;
  std::unique_ptr<RelayBridge> bridge;
  diagnostics::RunConfiguration config;
  std::unique_ptr<QWidget> window;
  DiagnosticsPane* pane = nullptr;
};

// Tints are compared for equality, so these numbers must change together with the pane's colours.
const QColor green = QColor::fromRgbF(0.20f, 0.83f, 0.60f);
const QColor amber = QColor::fromRgbF(0.96f, 0.65f, 0.14f);

TEST_F(DiagnosticsPaneTest, RowsShowCheckingThenTheFoundPathAndTheRelaysState) {
  // This folder is not on the PATH given in config. The start-up file below adds it, so finding
  // the program shows that bash ran as a login shell, and that its greeting was not taken for the
  // path.
  writeScript(folder / "bin/claude", "#!/bin/sh\n");
  // The greeting waits a little, so the lookup is seen running.
  std::ofstream(folder / ".bash_profile")
      << "sleep 0.5\necho 'Hello'\nexport PATH=" << (folder / "bin").string() << ":$PATH\n";
  // A plain empty file is enough for the row to show this path; nothing listens on it.
  std::ofstream(folder / "support/hooks.sock");
  open();

  // Read straight after opening, while the start-up file still sleeps for half a second. A running
  // check looks like a warning, with the triangle and the amber tint.
  auto claude = shownRow("Claude Code CLI");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->detail, qs(std::string(words::checking)));
  EXPECT_EQ(claude->symbol, "exclamationmark.triangle.fill");
  EXPECT_EQ(claude->tint, amber);

  ASSERT_TRUE(pumpUntil([&] { return pane->checkedClaude(); }));
  claude = shownRow("Claude Code CLI");
  EXPECT_EQ(claude->detail, qs((folder / "bin/claude").string()));
  EXPECT_EQ(claude->symbol, "checkmark.circle.fill");
  EXPECT_EQ(claude->tint, green);

  const auto rows = shownRows();
  // Stops the test on a wrong count, because the code below indexes rows up to 4.
  ASSERT_EQ(rows.size(), 5u);
  const std::vector<std::pair<QString, QString>> expected{
      {"Claude Code CLI", qs((folder / "bin/claude").string())},
      {"Hook socket", qs((folder / "support/hooks.sock").string())},
      {"skerrit helper", qs((folder / "bin/skerrit").string())},
      {"Claude panes reporting status", "0 of 0"},
      {"Relay", "Not paired · "},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(rows[i].title, expected[i].first);
    EXPECT_EQ(rows[i].detail, expected[i].second);
  }
  EXPECT_EQ(rows[4].tint, amber);
  EXPECT_TRUE(pane->relayErrorLabel()->isHidden());

  bridge->setError("The relay refused.\nTry again.");
  // The error reaches the label through the loop, so it needs a pump. The line break in it must
  // come out as a space.
  pump();
  EXPECT_TRUE(pane->relayErrorLabel()->isVisible());
  EXPECT_EQ(pane->relayErrorLabel()->text(), "The relay refused. Try again.");
  EXPECT_EQ(pane->footerLabel()->text(), qs(std::string(words::footer)));
}

TEST_F(DiagnosticsPaneTest, AHangingJournalShowsTheNoLinesTextWhichCopyPutsOnTheClipboard) {
  // The script records its own process id, starts one sleep in the background and turns itself
  // into another with exec, which keeps that id. Ending just the recorded process would leave the
  // background sleep alive, so the limit has to end the whole group.
  writeScript(folder / "path/journalctl", "#!/bin/sh\necho $$ >> '" +
                                              (folder / "journal.pids").string() +
                                              "'\nsleep 30 &\nexec sleep 30\n");
  config.timeout = 1s;
  open();
  EXPECT_TRUE(pane->loadButton()->isVisible());
  EXPECT_FALSE(pane->viewer()->isVisible());
  EXPECT_EQ(pane->loadButton()->text(), qs(std::string(words::load)));

  pane->loadButton()->click();
  // Checked without pumping: the click itself must change the text and disable the button.
  EXPECT_EQ(pane->loadButton()->text(), qs(std::string(words::loading)));
  EXPECT_FALSE(pane->loadButton()->isEnabled());
  // The wait of 8 s lies between the 1 s limit and the 30 s sleeps, so it fails if the pane waits
  // for the script to end on its own.
  ASSERT_TRUE(pumpUntil([&] { return !pane->isLoadingLogs(); }, 8s));
  EXPECT_FALSE(pane->loadButton()->isVisible());
  EXPECT_TRUE(pane->viewer()->isVisible());
  EXPECT_EQ(pane->logView()->toPlainText(), qs(std::string(words::noLines)));
  const int group = std::stoi(readAll(folder / "journal.pids"));
  EXPECT_TRUE(groupEnds(group)) << "journalctl's group outlived the limit";

  // A known earlier value, so the check below cannot pass on what the clipboard already held.
  QApplication::clipboard()->setText("before");
  pane->copyButton()->click();
  EXPECT_EQ(QApplication::clipboard()->text(), qs(std::string(words::noLines)));

  // The pane goes away while a reload still runs: its result is dropped.
  pane->reloadButton()->click();
  EXPECT_EQ(pane->reloadButton()->text(), qs(std::string(words::loading)));
  // Unlike the load button, the reload button stays enabled while it loads. The test with
  // overlapping reloads depends on this.
  EXPECT_TRUE(pane->reloadButton()->isEnabled());
  // Deletes the pane in the middle of a run. Waiting for the run afterwards also delivers its
  // result, which must not reach the deleted pane.
  window.reset();
  waitForRuns();
}

// A long log opens at its newest line, after a reload as well. (journalctl is asked for the
// newest entry first.)
TEST_F(DiagnosticsPaneTest, TheLogOpensAtTheNewestLine) {
  writeScript(folder / "path/journalctl",
              "#!/bin/sh\nfor n in $(seq 200 -1 1); do\n"
              "printf '{\"SUBSYSTEM\":\"pellmoor\",\"CATEGORY\":\"settings\","
              "\"MESSAGE\":\"line %s\"}\\n' $n\ndone\n");
  open();
  for (auto* button : {pane->loadButton(), pane->reloadButton()}) {
    button->click();
    ASSERT_TRUE(pumpUntil([&] { return !pane->isLoadingLogs(); }));
    pump();
    auto* bar = pane->logView()->verticalScrollBar();
    // Without something to scroll, value and maximum would both be 0 and the next check would
    // prove nothing.
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    // The last line is within the visible part of the view.
    const QTextCursor cursor = pane->logView()->textCursor();
    EXPECT_TRUE(cursor.block().text().endsWith("line 200")) << cursor.block().text().toStdString();
    EXPECT_TRUE(pane->logView()->viewport()->rect().contains(pane->logView()->cursorRect()));
    // Back to the top, so that the reload in the second round has to scroll down itself.
    bar->setValue(0);
  }
}

TEST_F(DiagnosticsPaneTest, AReloadDuringALoadLeavesTheNewestText) {
  // The first and third runs answer at once, the second after a while; each run takes the next
  // number.
  const std::string runs = (folder / "runs").string();
  // mkdir fails when the folder exists, so even overlapping runs get different numbers: the loop
  // stops at the first number it could create. Run 2 then sleeps for two seconds before it prints.
  writeScript(folder / "path/journalctl",
              "#!/bin/sh\nmkdir -p '" + runs +
                  "'\nfor n in 1 2 3 4 5 6; do\n"
                  "  mkdir '" +
                  runs +
                  "/'$n 2>/dev/null && break\ndone\n"
                  "[ $n = 2 ] && sleep 2\n"
                  "printf '{\"SUBSYSTEM\":\"pellmoor\",\"CATEGORY\":\"settings\","
                  "\"MESSAGE\":\"run %s\"}\\n' $n\n");
  open();
  pane->loadButton()->click();
  ASSERT_TRUE(pumpUntil([&] { return !pane->isLoadingLogs(); }));
  EXPECT_EQ(pane->logs(), "- pellmoor:settings run 1");

  pane->reloadButton()->click();
  // Waits until the second run has taken its number. Otherwise the third could take 2, and the
  // wrong run would be the slow one.
  ASSERT_TRUE(pumpUntil([&] { return fs::exists(folder / "runs/2"); }));
  pane->reloadButton()->click();
  EXPECT_TRUE(pane->isLoadingLogs());
  // Loading ends with the answer of run 3, while run 2 is still asleep.
  ASSERT_TRUE(pumpUntil([&] { return !pane->isLoadingLogs(); }));
  EXPECT_EQ(pane->logs(), "- pellmoor:settings run 3");
  EXPECT_EQ(pane->reloadButton()->text(), qs(std::string(words::reload)));
  // Lets run 2 finish and deliver its late text, which must not replace that of run 3.
  waitForRuns();
  EXPECT_EQ(pane->logs(), "- pellmoor:settings run 3") << "the older load finished last";
  EXPECT_EQ(pane->logView()->toPlainText(), "- pellmoor:settings run 3");
}

TEST_F(DiagnosticsPaneTest, AMarkerLoggedThroughTheJournalShowsWithinFiveSeconds) {
  if (!fs::exists("/run/systemd/journal/socket"))
    GTEST_SKIP() << "journald does not run here (no /run/systemd/journal/socket)";
  ASSERT_TRUE(pellmoor::log::installJournalSink());
  // The random part keeps an entry from an earlier test run from matching.
  const std::string marker = "diagnostics-marker-" + ossel::Uuid::random().toString();
  pellmoor::log::write("pellmoor", "settings", pellmoor::log::Level::notice, marker);
  // Drops the temporary HOME and PATH that the fixture had set, since this test wants the real
  // journal.
  config.environment.reset();
  open();
  pane->loadButton()->click();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  bool shown = false;
  // A fresh entry may not be readable at once, so a load that misses the marker is followed by a
  // reload until the five seconds are over. The deadline is checked between loads.
  while (!shown && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(pumpUntil([&] { return !pane->isLoadingLogs(); }, 5s));
    shown = pane->logs().find(marker) != std::string::npos;
    if (!shown) pane->reloadButton()->click();
  }
  // The sink serves the whole process, so it is removed before other tests log.
  pellmoor::log::setSink({});
  EXPECT_TRUE(shown) << pane->logs();
}

} // namespace
} // namespace tavrin::sheets
