/*
 * Writes relay log lines under two fixed labels, so callers pass only level and text.
 */
#pragma once

#include "Log/Log.hpp"

#include <string_view>

namespace tavrin {

inline void logRelay(pellmoor::log::Level level, std::string_view message) {
  pellmoor::log::write("pellmoor", "relay", level, message);
}

} // namespace tavrin
