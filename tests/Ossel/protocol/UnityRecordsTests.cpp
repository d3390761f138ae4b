// The Unity Remote and desktop streaming records: touch sanitising, viewport and request
// clamping, log cuts and batch budget, stream targets.
#include "MessageTestSupport.hpp"
#include "Ossel/protocol/DesktopRecords.hpp"
#include "Ossel/protocol/UnityRecords.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace ossel {
namespace {

using namespace ossel::testing;

// Checks the records for Unity Remote control and desktop streaming, both as C++ values and as
// JSON text. Decoding keeps out-of-range sizes and rates as sent, and separate calls clamp them,
// whereas touches go through a sanitising step that either refuses the whole set or returns it
// with coordinates limited. Log entries are shortened when constructed, then chosen newest first
// against a byte budget. This helper builds a touch in the moved phase for those cases.
TouchPoint touch(std::int64_t id, double x, double y) {
  return TouchPoint{id, TouchPhaseKind::moved, x, y};
}

TEST(UnityTouch, Sanitized) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<TouchPoint> touches;
    bool accepted;
  };
  // Ten touches and id 255 are the last accepted values. Bad counts, ids and non-finite
  // coordinates refuse the whole set instead of dropping the offending touch.
  const Case cases[] = {
      {"no touches", {}, false},
      {"ten touches", std::vector<TouchPoint>(10, touch(1, 0.5, 0.5)), true},
      {"eleven touches", std::vector<TouchPoint>(11, touch(1, 0.5, 0.5)), false},
      {"id 255", {touch(255, 0.5, 0.5)}, true},
      {"id 256", {touch(256, 0.5, 0.5)}, false},
      {"id -1", {touch(-1, 0.5, 0.5)}, false},
      {"x infinite", {touch(0, inf, 0.5)}, false},
      {"y not a number", {touch(0, 0.5, nan)}, false},
      {"one bad touch refuses all", {touch(0, 0.5, 0.5), touch(300, 0.5, 0.5)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnityTouch::sanitized("s", c.touches).has_value(), c.accepted);
  }
  // Finite coordinates outside 0..1 are pulled to the nearest edge, not refused: -0.2 becomes 0
  // and 1.7 becomes 1.
  auto clamped = UnityTouch::sanitized("s1", {touch(3, -0.2, 1.7), touch(4, -0.0, 0.25)});
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->streamId, "s1");
  EXPECT_EQ(clamped->touches[0], touch(3, 0, 1));
  // -0.0 compares equal to 0, so the sign bit has to be tested to prove that negative zero was
  // replaced.
  EXPECT_FALSE(std::signbit(clamped->touches[1].x));
  EXPECT_EQ(clamped->touches[1].y, 0.25);
}

TEST(UnityViewport, ClampedOnlyOnRequest) {
  // Both sides are limited to 64..4096, so 10 rises to 64 and 10000 falls to 4096.
  EXPECT_EQ(UnityViewport::clamped(10, 10000), (UnityViewport{64, 4096}));
  EXPECT_EQ(UnityViewport::clamped(64, 4096), (UnityViewport{64, 4096}));
  EXPECT_EQ(UnityViewport::clamped(1170, 2532), (UnityViewport{1170, 2532}));
  EXPECT_EQ(fromWire<UnityViewport>(R"({"width":10,"height":10000})"), (UnityViewport{10, 10000}));
}

TEST(UnityLogEntry, CutsAtCharacterLimits) {
  std::string message;
  for (int i = 0; i < 5000; ++i) message += "\xC3\xA9"; // 5,000 characters, 10,000 bytes
  UnityLogEntry entry(UnityLogLevel::error, message, std::nullopt, dateAt(0));
  // The message limit is 4,000 characters, not bytes: 4,000 two-byte characters leave 8,000 bytes.
  EXPECT_EQ(entry.message.size(), 8000u);
  EXPECT_FALSE(entry.stack);
  UnityLogEntry withStack(UnityLogLevel::log, "m", std::string(9000, 's'), dateAt(0));
  // The stack has its own limit of 8,000 characters, twice that of the message.
  EXPECT_EQ(withStack.stack->size(), 8000u);
}

TEST(UnityLogEntry, NewestFittingMeasuresTheWireForm) {
  std::vector<UnityLogEntry> entries;
  // Distinct texts and times let the checks below tell exactly which entries were kept.
  for (int i = 0; i < 10'000; ++i)
    entries.emplace_back(UnityLogLevel::log, "line " + std::to_string(i), std::nullopt,
                         dateAt(1740821400 + i));
  auto fitting = UnityLogEntry::newestFitting(entries, UnityLogEntry::logsByteBudget);
  ASSERT_FALSE(fitting.empty());
  // Without a real cut here, the checks on the kept range would pass trivially.
  ASSERT_LT(fitting.size(), entries.size());
  EXPECT_EQ(fitting.back(), entries.back());
  // The kept entries are an unbroken tail in their original order, so the first one sits at size
  // minus the kept count.
  EXPECT_EQ(fitting.front(), entries[entries.size() - fitting.size()]);
  // The logs message built from them fits the budget on the wire.
  std::string payload = wireText(UnityLogsPayload{fitting});
  EXPECT_LE(payload.size() + 512, UnityLogEntry::logsByteBudget);

  // A newest entry larger than the budget stops the walk even when older ones are small.
  std::vector<UnityLogEntry> huge{entries[0],
                                  UnityLogEntry(UnityLogLevel::error, std::string(4000, 'x'),
                                                std::string(8000, 'y'), dateAt(0))};
  // The walk starts at the newest entry and does not skip it to reach entries[0], which would
  // leave a gap in the log.
  EXPECT_TRUE(UnityLogEntry::newestFitting(huge, 4000).empty());
  // Each slash costs two bytes on the wire, and the budget counts them.
  UnityLogEntry slashes(UnityLogLevel::log, std::string(100, '/'), std::nullopt, dateAt(0));
  // The 100 slashes take 200 bytes once escaped, so measuring the raw message would undercount by
  // 100.
  std::size_t wireSize = wireText(slashes).size();
  // The limit is exact: beyond 512 reserved bytes the entry costs its wire size plus one, and a
  // budget one byte smaller yields nothing.
  EXPECT_EQ(UnityLogEntry::newestFitting({slashes}, 512 + wireSize + 1).size(), 1u);
  EXPECT_TRUE(UnityLogEntry::newestFitting({slashes}, 512 + wireSize).empty());
}

TEST(UnityRecords, WireForms) {
  EXPECT_EQ(
      wireText(UnityState{}),
      R"({"compiling":false,"connected":false,"errorCount":0,"paused":false,"playing":false,"warningCount":0})");
  UnityState full{true, "Game", "6000.0.1f1", true, false, true, 2, 3, 1920, 1080};
  EXPECT_EQ(fromWire<UnityState>(wireText(full)), full);
  // errorCount is missing here; the zero that a new UnityState starts with does not stand in for a
  // required key.
  EXPECT_FALSE(fromWire<UnityState>(
      R"({"compiling":false,"connected":false,"paused":false,"playing":false,"warningCount":0})"));
  EXPECT_EQ(fromWire<UnityCommand>(R"({"action":"step"})"), UnityCommand{UnityAction::step});
  EXPECT_FALSE(fromWire<UnityCommand>(R"({"action":"rewind"})"));
  // The enumerator assertion is spelled "assert" on the wire, so the two names must not be assumed
  // equal.
  UnityLogEntry entry(UnityLogLevel::assertion, "a/b", "at x", dateAt(1740821400));
  EXPECT_EQ(wireText(entry),
            R"({"level":"assert","message":"a\/b","stack":"at x","time":"2025-03-01T09:30:00Z"})");
  UnityTouch t{"s", {touch(1, 0.5, 0.25)}};
  EXPECT_EQ(wireText(t),
            R"({"streamId":"s","touches":[{"id":1,"phase":"moved","x":0.5,"y":0.25}]})");
  EXPECT_EQ(fromWire<UnityTouch>(wireText(t)), t);
  // 1e400 is too large for a double, and the whole touch record is refused.
  EXPECT_FALSE(fromWire<UnityTouch>(
      R"({"streamId":"s","touches":[{"id":1,"phase":"moved","x":1e400,"y":0}]})"));
}

TEST(StreamTarget, WireForms) {
  struct Case {
    const char* text;
    std::optional<StreamTarget> expected;
  };
  // A unity target ignores the value of its id but still needs the key. Display and window ids
  // must fit 32 unsigned bits, so 4294967295 passes and 4294967296 does not; kinds are
  // case-sensitive.
  const Case cases[] = {
      {R"({"kind":"unity","id":0})", StreamTarget::unity()},
      {R"({"kind":"unity","id":7})", StreamTarget::unity()},
      {R"({"kind":"unity"})", std::nullopt},
      {R"({"kind":"display","id":4294967295})", StreamTarget::display(4294967295u)},
      {R"({"kind":"display","id":-1})", std::nullopt},
      {R"({"kind":"window","id":4294967296})", std::nullopt},
      {R"({"kind":"Display","id":1})", std::nullopt},
      {R"({"kind":"window","id":5})", StreamTarget::window(5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(fromWire<StreamTarget>(c.text), c.expected);
  }
  // Writing a unity target puts 0 in the id, so text that arrived with id 7 is not reproduced.
  EXPECT_EQ(wireText(StreamTarget::unity()), R"({"id":0,"kind":"unity"})");
  EXPECT_NE(StreamTarget::display(5), StreamTarget::window(5));
}

TEST(StreamRequest, Clamped) {
  struct Case {
    std::int64_t fps, edge, clampedFps, clampedEdge;
  };
  // Frame rates are held to 1..15 and edges to 320..1600: {60, 100} becomes {15, 320}, and {10,
  // 1000} is unchanged.
  const Case cases[] = {
      {60, 100, 15, 320}, {0, 5000, 1, 1600}, {-5, 320, 1, 320}, {10, 1000, 10, 1000}};
  for (const auto& c : cases) {
    StreamRequest request{StreamTarget::unity(), c.fps, c.edge};
    auto text = wireText(request);
    // The raw request survives the trip, which shows that neither writing nor reading clamps it.
    EXPECT_EQ(fromWire<StreamRequest>(text), request) << text;
    EXPECT_EQ(request.clamped(),
              (StreamRequest{StreamTarget::unity(), c.clampedFps, c.clampedEdge}))
        << text;
  }
}

TEST(DesktopRecords, WireForms) {
  DesktopState state{true, true, false, false, {}};
  EXPECT_EQ(fromWire<DesktopState>(wireText(state)), state);
  // The first two flags are on, yet viewing is denied while the other two are off.
  EXPECT_FALSE(state.canView());
  // The four flags are given but no display list; a missing list is an error, not an empty one.
  EXPECT_FALSE(fromWire<DesktopState>(
      R"({"viewEnabled":true,"controlEnabled":true,"screenPermission":true,"accessibilityPermission":true})"));
  EXPECT_TRUE((DesktopState{true, true, true, true, {}}.canControl()));
  // Turning off the second flag alone is enough to deny control.
  EXPECT_FALSE((DesktopState{true, false, true, true, {}}.canControl()));
  DesktopState withDisplay{true, false, true, false, {DesktopDisplay{4294967295u, 1920, 1080}}};
  EXPECT_EQ(fromWire<DesktopState>(wireText(withDisplay)), withDisplay);

  EXPECT_EQ(wireText(DesktopSessionInfo{true, std::nullopt}), R"({"active":true})");
  // A null reason reads as no reason, matching the form that leaves the key out.
  EXPECT_EQ(fromWire<DesktopSessionInfo>(R"({"active":false,"reason":null})"),
            (DesktopSessionInfo{false, std::nullopt}));

  StreamFrame empty{"s", 1.5, true, {}};
  // An empty nal is written as an empty string and its key stays, unlike an unset optional.
  EXPECT_EQ(wireText(empty), R"({"keyframe":true,"nal":"","pts":1.5,"streamId":"s"})");
  EXPECT_EQ(fromWire<StreamFrame>(wireText(empty)), empty);
  StreamConfig config{"s", 1280, 720, {0x67, 0x42}, {0x68}};
  EXPECT_EQ(fromWire<StreamConfig>(wireText(config)), config);
  EXPECT_EQ((StreamAck{"s", 0.25}), (StreamAck{"s", 0.25}));
  // JSON has no infinity, so encoding reports failure instead of writing a substitute.
  EXPECT_FALSE(wire::encode(StreamAck{"s", std::numeric_limits<double>::infinity()}));
}

} // namespace
} // namespace ossel
