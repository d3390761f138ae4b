// Small helpers for the message record tests: protocol text of a value, and a value from text.
#pragma once

#include "Ossel/protocol/WireJson.hpp"

#include <chrono>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>

namespace ossel::testing {

template <class T> std::string wireText(const T& value) {
  auto text = wire::encode(value);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

template <class T> std::optional<T> fromWire(std::string_view text) {
  auto v = wire::decode<T>(text);
  if (!v) return std::nullopt;
  return std::move(*v);
}

inline WireDate dateAt(std::int64_t secondsSince1970) {
  return WireDate(std::chrono::seconds(secondsSince1970));
}

inline Uuid uuid(std::string_view text) {
  return *Uuid::parse(text);
}

} // namespace ossel::testing
