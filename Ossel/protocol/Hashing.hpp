// hashCombine: folds one field's std::hash into a running hash, for records hashed field by field.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

namespace ossel {

template <class T> void hashCombine(std::size_t& seed, const T& value) {
  seed ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2);
}

} // namespace ossel
