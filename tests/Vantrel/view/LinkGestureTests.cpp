// Links under the pointer through real Qt events: what hovering highlights in each mode, what a
// click opens (through the view's check, the host and a recording opener), the Ctrl preview of
// an OSC 8 target and what the host receives.
#include "ViewTestSupport.hpp"
#include "tests/support/TerminalTestAccess.hpp"

#include <QCursor>
#include <QLabel>
#include <QMouseEvent>
#include <QTest>
#include <gtest/gtest.h>

namespace vantrel {
namespace {

using namespace testing;

QPoint cellPoint(TerminalView& view, int col, int row) {
  const auto cell = *view.cellDimension();
  return QPoint(static_cast<int>(cell.width * col + cell.width / 2),
                static_cast<int>(cell.height * row + cell.height / 2));
}

// QTest's move carries no modifiers; a held Ctrl has to travel with the event.
void move(TerminalView& view, QPoint at, Qt::KeyboardModifiers modifiers) {
  QMouseEvent event(QEvent::MouseMove, QPointF(at), QPointF(view.mapToGlobal(at)), Qt::NoButton,
                    Qt::NoButton, modifiers);
  QApplication::sendEvent(&view, &event);
}

// The pointer coming to rest over a cell; motion is not always tracked, so it travels as the
// cursor's position too.
void rest(TerminalView& view, QPoint at, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QCursor::setPos(view.mapToGlobal(at));
  move(view, at, modifiers);
}

void click(TerminalView& view, QPoint at, Qt::KeyboardModifiers modifiers) {
  QTest::mousePress(&view, Qt::LeftButton, modifiers, at);
  QTest::mouseRelease(&view, Qt::LeftButton, modifiers, at);
}

// Replaces how approved links open for the life of a test.
struct RecordingOpener {
  std::vector<std::string> opened;
  RecordingOpener() {
    setLinkOpener([this](const QUrl& url) { opened.push_back(url.toString().toStdString()); });
  }
  ~RecordingOpener() { setLinkOpener({}); }
  std::vector<std::string> settle(TerminalView& view) {
    testing::settle(view);
    runEventsUntil([] { return false; }, std::chrono::milliseconds(50));
    return opened;
  }
};

// Row 0 holds an implicit URL, row 1 an OSC 8 link labelled "docs".
constexpr std::string_view links = "see https://example.com/a now\r\n"
                                   "\x1b]8;id=7;https://example.com/x\x1b\\docs\x1b]8;;\x1b\\";

TEST(LinkGestures, HoverAndClickByMode) {
  struct Case {
    const char* name;
    LinkHighlightMode mode;
    bool ctrl;
    bool hoverFirst;
    int col, row;
    std::vector<std::string> opened;
  };
  const std::string implicitUrl = "https://example.com/a";
  const std::string explicitUrl = "https://example.com/x";
  const Case cases[] = {
      {"modifier mode without Ctrl", LinkHighlightMode::hoverWithModifier, false, true, 6, 0, {}},
      {"modifier mode with Ctrl",
       LinkHighlightMode::hoverWithModifier,
       true,
       true,
       6,
       0,
       {implicitUrl}},
      {"modifier mode, OSC 8 with Ctrl",
       LinkHighlightMode::hoverWithModifier,
       true,
       true,
       1,
       1,
       {explicitUrl}},
      {"hover mode, beside the link", LinkHighlightMode::hover, false, true, 1, 0, {}},
      {"hover mode, hovered", LinkHighlightMode::hover, false, true, 6, 0, {implicitUrl}},
      {"always, implicit", LinkHighlightMode::always, false, true, 6, 0, {}},
      {"always, OSC 8", LinkHighlightMode::always, false, false, 1, 1, {explicitUrl}},
      {"always with modifier, OSC 8 without Ctrl",
       LinkHighlightMode::alwaysWithModifier,
       false,
       false,
       1,
       1,
       {}},
      {"always with modifier, OSC 8 with Ctrl",
       LinkHighlightMode::alwaysWithModifier,
       true,
       false,
       1,
       1,
       {explicitUrl}},
  };
  for (const Case& c : cases) {
    RecordingOpener opener;
    ViewFixture fx = makeView(40, 6);
    fx.view->setLinkHighlightMode(c.mode);
    fx.view->feed(links);
    settle(*fx.view);
    const Qt::KeyboardModifiers modifiers = c.ctrl ? Qt::ControlModifier : Qt::NoModifier;
    const QPoint at = cellPoint(*fx.view, c.col, c.row);
    if (c.ctrl) QTest::keyPress(fx.view.get(), Qt::Key_Control, Qt::ControlModifier);
    if (c.hoverFirst) rest(*fx.view, at, modifiers);
    const bool highlighted = fx.view->linkHighlightRange().has_value();
    // Hovering highlights exactly what a click then opens.
    const bool hoverHighlights = c.hoverFirst && !c.opened.empty() &&
                                 (c.mode == LinkHighlightMode::hover ||
                                  (c.mode == LinkHighlightMode::hoverWithModifier && c.ctrl));
    EXPECT_EQ(highlighted, hoverHighlights) << c.name;
    click(*fx.view, at, modifiers);
    EXPECT_EQ(opener.settle(*fx.view), c.opened) << c.name;
    // A link click is not a selection.
    EXPECT_FALSE(fx.view->selectionActive()) << c.name;
  }
}

TEST(LinkGestures, CtrlPreviewsAnOsc8TargetUntilReleased) {
  ViewFixture fx = makeView(40, 6);
  fx.view->feed(
      std::string_view("\x1b]8;;file:///tmp/../no-such-pellmoor-file\x1b\\hosts\x1b]8;;\x1b\\\r\n"
                       "plain https://example.com/a"));
  settle(*fx.view);
  rest(*fx.view, cellPoint(*fx.view, 2, 0));
  QTest::keyPress(fx.view.get(), Qt::Key_Control, Qt::ControlModifier);
  ASSERT_TRUE(fx.view->commandActive());
  ASSERT_NE(fx.view->urlPreview(), nullptr);
  // A file link shows the path it resolves to.
  EXPECT_EQ(fx.view->urlPreview()->text().toStdString(), "/no-such-pellmoor-file");
  EXPECT_EQ(fx.view->lastReportedLink(), "file:///tmp/../no-such-pellmoor-file");
  EXPECT_TRUE(fx.view->linkHighlightRange().has_value());

  // Over an implicit link there is no target to preview, but the link is reported.
  move(*fx.view, cellPoint(*fx.view, 8, 1), Qt::ControlModifier);
  EXPECT_EQ(fx.view->urlPreview(), nullptr);
  EXPECT_EQ(fx.view->lastReportedLink(), "https://example.com/a");

  QTest::keyRelease(fx.view.get(), Qt::Key_Control, Qt::NoModifier);
  EXPECT_FALSE(fx.view->commandActive());
  EXPECT_EQ(fx.view->urlPreview(), nullptr);
  EXPECT_FALSE(fx.view->linkHighlightRange().has_value());
  EXPECT_FALSE(fx.view->lastReportedLink().has_value());

  // With OSC 8 links switched off nothing is previewed.
  fx.view->terminal()->terminalLock().with([&] {
    TerminalOptions options = TerminalTestAccess(*fx.view->terminal()).core().options();
    options.enableOsc8Hyperlinks = false;
    TerminalTestAccess(*fx.view->terminal()).core().setOptions(options);
  });
  QTest::keyPress(fx.view.get(), Qt::Key_Control, Qt::ControlModifier);
  move(*fx.view, cellPoint(*fx.view, 2, 0), Qt::ControlModifier);
  EXPECT_EQ(fx.view->urlPreview(), nullptr);
}

TEST(LinkGestures, AWrappedLinkIsOneHighlightOnBothRows) {
  ViewFixture fx = makeView(20, 6);
  fx.view->setLinkHighlightMode(LinkHighlightMode::hover);
  fx.view->feed(std::string_view("go https://example.com/long/path/x"));
  settle(*fx.view);
  move(*fx.view, cellPoint(*fx.view, 5, 0), Qt::NoModifier);
  const auto range = fx.view->linkHighlightRange();
  ASSERT_TRUE(range.has_value());
  ASSERT_EQ(range->size(), 2u);
  EXPECT_EQ((*range)[0], (LinkMatch::RowRange{0, 3, 20}));
  EXPECT_EQ((*range)[1], (LinkMatch::RowRange{1, 0, 14}));
  move(*fx.view, cellPoint(*fx.view, 4, 1), Qt::NoModifier);
  EXPECT_EQ(fx.view->linkHighlightRange(), range);
  // Leaving the view drops it.
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(fx.view.get(), &leave);
  EXPECT_FALSE(fx.view->linkHighlightRange().has_value());
}

// A host that keeps the older requirement sees approved links only, as absolute strings with
// their OSC 8 parameters; one that forwards to the default opens each exactly once.
class LinkHost final : public TerminalViewDelegate {
public:
  bool forward = false;
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> links;
  void requestOpenLink(TerminalView& source, const std::string& link,
                       const std::map<std::string, std::string>& params) override {
    links.emplace_back(link, params);
    if (forward) TerminalViewDelegate::requestOpenLink(source, link, params);
  }
  void sizeChanged(TerminalView&, std::int64_t, std::int64_t) override {}
  void setTerminalTitle(TerminalView&, const std::string&) override {}
  void hostCurrentDirectoryUpdate(TerminalView&, const std::optional<std::string>&) override {}
  void send(TerminalView&, std::span<const std::uint8_t>) override {}
  void scrolled(TerminalView&, double) override {}
  void rangeChanged(TerminalView&, std::int64_t, std::int64_t) override {}
};

TEST(LinkGestures, TheHostReceivesApprovedLinks) {
  for (const bool forward : {false, true}) {
    RecordingOpener opener;
    ViewFixture fx = makeView(40, 6);
    auto host = std::make_shared<LinkHost>();
    host->forward = forward;
    fx.view->setTerminalDelegate(host);
    fx.view->setLinkHighlightMode(LinkHighlightMode::always);
    fx.view->feed(links);
    settle(*fx.view);
    click(*fx.view, cellPoint(*fx.view, 2, 1), Qt::NoModifier);
    const auto opened = opener.settle(*fx.view);
    ASSERT_EQ(host->links.size(), 1u);
    EXPECT_EQ(host->links[0].first, "https://example.com/x");
    EXPECT_EQ(host->links[0].second, (std::map<std::string, std::string>{{"id", "7"}}));
    EXPECT_EQ(opened, forward ? std::vector<std::string>{"https://example.com/x"}
                              : std::vector<std::string>{});
  }
}

} // namespace
} // namespace vantrel
