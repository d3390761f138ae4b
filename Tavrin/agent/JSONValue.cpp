// Guarded JSON reading and compact writing.
#include "Tavrin/agent/JSONValue.hpp"

namespace tavrin::agent {

std::optional<JSONValue> parseJSONValue(std::string_view text) {
  bool tooDeep = false;
  // The parser itself keeps its own stack; the callback only drops what is nested too deep so
  // the result never does.
  auto guard = [&tooDeep](int depth, JSONValue::parse_event_t, JSONValue&) {
    if (depth > kMaxJSONDepth) {
      tooDeep = true;
      return false;
    }
    return true;
  };
  JSONValue value = JSONValue::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/false);
  if (tooDeep || value.is_discarded()) return std::nullopt;
  return value;
}

std::string compactJSON(const JSONValue& value) {
  return value.dump(-1, ' ', false, JSONValue::error_handler_t::replace);
}

} // namespace tavrin::agent
