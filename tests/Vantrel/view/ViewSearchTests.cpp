// Find through the view: the selection carries the find from one match to the next, a miss
// drops it, and a match in the scrollback is brought to the middle of the screen.
#include "ViewTestSupport.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using namespace testing;

std::int64_t viewportTop(TerminalView& view) {
  return view.terminal()->terminalLock().with([&] { return view.terminal()->buffer().yDisp(); });
}

Position selectionStart(TerminalView& view) {
  return view.terminal()->terminalLock().with([&] { return view.selection()->start; });
}

// 40 lines; "needle" on lines 3 and 35, the screen shows the last 10.
ViewFixture haystack() {
  ViewFixture fx = makeView(20, 10);
  std::string output;
  for (int i = 0; i < 40; ++i)
    output += (i == 3 || i == 35 ? "x needle " : "line ") + std::to_string(i) + "\r\n";
  fx.view->feed(output);
  settle(*fx.view);
  return fx;
}

TEST(ViewSearch, FindsWrapAndCarryOnFromTheSelection) {
  ViewFixture fx = haystack();
  const std::int64_t bottom = viewportTop(*fx.view);
  // The first from the top is in the scrollback: it is centred as far as the buffer allows.
  ASSERT_TRUE(fx.view->findNext("needle", {}, true));
  EXPECT_EQ(selectionStart(*fx.view), (Position{2, 3}));
  EXPECT_EQ(fx.view->getSelection(), "needle");
  EXPECT_EQ(viewportTop(*fx.view), 0);
  EXPECT_EQ(fx.view->searchMatchSummary("needle", {}, 1000), (search::SearchMatchSummary{1, 2}));

  // The second is near the end: centred on row 35.
  ASSERT_TRUE(fx.view->findNext("needle", {}, true));
  EXPECT_EQ(selectionStart(*fx.view), (Position{2, 35}));
  EXPECT_EQ(viewportTop(*fx.view), std::min<std::int64_t>(bottom, 35 - 5));
  // Already visible: no scroll.
  fx.view->scrollTo(bottom);
  ASSERT_TRUE(fx.view->findPrevious("needle", {}, false));
  ASSERT_TRUE(fx.view->findNext("needle", {}, true));
  EXPECT_EQ(viewportTop(*fx.view), bottom);
  // Forward from the last wraps to the first.
  ASSERT_TRUE(fx.view->findNext("needle", {}, false));
  EXPECT_EQ(selectionStart(*fx.view), (Position{2, 3}));
  EXPECT_EQ(fx.view->searchMatchSummary("needle", {}, 0), (search::SearchMatchSummary{0, 0}));

  // A miss drops the selection; its positions stay but nothing is selected.
  EXPECT_FALSE(fx.view->findNext("haystack", {}, true));
  EXPECT_FALSE(fx.view->selectionActive());
  EXPECT_EQ(fx.view->getSelection(), std::nullopt);

  ASSERT_TRUE(fx.view->findNext("needle", {}, false));
  fx.view->clearSearch();
  EXPECT_FALSE(fx.view->selectionActive());
}

TEST(ViewSearch, AFindOnTheAlternateScreenNeverScrolls) {
  ViewFixture fx = haystack();
  fx.view->feed(std::string_view("\x1b[?1049h\x1b[Hneedle"));
  settle(*fx.view);
  ASSERT_TRUE(fx.view->findNext("needle", {}, true));
  EXPECT_EQ(selectionStart(*fx.view), (Position{0, 0}));
  EXPECT_EQ(viewportTop(*fx.view), 0);
}

} // namespace
} // namespace vantrel
