// A click on the shell's prompt becomes cursor movement for the shell, through real Qt events.
#include "ViewTestSupport.hpp"

#include <QTest>
#include <gtest/gtest.h>

namespace vantrel {
namespace {

using namespace testing;

TEST(PromptClick, APlainClickOnTheInputMovesTheShellsCursor) {
  struct Case {
    const char* name;
    const char* options;
    Qt::KeyboardModifiers modifiers;
    bool drag;
    std::string expected;
  };
  const Case cases[] = {
      {"plain click", ";cl=line", Qt::NoModifier, false, "\x1b[D\x1b[D"},
      {"clicks switched off", "", Qt::NoModifier, false, ""},
      {"a drag selects instead", ";cl=line", Qt::NoModifier, true, ""},
      // Only the exact modifier set the terminal asks for routes.
      {"Shift is not asked for", ";cl=line", Qt::ShiftModifier, false, ""},
  };
  for (const Case& c : cases) {
    ViewFixture fx = makeView(20, 4);
    fx.view->feed("\x1b]133;A" + std::string(c.options) + "\x07$ \x1b]133;B\x07" + "abcdef");
    settle(*fx.view);
    fx.host->sent.clear();
    const auto cell = *fx.view->cellDimension();
    const auto at = [&](int col) {
      return QPoint(static_cast<int>(cell.width * col + cell.width / 2),
                    static_cast<int>(cell.height / 2));
    };
    // On the "e": two to the left of the cursor after "f".
    QTest::mousePress(fx.view.get(), Qt::LeftButton, c.modifiers, at(6));
    if (c.drag) QTest::mouseMove(fx.view.get(), at(2));
    QTest::mouseRelease(fx.view.get(), Qt::LeftButton, c.modifiers, c.drag ? at(2) : at(6));
    runEventsUntil([&] { return !fx.host->sent.empty(); }, std::chrono::milliseconds(300));
    settle(*fx.view);
    std::string sent;
    for (const std::string& s : fx.host->sent) sent += s;
    EXPECT_EQ(sent, c.expected) << c.name;
    EXPECT_EQ(fx.view->selectionActive(), c.drag) << c.name;
  }
}

} // namespace
} // namespace vantrel
