// PaneShutdown: the last steps of the panes' children. The quit itself ends each child as its
// pane's close does (SessionManager::stopAllChildren); the application then waits until they are
// reaped. Ending every process group of the panes' sessions outright is for a caller that owns
// all of them (a test's teardown).
#pragma once

#include <chrono>
#include <functional>
#include <sys/types.h>
#include <vector>

namespace tavrin::app {

// Waits until every leader has exited or `delay` passed, then kills every process group of each
// leader's session (survivors and whatever they left behind). Returns how many groups still had
// members to kill.
int endProcessGroups(const std::vector<pid_t>& leaders, std::chrono::milliseconds delay);

// Waits (up to `timeout`) until none of these children of this process is left, reaping any
// that nobody else reaped; returns whether none is left. `between` runs between two looks (the
// main loop's pending work, which a child's process object may be waiting for).
bool waitUntilReaped(const std::vector<pid_t>& children, std::chrono::milliseconds timeout,
                     const std::function<void()>& between = {});

} // namespace tavrin::app
