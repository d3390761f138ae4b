// Carries the four terminal events that need the main thread (buffer switch, mouse mode, bell,
// program status) from the delegate callbacks, which run on the feeding thread under the
// terminal lock, to the view. Events of one kind coalesce until delivered.
#pragma once

#include "Vantrel/core/sync/Executor.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace vantrel {

// The raw value is also the delivery order.
enum class TerminalEvent : std::uint8_t {
  bufferActivated = 0,
  mouseModeChanged = 1,
  bell = 2,
  programStatusChanged = 3,
};

inline constexpr std::array<TerminalEvent, 4> allTerminalEvents = {
    TerminalEvent::bufferActivated, TerminalEvent::mouseModeChanged, TerminalEvent::bell,
    TerminalEvent::programStatusChanged};

std::optional<TerminalEvent> terminalEventFromRaw(std::uint8_t raw);

class TerminalEventQueue {
public:
  using Handler = std::function<void(TerminalEvent)>;
  using InlinePredicate = std::function<bool()>;

  // Drains run as tasks on the main executor.
  explicit TerminalEventQueue(Executor& main);
  ~TerminalEventQueue();
  TerminalEventQueue(const TerminalEventQueue&) = delete;
  TerminalEventQueue& operator=(const TerminalEventQueue&) = delete;

  // Once, on the main thread, in the view's set-up (a second call stops the process). Both
  // closures run only on the main thread; canDeliverInline answers whether a post made there
  // may deliver at once (the view says no while the main thread holds the terminal lock).
  void configure(Handler onDrain, InlinePredicate canDeliverInline);
  // Any thread.
  void post(TerminalEvent event);

  std::int64_t posts() const;
  std::int64_t drains() const;

private:
  struct Shared;
  static void deliver(Shared& shared, std::uint32_t bits);
  static void drain(Shared& shared);

  std::shared_ptr<Shared> _shared;
};

} // namespace vantrel
