// Links a pane's program prints, Ctrl+clicked in the pane as a user does, reach the desktop's
// opener: a stand-in `xdg-open` first on PATH records what it is given. Needs a real X server
// (the offscreen platform opens nothing); the suite's X11 run has one.
#include "Tavrin/window/ModelSignals.hpp"
#include "Tavrin/window/TerminalHost.hpp"
#include "Tavrin/window/TerminalPane.hpp"
#include "WindowTestSupport.hpp"

#include <QDialog>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace tavrin::window {
namespace {

using namespace testing;

// Runs a shell in a pane whose output holds links, clicks them through synthesized Qt events and
// reads back what the desktop's opener was given. The path goes from the pane's view, through a
// confirming dialog for some links, to a script that appends its arguments to a file the test
// polls. SetUp must put that script on PATH before the first click, and TearDown puts the old PATH
// back.
class PaneLinkTest : public WindowFixture {
protected:
  PaneLinkTest() : modelSignals(*manager) {}

  void SetUp() override {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
      GTEST_SKIP() << "the desktop's opener needs an X server";
    const auto bin = folder.path() / "bin";
    std::filesystem::create_directory(bin);
    const auto opener = bin / "xdg-open";
    // Each call appends one line with its arguments joined by spaces, so the number of lines is
    // the number of links opened. The temporary stream closes the file at the end of this
    // statement, before anything can run it.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << record.string() << "'\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
  }
  void TearDown() override {
    // A skipped SetUp returns before it saves or changes PATH; oldPath is then empty and there is
    // nothing to restore.
    if (!oldPath.empty()) setenv("PATH", oldPath.c_str(), 1);
  }

  std::vector<std::string> opened() {
    // Until the first link is opened the file does not exist, and the failed stream gives an empty
    // list.
    std::ifstream in(record);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  QPoint cellPoint(vantrel::TerminalView& view, int col, int row) {
    // The middle of a cell, counted from zero: with cells of 8 by 16, column 1 and row 2 give (12,
    // 40). The view must already know its cell size, as the optional is not checked.
    const auto cell = *view.cellDimension();
    return QPoint(static_cast<int>(cell.width * col + cell.width / 2),
                  static_cast<int>(cell.height * row + cell.height / 2));
  }

  // Ctrl held over the link (hovering highlights it), then a click with Ctrl.
  void ctrlClick(vantrel::TerminalView& view, QPoint at) {
    // Built by hand because QTest::mouseMove takes no keyboard modifiers.
    QMouseEvent move(QEvent::MouseMove, QPointF(at), QPointF(view.mapToGlobal(at)), Qt::NoButton,
                     Qt::NoButton, Qt::ControlModifier);
    QApplication::sendEvent(&view, &move);
    QTest::mousePress(&view, Qt::LeftButton, Qt::ControlModifier, at);
    QTest::mouseRelease(&view, Qt::LeftButton, Qt::ControlModifier, at);
  }

  QPushButton* visibleButton(const QString& text) {
    // The question is a top-level window of its own, so it is not searched for under the pane.
    // Null means not shown yet, which lets callers poll.
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* dialog = qobject_cast<QDialog*>(top);
      if (!dialog || !dialog->isVisible()) continue;
      for (auto* button : dialog->findChildren<QPushButton*>())
        if (button->text() == text) return button;
    }
    return nullptr;
  }

  ModelSignals modelSignals;
  std::filesystem::path record = folder.path() / "opened";
  std::string oldPath;
};

TEST_F(PaneLinkTest, ConfirmedMailSshAndFolderLinksReachTheDesktopsOpener) {
  const auto shown = folder.path() / "shown-folder";
  std::filesystem::create_directory(shown);
  const std::string folderUrl =
      QUrl::fromLocalFile(QString::fromStdString(shown.string())).toEncoded().toStdString();
  // One OSC 8 link per row: mail, a scheme that asks first, a folder.
  const std::string script =
      "printf '\\033]8;;mailto:dev@example.com\\033\\\\mail\\033]8;;\\033\\\\\\n"
      "\\033]8;;ssh://build.example.com\\033\\\\ssh\\033]8;;\\033\\\\\\n"
      "\\033]8;;" +
      folderUrl + "\\033\\\\dir\\033]8;;\\033\\\\\\n'; echo ready; exec sleep 600";
  const auto id = ossel::Uuid::random();
  ossel::AgentSession record(id, "links", folder.path().string(), ossel::AgentKind::shell,
                             ossel::AgentStatus::idle, std::nullopt, std::nullopt, 80, 24,
                             std::chrono::system_clock::time_point(), std::nullopt, std::nullopt,
                             std::nullopt);
  manager->startPane(record, PaneCommand{"/bin/sh", {"-c", script}, std::nullopt});
  TerminalPane pane(modelSignals, nullptr, id);
  pane.resize(700, 400);
  pane.show();
  auto pty = manager->pty(id);
  // "ready" is printed after the links, so once it is in the scrollback they have arrived too. The
  // sleep then keeps the child running during the clicks.
  ASSERT_TRUE(waitUntil([&] {
    const auto bytes = pty->scrollback().contents();
    return std::string(bytes.begin(), bytes.end()).find("ready") != std::string::npos;
  }));
  auto* view = ViewPaneTerminal::of(*pty)->view();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view->window()));
  pump();

  // Column 1 is the second letter, inside each of the words "mail", "ssh" and "dir" on rows 0 to
  // 2.
  ctrlClick(*view, cellPoint(*view, 1, 0));
  // The opener is a separate process, so its line appears some time after the click.
  ASSERT_TRUE(waitUntil([&] { return opened().size() == 1; })) << opened().size();
  EXPECT_EQ(opened()[0], "mailto:dev@example.com");

  // The question first; the link opens only on "Open Link".
  ctrlClick(*view, cellPoint(*view, 1, 1));
  ASSERT_TRUE(waitUntil([&] { return visibleButton("Open Link") != nullptr; }));
  EXPECT_EQ(opened().size(), 1u);
  visibleButton("Open Link")->click();
  ASSERT_TRUE(waitUntil([&] { return opened().size() == 2; }));
  EXPECT_EQ(opened()[1], "ssh://build.example.com");

  ctrlClick(*view, cellPoint(*view, 1, 2));
  ASSERT_TRUE(waitUntil([&] { return opened().size() == 3; }));
  // The expected path has its symbolic links resolved, and the recorded URL is decoded to a plain
  // path before the two are compared.
  EXPECT_EQ(QUrl(QString::fromStdString(opened()[2])).toLocalFile().toStdString(),
            std::filesystem::canonical(shown).string());
}

} // namespace
} // namespace tavrin::window
