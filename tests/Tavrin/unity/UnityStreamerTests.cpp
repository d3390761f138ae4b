// The frame streamer with the real encoder on the manual clock: what it drops and when it forces
// a key frame, encoder sizes and bitrates, pictures decoded the right way up, and the capture
// requests an editor on the real socket receives.
#include "Tavrin/unity/UnityStreamer.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/unity/PictureChecks.hpp"
#include "tests/support/unity/UnityEditorPeer.hpp"

#include <cstring>
#include <gtest/gtest.h>

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using testing::UnityEditorPeer;
// Pushes raw frames into the streamer and checks what leaves it: the config and frame of each
// output, the in-flight times in flow(), and whether a key frame is owed. A push either drops its
// frame or leaves the streamer busy until the real encoder is done, so tests run the loop until it
// is idle before they look at results. Manual time moves through advance, which keeps presentation
// times exact, while this timeout bounds the waits. The rule tests call the size, bitrate and
// picture functions directly, and the last fixture uses a real socket to see capture requests.
constexpr auto realTimeout = 10s;

UnityWire::Frame makeFrame(std::uint32_t width, std::uint32_t height, std::uint32_t number,
                           bool bottomUp = false) {
  UnityWire::Decoder decoder;
  auto packets = decoder.decode(UnityEditorPeer::framePacket(width, height, number, bottomUp));
  return std::get<UnityWire::Frame>(packets->at(0));
}

class UnityStreamerTests : public ::testing::Test {
public:
  UnityStreamerTests() : unity(UnityController::create(loop, 10s)) {
    const std::string hello = R"({"t":"hello","project":"Kart","unityVersion":"6000"})";
    // The hello goes straight to the controller, so this fixture needs neither a socket nor an
    // editor.
    unity->handlePacket(UnityWire::JsonPacket{{hello.begin(), hello.end()}});
    streamer = UnityStreamer::create(
        loop, "S1", unity,
        [this](const UnityStreamer::Output& output) { outputs.push_back(output); },
        [this] { return congested; });
  }

  // Pushes a frame and, when it went to the encoder, waits for its output.
  bool push(std::uint32_t width = 64, std::uint32_t height = 48, std::uint32_t number = 0,
            bool bottomUp = false) {
    streamer->push(makeFrame(width, height, number, bottomUp));
    // An accepted frame keeps the streamer busy until its encode ends, so an idle streamer right
    // after push means the frame was dropped.
    if (!streamer->busy()) return false;
    EXPECT_TRUE(loop.runUntil([&] { return !streamer->busy(); }, realTimeout));
    // True means the encoder was given the frame, not that it delivered one: a failed encode also
    // ends here, with outputs unchanged.
    return true;
  }
  // Needs at least one output, since back() on an empty vector is undefined. An output without a
  // frame counts as no key frame.
  bool lastWasKeyframe() const { return outputs.back().frame && outputs.back().frame->keyframe; }

  vantrel::ManualRunLoop loop;
  std::shared_ptr<UnityController> unity;
  std::shared_ptr<UnityStreamer> streamer;
  std::vector<UnityStreamer::Output> outputs;
  bool congested = false;
};

TEST_F(UnityStreamerTests, LossesAreDroppedAndTheNextEncodedFrameIsAKeyFrame) {
  struct Case {
    const char* name;
    // Brings the streamer to a frame that must be dropped; returns whether it was.
    std::function<bool(UnityStreamerTests&)> lose;
    // Clears the cause so the next frame is encoded.
    std::function<void(UnityStreamerTests&)> recover;
  };
  const Case cases[] = {
      {"three unacknowledged",
       [](UnityStreamerTests& t) {
         // The two setup frames are still unacknowledged. The first push here makes three and is
         // encoded; the second finds the window full and is dropped.
         t.loop.advance(100ms);
         if (!t.push()) return false;
         t.loop.advance(100ms);
         return !t.push() && t.streamer->flow().inFlight.size() == 3;
       },
       [](UnityStreamerTests& t) {
         t.streamer->flow().acknowledge(t.streamer->flow().inFlight[0]);
       }},
      {"congested link",
       [](UnityStreamerTests& t) {
         t.congested = true;
         return !t.push();
       },
       [](UnityStreamerTests& t) { t.congested = false; }},
      {"encode running",
       [](UnityStreamerTests& t) {
         // Calls the streamer directly because the push helper would wait for the encode to
         // finish, and the second frame must arrive while the first is still running.
         t.streamer->push(makeFrame(64, 48, 1));
         const bool encoding = t.streamer->busy();
         const auto inFlight = t.streamer->flow().inFlight;
         t.streamer->push(makeFrame(64, 48, 2));
         // A dropped frame must not add its time to the window, or it would wait for an
         // acknowledgement no phone can send.
         const bool dropped = t.streamer->flow().inFlight == inFlight;
         EXPECT_TRUE(t.loop.runUntil([&] { return !t.streamer->busy(); }, realTimeout));
         return encoding && dropped && t.streamer->keyframePending();
       },
       [](UnityStreamerTests& t) { t.streamer->flow().inFlight.clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    outputs.clear();
    // A new streamer for each case starts with an empty window and its own encoder, so no loss
    // carries over. The clock is shared and keeps running.
    streamer = UnityStreamer::create(
        loop, "S1", unity,
        [this](const UnityStreamer::Output& output) { outputs.push_back(output); },
        [this] { return congested; });
    ASSERT_TRUE(push());
    ASSERT_TRUE(lastWasKeyframe()); // the first frame always is
    loop.advance(100ms);
    ASSERT_TRUE(push());
    ASSERT_FALSE(lastWasKeyframe());

    ASSERT_TRUE(c.lose(*this));
    EXPECT_TRUE(streamer->keyframePending());
    c.recover(*this);
    loop.advance(100ms);
    ASSERT_TRUE(push());
    EXPECT_TRUE(lastWasKeyframe());
  }
}

TEST_F(UnityStreamerTests, FramesUnacknowledgedForThreeSecondsAreWrittenOff) {
  ASSERT_TRUE(push());
  loop.advance(1s);
  ASSERT_TRUE(push());
  loop.advance(2s); // the oldest is exactly 3 s old: kept
  ASSERT_TRUE(push());
  EXPECT_EQ(streamer->flow().inFlight, (std::vector<double>{0, 1, 3}));

  // The frame sent at 0 is now 3.001 s old, which is past the limit. The whole window goes,
  // including the frames from 1 s and 3 s, leaving only the new one. Otherwise three would still
  // be in flight and this push would be dropped.
  loop.advance(1ms);
  ASSERT_TRUE(push());
  ASSERT_EQ(streamer->flow().inFlight.size(), 1U);
  EXPECT_NEAR(streamer->flow().inFlight[0], 3.001, 1e-9);
  EXPECT_TRUE(lastWasKeyframe());
}

TEST_F(UnityStreamerTests, AFailedEncodeTakesItsTimeAndOlderOnesOutOfTheWindow) {
  ASSERT_TRUE(push());
  loop.advance(100ms);
  ASSERT_TRUE(push());
  // Makes room: with 0, 0.1 and 0.5 all in flight the window would be full, and the next frame
  // would be dropped before reaching the encoder.
  streamer->flow().acknowledge(0);
  streamer->flow().inFlight.push_back(0.5); // later than the failing frame: stays
  loop.advance(100ms);
  // The encoder refuses everything once invalidated, as it does when the codec fails.
  streamer->encoder()->invalidate();
  outputs.clear();
  ASSERT_TRUE(push());
  EXPECT_TRUE(outputs.empty());
  EXPECT_TRUE(streamer->keyframePending());
  // The failing frame has time 0.2, so it and the older 0.1 are removed while 0.5 stays.
  EXPECT_EQ(streamer->flow().inFlight, std::vector<double>{0.5});
}

TEST_F(UnityStreamerTests, ASizeChangeMakesANewEncoderWhoseFirstOutputIsAConfigAndAKeyFrame) {
  ASSERT_TRUE(push(64, 48));
  ASSERT_TRUE(outputs.back().config);
  EXPECT_EQ(outputs.back().config->width, 64);
  loop.advance(100ms);
  ASSERT_TRUE(push(64, 48));
  // The size is unchanged, so the same encoder goes on and the phone needs no second config.
  EXPECT_FALSE(outputs.back().config);
  const auto* first = streamer->encoder().get();

  loop.advance(100ms);
  ASSERT_TRUE(push(97, 61)); // odd: coded one smaller
  EXPECT_NE(streamer->encoder().get(), first);
  EXPECT_EQ(streamer->encoderSize(), (std::pair<std::int64_t, std::int64_t>{96, 60}));
  ASSERT_TRUE(outputs.back().config);
  EXPECT_EQ(outputs.back().config->streamId, "S1");
  EXPECT_EQ((std::pair{outputs.back().config->width, outputs.back().config->height}),
            (std::pair<std::int64_t, std::int64_t>{96, 60}));
  EXPECT_TRUE(lastWasKeyframe());
}

TEST_F(UnityStreamerTests, NoisyFramesNeverPassTheRelayLimitForAMinute) {
  // Noise is the worst case for the codec; the phone acknowledges every frame at once.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto noise = [&] {
    UnityWire::Frame frame{1600, 900, false, 0, std::vector<std::uint8_t>(1600 * 900 * 4)};
    std::uint8_t* pixels = frame.pixels.data(); // hoisted: the loop runs unoptimised in CI
    const std::size_t size = frame.pixels.size();
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      // Each step yields eight bytes, or two pixels. The generator maps zero to zero, so its seed
      // must not be zero; a fixed seed makes every run use the same noise.
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      std::memcpy(pixels + i, &state, 8);
    }
    return frame;
  };
  std::size_t largest = 0;
  std::size_t skipped = 0;
  bool keyframeOwed = false;
  for (int i = 0; i < 15 * 60; ++i) {
    // Whole microseconds give 66,666 per frame, so the 900 frames span just under a minute.
    loop.advance(std::chrono::microseconds(1'000'000 / 15));
    const auto before = outputs.size();
    streamer->push(noise());
    // Delivered frames are acknowledged at the end of each pass, so the window should have room
    // and a drop here is a failure.
    ASSERT_TRUE(streamer->busy()) << i;
    ASSERT_TRUE(loop.runUntil([&] { return !streamer->busy(); }, realTimeout));
    const bool delivered = outputs.size() > before && outputs.back().frame;
    if (!delivered) {
      ++skipped;
      // Later frames may refer to the one the phone did not get, so the next delivered frame has
      // to stand alone. The debt stays through several skips in a row.
      keyframeOwed = true;
      continue;
    }
    const auto& frame = *outputs.back().frame;
    largest = std::max(largest, UnityStreamer::sealedFrameSize(frame.nal.size()));
    EXPECT_LE(UnityStreamer::sealedFrameSize(frame.nal.size()), UnityStreamer::maxSealedBytes);
    if (keyframeOwed) {
      EXPECT_TRUE(frame.keyframe) << i;
    }
    keyframeOwed = false;
    streamer->flow().acknowledge(frame.pts);
  }
  std::printf("largest frame message, sealed: %zu bytes (limit %zu); frames skipped: %zu\n",
              largest, UnityStreamer::maxSealedBytes, skipped);
}

TEST(UnityStreamerRules, BitrateFollowsThePixelCountWithinItsBounds) {
  // The middle rows show 0.9 bits per pixel: 1600 x 900 x 0.9 = 1,296,000. The first would come to
  // 276,480 and is raised to 400,000; the last would come to 2,831,155 and is held at 2,000,000.
  const struct {
    std::int64_t width, height, bits;
  } cases[] = {{640, 480, 400'000},
               {1600, 900, 1'296'000},
               {1920, 1080, 1'866'240},
               {2048, 1536, 2'000'000}};
  for (const auto& c : cases)
    EXPECT_EQ(UnityStreamer::bitRate(c.width, c.height), c.bits) << c.width << "x" << c.height;
}

TEST(UnityStreamerRules, PicturesAreCutToEvenSizesAndTurnedUpright) {
  // Cutting an edge of 1 to an even size leaves 0, so there is no picture to encode.
  EXPECT_FALSE(EncoderPicture::from(makeFrame(1, 480, 0)));
  EXPECT_FALSE(EncoderPicture::from(makeFrame(480, 1, 0)));
  auto short_ = makeFrame(4, 4, 0);
  // A 4 x 4 frame needs 64 bytes; with 48 it must be refused, or copying its rows would read past
  // the end.
  short_.pixels.resize(4 * 4 * 3);
  EXPECT_FALSE(EncoderPicture::from(short_));

  const auto tiny = EncoderPicture::from(makeFrame(3, 3, 0));
  ASSERT_TRUE(tiny);
  EXPECT_EQ((std::pair{tiny->width, tiny->height}), (std::pair<std::int64_t, std::int64_t>{2, 2}));

  // Both storage orders give the same upright picture without the last column and row.
  const auto expected = testing::framePixels(33, 21, 0xA5C3);
  for (bool bottomUp : {false, true}) {
    const auto picture = EncoderPicture::from(makeFrame(33, 21, 0xA5C3, bottomUp));
    ASSERT_TRUE(picture);
    ASSERT_EQ((std::pair{picture->width, picture->height}),
              (std::pair<std::int64_t, std::int64_t>{32, 20}));
    for (std::int64_t row = 0; row < 20; ++row) {
      // Source rows are 33 x 4 = 132 bytes apart and the first 128 are compared, which leaves out
      // the last column. The picture's rows are stepped by its own stride, which may include
      // padding.
      EXPECT_TRUE(std::equal(expected.begin() + row * 33 * 4,
                             expected.begin() + row * 33 * 4 + 32 * 4,
                             picture->pixels.begin() +
                                 static_cast<std::ptrdiff_t>(row * std::int64_t(picture->stride))))
          << "bottomUp " << bottomUp << " row " << row;
    }
  }
}

TEST_F(UnityStreamerTests, ABottomUpFrameIsDecodedUprightByThePhone) {
  ASSERT_TRUE(push(641, 361, 0x1234, true));
  // The first output has to carry both parts: the decoder is built from the config's sps and pps
  // before it can take the frame.
  ASSERT_TRUE(outputs.back().config && outputs.back().frame);
  const auto& config = *outputs.back().config;
  auto format = ossel::H264Format::formatDescription(config.sps, config.pps);
  ASSERT_TRUE(format);
  auto decoder = ossel::H264Decoder::create(*format);
  ASSERT_TRUE(decoder);
  auto image = (*decoder)->decode({outputs.back().frame->nal, outputs.back().frame->pts});
  ASSERT_TRUE(image);
  ASSERT_EQ((std::pair{image->width, image->height}),
            (std::pair<std::int64_t, std::int64_t>{640, 360}));
  const testing::PictureView decoded{image->width, image->height, image->stride, image->pixels};
  EXPECT_EQ(testing::approximateFrameNumber(decoded), 0x1234U);
  const auto sent = testing::framePixels(641, 361, 0x1234);
  // The codec is lossy, so likeness is measured instead of equality. The reference keeps its odd
  // size and its own row length of 641 x 4 bytes.
  EXPECT_GE(testing::psnr(decoded, {641, 361, 641 * 4, sent}), 30.0);
}

TEST(UnityStreamerRules, TheSealedSizeEstimateStaysAboveWhatTheRelayLinkSees) {
  // base64 twice over, with escapes and the envelope: roughly 16/9 of the nal plus a little.
  EXPECT_GT(UnityStreamer::sealedFrameSize(90'000), 90'000U * 16 / 9);
  EXPECT_LT(UnityStreamer::sealedFrameSize(90'000), 90'000U * 17 / 9 + 2048);
  // Together with the next check this places the limit between a nal of 200,000 bytes and one of
  // 210,000.
  EXPECT_LE(UnityStreamer::sealedFrameSize(200'000), UnityStreamer::maxSealedBytes);
  EXPECT_GT(UnityStreamer::sealedFrameSize(210'000), UnityStreamer::maxSealedBytes);
}

class UnityStreamerSocketTests : public ::testing::Test {
public:
  UnityStreamerSocketTests() : unity(UnityController::create(loop, 10s)) {
    unity->start(socketPath);
  }
  // Outputs are discarded and the link is never congested, since these tests look only at what the
  // editor receives.
  std::shared_ptr<UnityStreamer> makeStreamer() {
    return UnityStreamer::create(
        loop, "S1", unity, [](const UnityStreamer::Output&) {}, [] { return false; });
  }

  vantrel::ManualRunLoop loop;
  pellmoor::testing::TemporaryFolder folder;
  // Must follow folder, whose path it uses; members are initialised in declaration order.
  std::string socketPath = (folder.path() / "unity.sock").string();
  std::shared_ptr<UnityController> unity;
};

TEST_F(UnityStreamerSocketTests, StartAsksForTheCaptureEvenWithinTheGraceAndStopEndsIt) {
  EXPECT_FALSE(makeStreamer()->start(15, 800)); // no editor yet: nothing sent
  auto editor = std::make_unique<UnityEditorPeer>(socketPath);
  ASSERT_TRUE(editor->sendHello("Kart"));
  ASSERT_TRUE(loop.runUntil([&] { return unity->editorAttached(); }, realTimeout));
  editor.reset();
  // Waits until the controller has noticed the closed connection. The manual clock is not
  // advanced, so the grace cannot run out before the next start.
  ASSERT_TRUE(loop.runUntil([&] { return !unity->editorAttached(); }, realTimeout));

  auto streamer = makeStreamer();
  // No editor is connected to hear this, yet start succeeds; the request reaches the next editor
  // once it attaches.
  ASSERT_TRUE(streamer->start(12, 640)); // within the grace
  editor = std::make_unique<UnityEditorPeer>(socketPath);
  ASSERT_TRUE(editor->sendHello("Kart"));
  // Stopping before the editor is attached could end the capture before the enabling request was
  // ever sent.
  ASSERT_TRUE(loop.runUntil([&] { return unity->editorAttached(); }, realTimeout));
  streamer->stop();
  // The first message has 12 and 640, so the refused start with 15 and 800 left nothing behind to
  // be sent later.
  const auto received = editor->receiveJson(2, realTimeout);
  EXPECT_EQ(received, (std::vector<nlohmann::json>{
                          {{"t", "capture"}, {"enabled", true}, {"maxFPS", 12}, {"maxEdge", 640}},
                          {{"t", "capture"}, {"enabled", false}, {"maxFPS", 12}, {"maxEdge", 0}}}));
  // Stop also removes the sink, so the controller passes no more frames to this streamer.
  EXPECT_FALSE(unity->frameSink);
}

} // namespace
} // namespace tavrin
