// The wire JSON layer: byte-exact writing, the reading rules, failures with their paths.
#include "Ossel/protocol/Base64Buffers.hpp"
#include "Ossel/protocol/WireJson.hpp"

#include <gtest/gtest.h>
#include <limits>

namespace ossel {
namespace {

// Exercises the JSON layer with small types declared here: an enum, a record that lists its
// fields, a record coded by hand and a one-key union. Their free functions take a WireTag so that
// the encoder and decoder can find them by type. Tests start from one sample value, encode it,
// alter single members of the text, and check the decoded value or the error's code, path and
// record. Later tests cover Base64, UUIDs and dates directly, and a log sink shared through a
// global captures failure lines.
enum class Colour { red, lightBlue };
// Names are matched to enumerators by position, so the order must follow the enum: lightBlue has
// value 1 and takes the second name.
constexpr std::array<std::string_view, 2> wireNames(WireTag<Colour>) {
  return {"red", "lightBlue"};
}

// The 32-bit optional count gives the range and type checks a nested field to fail on.
struct Inner {
  std::string name;
  std::optional<std::int32_t> count;
  bool operator==(const Inner&) const = default;
};
// This name appears as the record in errors and in the log line, as in "Inner at items[0].count".
constexpr std::string_view wireRecordName(WireTag<Inner>) {
  return "Inner";
}
// Inner lists its fields; Sample writes its coding out by hand.
constexpr auto wireFields(WireTag<Inner>) {
  // One list of keys and member pointers serves both directions, so a field missing from it is
  // neither written nor read. Listing order does not show in the output: count is written before
  // name.
  return std::tuple{wireField("name", &Inner::name), wireField("count", &Inner::count)};
}

struct Sample {
  Uuid id;
  std::string path;
  WireDate at;
  Bytes data;
  Colour colour = Colour::red;
  std::vector<Inner> items;
  std::optional<std::string> note;
  double ratio = 0;
  std::optional<Colour> lenient;
  bool operator==(const Sample&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<Sample>) {
  return "Sample";
}
// The put calls follow declaration order, but encoding sorts the keys. They must match those in
// readWire, and an empty optional such as note writes nothing.
void writeWire(WireWriter& w, const Sample& v) {
  w.put("id", v.id);
  w.put("path", v.path);
  w.put("at", v.at);
  w.put("data", v.data);
  w.put("colour", v.colour);
  w.put("items", v.items);
  w.put("note", v.note);
  w.put("ratio", v.ratio);
  w.put("lenient", v.lenient);
}
// No call is checked on the way: a failure is recorded in the reader and required() still returns
// a value, so the Sample returned here counts only when the reader holds no error.
Sample readWire(WireReader& r, WireTag<Sample>) {
  Sample v;
  v.id = r.required<Uuid>("id");
  v.path = r.required<std::string>("path");
  v.at = r.required<WireDate>("at");
  v.data = r.required<Bytes>("data");
  v.colour = r.required<Colour>("colour");
  v.items = r.required<std::vector<Inner>>("items");
  v.note = r.optional<std::string>("note");
  v.ratio = r.required<double>("ratio");
  // tolerant turns an unknown name or a wrong type into an empty value, where optional would fail
  // the record.
  v.lenient = r.tolerant<Colour>("lenient");
  return v;
}

// A tagged union in the one-key form.
struct Command {
  enum class Kind { rename, clear } kind = Kind::clear;
  std::string name;
  bool operator==(const Command&) const = default;
};
// putCase writes an object with the case name as its one key and lets the callback fill the body,
// so clear, which has no payload, still writes {"clear":{}}.
void writeWire(WireWriter& w, const Command& c) {
  if (c.kind == Command::Kind::rename)
    w.putCase("rename", [&](WireWriter& b) { b.put("_0", c.name); });
  else
    w.putCase("clear", [](WireWriter&) {});
}
// Takes the case from the object's single key, then reads the payload through a nested reader,
// which is how a missing value gets the path rename._0.
Command readWire(WireReader& r, WireTag<Command>) {
  Command c;
  auto name = r.caseName();
  // A missing name means that caseName found no single key and has recorded notOneCase, so the
  // default value returned here is discarded.
  if (!name) return c;
  if (*name == "rename") {
    auto body = r.caseBody("rename");
    c.kind = Command::Kind::rename;
    c.name = body.required<std::string>("_0");
  } else if (*name == "clear") {
    r.caseBody("clear").has("_0"); // must still be an object
  } else {
    // Without this, an unknown key would fall through and come back as a valid clear command.
    r.fail(WireErrorCode::unknownCase);
  }
  return c;
}

// The milliseconds are added to the seconds, so date(-1, 500) is half a second before the epoch.
WireDate date(std::int64_t secondsSinceEpoch, std::int64_t extraMillis = 0) {
  return WireDate(std::chrono::seconds(secondsSinceEpoch) + std::chrono::milliseconds(extraMillis));
}

// The path holds a slash, quotes, a line break and a two-byte character to exercise escaping,
// while note and lenient stay unset to show that their keys are left out.
Sample sample() {
  Sample s;
  s.id = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  s.path = "/tmp/a \"b\"\n\xC3\xA9";
  s.at = date(1740821400, 750); // 2025-03-01T09:30:00.750Z
  s.data = {0x1B, 0x5B, 0x41};
  s.colour = Colour::lightBlue;
  s.items = {{"x", 3}, {"y", std::nullopt}};
  s.ratio = 0.5;
  return s;
}

// Shared by the tests of this fixture and emptied in SetUp, so a test can count the lines that it
// caused.
std::vector<std::string> gLogLines;
// Copies the line, because the view need not stay valid once the sink returns.
void captureLog(std::string_view line) {
  gLogLines.emplace_back(line);
}

class WireJsonTest : public ::testing::Test {
protected:
  void SetUp() override {
    gLogLines.clear();
    setWireLogSink(captureLog);
  }
  // Removes the capture so that tests outside the fixture do not add to gLogLines.
  void TearDown() override { setWireLogSink(nullptr); }
};

TEST_F(WireJsonTest, WritesCompactSortedEscapedText) {
  auto text = wire::encode(sample());
  ASSERT_TRUE(text.ok());
  // The .750 fraction is gone, the id is in upper case, slashes are escaped, and the two-byte
  // character stays raw UTF-8.
  EXPECT_EQ(*text, "{\"at\":\"2025-03-01T09:30:00Z\",\"colour\":\"lightBlue\",\"data\":\"G1tB\","
                   "\"id\":\"0F8FAD5B-D9CB-469F-A165-70867728950E\","
                   "\"items\":[{\"count\":3,\"name\":\"x\"},{\"name\":\"y\"}],"
                   "\"path\":\"\\/tmp\\/a \\\"b\\\"\\n\xC3\xA9\",\"ratio\":0.5}");
  // Same value, same bytes.
  EXPECT_EQ(*wire::encode(sample()), *text);
}

TEST_F(WireJsonTest, RoundTripDropsOnlyTheFractionOfASecond) {
  auto back = wire::decode<Sample>(*wire::encode(sample()));
  ASSERT_TRUE(back.ok());
  Sample expected = sample();
  // The fraction is cut, not rounded: 09:30:00.750 comes back as 09:30:00, not 09:30:01.
  expected.at = date(1740821400);
  EXPECT_EQ(*back, expected);
}

TEST_F(WireJsonTest, NonFiniteNumbersFailTheWholeEncoding) {
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    Sample s = sample();
    s.ratio = bad;
    auto r = wire::encode(s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, WireErrorCode::nonFiniteNumber);
    // The error names the field at fault, although the call returns no partial text.
    EXPECT_EQ(r.error().path, "ratio");
    EXPECT_EQ(r.error().record, "Sample");
  }
  // A prebuilt JSON value gets the same check, even for a number nested inside an array.
  Json raw = Json::object();
  raw["x"] = Json::array({1, std::numeric_limits<double>::infinity()});
  EXPECT_FALSE(wire::encode(raw).ok());
}

TEST_F(WireJsonTest, TaggedUnionsUseOneKey) {
  EXPECT_EQ(*wire::encode(Command{Command::Kind::rename, "a/b"}),
            "{\"rename\":{\"_0\":\"a\\/b\"}}");
  EXPECT_EQ(*wire::encode(Command{}), "{\"clear\":{}}");
  EXPECT_EQ(wire::decode<Command>("{\"rename\":{\"_0\":\"n\"}}")->name, "n");

  struct Case {
    const char* text;
    WireErrorCode code;
    const char* path;
  };
  // No key, two keys and an array all give notOneCase. Case names are case-sensitive, and errors
  // about the object itself have an empty path.
  const Case cases[] = {
      {"{}", WireErrorCode::notOneCase, ""},
      {"{\"rename\":{\"_0\":\"n\"},\"clear\":{}}", WireErrorCode::notOneCase, ""},
      {"{\"Rename\":{\"_0\":\"n\"}}", WireErrorCode::unknownCase, ""},
      {"{\"rename\":{}}", WireErrorCode::missingKey, "rename._0"},
      {"{\"clear\":3}", WireErrorCode::wrongType, "clear"},
      {"[]", WireErrorCode::notOneCase, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = wire::decode<Command>(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().path, c.path);
  }
}

// A valid sample as text, with one member replaced (or removed when `value` is null).
std::string sampleWith(const char* key, const char* value) {
  // A replacement is parsed as JSON, so a string needs its own quotes. A null pointer removes the
  // key, while the text "null" keeps it with a null value.
  Json j = *wire::parse(*wire::encode(sample()));
  if (value)
    j[key] = Json::parse(value);
  else
    j.erase(key);
  return j.dump();
}

TEST_F(WireJsonTest, ReadingLeniencies) {
  struct Case {
    const char* key;
    const char* value;
  };
  // The replacements are chosen so that one set of checks fits every row: 10:30 at +01:00 is 09:30
  // UTC, and both bad lenient values end up empty.
  const Case cases[] = {
      {"id", "\"0f8fad5b-d9cb-469f-a165-70867728950e\""}, // lower-case UUID
      {"note", "null"},                                   // null optional
      {"unknownKey", "{\"deep\":[1,2,3]}"},               // unknown keys ignored
      {"at", "\"2025-03-01T10:30:00+01:00\""},            // offset time zone
      {"lenient", "\"purple\""},                          // tolerant field dropped
      {"lenient", "17"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    auto r = wire::decode<Sample>(sampleWith(c.key, c.value));
    ASSERT_TRUE(r.ok()) << r.error().describe();
    EXPECT_EQ(r->id, sample().id);
    EXPECT_EQ(r->at, date(1740821400));
    EXPECT_FALSE(r->note);
    EXPECT_FALSE(r->lenient);
  }
  // Any layout: white space, key order and an unescaped slash.
  auto r = wire::decode<Inner>(" { \"count\" : 7 ,\n \"name\" : \"a/b\" } ");
  // The surrounding spaces and the line break are accepted because they are JSON white space,
  // unlike the trailing text refused further down.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Inner{"a/b", 7}));
  // A whole number written with a fraction part still fits an integer field.
  EXPECT_EQ(wire::decode<Inner>("{\"name\":\"\",\"count\":3.0}")->count, 3);
}

TEST_F(WireJsonTest, ReadingFailures) {
  struct Case {
    const char* key;
    const char* value; // nullptr: remove the key
    WireErrorCode code;
    const char* path;
  };
  // A null in a required field counts as a missing key. 2147483648 is one above the 32-bit
  // maximum, so it is outOfRange, whereas 1.5 is wrongType. In "QR==" the R stands for 17, binary
  // 010001, whose low four bits belong to no byte and must be zero. Array positions in paths start
  // at 0.
  const Case cases[] = {
      {"id", nullptr, WireErrorCode::missingKey, "id"},
      {"id", "null", WireErrorCode::missingKey, "id"},
      {"id", "\"0f8fad5bd9cb469fa16570867728950e\"", WireErrorCode::invalidValue, "id"},
      {"id", "\"{0f8fad5b-d9cb-469f-a165-70867728950e}\"", WireErrorCode::invalidValue, "id"},
      {"id", "42", WireErrorCode::wrongType, "id"},
      {"path", "[\"x\"]", WireErrorCode::wrongType, "path"},
      {"at", "\"2025-03-01T09:30:00.250Z\"", WireErrorCode::invalidValue, "at"},
      {"at", "\"2025-02-30T09:30:00Z\"", WireErrorCode::invalidValue, "at"},
      {"at", "\"2025-03-01 09:30:00Z\"", WireErrorCode::invalidValue, "at"},
      {"at", "\"2025-03-01T09:30:00\"", WireErrorCode::invalidValue, "at"},
      {"at", "1740821400", WireErrorCode::wrongType, "at"},
      {"data", "\"G1tB\\n\"", WireErrorCode::invalidValue, "data"},
      {"data", "\"G1t\"", WireErrorCode::invalidValue, "data"},
      {"data", "\"G1-B\"", WireErrorCode::invalidValue, "data"},
      {"data", "\"QR==\"", WireErrorCode::invalidValue, "data"}, // stray bits after the last byte
      {"data", "\"=QQQ\"", WireErrorCode::invalidValue, "data"},
      {"colour", "\"LightBlue\"", WireErrorCode::invalidValue, "colour"},
      {"colour", "1", WireErrorCode::wrongType, "colour"},
      {"items", "{}", WireErrorCode::wrongType, "items"},
      {"items", "[{\"name\":\"x\"},{\"name\":7}]", WireErrorCode::wrongType, "items[1].name"},
      {"items", "[{\"name\":\"x\",\"count\":2147483648}]", WireErrorCode::outOfRange,
       "items[0].count"},
      {"items", "[{\"name\":\"x\",\"count\":-2147483649}]", WireErrorCode::outOfRange,
       "items[0].count"},
      {"items", "[{\"name\":\"x\",\"count\":1.5}]", WireErrorCode::wrongType, "items[0].count"},
      {"items", "[{\"name\":\"x\",\"count\":true}]", WireErrorCode::wrongType, "items[0].count"},
      {"items", "[7]", WireErrorCode::wrongType, "items[0]"},
      {"note", "false", WireErrorCode::wrongType, "note"},
      {"ratio", "\"0.5\"", WireErrorCode::wrongType, "ratio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + (c.value ? c.value : "(removed)"));
    auto r = wire::decode<Sample>(sampleWith(c.key, c.value));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().path, c.path);
  }
}

TEST_F(WireJsonTest, MalformedTextFails) {
  struct Case {
    std::string text;
    WireErrorCode code;
  };
  // The 600 nested arrays are balanced, so depth is the one thing wrong with them and tooDeep must
  // be told apart from malformedJson. The last row is valid JSON but not an object.
  const Case cases[] = {
      {"", WireErrorCode::malformedJson},
      {"{\"name\":\"x\"", WireErrorCode::malformedJson},
      {"{\"name\":\"x\"} trailing", WireErrorCode::malformedJson},
      {"{\"name\":\"\xC3\x28\"}", WireErrorCode::malformedJson}, // invalid UTF-8 in the text
      {"{\"name\":\"\\ud800\"}", WireErrorCode::malformedJson},  // lone surrogate
      {std::string(600, '[') + std::string(600, ']'), WireErrorCode::tooDeep},
      {"\"just a string\"", WireErrorCode::wrongType},
  };
  for (const auto& c : cases) {
    // Shortens the trace, as the nested row is 1,200 characters long.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto r = wire::decode<Inner>(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    // The record name is set even when the text could not be parsed at all.
    EXPECT_EQ(r.error().record, "Inner");
  }
}

TEST_F(WireJsonTest, IntegerRangesFollowTheFieldType) {
  EXPECT_EQ(*wire::decode<std::int64_t>("9223372036854775807"),
            std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(*wire::decode<std::int64_t>("-9223372036854775808"),
            std::numeric_limits<std::int64_t>::min());
  // One above the 64-bit maximum must be reported, not wrapped or rounded into range.
  EXPECT_EQ(wire::decode<std::int64_t>("9223372036854775808").error().code,
            WireErrorCode::outOfRange);
  // 1e300 is a whole number, so the error is about its range and not its type.
  EXPECT_EQ(wire::decode<std::int64_t>("1e300").error().code, WireErrorCode::outOfRange);
  EXPECT_EQ(wire::decode<std::uint8_t>("256").error().code, WireErrorCode::outOfRange);
  // A negative number must not wrap around to a large unsigned value.
  EXPECT_EQ(wire::decode<std::uint32_t>("-1").error().code, WireErrorCode::outOfRange);
  EXPECT_EQ(*wire::decode<std::int32_t>("-5"), -5);
  EXPECT_EQ(*wire::encode(std::int64_t{-9}), "-9");
  // Floating-point fields take only finite values that fit them.
  EXPECT_EQ(wire::decode<double>("1e400").error().code, WireErrorCode::malformedJson);
  // The parser already refuses 1e400 as text, so infinity is passed in a built JSON value to reach
  // the range check of the field itself.
  EXPECT_EQ(wire::decodeValue<double>(Json(std::numeric_limits<double>::infinity())).error().code,
            WireErrorCode::outOfRange);
  // 1e300 fits a double but lies far above the float maximum of about 3.4e38.
  EXPECT_EQ(wire::decode<float>("1e300").error().code, WireErrorCode::outOfRange);
  EXPECT_EQ(*wire::decode<double>("-2.5e-3"), -2.5e-3);
}

TEST_F(WireJsonTest, FailuresAreLoggedWithoutInputText) {
  const std::string secret = "hunter2-typed-password";
  // The text is placed where a number belongs, so the failure concerns the very value that must
  // not be echoed.
  auto r = wire::decode<Sample>(
      sampleWith("items", ("[{\"name\":\"x\",\"count\":\"" + secret + "\"}]").c_str()));
  ASSERT_FALSE(r.ok());
  // A failed decode logs one line, even though the fault lies two levels deep.
  ASSERT_EQ(gLogLines.size(), 1u);
  EXPECT_EQ(gLogLines[0],
            "ossel.wire: decode failed: Inner at items[0].count: a value has the wrong type");
  EXPECT_EQ(gLogLines[0].find(secret), std::string::npos);
  EXPECT_EQ(r.error().describe().find(secret), std::string::npos);
}

TEST_F(WireJsonTest, InvalidUtf8IsRepairedNotFatalWhenWriting) {
  Inner v{"bad\xFFname", std::nullopt};
  // The single byte FF becomes the three bytes of U+FFFD. Reading is stricter: invalid UTF-8 in
  // incoming text is malformedJson.
  EXPECT_EQ(*wire::encode(v), "{\"name\":\"bad\xEF\xBF\xBDname\"}");
}

TEST(Base64Test, RoundTripsAndRejectsNonCanonicalText) {
  // FB FF splits into 62, 63 and 60 and gives "+/8=", which covers the two symbols of the alphabet
  // as well as padding.
  const std::pair<Bytes, std::string> cases[] = {
      {{}, ""},
      {{'f'}, "Zg=="},
      {{'f', 'o'}, "Zm8="},
      {{'f', 'o', 'o'}, "Zm9v"},
      {{0xFB, 0xFF}, "+/8="},
      {{0x1B, 0x5B, 0x41}, "G1tB"},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64Encode(bytes), text);
    EXPECT_EQ(base64Decode(text), bytes);
  }
  // "Zh==" and "Zm9=" have set bits after their last byte, "-_8=" uses the URL alphabet, and
  // "Zg==Zg==" has padding before the end.
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "Zh==", "Zm9=", "Zm 9v",
                          "-_8=", "Zg==Zg==", "====", "Zm9v====", "Zm=v"})
    EXPECT_FALSE(base64Decode(bad)) << bad;
}

// The word-at-a-time coders against a plain one at every length across their wide loops, single
// groups and padded tails, decoding into memory that held a longer result; then a bad character
// or a bad escape in each position of each kind of block.
TEST(Base64Test, FastCodersAgreeWithAPlainOneAndRejectEveryBadPosition) {
  const auto plain = [](const Bytes& bytes) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
      const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
      std::uint32_t v = 0;
      // Packs three bytes into 24 bits, with zeros for bytes beyond the end, which keeps the
      // unused bits of a short group clear.
      for (std::size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? bytes[i + k] : 0u);
      // A group of n bytes gives n + 1 letters and then padding: for n = 1, k = 0 and 1 are
      // letters, and k = 2 and 3 are "=".
      for (std::size_t k = 0; k < 4; ++k) text += k <= n ? alphabet[v >> (18 - 6 * k) & 63] : '=';
    }
    return text;
  };
  const auto escape = [](const std::string& text) {
    std::string out;
    for (char c : text) out += c == '/' ? std::string("\\/") : std::string(1, c);
    return out;
  };
  // Every fifth byte all ones, so slashes fall in every position of a block.
  const auto bytesOf = [](std::size_t size) {
    Bytes bytes(size);
    // The cast keeps the low eight bits, so i = 4 gives 303 and stores 47.
    for (std::size_t i = 0; i < size; ++i)
      bytes[i] = i % 5 == 0 ? 0xFF : static_cast<std::uint8_t>(73 * i + 11);
    return bytes;
  };
  Bytes into;
  for (std::size_t size = 0; size <= 40; ++size) {
    SCOPED_TRACE(size);
    const Bytes bytes = bytesOf(size);
    const std::string text = plain(bytes);
    std::string written(2 * base64Length(size), '#');
    // The encoder returns the end of what it wrote, and the string is cut there; too long a count
    // would leave "#" characters that fail the comparison.
    written.resize(static_cast<std::size_t>(base64EncodeTo(bytes.data(), size, written.data()) -
                                            written.data()));
    EXPECT_EQ(written, text);
    // Twice the plain length covers the worst case: three FF bytes encode to four slashes, which
    // take eight characters when escaped.
    std::string escaped(2 * base64Length(size), '#');
    escaped.resize(static_cast<std::size_t>(
        base64EncodeEscapedTo(bytes.data(), size, escaped.data()) - escaped.data()));
    EXPECT_EQ(escaped, escape(text));
    into.assign(64, 0xEE);
    EXPECT_TRUE(base64DecodeInto(text, into));
    EXPECT_EQ(into, bytes);
    into.assign(64, 0xEE);
    EXPECT_TRUE(base64DecodeEscapedInto(escaped, into));
    EXPECT_EQ(into, bytes);
  }

  // 24 characters: two groups at a time, a single group, and the padded last group.
  const std::string text = plain(bytesOf(17));
  // 17 bytes are five full groups and one of two bytes, so the text has six groups and ends in a
  // single "=".
  ASSERT_EQ(text.size(), 24u);
  for (std::size_t at = 0; at < text.size(); ++at) {
    SCOPED_TRACE(at);
    for (const char bad : {'*', '-', '=', '\0', '\x80', '\\'}) {
      // "=" in the last group may spell a shorter canonical text.
      if (text[at] == bad || (bad == '=' && at >= 20)) continue;
      std::string broken = text;
      broken[at] = bad;
      EXPECT_FALSE(base64DecodeInto(broken, into)) << int(bad);
      // If the bad backslash lands before a slash, escape() makes that two backslashes and a
      // slash, so it cannot pass for a proper escape.
      EXPECT_FALSE(base64DecodeEscapedInto(escape(broken), into)) << int(bad);
    }
    // A backslash before anything but "/".
    if (text[at] != '/') {
      // Inserts the backslash instead of replacing a character, so it is the sole fault: without
      // it the text would decode.
      const std::string escaped = escape(text.substr(0, at)) + "\\" + escape(text.substr(at));
      EXPECT_FALSE(base64DecodeEscapedInto(escaped, into));
    }
  }
  // Here the text ends right after the backslash, so the decoder has no next character to look at.
  EXPECT_FALSE(base64DecodeEscapedInto(escape(text) + "\\", into));
  EXPECT_FALSE(base64DecodeEscapedInto("\\\\\\\\", into));
}

TEST(UuidTest, ParsesEitherCaseAndWritesUpperCase) {
  auto u = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->toString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
  EXPECT_EQ(Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"), u);
  // The rows lack hyphens, are one digit short, hold a non-hex g, have a hyphen one place early,
  // or begin with a space.
  for (const char* bad :
       {"", "e621e1f8c36c495a93fc0c247a3e6e5f", "e621e1f8-c36c-495a-93fc-0c247a3e6e5",
        "e621e1f8-c36c-495a-93fc-0c247a3e6e5g", "e621e1f-8c36c-495a-93fc-0c247a3e6e5f",
        " e621e1f8-c36c-495a-93fc-0c247a3e6e5f"})
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
  auto a = Uuid::random(), b = Uuid::random();
  EXPECT_NE(a, b);
  // Index 14 follows eight digits, a hyphen, four digits and a hyphen, and holds the version
  // digit, 4 for a random UUID.
  EXPECT_EQ(a.toString()[14], '4');
}

TEST(WireDateTest, FormatsWholeSecondsInUtc) {
  EXPECT_EQ(formatWireDate(date(0)), "1970-01-01T00:00:00Z");
  // Half a second before the epoch rounds down to 23:59:59; cutting towards zero would wrongly
  // give 00:00:00.
  EXPECT_EQ(formatWireDate(date(-1, 500)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(formatWireDate(date(1740821400, 999)), "2025-03-01T09:30:00Z");
  // 2024 is a leap year and 2023 is not, so the same day is accepted here and refused below.
  EXPECT_EQ(parseWireDate("2024-02-29T23:59:59Z"), date(1709251199));
  EXPECT_FALSE(parseWireDate("2023-02-29T00:00:00Z"));
  EXPECT_FALSE(parseWireDate("2025-03-01T24:00:00Z"));
  // Beyond the clock's range: rejected rather than overflowing.
  EXPECT_FALSE(parseWireDate("4050-03-01T10:30:00+01:00"));
  EXPECT_FALSE(parseWireDate("0001-01-01T00:00:00Z"));
  // A far date that the clock can hold still parses, so the refusals above concern range and not
  // distance.
  EXPECT_TRUE(parseWireDate("2200-01-01T00:00:00Z"));
}

} // namespace
} // namespace ossel
