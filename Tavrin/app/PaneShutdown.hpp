// PaneShutdown: the end of the panes' children at termination. Every child leads its own
// session and process group; all of them get the same kill delay at once (not one delay each), then
// every group still there is killed, and before the process returns the children are reaped.
#pragma once

#include <chrono>
#include <sys/types.h>
#include <vector>

namespace tavrin::app {

// The delay the panes' children get to end after the stop signal.
inline constexpr std::chrono::milliseconds paneKillDelay{500};
// A shell that was hung up on saves its history before it ends, which a busy machine can make
// take seconds.
inline constexpr std::chrono::milliseconds shellHangUpDelay{5000};

// A pane's child and how long it may take to end by itself.
struct PaneChild {
  pid_t leader = 0;
  std::chrono::milliseconds delay = paneKillDelay;
};

// Waits until every leader has exited or its delay passed (all counted from the call), then
// kills every process group of each leader's session (survivors and whatever they left
// behind). Returns how many groups still had members to kill.
int endProcessGroups(const std::vector<PaneChild>& children);
// The same with one delay for all.
int endProcessGroups(const std::vector<pid_t>& leaders, std::chrono::milliseconds delay);

// Waits (up to `timeout`) until none of these children of this process is left, reaping any
// that nobody else reaped; returns whether none is left.
bool waitUntilReaped(const std::vector<pid_t>& children, std::chrono::milliseconds timeout);

} // namespace tavrin::app
