// Unity socket framing and messages: the edge cases as one table, each fed whole and one byte
// per call; inbound parsing and outbound JSON.
#include "Tavrin/unity/UnityWire.hpp"
#include "tests/support/unity/UnityEditorPeer.hpp"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

using Bytes = std::vector<std::uint8_t>;
using UnityWire::WireError;

// Most significant byte first, the order in which the packet length and the frame header fields
// are written here: word(65'537) gives 0, 1, 0, 1. The shifts keep the result independent of the
// host's byte order.
Bytes word(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
          static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

// The length that encode writes counts the type byte as well as the payload, so json("{}") becomes
// 0, 0, 0, 3, 1, '{', '}': seven bytes, of which the length covers the last three.
Bytes json(std::string_view text) {
  return UnityWire::encode(1, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// A frame packet with an explicit header and pixel count.
Bytes frame(std::uint32_t width, std::uint32_t height, std::uint32_t flags,
            std::size_t pixelBytes) {
  // The header is 20 bytes: three words, then eight bytes left at zero. The pixel count is an
  // argument of its own, not derived from width and height, so a case can contradict its header:
  // 2x2 needs 16 bytes, and the cases pass 15 and 17.
  Bytes payload = concat({word(width), word(height), word(flags), Bytes(8, 0)});
  payload.resize(payload.size() + pixelBytes, 0x7F);
  return UnityWire::encode(2, payload);
}

// After an error, pending keeps its initial 0 and packets holds what earlier decode calls
// returned, so neither describes the decoder's state at the failure.
struct Outcome {
  std::vector<std::string> packets; // "json:<text>" or "frame:<w>x<h>:<bottomUp>"
  std::optional<WireError> error;
  std::size_t pending = 0;
};

std::string describe(const UnityWire::Packet& packet) {
  if (const auto* json = std::get_if<UnityWire::JsonPacket>(&packet)) {
    return "json:" + std::string(json->payload.begin(), json->payload.end());
  }
  // A packet that is neither JSON nor a frame would throw std::bad_variant_access here and fail
  // the test.
  const auto& frame = std::get<UnityWire::Frame>(packet);
  return "frame:" + std::to_string(frame.width) + "x" + std::to_string(frame.height) + ":" +
         (frame.bottomUp ? "up" : "down");
}

Outcome feed(const Bytes& bytes, std::size_t chunk) {
  Outcome outcome;
  UnityWire::Decoder decoder;
  // The chunk must be at least 1, or the loop would never advance. One decoder serves the whole
  // input, so a packet split between calls has to be completed from what the decoder kept.
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    const std::size_t size = std::min(chunk, bytes.size() - at);
    auto result = decoder.decode({bytes.data() + at, size});
    if (!result) {
      // A failed call yields its error alone: packets completed earlier in that same call don't
      // reach the outcome.
      outcome.error = result.error();
      return outcome;
    }
    for (const auto& packet : *result) {
      outcome.packets.push_back(describe(packet));
    }
  }
  outcome.pending = decoder.pendingSize();
  return outcome;
}

TEST(UnityWireTests, DecodingEdgeCasesWholeAndBytewise) {
  struct Case {
    const char* name;
    Bytes input;
    std::vector<std::string> packets;
    std::optional<WireError> error;
    std::size_t pending;
  };
  // Length zero shares this kind with oversized lengths. As the length includes the type byte, the
  // smallest packet has length 1.
  const WireError tooLarge{WireError::Kind::tooLarge};
  const WireError badFrame{WireError::Kind::badFrame};
  // Pending counts the length and type bytes too. In the partial case, length 9 announces a type
  // byte and eight payload bytes; four length bytes, the type and one '{' have arrived, giving 6.
  // An oversized JSON packet is discarded as it arrives, so its case expects 0 although 1000
  // payload bytes came in.
  const Case cases[] = {
      {"two packets in one read",
       concat({json("{\"a\":1}"), json("{}")}),
       {"json:{\"a\":1}", "json:{}"},
       std::nullopt,
       0},
      {"trailing partial packet stays",
       concat({json("{}"), Bytes{0, 0, 0, 9, 1, '{'}}),
       {"json:{}"},
       std::nullopt,
       6},
      {"length zero", word(0), {}, tooLarge, 0},
      {"length over 64 MiB, refused on its four bytes", word(67'108'865), {}, tooLarge, 0},
      {"length 64 MiB waits for its payload",
       concat({word(67'108'864), Bytes{2}}),
       {},
       std::nullopt,
       5},
      {"type 3", concat({word(2), Bytes{3, 0}}), {}, WireError{WireError::Kind::unknownType, 3}, 0},
      {"frame payload of 19 bytes", concat({word(20), Bytes{2}, Bytes(19, 0)}), {}, badFrame, 0},
      {"frame width 0", frame(0, 1, 0, 0), {}, badFrame, 0},
      {"frame width 8193", frame(8193, 1, 0, 8193 * 4), {}, badFrame, 0},
      {"one pixel byte too many", frame(2, 2, 0, 17), {}, badFrame, 0},
      {"one pixel byte too few", frame(2, 2, 0, 15), {}, badFrame, 0},
      {"1x1 frame", frame(1, 1, 0, 4), {"frame:1x1:down"}, std::nullopt, 0},
      {"flags 3 is bottom-up", frame(1, 2, 3, 8), {"frame:1x2:up"}, std::nullopt, 0},
      {"flags 2 is top-down", frame(2, 1, 2, 8), {"frame:2x1:down"}, std::nullopt, 0},
      {"frame then json",
       concat({frame(1, 1, 1, 4), json("{}")}),
       {"frame:1x1:up", "json:{}"},
       std::nullopt,
       0},
      {"json of the largest size kept",
       json(std::string(UnityWire::maxJsonPayload, ' ')),
       {"json:" + std::string(UnityWire::maxJsonPayload, ' ')},
       std::nullopt,
       0},
      {"json one byte over it is passed over, what follows is read",
       concat({json(std::string(UnityWire::maxJsonPayload + 1, ' ')), json("{}")}),
       {"json:{}"},
       std::nullopt,
       0},
      {"json over it, cut short, holds nothing",
       concat({word(UnityWire::maxJsonPayload + 2), Bytes{1}, Bytes(1000, ' ')}),
       {},
       std::nullopt,
       0},
  };
  for (const Case& testCase : cases) {
    for (const std::size_t chunk : {testCase.input.size(), std::size_t{1}}) {
      SCOPED_TRACE(std::string(testCase.name) + (chunk == 1 ? " (bytewise)" : " (whole)"));
      // The maximum turns the whole-input chunk of an empty case into 1, which keeps feed's step
      // from being zero.
      const Outcome outcome = feed(testCase.input, std::max<std::size_t>(chunk, 1));
      EXPECT_EQ(outcome.error, testCase.error);
      // Packets before an error depend on the chunking: read whole, they are lost with the failing
      // call, while bytewise they were returned by earlier calls. The error itself must be the
      // same both ways.
      if (!testCase.error) {
        EXPECT_EQ(outcome.packets, testCase.packets);
        EXPECT_EQ(outcome.pending, testCase.pending);
      }
    }
  }
}

TEST(UnityWireTests, LargePacketsArriveWhole) {
  // Payloads past the size at which the decoder hands out its own buffer, each followed by
  // bytes of the next packet in the same read.
  std::string text = R"({"t":"log","message":")";
  text.append(300'000, 'm');
  text += "\"}";
  const Bytes picture = frame(300, 200, 1, 300 * 200 * 4);
  const Bytes bytes = concat({json(text), picture, json("{}"), Bytes{0, 0, 0, 9, 1, '{'}});
  // The JSON packet takes 300'029 bytes. With reads of 4096, the 74th holds its last 1021 bytes
  // and the start of the frame; with 65'537, the fifth read holds that boundary. The full size
  // puts everything into one call.
  for (const std::size_t chunk : {bytes.size(), std::size_t{4096}, std::size_t{65'537}}) {
    SCOPED_TRACE(chunk);
    UnityWire::Decoder decoder;
    std::vector<UnityWire::Packet> packets;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
      auto result = decoder.decode({bytes.data() + at, std::min(chunk, bytes.size() - at)});
      ASSERT_TRUE(result);
      // Packets are moved out because result ends with this iteration, while the contents are
      // checked after the last read. Payloads must therefore stay valid across later decode calls.
      for (auto& packet : *result) packets.push_back(std::move(packet));
    }
    ASSERT_EQ(packets.size(), 3U);
    const auto& first = std::get<UnityWire::JsonPacket>(packets[0]).payload;
    EXPECT_EQ(std::string(first.begin(), first.end()), text);
    const auto& second = std::get<UnityWire::Frame>(packets[1]);
    EXPECT_EQ(second.width, 300);
    EXPECT_TRUE(second.bottomUp);
    // The uniform fill exposes a shifted buffer: a header byte or the start of the following
    // packet among the pixels would break the equality.
    EXPECT_EQ(second.pixels, Bytes(300 * 200 * 4, 0x7F));
    EXPECT_EQ(describe(packets[2]), "json:{}");
    EXPECT_EQ(decoder.pendingSize(), 6U);
  }
}

TEST(UnityWireTests, BadFrameHeaderIsRefusedBeforeThePixelsArrive) {
  // A header claiming 8192x8192 in a packet sized for 1x1: refused once the header is in.
  Bytes bytes = concat({word(25), Bytes{2}, word(8192), word(8192), word(0), Bytes(8, 0)});
  // Length 25 is the type byte, a 20-byte header and four pixel bytes, but the input stops after
  // the header. A decoder that waited for the pixels would report no error here. 8192 is not
  // itself too large a width, since the table has 8193 refused; the contradiction with the
  // packet's length is what counts.
  const Outcome outcome = feed(bytes, bytes.size());
  EXPECT_EQ(outcome.error, WireError{WireError::Kind::badFrame});
  // Without a second value the error's detail is 0, hence the text; the type 3 case above supplies
  // its own.
  EXPECT_EQ(WireError{WireError::Kind::unknownType}.text(), "unknownType(0)");
}

TEST(UnityWireTests, PeerFramesDecodeWithTheirPixels) {
  using testing::UnityEditorPeer;
  for (const bool bottomUp : {true, false}) {
    SCOPED_TRACE(bottomUp);
    const Bytes packet = UnityEditorPeer::framePacket(17, 5, 0xA5C3, bottomUp);
    UnityWire::Decoder decoder;
    auto result = decoder.decode(packet);
    ASSERT_TRUE(result);
    ASSERT_EQ(result->size(), 1U);
    const auto& decoded = std::get<UnityWire::Frame>((*result)[0]);
    // Rows are packed without padding: 17 pixels take 68 bytes, and five rows 340.
    EXPECT_EQ(decoded.pixels.size(), 17U * 5 * 4);
    EXPECT_EQ(decoded.bottomUp, bottomUp);
    EXPECT_EQ(UnityEditorPeer::frameNumber(17, 5, bottomUp, decoded.pixels), 0xA5C3U);
    // Read the wrong way up, the picture is not one of the peer's.
    EXPECT_EQ(UnityEditorPeer::frameNumber(17, 5, !bottomUp, decoded.pixels), std::nullopt);
  }
}

TEST(UnityWireTests, InboundMessagesWithDefaultsAndStrictTypes) {
  struct Case {
    const char* input;
    // Empty means the whole message is refused. A wrongly typed optional member doesn't do that
    // but falls back to its default: "paused":1 gives false, and 2.0 as gameHeight gives no
    // height. viewportApplied has no default for a missing height and is refused.
    std::optional<UnityInbound> expected;
  };
  using In = UnityInbound;
  using ossel::UnityLogLevel;
  // The large gameWidth is the greatest signed 64-bit value and is kept; gameHeight, one higher,
  // is treated as absent rather than wrapping to a negative number.
  const Case cases[] = {
      {R"({"t":"hello"})", In{In::Hello{"Unity", ""}}},
      {R"({"t":"hello","project":"Kart","unityVersion":"6000"})", In{In::Hello{"Kart", "6000"}}},
      {R"({"t":"hello","project":7})", In{In::Hello{"Unity", ""}}},
      {R"({"t":"state"})", In{In::State{}}},
      {R"({"t":"state","playing":true,"paused":1,"compiling":true,"gameWidth":640,"gameHeight":2.0})",
       In{In::State{true, false, true, 640, std::nullopt}}},
      {R"({"t":"log"})", In{In::Log{UnityLogLevel::log, "", std::nullopt}}},
      {R"({"t":"log","level":"assert","message":"m","stack":"s"})",
       In{In::Log{UnityLogLevel::assertion, "m", "s"}}},
      {R"({"t":"log","level":"Warning"})", In{In::Log{UnityLogLevel::log, "", std::nullopt}}},
      {R"({"t":"viewportApplied","width":800,"height":600})", In{In::ViewportApplied{800, 600}}},
      {R"({"t":"viewportApplied","width":800})", std::nullopt},
      {R"({"t":"Hello"})", std::nullopt},
      {R"([{"t":"hello"}])", std::nullopt},
      {R"({"t":1})", std::nullopt},
      {R"({"t":"hello")", std::nullopt},
      // Only the top level counts; the last of duplicate members wins, as in the parsed value.
      {R"({"x":{"t":"hello"},"t":"log","message":{"a":"b"},"stack":["s"]})",
       In{In::Log{UnityLogLevel::log, "", std::nullopt}}},
      {R"({"t":"log","message":"first","message":"second","stack":"s","stack":null})",
       In{In::Log{UnityLogLevel::log, "second", std::nullopt}}},
      {R"({"t":"state","gameWidth":9223372036854775807,"gameHeight":9223372036854775808})",
       In{In::State{false, false, false, 9223372036854775807, std::nullopt}}},
      {R"({"t":"state","gameWidth":-1,"gameHeight":[[[[1]]]]})",
       In{In::State{false, false, false, -1, std::nullopt}}},
      {R"({"t":"hello"} {})", std::nullopt},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.input);
    // The view ends before the literal's terminating zero, so parse receives just the JSON text.
    const std::string_view text = testCase.input;
    EXPECT_EQ(
        UnityInbound::parse({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}),
        testCase.expected);
  }
}

TEST(UnityWireTests, OutboundMessagesAsJson) {
  using Out = UnityOutbound;
  struct Case {
    Out message;
    const char* json;
  };
  // The comparison is on exact text, so member order matters: names come out alphabetically,
  // "action" before "t". A whole floating-point value keeps its fraction, as in "y":1.0.
  const Case cases[] = {
      {Out{Out::Command{ossel::UnityAction::step}}, R"({"action":"step","t":"command"})"},
      {Out{Out::Viewport{800, 600}}, R"({"height":600,"t":"viewport","width":800})"},
      {Out{Out::Capture{false, 15, 0}},
       R"({"enabled":false,"maxEdge":0,"maxFPS":15,"t":"capture"})"},
      {Out{Out::Touch{{{3, ossel::TouchPhaseKind::moved, 0.5, 1.0}}}},
       R"({"t":"touch","touches":[{"id":3,"phase":"moved","x":0.5,"y":1.0}]})"},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.json);
    EXPECT_EQ(testCase.message.jsonObject().dump(), testCase.json);
    const Bytes packet = testCase.message.packet();
    // Stops the test before packet[4], the type byte after the four length bytes, is read from a
    // shorter packet.
    ASSERT_GE(packet.size(), 5U);
    EXPECT_EQ(packet[4], 1);
    // The payload is as long as the compact JSON, with no terminator: the 31 characters of the
    // step command make a packet of 36 bytes.
    EXPECT_EQ(packet.size(), std::string_view(testCase.json).size() + 5);
  }
}

} // namespace
} // namespace tavrin
