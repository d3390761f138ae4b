// H.264 codec: the record forms the phone relies on (parameter sets out of band, length-prefixed
// NAL units, key frames when asked and every two seconds), a round trip through the decoder
// side, the error cases and invalidation with encodes waiting.
#include "Ossel/transport/H264Codec.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <thread>

namespace ossel {
namespace {

// A gradient with a few shapes that move with the frame number.
std::vector<std::uint8_t> syntheticPicture(int width, int height, int number) {
  std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* pixel = &pixels[(std::size_t(y) * width + x) * 4];
      pixel[0] = static_cast<std::uint8_t>(x * 255 / width);
      pixel[1] = static_cast<std::uint8_t>(y * 255 / height);
      pixel[2] = static_cast<std::uint8_t>((x + y) * 255 / (width + height));
      pixel[3] = 255;
      const int dx = x - (width / 3 + number * 4);
      const int dy = y - height / 2;
      if (dx * dx + dy * dy < 40 * 40) {
        pixel[0] = 30;
        pixel[1] = 200;
        pixel[2] = 240;
      }
      if (x > width * 2 / 3 && x < width * 2 / 3 + 60 && y > 40 && y < 120) {
        pixel[0] = pixel[1] = pixel[2] = 250;
      }
    }
  }
  return pixels;
}

BgraView view(const std::vector<std::uint8_t>& pixels, int width, int height) {
  return {pixels.data(), std::size_t(width) * 4, width, height};
}

std::vector<int> nalTypes(const Bytes& nal, std::size_t* total) {
  std::vector<int> types;
  std::size_t at = 0;
  *total = 0;
  while (at + 4 <= nal.size()) {
    const std::size_t length = (std::size_t{nal[at]} << 24) | (std::size_t{nal[at + 1]} << 16) |
                               (std::size_t{nal[at + 2]} << 8) | nal[at + 3];
    types.push_back(nal[at + 4] & 0x1F);
    *total += 4 + length;
    at += 4 + length;
  }
  return types;
}

double psnr(const BgraImage& decoded, const std::vector<std::uint8_t>& source, int sourceWidth) {
  double squared = 0;
  std::size_t count = 0;
  for (std::int64_t y = 0; y < decoded.height; ++y) {
    for (std::int64_t x = 0; x < decoded.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const double a = decoded.pixels[std::size_t(y) * decoded.stride + std::size_t(x) * 4 + c];
        const double b = source[(std::size_t(y) * sourceWidth + std::size_t(x)) * 4 + c];
        squared += (a - b) * (a - b);
        ++count;
      }
    }
  }
  const double mse = squared / double(count);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

TEST(H264CodecTests, RecordsCarryParameterSetsOnceAndKeyFramesEveryTwoSeconds) {
  auto encoder = H264Encoder::create(640, 480, 30, 2'000'000, "S1");
  ASSERT_TRUE(encoder) << encoder.error().description();
  std::vector<bool> keyframes;
  std::vector<bool> configs;
  for (int second = 0; second <= 4; ++second) {
    const auto pixels = syntheticPicture(640, 480, second);
    auto output = (*encoder)->encode(view(pixels, 640, 480), second, false);
    ASSERT_TRUE(output) << output.error().description();
    ASSERT_TRUE(output->frame);
    EXPECT_EQ(output->frame->pts, second);
    EXPECT_EQ(output->frame->streamId, "S1");
    std::size_t total = 0;
    const auto types = nalTypes(output->frame->nal, &total);
    EXPECT_EQ(total, output->frame->nal.size());
    for (const int type : types) {
      EXPECT_NE(type, 7);
      EXPECT_NE(type, 8);
    }
    keyframes.push_back(output->frame->keyframe);
    configs.push_back(output->config.has_value());
    if (output->config) {
      EXPECT_GE(output->config->sps.size(), 4U);
      EXPECT_EQ(output->config->sps[0] & 0x1F, 7);
      EXPECT_EQ(output->config->pps[0] & 0x1F, 8);
      EXPECT_EQ(output->config->width, 640);
      EXPECT_EQ(output->config->height, 480);
    }
  }
  EXPECT_EQ(keyframes, (std::vector<bool>{true, false, true, false, true}));
  EXPECT_EQ(configs, (std::vector<bool>{true, false, false, false, false}));

  const auto pixels = syntheticPicture(640, 480, 9);
  auto forced = (*encoder)->encode(view(pixels, 640, 480), 4.1, true);
  ASSERT_TRUE(forced && forced->frame);
  EXPECT_TRUE(forced->frame->keyframe);
  std::size_t total = 0;
  const auto types = nalTypes(forced->frame->nal, &total);
  EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end()); // an IDR
}

TEST(H264CodecTests, DecoderSideRoundTripsAtTheCodedSize) {
  struct Case {
    int width, height, codedWidth, codedHeight;
  };
  for (const Case& testCase : {Case{640, 480, 640, 480}, Case{641, 481, 640, 480}}) {
    SCOPED_TRACE(testCase.width);
    auto encoder = H264Encoder::create(testCase.width, testCase.height, 30, 2'000'000, "S");
    ASSERT_TRUE(encoder);
    std::unique_ptr<H264Decoder> decoder;
    std::optional<H264FormatDescription> description;
    for (int number = 0; number < 5; ++number) {
      const auto pixels = syntheticPicture(testCase.width, testCase.height, number);
      auto output =
          (*encoder)->encode(view(pixels, testCase.width, testCase.height), number / 30.0, false);
      ASSERT_TRUE(output && output->frame);
      if (output->config) {
        EXPECT_EQ(output->config->width, testCase.codedWidth);
        auto made = H264Format::formatDescription(output->config->sps, output->config->pps);
        ASSERT_TRUE(made);
        description = *made;
        auto created = H264Decoder::create(*description);
        ASSERT_TRUE(created);
        decoder = std::move(*created);
      }
      ASSERT_TRUE(decoder);
      auto sample = H264Format::sampleBuffer(output->frame->nal, *description, number / 30.0);
      ASSERT_TRUE(sample);
      EXPECT_EQ(H264Format::isKeyframe(*sample), number == 0);
      auto image = decoder->decode(*sample);
      ASSERT_TRUE(image) << image.error().description();
      EXPECT_EQ(image->width, testCase.codedWidth);
      EXPECT_EQ(image->height, testCase.codedHeight);
      EXPECT_GE(psnr(*image, pixels, testCase.width), 30.0);
    }
  }
}

TEST(H264CodecTests, ErrorCases) {
  using Kind = H264Error::Kind;
  EXPECT_EQ(H264Format::formatDescription({0x67, 1, 2}, {0x68}).error().kind,
            Kind::invalidParameterSets);
  EXPECT_EQ(H264Format::formatDescription({0x67, 1, 2, 3}, {}).error().kind,
            Kind::invalidParameterSets);
  const auto description = *H264Format::formatDescription({0x67, 0x4D, 0, 0x1F}, {0x68, 1});
  EXPECT_EQ(H264Format::sampleBuffer({}, description, 0).error().kind, Kind::noOutput);
  EXPECT_EQ(*H264Format::parameterSet(1, description), (Bytes{0x68, 1}));

  auto encoder = H264Encoder::create(64, 64, 30, 100'000, "S");
  ASSERT_TRUE(encoder);
  const auto pixels = syntheticPicture(64, 32, 0);
  EXPECT_EQ((*encoder)->encode(view(pixels, 64, 32), 0, false).error().kind, Kind::status);
  EXPECT_FALSE(H264Encoder::create(1, 480, 30, 100'000, "S")); // no even width left
  EXPECT_FALSE(H264Encoder::create(64, 64, 0, 100'000, "S"));
}

TEST(H264CodecTests, InvalidateFailsWaitingEncodesWithoutHanging) {
  auto created = H264Encoder::create(320, 240, 30, 500'000, "S");
  ASSERT_TRUE(created);
  H264Encoder& encoder = **created;
  const auto pixels = syntheticPicture(320, 240, 0);
  std::vector<std::thread> threads;
  std::atomic<int> encoded = 0;
  std::atomic<int> failed = 0;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      // Encodes until invalidation makes one fail; a hang would keep the test from ending.
      for (int n = 0;; ++n) {
        if (!encoder.encode(view(pixels, 320, 240), i * 10'000 + n / 30.0, false)) {
          ++failed;
          return;
        }
        ++encoded;
      }
    });
  }
  while (encoded < 4) {
    std::this_thread::yield();
  }
  encoder.invalidate();
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failed, 2);
  EXPECT_FALSE(encoder.encode(view(pixels, 320, 240), 9, false));
}

} // namespace
} // namespace ossel
