// libFuzzer target: pointer gestures on an offscreen terminal view. The first byte picks what
// the program asked for (mouse modes and encodings, the alternate screen, link highlighting),
// the rest is a sequence of five-byte events: presses, releases, moves, double clicks, wheel
// turns, leaving the view, Ctrl going down or up, and frames, at positions inside and outside
// the view with any modifiers. Links found go to a host that drops them, so nothing opens and
// no alert waits for an answer. No sequence may crash or hang the view.
#include "FuzzViewSupport.hpp"

#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace {

class QuietHost final : public vantrel::TerminalViewDelegate {
public:
  void sizeChanged(vantrel::TerminalView&, std::int64_t, std::int64_t) override {}
  void setTerminalTitle(vantrel::TerminalView&, const std::string&) override {}
  void hostCurrentDirectoryUpdate(vantrel::TerminalView&,
                                  const std::optional<std::string>&) override {}
  void send(vantrel::TerminalView&, std::span<const std::uint8_t>) override {}
  void scrolled(vantrel::TerminalView&, double) override {}
  void requestOpenLink(vantrel::TerminalView&, const vantrel::TerminalLinkRequest&) override {}
  void requestOpenLink(vantrel::TerminalView&, const std::string&,
                       const std::map<std::string, std::string>&) override {}
  void bell(vantrel::TerminalView&) override {}
  void rangeChanged(vantrel::TerminalView&, std::int64_t, std::int64_t) override {}
};

// What the program asked for before the gestures begin.
constexpr std::array<std::string_view, 12> setups = {
    "",
    "\x1b[?1000h",
    "\x1b[?1000h\x1b[?1006h",
    "\x1b[?1002h\x1b[?1006h",
    "\x1b[?1003h\x1b[?1015h",
    "\x1b[?1003h\x1b[?1005h",
    "\x1b[?9h",
    "\x1b[?1016h\x1b[?1002h",
    "\x1b[?1049h\x1b[?1000h",
    "\x1b[?1049h",
    "\x1b[>1s\x1b[?1000h\x1b[?1006h",
    "\x1b[?1007h\x1b[?1049h",
};

// A screen with something for every gesture: words, an expression in brackets, a URL, a path,
// an OSC 8 link wrapping over a row end, a shell prompt with its input, and scrollback.
constexpr std::string_view content =
    "one two three\r\n(alpha [beta] {gamma})\r\nsee https://example.com/a?b=c and "
    "./src/main.c:12:5\r\n\x1b]8;;https://example.org/x\x07linked text that wraps\x1b]8;;\x07"
    "\r\n\x1b]133;A\x07$ \x1b]133;B\x07"
    "echo hi\r\n\x1b]133;C\x07hi\r\n"
    "1\r\n2\r\n3\r\n4\r\n5\r\n6\r\n7\r\n8\r\n\x1b]133;A\x07$ \x1b]133;B\x07"
    "ls -l";

Qt::KeyboardModifiers modifiersOf(std::uint8_t bits) {
  Qt::KeyboardModifiers modifiers;
  if (bits & 1) modifiers |= Qt::ShiftModifier;
  if (bits & 2) modifiers |= Qt::ControlModifier;
  if (bits & 4) modifiers |= Qt::AltModifier;
  if (bits & 8) modifiers |= Qt::MetaModifier;
  return modifiers;
}

Qt::MouseButton buttonOf(std::uint8_t bits) {
  switch (bits % 4) {
  case 0:
    return Qt::LeftButton;
  case 1:
    return Qt::RightButton;
  case 2:
    return Qt::MiddleButton;
  default:
    return Qt::BackButton;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  vantrel::testing::offscreenApplication("vantrel_view_gesture_fuzzer");
  auto host = std::make_shared<QuietHost>();
  vantrel::TerminalView view(nullptr, vantrel::testing::viewFont());
  view.setTerminalDelegate(host);
  view.resize(20 * 8, 6 * 16);
  view.setLinkHighlightMode(static_cast<vantrel::LinkHighlightMode>((data[0] >> 4) % 4));
  view.feed(content);
  view.feed(setups[data[0] % setups.size()]);
  view.handleFrameTick();
  QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
  Qt::MouseButtons held;
  for (std::size_t at = 1; at + 5 <= size; at += 5) {
    const std::uint8_t op = data[at] % 8;
    const Qt::MouseButton button = buttonOf(data[at + 1]);
    const Qt::KeyboardModifiers modifiers = modifiersOf(data[at + 1] >> 2);
    // Signed steps of 2 px reach well beyond every edge of the 160 × 96 view.
    const QPointF point(static_cast<std::int8_t>(data[at + 2]) * 2.0 + 80,
                        static_cast<std::int8_t>(data[at + 3]) * 2.0 + 48);
    const QPointF global = view.mapToGlobal(point);
    switch (op) {
    case 0: {
      held |= button;
      QMouseEvent event(QEvent::MouseButtonPress, point, global, button, held, modifiers);
      QCoreApplication::sendEvent(&view, &event);
      break;
    }
    case 1: {
      held &= ~Qt::MouseButtons(button);
      QMouseEvent event(QEvent::MouseButtonRelease, point, global, button, held, modifiers);
      QCoreApplication::sendEvent(&view, &event);
      break;
    }
    case 2: {
      QMouseEvent event(QEvent::MouseMove, point, global, Qt::NoButton, held, modifiers);
      QCoreApplication::sendEvent(&view, &event);
      break;
    }
    case 3: {
      held |= button;
      QMouseEvent event(QEvent::MouseButtonDblClick, point, global, button, held, modifiers);
      QCoreApplication::sendEvent(&view, &event);
      break;
    }
    case 4: {
      const int delta = static_cast<std::int8_t>(data[at + 4]);
      const bool pixels = data[at + 1] & 0x80;
      QWheelEvent event(point, global, pixels ? QPoint(0, delta) : QPoint(),
                        pixels ? QPoint() : QPoint(0, delta * 8), held, modifiers,
                        Qt::NoScrollPhase, false);
      QCoreApplication::sendEvent(&view, &event);
      break;
    }
    case 5: {
      QEvent event(QEvent::Leave);
      QCoreApplication::sendEvent(&view, &event);
      break;
    }
    case 6: {
      const bool down = data[at + 4] & 1;
      QKeyEvent event(down ? QEvent::KeyPress : QEvent::KeyRelease, Qt::Key_Control,
                      down ? modifiers | Qt::ControlModifier : modifiers & ~Qt::ControlModifier);
      QCoreApplication::sendEvent(&view, &event);
      break;
    }
    default:
      // Output arriving mid-gesture moves what lies under the pointer.
      if (data[at + 4] & 1) view.feed(std::string_view("more output\r\n"));
      view.handleFrameTick();
      view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
      QCoreApplication::processEvents();
      break;
    }
  }
  view.handleFrameTick();
  view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  QCoreApplication::processEvents();
  return 0;
}
