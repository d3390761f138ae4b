// JSONValue: an arbitrary JSON value carried inside hook payloads and tool inputs, and the one
// guarded reader and compact writer for it. Hook input comes from outside the application, so
// reading bounds the nesting depth: writing, copying and comparing a value recurse per level.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::agent {

using JSONValue = nlohmann::json;

// Deeper input is refused when read; honest tool inputs stay far below it.
inline constexpr int kMaxJSONDepth = 512;

// The value, or none for text that is not one complete JSON value (or nests too deep).
std::optional<JSONValue> parseJSONValue(std::string_view text);

// Compact text (no spaces, object keys sorted); invalid UTF-8 inside strings is replaced
// instead of failing.
std::string compactJSON(const JSONValue& value);

} // namespace tavrin::agent
