// Reading the one-key tagged unions whose keys that name no case are ignored: of an object's
// keys only those in the union's case table count, and exactly one must remain ("Invalid number
// of keys found, expected one." in the peer's words, notOneCase here).
#pragma once

#include "Ossel/protocol/WireJson.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace ossel {

// The index in `names` of the one case this object names, or absent (failure recorded).
template <std::size_t N>
std::optional<std::size_t> readCaseIndex(WireReader& r,
                                         const std::array<std::string_view, N>& names) {
  if (!r.ok()) return std::nullopt;
  if (!r.isObject()) {
    r.fail(WireErrorCode::wrongType);
    return std::nullopt;
  }
  std::optional<std::size_t> found;
  std::size_t count = 0;
  for (std::size_t i = 0; i < N; ++i) {
    if (r.raw().contains(names[i])) {
      found = i;
      ++count;
    }
  }
  if (count != 1) {
    r.fail(WireErrorCode::notOneCase);
    return std::nullopt;
  }
  return found;
}

} // namespace ossel
