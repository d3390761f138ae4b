// The wire JSON layer's non-template half: text in and out, paths, failures and their log line.
#include "Ossel/protocol/WireJson.hpp"

#include "Log/Log.hpp"
#include "Ossel/protocol/JsonNesting.hpp"

#include <atomic>
#include <cstdio>
#include <vector>

namespace ossel {

// Supplies the parts of the wire coding that do not depend on the coded type. Text is checked for
// nesting and parsed into a tree, which readers then walk; writers build such a tree for dumping.
// Each reader or writer carries a path node linked to its parent's and a pointer to a shared state
// that keeps the first failure. The path becomes text at the moment of that failure, while the
// linked nodes are still alive, and the failure line goes to the installed sink or, without one,
// to the log.
std::string_view describe(WireErrorCode code) {
  switch (code) {
  case WireErrorCode::malformedJson:
    return "the text is not valid JSON";
  case WireErrorCode::tooDeep:
    return "the JSON is nested too deeply";
  case WireErrorCode::missingKey:
    return "a required value is missing";
  case WireErrorCode::wrongType:
    return "a value has the wrong type";
  case WireErrorCode::outOfRange:
    return "a number is out of range";
  case WireErrorCode::invalidValue:
    return "a value is not one the field accepts";
  case WireErrorCode::notOneCase:
    return "a choice does not name exactly one case";
  case WireErrorCode::unknownCase:
    return "a choice names an unknown case";
  case WireErrorCode::nonFiniteNumber:
    return "a number is not finite";
  case WireErrorCode::unwritableValue:
    return "a value cannot be written";
  }
  return "unknown failure";
}

std::string WireError::describe() const {
  std::string out = record.empty() ? std::string("value") : record;
  out += " at ";
  out += path.empty() ? std::string("(root)") : path;
  out += ": ";
  out += ossel::describe(code);
  return out;
}

namespace {

// Atomic, so replacing the sink while another thread logs is not a data race.
std::atomic<WireLogSink> gSink{nullptr};

// Deeper nesting is refused before the parser builds anything.
constexpr std::size_t kMaxDepth = 512;

// Throws nothing: the layer is the only place that talks to the JSON library.
bool containsNonFinite(const Json& j) {
  switch (j.type()) {
  case Json::value_t::number_float:
    return !std::isfinite(j.get<double>());
  case Json::value_t::array:
  case Json::value_t::object:
    for (const auto& e : j)
      if (containsNonFinite(e)) return true;
    return false;
  default:
    return false;
  }
}

} // namespace

void setWireLogSink(WireLogSink sink) {
  gSink.store(sink);
}

void logWireFailure(std::string_view action, const WireError& error) {
  std::string line = "ossel.wire: ";
  line += action;
  line += " failed: ";
  line += error.describe();
  // Loaded once, so the pointer tested is also the pointer called, even if the sink changes in
  // between.
  if (auto sink = gSink.load()) {
    sink(line);
  } else {
    pellmoor::log::write("ossel", "wire", pellmoor::log::Level::error, line);
  }
}

namespace wirejson_detail {

std::string pathOf(const PathNode* node) {
  std::vector<const PathNode*> chain;
  // Climbs from the failing value to the root, which has no parent and adds no text. The chain is
  // then printed backwards: status, 2, sessions gives "sessions[2].status".
  for (; node && node->parent; node = node->parent) chain.push_back(node);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->isIndex) {
      out += '[';
      out += std::to_string((*it)->index);
      out += ']';
    } else {
      if (!out.empty()) out += '.';
      out += (*it)->key;
    }
  }
  return out;
}

} // namespace wirejson_detail

void WireWriter::putRaw(std::string_view key, const Json& value) {
  // Checked before storing, because the JSON library would write a non-finite number as null and
  // the failure would go unnoticed.
  if (containsNonFinite(value)) {
    // An empty key means the value replaces this writer's own target, as set() asks for a Json
    // value, so the path is this node's.
    if (key.empty()) return fail(WireErrorCode::nonFiniteNumber);
    wirejson_detail::PathNode at{&_node, key, 0, false, _node.record};
    if (!_state->error)
      _state->error = WireError{WireErrorCode::nonFiniteNumber, std::string(_node.record),
                                wirejson_detail::pathOf(&at)};
    return;
  }
  if (key.empty())
    *_target = value;
  else
    object()[std::string(key)] = value;
}

void WireWriter::fail(WireErrorCode code) {
  if (_state->error) return;
  _state->error = WireError{code, std::string(_node.record), wirejson_detail::pathOf(&_node)};
}

const Json* WireReader::member(std::string_view key) {
  if (!ok()) return nullptr;
  if (!_value->is_object()) {
    fail(WireErrorCode::wrongType);
    return nullptr;
  }
  auto it = _value->find(key);
  // Points into the tree without copying, so the tree must outlive the readers made from it. A
  // member holding null is still returned; has() and required() test for that themselves.
  return it == _value->end() ? nullptr : &*it;
}

bool WireReader::has(std::string_view key) {
  const Json* v = member(key);
  return v && !v->is_null();
}

std::optional<std::string> WireReader::caseName() {
  if (!ok()) return std::nullopt;
  if (!_value->is_object() || _value->size() != 1) {
    fail(WireErrorCode::notOneCase);
    return std::nullopt;
  }
  return _value->begin().key();
}

WireReader WireReader::caseBody(std::string_view knownCase) {
  // Static because the returned reader keeps a pointer to it. After a failure the caller still
  // gets a usable reader, whose get() returns defaults.
  static const Json kNull;
  const Json* v = member(knownCase);
  if (!v) {
    if (ok()) failAt(knownCase, WireErrorCode::missingKey);
    v = &kNull;
  }
  // The child links to this reader's node and holds knownCase as a view, so this reader and the
  // name's storage must both outlive it.
  return WireReader(v, _state, {&_node, knownCase, 0, false, _node.record});
}

void WireReader::fail(WireErrorCode code) {
  if (_state->error) return;
  _state->error = WireError{code, std::string(_node.record), wirejson_detail::pathOf(&_node)};
}

void WireReader::failAt(std::string_view key, WireErrorCode code) {
  // The extra node lets the path name a key the object does not have: a missing "mime" at the root
  // is reported at "mime", not "(root)".
  wirejson_detail::PathNode at{&_node, key, 0, false, _node.record};
  if (_state->error) return;
  _state->error = WireError{code, std::string(_node.record), wirejson_detail::pathOf(&at)};
}

namespace wire {

std::string dump(const Json& value) {
  std::string text;
  try {
    // Invalid UTF-8 that slipped past the records becomes U+FFFD rather than failing.
    text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return {};
  }
  // A "/" can only stand inside a string in JSON text, so every one of them is escaped.
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '/')
      out += "\\/";
    else
      out += c;
  }
  return out;
}

WireResult<Json> parse(std::string_view text) {
  if (!jsonNestingWithin(text, kMaxDepth))
    return failure(WireError{WireErrorCode::tooDeep, {}, {}});
  try {
    Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    // With parser exceptions off, bad syntax comes back as a discarded value; the catch is left
    // for other exceptions, such as a failed allocation.
    if (j.is_discarded()) return failure(WireError{WireErrorCode::malformedJson, {}, {}});
    return j;
  } catch (const std::exception&) {
    return failure(WireError{WireErrorCode::malformedJson, {}, {}});
  }
}

} // namespace wire

} // namespace ossel
