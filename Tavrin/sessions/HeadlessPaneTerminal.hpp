// HeadlessPaneTerminal: a pane's terminal without a view. Output is parsed into the engine's
// terminal on the main thread; what the terminal reports (replies, clipboard writes, its own
// size changes) reaches the pane's delegate through the main thread's queue, never while the
// terminal lock is held.
#pragma once

#include "Tavrin/sessions/PaneTerminal.hpp"
#include "Vantrel/core/sync/Executor.hpp"

#include <memory>
#include <string>

namespace vantrel {
class Terminal;
}

namespace tavrin {

class HeadlessPaneTerminal final : public PaneTerminal {
  struct Token {};

public:
  // A terminal of the given size; the main thread's executor must outlive it.
  static std::shared_ptr<HeadlessPaneTerminal> create(vantrel::Executor& mainThread,
                                                      PaneDimensions size = {80, 25});

  HeadlessPaneTerminal(Token, vantrel::Executor& mainThread, PaneDimensions size);
  ~HeadlessPaneTerminal() override;
  HeadlessPaneTerminal(const HeadlessPaneTerminal&) = delete;
  HeadlessPaneTerminal& operator=(const HeadlessPaneTerminal&) = delete;

  void setDelegate(std::weak_ptr<PaneTerminalDelegate> delegate) override;
  void feed(std::span<const std::uint8_t> bytes) override;
  void recordUserInput(std::span<const std::uint8_t> bytes, InputSource source) override;
  PaneDimensions dimensions() const override;
  bool bracketedPasteMode() const override;
  std::unique_ptr<vantrel::TerminalOscObservation>
  observeOscEvents(std::function<void(const vantrel::TerminalOscEvent&)> handler,
                   vantrel::TerminalOscFilter filter = {}) override;
  bool oscEventsDelivered() const override;

  // Waits until every OSC event of what was fed so far has reached its observers.
  void drainOscEvents();

  // Resizes the terminal as a window would, then tells the delegate.
  void resize(PaneDimensions size);
  // The visible rows, right-trimmed, joined by newlines.
  std::string screenText() const;

private:
  class Bridge;
  void answerClipboardRead(const std::string& selection, std::span<const std::uint8_t> content);

  vantrel::Executor& _mainThread;
  std::shared_ptr<Bridge> _bridge;
  std::unique_ptr<vantrel::Terminal> _terminal;
};

} // namespace tavrin
