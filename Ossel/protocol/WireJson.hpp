// WireJson: the one JSON writer and reader of the phone protocol. Every record goes through it,
// so the wire rules live here and nowhere else:
//   written: compact UTF-8, keys sorted at every level, "/" as "\/", absent optionals left out,
//            UUIDs upper-case, dates in whole UTC seconds, bytes as padded standard base64,
//            a non-finite floating-point number fails the whole encoding;
//   read:    any layout and key order, unknown keys ignored, null reads as absent, required keys
//            must be present with the right JSON type, numbers must fit the field's type,
//            UUIDs in either case, dates without fractions, strict base64.
//
// How a record declares its coding (free functions next to the record, found by
// argument-dependent lookup):
//
//   struct Hello { std::string deviceName; std::string appVersion; };
//   constexpr std::string_view wireRecordName(WireTag<Hello>) { return "Hello"; }  // for logs
//   inline void writeWire(WireWriter& w, const Hello& v) {
//       w.put("deviceName", v.deviceName);
//       w.put("appVersion", v.appVersion);
//   }
//   inline Hello readWire(WireReader& r, WireTag<Hello>) {
//       Hello v;
//       v.deviceName = r.required<std::string>("deviceName");
//       v.appVersion = r.required<std::string>("appVersion");
//       return v;   // discarded by the layer when anything failed
//   }
//
// A plain record lists its fields once instead; an optional member is an optional key, any
// other a required one:
//   constexpr auto wireFields(WireTag<Hello>) {
//       return std::tuple{wireField("deviceName", &Hello::deviceName),
//                         wireField("appVersion", &Hello::appVersion)};
//   }
//
// A failed read does not stop the record's code: the reader remembers the first failure and
// hands back default values from then on, so readWire is written straight through. Records
// must therefore be default-constructible.
//
// Enumerations coded by their case names declare a table indexed by the enumerator's value:
//   constexpr std::array<std::string_view, 2> wireNames(WireTag<AgentKind>) { return {"claude",
//   "shell"}; }
// Enumerations with their own reading rules define writeWire/readWire and use set()/get().
//
// Tagged unions ({"caseName": {...}}, a single unlabelled value under "_0"):
//   writing: w.putCase("rename", [&](WireWriter& body) { body.put("_0", name); });
//   reading: auto name = r.caseName();              // fails unless exactly one key
//            if (name == "rename") { auto body = r.caseBody("rename"); ... }
//            else r.fail(WireErrorCode::unknownCase);
//
// Entry points: wire::encode(value) -> Result<std::string, WireError>,
//               wire::decode<T>(text) -> Result<T, WireError>.
// A failure is logged with the record type and the coding path only, never with input text.
#pragma once

#include "Ossel/protocol/Base64.hpp"
#include "Ossel/protocol/Result.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Ossel/protocol/WireDate.hpp"

#include <array>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace ossel {

using Json = nlohmann::json;

// Selects a record's readWire overload and its other per-type declarations.
template <class T> struct WireTag {};

enum class WireErrorCode : std::uint8_t {
  malformedJson,   // the text is not one JSON value
  tooDeep,         // nesting deeper than the reader accepts
  missingKey,      // a required key is missing or null
  wrongType,       // a value has the wrong JSON type (a fraction where an integer belongs too)
  outOfRange,      // a number does not fit the field's type
  invalidValue,    // a string that is no UUID, date, base64 text or case name of the field
  notOneCase,      // a tagged union is not an object with exactly one key
  unknownCase,     // a tagged union names no case
  nonFiniteNumber, // writing: not-a-number or an infinity
  unwritableValue, // writing: a value with no wire form (a date outside years 0...9999)
};

// A user-facing description of each failure.
std::string_view describe(WireErrorCode code);

struct WireError {
  WireErrorCode code{};
  std::string record; // the innermost record type being coded, "" when none declared one
  std::string path;   // keys and indices from the root, e.g. "sessions[2].status"

  // "<record> at <path>: <description>"; holds no input text.
  std::string describe() const;
  bool operator==(const WireError&) const = default;
};

template <class T> using WireResult = Result<T, WireError>;

// Where failure lines go: the application points this at its log; nullptr means standard error.
using WireLogSink = void (*)(std::string_view line);
void setWireLogSink(WireLogSink sink);
// Logs "ossel.wire: <action> failed: <error.describe()>".
void logWireFailure(std::string_view action, const WireError& error);

namespace wirejson_detail {

template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept NamedEnum = std::is_enum_v<T> && requires {
  wireNames(WireTag<T>{});
};
template <class T>
concept NamedRecord = requires {
  { wireRecordName(WireTag<T>{}) } -> std::convertible_to<std::string_view>;
};

template <class T> std::string_view recordNameOf() {
  if constexpr (NamedRecord<T>)
    return wireRecordName(WireTag<T>{});
  else
    return {};
}

struct State {
  std::optional<WireError> error;
};

// One step of the coding path; nodes live on the stack for the length of one nested call.
struct PathNode {
  const PathNode* parent = nullptr;
  std::string_view key;
  std::size_t index = 0;
  bool isIndex = false;
  std::string_view record;
};
std::string pathOf(const PathNode* node);

} // namespace wirejson_detail

class WireWriter {
public:
  // Writes `value` under `key`; an absent optional writes no key.
  template <class T> void put(std::string_view key, const T& value) {
    if constexpr (wirejson_detail::IsOptional<T>::value) {
      if (value) put(key, *value);
    } else {
      Json& slot = object()[std::string(key)];
      WireWriter child(&slot, _state, {&_node, key, 0, false, _node.record});
      child.set(value);
    }
  }

  // Writes this value itself (for types with their own form, such as a lenient enumeration).
  template <class T> void set(const T& value);

  // Makes this value the tagged union {"name": {...}}; `body` fills the inner object.
  template <class F> void putCase(std::string_view name, F&& body) {
    *_target = Json::object();
    Json& slot = (*_target)[std::string(name)] = Json::object();
    WireWriter child(&slot, _state, {&_node, name, 0, false, _node.record});
    body(child);
  }

  // Writes an arbitrary JSON value (checked for non-finite numbers).
  void putRaw(std::string_view key, const Json& value);

  void fail(WireErrorCode code);
  bool ok() const { return !_state->error; }

private:
  friend struct WireAccess;
  WireWriter(Json* target, wirejson_detail::State* state, wirejson_detail::PathNode node)
      : _target(target), _state(state), _node(node) {}

  Json& object() {
    if (!_target->is_object()) *_target = Json::object();
    return *_target;
  }

  Json* _target;
  wirejson_detail::State* _state;
  wirejson_detail::PathNode _node;
};

class WireReader {
public:
  // This value's JSON type.
  bool isNull() const { return _value->is_null(); }
  bool isObject() const { return _value->is_object(); }
  bool isArray() const { return _value->is_array(); }
  bool isString() const { return _value->is_string(); }
  const Json& raw() const { return *_value; }

  // Reads this value as T; on failure records it and returns T{}.
  template <class T> T get();

  // True when `key` is present and not null (fails when this value is not an object).
  bool has(std::string_view key);
  // A required key: missing or null fails with missingKey.
  template <class T> T required(std::string_view key) {
    const Json* v = member(key);
    if (!v || v->is_null()) {
      if (ok() && _value->is_object()) failAt(key, WireErrorCode::missingKey);
      return T{};
    }
    return readChild<T>(v, key);
  }
  // An optional key: missing or null gives no value; a present value must read.
  template <class T> std::optional<T> optional(std::string_view key) {
    const Json* v = member(key);
    if (!v || v->is_null()) return std::nullopt;
    T t = readChild<T>(v, key);
    if (!ok()) return std::nullopt;
    return t;
  }
  // An optional key with a default for missing or null.
  template <class T> T optionalOr(std::string_view key, T fallback) {
    auto v = optional<T>(key);
    return v ? std::move(*v) : std::move(fallback);
  }
  // An optional key whose reading failures are dropped: the record goes on without it.
  template <class T> std::optional<T> tolerant(std::string_view key) {
    const Json* v = member(key);
    if (!v || v->is_null()) return std::nullopt;
    wirejson_detail::State scratch;
    WireReader child(v, &scratch, {&_node, key, 0, false, _node.record});
    T t = child.get<T>();
    if (scratch.error) return std::nullopt;
    return t;
  }

  // Tagged unions: the one key of this object (fails with notOneCase otherwise) ...
  std::optional<std::string> caseName();
  // ... and a reader on the value under that key. Pass the case name from your own table.
  WireReader caseBody(std::string_view knownCase);

  // Records a failure at this value (the first failure wins).
  void fail(WireErrorCode code);
  bool ok() const { return !_state->error; }

private:
  friend struct WireAccess;
  WireReader(const Json* value, wirejson_detail::State* state, wirejson_detail::PathNode node)
      : _value(value), _state(state), _node(node) {}

  // The member `key` of this object, or nullptr; a non-object fails with wrongType.
  const Json* member(std::string_view key);
  void failAt(std::string_view key, WireErrorCode code);

  template <class T> T readChild(const Json* v, std::string_view key) {
    WireReader child(v, _state, {&_node, key, 0, false, _node.record});
    return child.get<T>();
  }

  template <class T> T readInteger();

  const Json* _value;
  wirejson_detail::State* _state;
  wirejson_detail::PathNode _node;
};

// The case name of an enumeration coded by name, and the case a name gives (exact match).
template <wirejson_detail::NamedEnum E> std::string_view wireName(E value) {
  constexpr auto names = wireNames(WireTag<E>{});
  auto i = static_cast<std::size_t>(static_cast<std::underlying_type_t<E>>(value));
  return i < names.size() ? names[i] : std::string_view();
}
template <wirejson_detail::NamedEnum E> std::optional<E> wireEnumFromName(std::string_view name) {
  constexpr auto names = wireNames(WireTag<E>{});
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<E>(static_cast<std::underlying_type_t<E>>(i));
  return std::nullopt;
}

// Opens the private constructors to the entry points below.
struct WireAccess {
  static WireWriter writer(Json* target, wirejson_detail::State* s, std::string_view record) {
    return WireWriter(target, s, {nullptr, {}, 0, false, record});
  }
  static WireReader reader(const Json* value, wirejson_detail::State* s, std::string_view record) {
    return WireReader(value, s, {nullptr, {}, 0, false, record});
  }
  static WireWriter element(WireWriter& parent, Json* target, std::size_t index) {
    return WireWriter(target, parent._state, {&parent._node, {}, index, true, parent._node.record});
  }
  static WireReader element(WireReader& parent, const Json* value, std::size_t index) {
    return WireReader(value, parent._state, {&parent._node, {}, index, true, parent._node.record});
  }
};

template <class T> void WireWriter::set(const T& value) {
  using namespace wirejson_detail;
  if constexpr (std::is_same_v<T, bool>) {
    *_target = value;
  } else if constexpr (std::is_integral_v<T>) {
    *_target = value;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!std::isfinite(value)) return fail(WireErrorCode::nonFiniteNumber);
    *_target = static_cast<double>(value);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    *_target = std::string(std::string_view(value));
  } else if constexpr (std::is_same_v<T, Uuid>) {
    *_target = value.toString();
  } else if constexpr (std::is_same_v<T, WireDate>) {
    auto text = formatWireDate(value);
    if (!text) return fail(WireErrorCode::unwritableValue);
    *_target = std::move(*text);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    *_target = base64Encode(value);
  } else if constexpr (std::is_same_v<T, Json>) {
    putRaw({}, value);
  } else if constexpr (IsVector<T>::value) {
    static_assert(!IsOptional<typename T::value_type>::value, "lists hold values, not optionals");
    *_target = Json::array();
    auto& arr = *_target;
    arr.get_ref<Json::array_t&>().resize(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      WireWriter child = WireAccess::element(*this, &arr[i], i);
      child.set(value[i]);
    }
  } else if constexpr (IsOptional<T>::value) {
    static_assert(!IsOptional<T>::value, "write optionals with put(), which leaves them out");
  } else if constexpr (NamedEnum<T>) {
    constexpr auto names = wireNames(WireTag<T>{});
    auto i = static_cast<std::size_t>(static_cast<std::underlying_type_t<T>>(value));
    if (i >= names.size()) return fail(WireErrorCode::unwritableValue);
    *_target = std::string(names[i]);
  } else {
    *_target = Json::object();
    auto saved = _node.record;
    if constexpr (NamedRecord<T>) _node.record = recordNameOf<T>();
    writeWire(*this, value);
    _node.record = saved;
  }
}

template <class T> T WireReader::readInteger() {
  const Json& j = *_value;
  if (j.is_number_unsigned()) {
    auto u = j.get<std::uint64_t>();
    if (!std::in_range<T>(u)) return fail(WireErrorCode::outOfRange), T{};
    return static_cast<T>(u);
  }
  if (j.is_number_integer()) {
    auto s = j.get<std::int64_t>();
    if (!std::in_range<T>(s)) return fail(WireErrorCode::outOfRange), T{};
    return static_cast<T>(s);
  }
  if (j.is_number_float()) {
    // A whole number written with a fraction part or exponent ("3.0", "1e2") still reads.
    double d = j.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return fail(WireErrorCode::wrongType), T{};
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
      auto s = static_cast<std::int64_t>(d);
      if (std::in_range<T>(s)) return static_cast<T>(s);
    } else if (d >= 0 && d < 18446744073709551616.0) {
      auto u = static_cast<std::uint64_t>(d);
      if (std::in_range<T>(u)) return static_cast<T>(u);
    }
    return fail(WireErrorCode::outOfRange), T{};
  }
  return fail(WireErrorCode::wrongType), T{};
}

template <class T> T WireReader::get() {
  using namespace wirejson_detail;
  if (!ok()) return T{};
  const Json& j = *_value;
  if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return fail(WireErrorCode::wrongType), T{};
    return j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    return readInteger<T>();
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return fail(WireErrorCode::wrongType), T{};
    // The text reader already refuses literals beyond a double (1e400); a tree built in
    // code may still hold an infinity, and a float field cannot take every double.
    double d = j.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > static_cast<double>(std::numeric_limits<T>::max()))
      return fail(WireErrorCode::outOfRange), T{};
    return static_cast<T>(d);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return fail(WireErrorCode::wrongType), T{};
    return j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, Uuid>) {
    if (!j.is_string()) return fail(WireErrorCode::wrongType), T{};
    auto u = Uuid::parse(j.get_ref<const std::string&>());
    if (!u) return fail(WireErrorCode::invalidValue), T{};
    return *u;
  } else if constexpr (std::is_same_v<T, WireDate>) {
    if (!j.is_string()) return fail(WireErrorCode::wrongType), T{};
    auto d = parseWireDate(j.get_ref<const std::string&>());
    if (!d) return fail(WireErrorCode::invalidValue), T{};
    return *d;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (!j.is_string()) return fail(WireErrorCode::wrongType), T{};
    auto b = base64Decode(j.get_ref<const std::string&>());
    if (!b) return fail(WireErrorCode::invalidValue), T{};
    return std::move(*b);
  } else if constexpr (std::is_same_v<T, Json>) {
    return j;
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) return fail(WireErrorCode::wrongType), T{};
    T out;
    out.reserve(j.size());
    for (std::size_t i = 0; i < j.size() && ok(); ++i) {
      WireReader child = WireAccess::element(*this, &j[i], i);
      out.push_back(child.template get<typename T::value_type>());
    }
    if (!ok()) return T{};
    return out;
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) return T{};
    return T(get<typename T::value_type>());
  } else if constexpr (NamedEnum<T>) {
    if (!j.is_string()) return fail(WireErrorCode::wrongType), T{};
    constexpr auto names = wireNames(WireTag<T>{});
    const auto& s = j.get_ref<const std::string&>();
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return static_cast<T>(static_cast<std::underlying_type_t<T>>(i));
    return fail(WireErrorCode::invalidValue), T{};
  } else {
    auto saved = _node.record;
    if constexpr (NamedRecord<T>) _node.record = recordNameOf<T>();
    T out = readWire(*this, WireTag<T>{});
    _node.record = saved;
    if (!ok()) return T{};
    return out;
  }
}

// A record field: its key and the member that holds it.
template <class T, class M> struct WireField {
  std::string_view key;
  M T::*member;
};
template <class T, class M>
constexpr WireField<T, M> wireField(std::string_view key, M T::*member) {
  return {key, member};
}

namespace wirejson_detail {

template <class T>
concept FieldRecord = requires {
  wireFields(WireTag<T>{});
};

template <class M> void readField(WireReader& r, std::string_view key, M& member) {
  if constexpr (IsOptional<M>::value)
    member = r.optional<typename M::value_type>(key);
  else
    member = r.required<M>(key);
}

} // namespace wirejson_detail

// The coding of a plain record that lists its fields (see the top of this file): the fields are
// written, and read in the same order, each optional member under an optional key.
template <wirejson_detail::FieldRecord T> void writeWire(WireWriter& w, const T& value) {
  static constexpr auto fields = wireFields(WireTag<T>{});
  std::apply([&](const auto&... field) { (w.put(field.key, value.*field.member), ...); }, fields);
}
template <wirejson_detail::FieldRecord T> T readWire(WireReader& r, WireTag<T>) {
  static constexpr auto fields = wireFields(WireTag<T>{});
  T value;
  std::apply(
      [&](const auto&... field) {
        (wirejson_detail::readField(r, field.key, value.*field.member), ...);
      },
      fields);
  return value;
}

namespace wire {

// The protocol's JSON text of a built value: compact, sorted keys, "/" as "\/".
std::string dump(const Json& value);
// One JSON value from UTF-8 text (nesting limited to 512 levels).
WireResult<Json> parse(std::string_view text);

// A value as a JSON tree, or the failure (logged).
template <class T> WireResult<Json> encodeValue(const T& value) {
  Json out = Json::object();
  wirejson_detail::State state;
  WireWriter w = WireAccess::writer(&out, &state, wirejson_detail::recordNameOf<T>());
  w.set(value);
  if (state.error) {
    logWireFailure("encode", *state.error);
    return failure(std::move(*state.error));
  }
  return out;
}

// A value as protocol JSON text.
template <class T> WireResult<std::string> encode(const T& value) {
  auto tree = encodeValue(value);
  if (!tree) return failure(tree.error());
  return dump(*tree);
}

// A value from a JSON tree, or the failure (logged).
template <class T> WireResult<T> decodeValue(const Json& value) {
  wirejson_detail::State state;
  WireReader r = WireAccess::reader(&value, &state, wirejson_detail::recordNameOf<T>());
  T out = r.get<T>();
  if (state.error) {
    logWireFailure("decode", *state.error);
    return failure(std::move(*state.error));
  }
  return out;
}

// A value from protocol JSON text.
template <class T> WireResult<T> decode(std::string_view text) {
  auto tree = parse(text);
  if (!tree) {
    WireError e = tree.error();
    e.record = std::string(wirejson_detail::recordNameOf<T>());
    logWireFailure("decode", e);
    return failure(std::move(e));
  }
  return decodeValue<T>(*tree);
}

} // namespace wire

} // namespace ossel
