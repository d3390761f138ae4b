// NotifyKind: what a push notification is about, written as its case name.
#pragma once

#include "Ossel/protocol/WireJson.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace ossel {

enum class NotifyKind : std::uint8_t { permission, done, error, input };
constexpr std::array<std::string_view, 4> wireNames(WireTag<NotifyKind>) {
  return {"permission", "done", "error", "input"};
}

} // namespace ossel
