// Waiting on Qt's event loop: D-Bus replies, timers and queued signals arrive through it.
#pragma once

#include "tests/support/Wait.hpp"

#include <QCoreApplication>
#include <QTimer>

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

// Lets Qt's events run until a timer of this interval, started now, has fired `laps` times: the
// later event that shows a timer of the same interval already running would have fired first
// (Qt fires due timers in order). For checking that such a timer causes nothing.
inline bool runEventsForLaps(int intervalMs, int laps) {
  QTimer lap;
  lap.setTimerType(Qt::PreciseTimer);
  int fired = 0;
  QObject::connect(&lap, &QTimer::timeout, [&] { ++fired; });
  lap.start(intervalMs);
  return runEventsUntil([&] { return fired >= laps; });
}

} // namespace pellmoor::testing
