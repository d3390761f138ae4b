// The CPU path draws the link highlight a frame carries: the link colour on the link's cells
// and the underline in the link underline colour, nothing on cells beside it.
#include "ViewTestSupport.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using namespace testing;

struct Ink {
  int red = 0;   // text in the link colour
  int green = 0; // the link underline
};

Ink inkIn(const QImage& image, QRect cells, TerminalView& view) {
  const auto cell = *view.cellDimension();
  const double scale = image.devicePixelRatio();
  const QRect area(static_cast<int>(cells.x() * cell.width * scale),
                   static_cast<int>(cells.y() * cell.height * scale),
                   static_cast<int>(cells.width() * cell.width * scale),
                   static_cast<int>(cells.height() * cell.height * scale));
  Ink ink;
  for (int y = area.top(); y <= area.bottom(); ++y)
    for (int x = area.left(); x <= area.right(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.red() > 150 && c.green() < 90 && c.blue() < 90) ++ink.red;
      if (c.green() > 150 && c.red() < 90 && c.blue() < 90) ++ink.green;
    }
  return ink;
}

TEST(LinkDrawing, TheCpuPathDrawsTheHighlightItIsGiven) {
  struct Case {
    const char* name;
    LinkHighlightMode mode;
    bool hover; // the pointer rests on the link (with Ctrl down)
    bool highlighted;
  };
  const Case cases[] = {
      {"always", LinkHighlightMode::always, false, true},
      {"hover, pointer elsewhere", LinkHighlightMode::hover, false, false},
      {"hover, pointer on the link", LinkHighlightMode::hover, true, true},
      {"Ctrl not down", LinkHighlightMode::hoverWithModifier, false, false},
  };
  for (const Case& c : cases) {
    ViewFixture fx = makeView(30, 3);
    fx.view->setNativeBackgroundColor(Qt::black);
    fx.view->setNativeForegroundColor(Qt::white);
    fx.view->setLinkColor(QColor(Qt::red));
    fx.view->setLinkUnderlineColor(QColor(Qt::green));
    fx.view->setLinkHighlightMode(c.mode);
    fx.view->feed(std::string_view("\x1b]8;;https://example.com\x07link\x1b]8;;\x07 plain"));
    settle(*fx.view);
    if (c.hover) fx.view->updateHoverLink(Position{1, 0});
    settle(*fx.view);
    const QImage image = fx.view->grab().toImage();
    const Ink link = inkIn(image, QRect(0, 0, 4, 1), *fx.view);
    const Ink plain = inkIn(image, QRect(5, 0, 5, 1), *fx.view);
    EXPECT_EQ(link.red > 0, c.highlighted) << c.name;
    EXPECT_EQ(link.green > 0, c.highlighted) << c.name;
    EXPECT_EQ(plain.red + plain.green, 0) << c.name;
  }
}

} // namespace
} // namespace vantrel
