// The find bar through real key presses and clicks, the find commands as menu items send them,
// and which of the view's commands are enabled.
#include "Vantrel/view/TerminalFindBar.hpp"
#include "ViewTestSupport.hpp"
#include "tests/support/LayoutCheck.hpp"
#include "tests/support/LogRecorder.hpp"

#include <QAction>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

namespace vantrel {
namespace {

using namespace testing;
using view::TerminalFindBarView;
namespace tags = view::findTag;

struct Found {
  Position start;
  std::string text;
  friend bool operator==(const Found&, const Found&) = default;
};

std::optional<Found> found(TerminalView& view) {
  auto text = view.getSelection();
  if (!text) return std::nullopt;
  return Found{view.terminal()->terminalLock().with([&] { return view.selection()->start; }),
               *text};
}

std::int64_t viewportTop(TerminalView& view) {
  return view.terminal()->terminalLock().with([&] { return view.terminal()->buffer().yDisp(); });
}

// 40 lines, the screen shows the last 10: "Needle" on line 3, "needle" on 20 and 35.
ViewFixture haystack() {
  view::clearFindPasteboard();
  ViewFixture fx = makeView(30, 10);
  std::string output;
  for (int i = 0; i < 40; ++i) {
    const char* word = i == 3 ? "x Needle " : i == 20 || i == 35 ? "x needle " : "line ";
    output += word + std::to_string(i) + "\r\n";
  }
  fx.view->feed(output);
  settle(*fx.view);
  fx.view->activateWindow();
  fx.view->setFocus();
  EXPECT_TRUE(runEventsUntil([&] { return fx.view->hasFocus(); }));
  return fx;
}

// Sends a command the way a menu item does.
void menuCommand(TerminalView& view, TerminalView::FindCommandKind kind, int tag) {
  QAction item;
  item.setData(tag);
  if (kind == TerminalView::FindCommandKind::findPanel)
    view.performFindPanelAction(&item);
  else
    view.performFindBarAction(&item);
}

TerminalFindBarView& openBar(TerminalView& view) {
  menuCommand(view, TerminalView::FindCommandKind::findBarAction, tags::showFindInterface);
  TerminalFindBarView* bar = view.findBar();
  EXPECT_NE(bar, nullptr);
  EXPECT_TRUE(runEventsUntil([&] { return bar->searchField()->hasFocus(); }));
  return *bar;
}

TEST(FindBar, TypingSearchesOnEveryChangeAndAnEmptyFieldClears) {
  ViewFixture fx = haystack();
  TerminalFindBarView& bar = openBar(*fx.view);
  EXPECT_TRUE(bar.isVisible());
  EXPECT_EQ(bar.searchField()->placeholderText(), "Find");

  QTest::keyClicks(bar.searchField(), "nee");
  EXPECT_EQ(found(*fx.view), (Found{{2, 3}, "Nee"}));
  EXPECT_EQ(viewportTop(*fx.view), 0); // brought into view
  QTest::keyClicks(bar.searchField(), "dle");
  EXPECT_EQ(found(*fx.view), (Found{{2, 3}, "Needle"}));
  EXPECT_EQ(fx.view->findBarTerm(), "needle");
  EXPECT_EQ(view::findPasteboardString(), "needle");
  // Typing into the field never reaches the program.
  EXPECT_TRUE(fx.host->sent.empty());

  for (int i = 0; i < 6; ++i) QTest::keyClick(bar.searchField(), Qt::Key_Backspace);
  EXPECT_EQ(found(*fx.view), std::nullopt);
  EXPECT_EQ(fx.view->findBarTerm(), "");
  // The last term stays for next and previous elsewhere.
  EXPECT_EQ(view::findPasteboardString(), "n");
}

TEST(FindBar, ReturnAndTheButtonsStepThroughAndEscapeHandsBackTheKeyboard) {
  ViewFixture fx = haystack();
  TerminalFindBarView& bar = openBar(*fx.view);
  QTest::keyClicks(bar.searchField(), "needle");
  ASSERT_EQ(found(*fx.view), (Found{{2, 3}, "Needle"}));

  QTest::keyClick(bar.searchField(), Qt::Key_Return);
  EXPECT_EQ(found(*fx.view), (Found{{2, 20}, "needle"}));
  QTest::keyClick(bar.searchField(), Qt::Key_Enter);
  EXPECT_EQ(found(*fx.view), (Found{{2, 35}, "needle"}));
  QTest::keyClick(bar.searchField(), Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_EQ(found(*fx.view), (Found{{2, 20}, "needle"}));
  QTest::mouseClick(bar.previousButton(), Qt::LeftButton);
  EXPECT_EQ(found(*fx.view), (Found{{2, 3}, "Needle"}));
  QTest::mouseClick(bar.previousButton(), Qt::LeftButton); // wraps to the last
  EXPECT_EQ(found(*fx.view), (Found{{2, 35}, "needle"}));
  QTest::mouseClick(bar.nextButton(), Qt::LeftButton);
  EXPECT_EQ(found(*fx.view), (Found{{2, 3}, "Needle"}));
  EXPECT_TRUE(fx.host->sent.empty());

  QTest::keyClick(bar.searchField(), Qt::Key_Escape);
  EXPECT_TRUE(bar.isHidden());
  EXPECT_TRUE(runEventsUntil([&] { return fx.view->hasFocus(); }));
  EXPECT_TRUE(fx.host->sent.empty()); // Escape was the bar's, not the program's
  // Reopening takes the selection (the match) into the field.
  openBar(*fx.view);
  EXPECT_EQ(bar.searchField()->text(), "Needle");
  QTest::mouseClick(bar.closeButton(), Qt::LeftButton);
  EXPECT_TRUE(bar.isHidden());
  EXPECT_TRUE(runEventsUntil([&] { return fx.view->hasFocus(); }));
}

// From a wide view to one as narrow as the smallest pane: the bar stays inside the view on one
// row, its panel behind every control; the options give way before the field drops below its
// 200 px, and come back when the view widens.
TEST(FindBar, TheBarFitsItsViewOnOneRowAtEveryWidth) {
  ViewFixture fx = haystack();
  TerminalFindBarView& bar = openBar(*fx.view);
  for (int width : {900, 520, 400, 300, 212}) {
    SCOPED_TRACE(width);
    fx.view->resize(width, 300);
    QApplication::processEvents();
    EXPECT_TRUE(fx.view->rect().contains(bar.geometry()));
    for (const auto& problem : pellmoor::test::layoutProblems(&bar)) ADD_FAILURE() << problem;
    for (QWidget* control :
         {static_cast<QWidget*>(bar.previousButton()), static_cast<QWidget*>(bar.nextButton()),
          static_cast<QWidget*>(bar.closeButton())}) {
      EXPECT_TRUE(bar.rect().contains(control->geometry()));
      // Beside the field, on its row.
      EXPECT_GT(control->geometry().left(), bar.searchField()->geometry().right());
      EXPECT_LE(
          std::abs(control->geometry().center().y() - bar.searchField()->geometry().center().y()),
          1);
    }
    EXPECT_NE(bar.isCompact(), bar.wholeWordButton()->isVisibleTo(&bar));
    if (!bar.isCompact())
      EXPECT_GE(bar.searchField()->width(), TerminalFindBarView::minimumFieldWidth);
    else
      EXPECT_GE(bar.searchField()->width(), TerminalFindBarView::leastFieldWidth);
  }
  EXPECT_TRUE(bar.isCompact());
  fx.view->resize(900, 300);
  QApplication::processEvents();
  EXPECT_FALSE(bar.isCompact());
  EXPECT_TRUE(bar.caseSensitiveButton()->isVisibleTo(&bar));
}

// A view narrower than the bar's one row (a pane among many side by side): the field takes a
// row of its own and the buttons wrap under it, all inside the view and apart, the options
// among them while the width and height allow; the margins close up last. Wide again, one row.
TEST(FindBar, TooNarrowForOneRowTheBarStacksInsideItsView) {
  ViewFixture fx = haystack();
  TerminalFindBarView& bar = openBar(*fx.view);
  struct Case {
    QSize view;
    bool options;
  };
  for (const Case& c : {Case{{150, 300}, true}, Case{{60, 300}, true}, Case{{34, 300}, false},
                        Case{{150, 90}, false}}) {
    SCOPED_TRACE(std::to_string(c.view.width()) + "x" + std::to_string(c.view.height()));
    fx.view->resize(c.view);
    QApplication::processEvents();
    EXPECT_TRUE(bar.isStacked());
    EXPECT_EQ(bar.wholeWordButton()->isVisibleTo(&bar), c.options);
    EXPECT_TRUE(fx.view->rect().contains(bar.geometry()));
    std::vector<QRect> boxes;
    for (QWidget* control : bar.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (!control->isVisibleTo(&bar)) continue;
      const QRect box = control->geometry();
      EXPECT_TRUE(bar.rect().contains(box)) << control->accessibleName().toStdString();
      EXPECT_FALSE(box.isEmpty());
      if (control != bar.searchField())
        EXPECT_GT(box.top(), bar.searchField()->geometry().bottom());
      for (const QRect& other : boxes) EXPECT_FALSE(box.intersects(other));
      boxes.push_back(box);
    }
  }
  fx.view->resize(900, 300);
  QApplication::processEvents();
  EXPECT_FALSE(bar.isStacked());
  EXPECT_FALSE(bar.isCompact());
  EXPECT_EQ(bar.geometry().top(), TerminalFindBarView::margin);
}

// A view too short for the bar's rows, or one that keeps a row of its own in sight below the
// bar (a pane's terminal): the bar takes one row without margins, its buttons at their icons'
// size; one row over the content when the kept row leaves no band; and where nothing fits, the
// field and close alone, as high as the view, the rest reached by keys: Return and Shift+Return
// step, Alt+C, Alt+R and Alt+W toggle the options.
TEST(FindBar, AShortViewGetsATighterFormAndTheRestByKeys) {
  ViewFixture fx = haystack();
  TerminalFindBarView& bar = openBar(*fx.view);
  struct Case {
    QSize view;
    int keptBelow;
    bool tight;
    bool least;
    bool over;
  };
  for (const Case& c :
       {Case{{400, 300}, 60, false, false, false}, Case{{400, 40}, 0, true, false, false},
        Case{{400, 90}, 60, true, false, false}, Case{{400, 90}, 80, false, false, true},
        Case{{400, 40}, 30, true, false, true}, Case{{400, 14}, 0, true, true, false}}) {
    SCOPED_TRACE(std::to_string(c.view.width()) + "x" + std::to_string(c.view.height()) +
                 ", keeping " + std::to_string(c.keptBelow));
    bar.setKeptBelow(c.keptBelow);
    fx.view->resize(c.view);
    QApplication::processEvents();
    EXPECT_EQ(bar.isTight(), c.tight);
    EXPECT_EQ(bar.isLeast(), c.least);
    EXPECT_EQ(bar.isOverContent(), c.over);
    EXPECT_FALSE(bar.isStacked());
    EXPECT_TRUE(fx.view->rect().contains(bar.geometry()));
    if (!c.over && c.keptBelow > 0)
      EXPECT_GE(c.view.height() - bar.geometry().bottom() - 1 - TerminalFindBarView::margin,
                c.keptBelow);
    for (QWidget* control : bar.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (!control->isVisibleTo(&bar)) continue;
      EXPECT_TRUE(bar.rect().contains(control->geometry()))
          << control->accessibleName().toStdString();
      EXPECT_FALSE(control->geometry().isEmpty());
    }
    EXPECT_TRUE(bar.closeButton()->isVisibleTo(&bar));
    EXPECT_NE(bar.nextButton()->isVisibleTo(&bar), c.least);
  }
  ASSERT_TRUE(bar.isLeast());
  QTest::keyClicks(bar.searchField(), "needle");
  ASSERT_EQ(found(*fx.view), (Found{{2, 3}, "Needle"}));
  QTest::keyClick(bar.searchField(), Qt::Key_Return);
  EXPECT_EQ(found(*fx.view), (Found{{2, 20}, "needle"}));
  QTest::keyClick(bar.searchField(), Qt::Key_Return, Qt::ShiftModifier);
  EXPECT_EQ(found(*fx.view), (Found{{2, 3}, "Needle"}));
  for (auto [key, option] : {std::pair{Qt::Key_C, search::SearchOptions{true, false, false}},
                             std::pair{Qt::Key_R, search::SearchOptions{true, true, false}},
                             std::pair{Qt::Key_W, search::SearchOptions{true, true, true}}}) {
    QTest::keyClick(bar.searchField(), key, Qt::AltModifier);
    EXPECT_EQ(fx.view->findBarOptions(), option);
  }
  EXPECT_EQ(bar.searchField()->text(), "needle");
  EXPECT_TRUE(fx.host->sent.empty());
}

TEST(FindBar, TogglingAnOptionRerunsTheSearch) {
  ViewFixture fx = haystack();
  TerminalFindBarView& bar = openBar(*fx.view);
  EXPECT_EQ(bar.caseSensitiveButton()->text(), "Aa");
  EXPECT_EQ(bar.regexButton()->text(), ".*");
  EXPECT_EQ(bar.wholeWordButton()->text(), "Word");
  QTest::keyClicks(bar.searchField(), "Needle");
  ASSERT_EQ(found(*fx.view), (Found{{2, 3}, "Needle"}));
  // Case-sensitively, from the selection on: only "Needle" on line 3 matches.
  fx.view->selectNone();
  QTest::mouseClick(bar.caseSensitiveButton(), Qt::LeftButton);
  EXPECT_EQ(fx.view->findBarOptions(), (search::SearchOptions{true, false, false}));
  EXPECT_EQ(found(*fx.view), (Found{{2, 3}, "Needle"}));
  // Off again: the same term moves on from the match.
  QTest::mouseClick(bar.caseSensitiveButton(), Qt::LeftButton);
  EXPECT_EQ(found(*fx.view), (Found{{2, 20}, "needle"}));
  QTest::mouseClick(bar.regexButton(), Qt::LeftButton);
  fx.view->selectNone();
  bar.searchField()->setText("e{2}dle [0-9]+");
  EXPECT_EQ(found(*fx.view), (Found{{3, 3}, "eedle 3"}));
  // Next and previous read the toggles too.
  QTest::keyClick(bar.searchField(), Qt::Key_Return);
  EXPECT_EQ(found(*fx.view), (Found{{3, 20}, "eedle 20"}));
  QTest::mouseClick(bar.wholeWordButton(), Qt::LeftButton);
  EXPECT_EQ(fx.view->findBarOptions(), (search::SearchOptions{false, true, true}));
  EXPECT_EQ(found(*fx.view), std::nullopt); // "eedle" is inside a word
}

TEST(FindBar, CommandsWhileTheBarIsHiddenUseTheSharedTerm) {
  ViewFixture fx = haystack();
  using enum TerminalView::FindCommandKind;
  // Next with no bar and a term from elsewhere: all options off.
  view::setFindPasteboardString("NEEDLE");
  menuCommand(*fx.view, findPanel, tags::nextMatch);
  EXPECT_EQ(fx.view->findBar(), nullptr);
  EXPECT_EQ(found(*fx.view), (Found{{2, 3}, "Needle"}));
  menuCommand(*fx.view, findBarAction, tags::previousMatch);
  EXPECT_EQ(found(*fx.view), (Found{{2, 35}, "needle"}));

  // Use Selection for Find: the selection becomes the term, fills the bar and finds on.
  fx.view->selectNone();
  fx.view->findNext("line 3", {}, false);
  ASSERT_EQ(found(*fx.view), (Found{{0, 30}, "line 3"}));
  menuCommand(*fx.view, findPanel, tags::setSearchString);
  EXPECT_EQ(view::findPasteboardString(), "line 3");
  ASSERT_NE(fx.view->findBar(), nullptr);
  EXPECT_TRUE(fx.view->findBar()->isVisible());
  EXPECT_EQ(fx.view->findBar()->searchField()->text(), "line 3");
  EXPECT_EQ(found(*fx.view), (Found{{0, 31}, "line 3"}));

  // Hidden again, the bar's toggles still count: "Aa" on, "NEEDLE" is nowhere.
  fx.view->findBar()->caseSensitiveButton()->setChecked(true);
  menuCommand(*fx.view, findPanel, tags::hideFindInterface); // not a find panel command
  EXPECT_TRUE(fx.view->findBar()->isVisible());
  menuCommand(*fx.view, findBarAction, tags::hideFindInterface);
  EXPECT_TRUE(fx.view->findBar()->isHidden());
  view::setFindPasteboardString("NEEDLE");
  menuCommand(*fx.view, findPanel, tags::nextMatch);
  EXPECT_EQ(found(*fx.view), std::nullopt);

  // A toolbar button is not a menu item; an empty term finds nothing.
  view::setFindPasteboardString("needle");
  QToolButton button;
  button.setProperty("tag", tags::nextMatch);
  fx.view->performFindPanelAction(&button);
  fx.view->performFindBarAction(nullptr);
  EXPECT_EQ(found(*fx.view), std::nullopt);
  view::setFindPasteboardString("");
  menuCommand(*fx.view, findPanel, tags::nextMatch);
  EXPECT_EQ(found(*fx.view), std::nullopt);
  EXPECT_EQ(view::findPasteboardString(), "");
}

TEST(FindBar, ShowingPrefillsFromTheSelectionOrTheSharedTerm) {
  ViewFixture fx = haystack();
  view::setFindPasteboardString("line 3");
  TerminalFindBarView& bar = openBar(*fx.view);
  EXPECT_EQ(bar.searchField()->text(), "line 3");
  EXPECT_EQ(found(*fx.view), (Found{{0, 30}, "line 3"}));
  EXPECT_EQ(bar.searchField()->selectedText(), "line 3"); // typing replaces it
  // Without a selection an empty shared term still replaces the field (and clears the search).
  fx.view->selectNone();
  view::setFindPasteboardString("");
  openBar(*fx.view);
  EXPECT_EQ(bar.searchField()->text(), "");
  EXPECT_EQ(found(*fx.view), std::nullopt);
}

TEST(FindBar, SitsAtTheTopRightAndFollowsTheView) {
  ViewFixture fx = haystack();
  fx.view->resize(1000, 300);
  TerminalFindBarView& bar = openBar(*fx.view);
  const QRect wide = bar.geometry();
  EXPECT_EQ(wide.top(), 8);
  EXPECT_EQ(wide.right() + 1, 1000 - 8);
  EXPECT_LE(wide.width(), 520);
  EXPECT_GE(bar.searchField()->width(), 200);
  fx.view->resize(240, 300);
  EXPECT_EQ(bar.geometry().left(), 8);
  EXPECT_EQ(bar.geometry().right() + 1, 240 - 8);
}

TEST(FindBar, CommandsAreEnabledByKindTagAndSelection) {
  ViewFixture fx = haystack();
  using enum TerminalView::ViewCommand;
  struct Case {
    TerminalView::ViewCommand command;
    int tag;
    bool withoutSelection;
    bool withSelection;
  };
  const Case cases[] = {
      {findPanel, 1, true, true},       {findPanel, 2, true, true},
      {findPanel, 3, true, true},       {findPanel, 7, false, true},
      {findPanel, 11, false, false},    {findPanel, 4, false, false},
      {findBarAction, 1, true, true},   {findBarAction, 7, false, true},
      {findBarAction, 11, true, true},  {findBarAction, 12, true, true},
      {findBarAction, 13, true, true},  {findBarAction, 14, false, false},
      {findBarAction, 0, false, false}, {copy, 0, false, true},
      {paste, 0, true, true},           {selectAll, 0, true, true},
  };
  for (bool selected : {false, true}) {
    if (selected)
      fx.view->findNext("needle", {}, false);
    else
      fx.view->selectNone();
    for (const Case& c : cases)
      EXPECT_EQ(fx.view->validateUserInterfaceItem(c.command, c.tag),
                selected ? c.withSelection : c.withoutSelection)
          << static_cast<int>(c.command) << " tag " << c.tag << " selected " << selected;
  }
  pellmoor::testing::LogRecorder recorder;
  EXPECT_FALSE(fx.view->validateUserInterfaceItem(other, 0, "Print…"));
  EXPECT_EQ(recorder.messages("view"), std::vector<std::string>{"unknown interface item: Print…"});
}

} // namespace
} // namespace vantrel
