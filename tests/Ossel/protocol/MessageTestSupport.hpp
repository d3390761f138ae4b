// Small helpers for the protocol tests: protocol text of a value, a value from text, long texts.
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

// `text` written `n` times over.
inline std::string repeat(std::string_view text, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

} // namespace ossel::testing
