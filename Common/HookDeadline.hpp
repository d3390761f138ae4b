// How close to a hook's own timeout an answer is still given, for skerrit and the application
// alike.
#pragma once

#include <chrono>

namespace pellmoor {

// An answer is printed for the agent only while at least this much of the hook's time is left.
// After the last look at the clock the tool still writes the line, the agent reads it and has
// to see the tool exit before its timer fires; a loaded machine (or a sanitized tool, whose exit
// runs a leak check) takes tens to a couple of hundred milliseconds for that, and the hook's
// start is known only to the clock tick (10 ms) after the agent's timer started. An answer
// refused this close to the end loses little: the agent asks in its own prompt at once, and
// the margin is a fraction of a percent of the 300 seconds a decision hook gets.
inline constexpr std::chrono::milliseconds kHookDeadlineMargin{500};

} // namespace pellmoor
