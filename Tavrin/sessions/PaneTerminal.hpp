// PaneTerminal: what a pane needs of the terminal it shows its child in (output in, size out),
// and PaneTerminalDelegate, what that terminal reports back to the pane (its size changed,
// bytes for the child, a link to open, clipboard requests). The window's terminal view is one
// implementation; HeadlessPaneTerminal runs the engine's terminal without drawing it.
#pragma once

#include "Tavrin/agent/Settings.hpp"
#include "Vantrel/core/terminal/TerminalOscEventDispatcher.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrin {

// Where the user typed input for a pane: into the pane's own terminal (which brought its caret
// into view as the keys came), or elsewhere (a phone, sent text, a drop).
enum class InputSource { terminal, elsewhere };

struct PaneDimensions {
  std::int64_t columns = 0;
  std::int64_t rows = 0;
  bool operator==(const PaneDimensions&) const = default;
};

// Every call arrives on the main thread.
class PaneTerminalDelegate {
public:
  virtual ~PaneTerminalDelegate() = default;

  // The terminal's size changed; the pane reads the new size from dimensions().
  virtual void sizeChanged() = 0;
  // The user's bytes for the child (keys and pastes from the pane's terminal, with
  // `InputSource::terminal`): the pane's one input road, which has the terminal note them before
  // the child gets them. False when no child runs.
  virtual bool sendUserInput(std::vector<std::uint8_t> bytes, InputSource source) = 0;
  // Bytes for the child that need no noting; false when its input is full and nothing was
  // queued.
  virtual bool send(std::span<const std::uint8_t> bytes) = 0;
  // A reply of the terminal to the program (a report, an answer to a query); one the child
  // does not read may be dropped.
  virtual void sendReply(std::span<const std::uint8_t> bytes) { send(bytes); }
  // A program asked to put these bytes on the clipboard.
  virtual void clipboardCopy(std::span<const std::uint8_t> bytes) = 0;
  // The same, naming the selections the program asked for (OSC 52: "c", "p", "s", ...).
  virtual void clipboardCopyTo(std::span<const std::uint8_t> bytes, const std::string& selection) {
    (void)selection;
    clipboardCopy(bytes);
  }
  // A program asked to read the clipboard; absent sends no answer.
  virtual std::optional<std::vector<std::uint8_t>> clipboardRead() = 0;
};

// Used on the main thread only, except what anyThreadFeed() hands out.
class PaneTerminal {
public:
  // Parses and shows the child's output; callable from any thread, in order.
  using AnyThreadFeed = std::function<void(std::span<const std::uint8_t>)>;

  virtual ~PaneTerminal() = default;

  // A feed the pane may call on the thread that reads its child, so the output is parsed
  // without waiting for the main thread; absent when only feed() on the main thread will do.
  // It may outlive the terminal: output fed after the terminal is gone shows nowhere.
  virtual AnyThreadFeed anyThreadFeed() const { return {}; }

  // The delegate is held weakly.
  virtual void setDelegate(std::weak_ptr<PaneTerminalDelegate> delegate) = 0;
  // Output of the child, to parse and show.
  virtual void feed(std::span<const std::uint8_t> bytes) = 0;
  // The user's bytes on their way to the child, from whatever source (keys typed here, a
  // phone, sent text, dropped paths): the terminal's input scanner sees them under its lock, so
  // a submitted command line counts as submitted wherever it was typed, and a terminal that
  // shows a cursor brings it back into view for input from elsewhere. The pane calls it, then
  // writes the bytes; a terminal that parses nothing has nothing to note.
  virtual void recordUserInput(std::span<const std::uint8_t> bytes, InputSource source) {
    (void)bytes, (void)source;
  }
  // The terminal's current size; (0, 0) while it has none.
  virtual PaneDimensions dimensions() const = 0;
  // Whether the program asked for bracketed paste (mode 2004). A terminal that cannot tell
  // answers true: the markers are then always sent.
  virtual bool bracketedPasteMode() const { return true; }
  // Whether every OSC sequence parsed so far has been reported to the observers (their calls
  // have returned). A terminal that parses nothing has nothing on its way.
  virtual bool oscEventsDelivered() const { return true; }
  // Every OSC sequence the terminal parses, reported on the terminal's own event queue (not
  // the main thread) until the observation ends. A terminal that parses nothing reports
  // nothing.
  virtual std::unique_ptr<vantrel::TerminalOscObservation>
  // NOLINTNEXTLINE(performance-unnecessary-value-param): terminals that observe keep the handler.
  observeOscEvents(std::function<void(const vantrel::TerminalOscEvent&)> handler,
                   vantrel::TerminalOscFilter filter = {}) {
    (void)handler, (void)filter;
    return nullptr;
  }
};

} // namespace tavrin
