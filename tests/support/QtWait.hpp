// Waiting on Qt's event loop: D-Bus replies, timers and queued signals arrive through it.
#pragma once

#include "tests/support/Wait.hpp"

#include <QCoreApplication>

namespace pellmoor::testing {

// Lets Qt's events run until `done` holds.
template <class Done>
bool runEventsUntil(Done&& done, std::chrono::milliseconds timeout = patience) {
  return waitUntil(done, timeout, [] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
}

// Turns both loops until `done` holds: a manual run loop's and Qt's.
template <class Loop, class Done>
bool runLoopAndEventsUntil(Loop& loop, Done&& done, std::chrono::milliseconds timeout = patience) {
  return waitUntil(done, timeout, [&] {
    loop.runUntil(done, std::chrono::milliseconds(10));
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  });
}

} // namespace pellmoor::testing
