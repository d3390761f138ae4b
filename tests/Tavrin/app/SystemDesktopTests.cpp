// The desktop's clipboard as panes use it: a program's copy is checked and converted off the
// main thread, so the window hands over only the finished text; what is not UTF-8 is refused,
// and of copies made together the newest is the one that stays.
#include "AppTestSupport.hpp"
#include "Tavrin/app/SystemDesktop.hpp"

#include <QClipboard>
#include <QThreadPool>
#include <gtest/gtest.h>

namespace tavrin::app {
namespace {

using namespace std::chrono_literals;

// Turns the event loop until the pool's conversions are done and their results handed over.
void settle() {
  QThreadPool::globalInstance()->waitForDone();
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
}

TEST(SystemDesktopTests, CopiesValidTextOnlyAndTheNewestWins) {
  testing::offscreenApplication();
  QClipboard& clipboard = *QGuiApplication::clipboard();
  clipboard.setText("before");
  SystemDesktop desktop;

  desktop.copyText("\xff\xfe not text");
  settle();
  EXPECT_EQ(clipboard.text(), "before") << "refused, the clipboard keeps what it had";

  std::string large(4 << 20, 'x');
  large += "grüße";
  desktop.copyText("older");
  desktop.copyText(large);
  desktop.copyText("\xed\xa0\x80"); // a surrogate: not UTF-8, the copy before it stands
  EXPECT_EQ(clipboard.text(), "before") << "nothing yet on the main thread";
  settle();
  EXPECT_EQ(clipboard.text().size(), qsizetype{4 << 20} + 5);
  EXPECT_TRUE(clipboard.text().endsWith(QStringLiteral("grüße")));
}

} // namespace
} // namespace tavrin::app
