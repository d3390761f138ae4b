// H.264 codec: the record forms the phone relies on (parameter sets out of band, length-prefixed
// NAL units, key frames when asked and every two seconds), a round trip through the decoder
// side over small, odd and unaligned sizes and over parameter sets that lie about the size,
// the error cases and invalidation with encodes waiting.
#include "Ossel/transport/H264Codec.hpp"
#include "tests/support/PeakMemory.hpp"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <stdexcept>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace ossel {
namespace {

// A gradient with a few shapes that move with the frame number.
std::vector<std::uint8_t> syntheticPicture(int width, int height, int number) {
  // Four bytes a pixel with no row padding. The cast comes first so that the product is computed
  // in std::size_t and not in int.
  std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* pixel = &pixels[(std::size_t(y) * width + x) * 4];
      pixel[0] = static_cast<std::uint8_t>(x * 255 / width);
      pixel[1] = static_cast<std::uint8_t>(y * 255 / height);
      pixel[2] = static_cast<std::uint8_t>((x + y) * 255 / (width + height));
      pixel[3] = 255;
      // A disc of radius 40 around a third of the width and half the height, four pixels further
      // right per frame: at width 640 its centre is x = 213 for frame 0 and 217 for frame 1.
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

// Borrows the pixels without copying, so the vector must outlive the view. The stride is exactly
// width * 4.
BgraView view(const std::vector<std::uint8_t>& pixels, int width, int height) {
  return {pixels.data(), std::size_t(width) * 4, width, height};
}

// Walks units that each follow a four-byte big-endian length and collects the low five bits of
// their first byte, the NAL type. For 00 00 00 05 65 it records type 5 and moves on 9 bytes.
// `total` adds up prefixes and lengths, so when it equals the buffer size the units fill the
// buffer exactly.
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

// Compares blue, green and red but not alpha, over the decoded size. The source keeps its own
// width for row offsets, because an odd source is wider than the decoded picture. A mean squared
// error of 65 gives about 30 dB; identical pictures give 99 to avoid dividing by zero.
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
  // The pictures are one second apart, so a two-second key frame interval falls on seconds 0, 2
  // and 4. The parameter sets come only with the first, although the later key frames depend on
  // them too.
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
    // Types 7 and 8 are the sequence and picture parameter sets. They belong in the config record,
    // never among the frame's units.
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
  // Only 0.1 seconds after the key frame at second 4, so the interval cannot explain another one;
  // the force flag must.
  auto forced = (*encoder)->encode(view(pixels, 640, 480), 4.1, true);
  ASSERT_TRUE(forced && forced->frame);
  EXPECT_TRUE(forced->frame->keyframe);
  std::size_t total = 0;
  const auto types = nalTypes(forced->frame->nal, &total);
  EXPECT_NE(std::find(types.begin(), types.end(), 5), types.end()); // an IDR
}

// A picture whose last byte ends a page with an inaccessible page after it: a read past the
// caller's pixels faults even inside the uninstrumented codec libraries.
class GuardedPicture {
public:
  // Maps whole pages for the pixels plus one more page that is made inaccessible, and places the
  // picture against that boundary. With 4096-byte pages a 2x2 picture of 16 bytes takes 8192 bytes
  // and starts at offset 4080. A 3x3 picture starts at 4060, which is not a multiple of 16, so the
  // codec also meets unaligned input.
  GuardedPicture(const std::vector<std::uint8_t>& pixels) {
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    const std::size_t pages = (pixels.size() + page - 1) / page;
    _length = (pages + 1) * page;
    _base = static_cast<std::uint8_t*>(
        mmap(nullptr, _length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (_base == MAP_FAILED) {
      throw std::runtime_error("mmap");
    }
    mprotect(_base + pages * page, page, PROT_NONE);
    _pixels = _base + pages * page - pixels.size();
    std::memcpy(_pixels, pixels.data(), pixels.size());
  }
  ~GuardedPicture() { munmap(_base, _length); }
  // The destructor unmaps the pages, so a copy would unmap the same range twice.
  GuardedPicture(const GuardedPicture&) = delete;
  GuardedPicture& operator=(const GuardedPicture&) = delete;
  const std::uint8_t* pixels() const { return _pixels; }

private:
  std::uint8_t* _base = nullptr;
  std::uint8_t* _pixels = nullptr;
  std::size_t _length = 0;
};

// Decodes every picture the encoder makes of `frames` synthetic pictures; pictures that come
// back are checked against their source.
void roundTrip(int width, int height, int frames) {
  auto encoder = H264Encoder::create(width, height, 30, 2'000'000, "S");
  ASSERT_TRUE(encoder) << encoder.error().description();
  // Clearing the lowest bit rounds an odd side down, 641 to 640, since 4:2:0 chroma covers pixels
  // in pairs. An even side stays as it is.
  const int codedWidth = width & ~1;
  const int codedHeight = height & ~1;
  EXPECT_EQ((*encoder)->codedWidth(), codedWidth);
  EXPECT_EQ((*encoder)->codedHeight(), codedHeight);
  // Both are filled from the first config record and kept for the frames that follow, which bring
  // no parameter sets. The assertion on `decoder` below therefore also checks that a config
  // arrived no later than the first frame.
  std::unique_ptr<H264Decoder> decoder;
  std::optional<H264FormatDescription> description;
  for (int number = 0; number < frames; ++number) {
    const auto pixels = syntheticPicture(width, height, number);
    const GuardedPicture guarded(pixels);
    const BgraView picture{guarded.pixels(), std::size_t(width) * 4, width, height};
    auto output = (*encoder)->encode(picture, number / 30.0, false);
    ASSERT_TRUE(output && output->frame) << number;
    if (output->config) {
      EXPECT_EQ(output->config->width, codedWidth);
      EXPECT_EQ(output->config->height, codedHeight);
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
    // At most five pictures, 1/30 second apart, stay far inside the two-second interval, so only
    // the first may be a key frame.
    EXPECT_EQ(H264Format::isKeyframe(*sample), number == 0);
    auto image = decoder->decode(*sample);
    ASSERT_TRUE(image) << image.error().description();
    EXPECT_EQ(image->width, codedWidth);
    EXPECT_EQ(image->height, codedHeight);
    // Decoded rows are tightly packed at the coded width, whatever padding the decoder used
    // internally.
    EXPECT_EQ(image->stride, std::size_t(codedWidth) * 4);
    EXPECT_EQ(image->pixels.size(), image->stride * std::size_t(codedHeight));
    // Tiny pictures are mostly chroma edge; their colours are not worth a bound.
    if (codedWidth >= 16 && codedHeight >= 16) {
      EXPECT_GE(psnr(*image, pixels, width), 30.0);
    }
  }
}

TEST(H264CodecTests, DecoderSideRoundTripsAtTheCodedSizeFromSmallOddAndUnalignedPictures) {
  struct Case {
    int width, height;
  };
  for (const Case& size :
       {Case{640, 480}, Case{641, 481}, Case{2, 2}, Case{3, 3}, Case{4, 4}, Case{5, 7}, Case{6, 6},
        Case{7, 2}, Case{2, 64}, Case{18, 18}, Case{330, 240}, Case{638, 360}, Case{1001, 563},
        Case{1010, 30}, Case{1918, 1080}}) {
    SCOPED_TRACE(testing::Message() << size.width << "x" << size.height);
    // Large pictures get two frames to keep the test short: 1001x563 is 563,563 pixels and gets 2,
    // 638x360 is 229,680 and gets 5. Two still cover a key frame and one predicted from it.
    roundTrip(size.width, size.height, size.width * size.height > 500'000 ? 2 : 5);
  }
}

TEST(H264CodecTests, SizesBelowTheMinimumAreRefused) {
  // A side of 1 would round down to 0, and zero or negative sides have no pixels at all. One bad
  // side is enough for refusal.
  for (const auto& [width, height] : {std::pair{1, 1}, {1, 64}, {64, 1}, {0, 8}, {8, -2}}) {
    SCOPED_TRACE(testing::Message() << width << "x" << height);
    auto encoder = H264Encoder::create(width, height, 30, 100'000, "S");
    ASSERT_FALSE(encoder);
    EXPECT_EQ(encoder.error().kind, H264Error::Kind::status);
  }
}

// Rewrites the picture size in a sequence parameter set (the Main profile form the encoder
// writes) and keeps every other field, as a hostile or damaged stream would declare it.
class SpsRewriter {
public:
  // Sizes are in macroblocks of 16 pixels and crops in steps of 2 pixels. For example 22 by 1
  // macroblocks with crops 2 and 1 declare 352 - 4 = 348 by 16 - 2 = 14. An empty result means the
  // set has a form the rewriter does not handle.
  static std::optional<Bytes> withSize(const Bytes& sps, int widthInMbs, int heightInMbs,
                                       int cropRight, int cropBottom) {
    SpsRewriter rewriter(unescape(sps));
    return rewriter.rewrite(widthInMbs, heightInMbs, cropRight, cropBottom);
  }

private:
  explicit SpsRewriter(Bytes rbsp) : _in(std::move(rbsp)) {}

  // Drops the 3 that H.264 inserts after two zero bytes, so 00 00 03 01 becomes 00 00 01. It has
  // to go before the bits are read, or every field after it would be shifted by eight bits.
  static Bytes unescape(const Bytes& nal) {
    Bytes out;
    for (std::size_t i = 0; i < nal.size(); ++i) {
      if (i >= 2 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0) {
        continue;
      }
      out.push_back(nal[i]);
    }
    return out;
  }
  // Puts the 3 back wherever two zeros would be followed by a byte of 3 or less. The rewritten
  // fields shift the bits, so such places need not be where they were in the input. The count
  // restarts after an insertion: four zeros become 00 00 03 00 00.
  static Bytes escape(const Bytes& rbsp) {
    Bytes out;
    int zeros = 0;
    for (const std::uint8_t byte : rbsp) {
      if (zeros >= 2 && byte <= 3) {
        out.push_back(3);
        zeros = 0;
      }
      out.push_back(byte);
      zeros = byte == 0 ? zeros + 1 : 0;
    }
    return out;
  }

  // Reads the highest bit of each byte first and advances `_at`, the position that all the parsing
  // shares.
  int bit() {
    const int value = (_in[_at / 8] >> (7 - _at % 8)) & 1;
    ++_at;
    return value;
  }
  // Reads an unsigned Exp-Golomb number: n zeros, a one, then n more bits, less one. The bits
  // 00101 have two zeros, build up 1, 2, 5 and yield 4.
  std::uint32_t ue() {
    int zeros = 0;
    while (bit() == 0) {
      ++zeros;
    }
    std::uint32_t value = 1;
    for (int i = 0; i < zeros; ++i) {
      value = (value << 1) | std::uint32_t(bit());
    }
    return value - 1;
  }
  // Appends a zero byte whenever the last one is full, then sets bits by OR from the top down.
  // Bits not yet written are therefore already zero.
  void put(int value) {
    if (_out.size() * 8 <= _written) {
      _out.push_back(0);
    }
    _out.back() |= static_cast<std::uint8_t>(value << (7 - _written % 8));
    ++_written;
  }
  // The reverse of `ue`: value 21 is coded as 22, binary 10110, so `length` is 4 and four zeros go
  // ahead of those five bits.
  void putUe(std::uint32_t value) {
    const std::uint32_t coded = value + 1;
    int length = 0;
    while ((coded >> length) > 1) {
      ++length;
    }
    for (int i = 0; i < length; ++i) {
      put(0);
    }
    for (int i = length; i >= 0; --i) {
      put(int((coded >> i) & 1));
    }
  }
  // Copies the bits read since `from`.
  void copySince(std::size_t from) {
    for (std::size_t i = from; i < _at; ++i) {
      put((_in[i / 8] >> (7 - i % 8)) & 1);
    }
  }

  std::optional<Bytes> rewrite(int widthInMbs, int heightInMbs, int cropRight, int cropBottom) {
    if (_in.size() < 4 || _in[1] != 77) { // Main profile: no chroma format fields
      return std::nullopt;
    }
    _at = 32; // header, profile, constraints, level
    ue();     // sps id
    ue();     // log2 max frame num
    // Type 0 is followed by one more number and type 2 by none. Type 1 brings a list of offsets
    // that is not parsed here, so it is refused.
    const std::uint32_t pocType = ue();
    if (pocType == 0) {
      ue();
    } else if (pocType != 2) {
      return std::nullopt;
    }
    ue();  // reference frames
    bit(); // gaps allowed
    // Everything before the size is copied at once, starting with the header. From here on input
    // and output positions can drift apart, because the new numbers may take more or fewer bits.
    copySince(0);
    // These two reads skip the old width and height without copying them. The format stores each
    // as one less than the count, so 22 macroblocks are written as 21.
    ue();
    ue();
    putUe(std::uint32_t(widthInMbs - 1));
    putUe(std::uint32_t(heightInMbs - 1));
    std::size_t from = _at;
    // A clear flag means field coding, which adds another flag and changes the unit of the height,
    // so such a set is refused.
    if (bit() == 0) { // frame_mbs_only
      return std::nullopt;
    }
    bit(); // direct 8x8 inference
    copySince(from);
    // The old crop flag and its four offsets are read only to get past them. A new crop is always
    // written, even when all its offsets are zero, in the order left, right, top, bottom.
    if (bit() == 1) {
      for (int i = 0; i < 4; ++i) {
        ue();
      }
    }
    put(1);
    for (const int offset : {0, cropRight, 0, cropBottom}) {
      putUe(std::uint32_t(offset));
    }
    // The rest (the VUI) up to the stop bit, then a fresh stop bit and alignment.
    std::size_t end = _in.size() * 8;
    // Steps back over the zero padding until `end` lies just after the last one bit, which is the
    // stop bit. Copying up to `end - 1` leaves that bit out, and a new one is written where the
    // output now ends.
    while (end > _at && ((_in[(end - 1) / 8] >> (7 - (end - 1) % 8)) & 1) == 0) {
      --end;
    }
    from = _at;
    _at = end - 1;
    copySince(from);
    put(1);
    while (_written % 8 != 0) {
      put(0);
    }
    return escape(_out);
  }

  Bytes _in;
  // Both positions count bits, not bytes, and are kept apart because the replaced fields differ in
  // length.
  std::size_t _at = 0;
  Bytes _out;
  std::size_t _written = 0;
};

// The first key frame of a synthetic stream of the given size.
std::pair<StreamConfig, StreamFrame> keyFrame(int width, int height) {
  // Relies on a new encoder returning a config along with its first frame; both are dereferenced
  // without a check.
  auto encoder = H264Encoder::create(width, height, 30, 1'000'000, "S");
  const auto pixels = syntheticPicture(width, height, 0);
  auto output = (*encoder)->encode(view(pixels, width, height), 0, true);
  return {*output->config, *output->frame};
}

TEST(H264CodecTests, DeclaredSizesThatDisagreeWithTheSlicesDecodeOrFail) {
  struct Case {
    const char* name;
    int sourceWidth, sourceHeight; // the stream whose slices are kept
    int widthInMbs, heightInMbs, cropRight, cropBottom;
    int expectedWidth, expectedHeight; // 0: the decoder may refuse the picture
  };
  // The first and last rows keep the slices' macroblock count and change only the crop; 16x16 with
  // crops 7 and 7 leaves 16 - 14 = 2 each way. The middle rows contradict the slices: 640x480
  // holds 1200 macroblocks where 22 are declared, and 352x16 holds 22 where 8160 are declared.
  const Case cases[] = {
      {"cropped to 348x14", 352, 16, 22, 1, 2, 1, 348, 14},
      {"640x480 slices in 348x14", 640, 480, 22, 1, 2, 1, 0, 0},
      {"352x16 slices in 1920x1088", 352, 16, 120, 68, 0, 0, 0, 0},
      {"cropped to 2x2", 16, 16, 1, 1, 7, 7, 2, 2},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const auto [config, frame] = keyFrame(testCase.sourceWidth, testCase.sourceHeight);
    const auto sps = SpsRewriter::withSize(config.sps, testCase.widthInMbs, testCase.heightInMbs,
                                           testCase.cropRight, testCase.cropBottom);
    ASSERT_TRUE(sps);
    auto description = H264Format::formatDescription(*sps, config.pps);
    ASSERT_TRUE(description);
    auto decoder = H264Decoder::create(*description);
    ASSERT_TRUE(decoder);
    auto image = (*decoder)->decode(*H264Format::sampleBuffer(frame.nal, *description, 0));
    if (testCase.expectedWidth == 0) {
      // Either outcome passes for contradictory sizes, but a picture that is returned must have a
      // buffer that fits its stated stride and height.
      if (image) {
        EXPECT_EQ(image->pixels.size(), image->stride * std::size_t(image->height));
      }
      continue;
    }
    ASSERT_TRUE(image) << image.error().description();
    EXPECT_EQ(image->width, testCase.expectedWidth);
    EXPECT_EQ(image->height, testCase.expectedHeight);
    EXPECT_EQ(image->pixels.size(),
              std::size_t(testCase.expectedWidth) * 4 * std::size_t(testCase.expectedHeight));
  }
}

// 783 bytes of stream that declare a 16000 x 16000 picture would cost a gigabyte of pixels: the
// decoder refuses them, from its parameter sets or from the sample, before allocating.
TEST(H264CodecTests, PicturesLargerThanTheDesktopStreamsAreRefusedBeforeAllocating) {
  const auto [config, frame] = keyFrame(16, 16);
  const auto huge = SpsRewriter::withSize(config.sps, 1000, 1000, 0, 0);
  ASSERT_TRUE(huge);
  // Exactly the limit on both sides, 4096 / 16 = 256 macroblocks, to show below that the bound is
  // inclusive.
  const auto largest = SpsRewriter::withSize(config.sps, H264Decoder::maximumSide / 16,
                                             H264Decoder::maximumSide / 16, 0, 0);
  ASSERT_TRUE(largest);
  const pellmoor::testing::PeakMemory peak;
  {
    auto description = H264Format::formatDescription(*huge, config.pps);
    ASSERT_TRUE(description);
    auto decoder = H264Decoder::create(*description);
    ASSERT_FALSE(decoder);
    EXPECT_EQ(decoder.error().kind, H264Error::Kind::pictureTooLarge);
    EXPECT_EQ(decoder.error().description(),
              "The video stream declares a picture larger than 4096 by 4096 pixels.");
  }
  {
    // The sets of a small picture first, then a sample that carries the huge set in band.
    auto description = H264Format::formatDescription(config.sps, config.pps);
    auto decoder = H264Decoder::create(*description);
    ASSERT_TRUE(decoder);
    // Builds a sample in the length-prefixed form that `nalTypes` reads: the huge sequence set,
    // the picture set, then the frame, whose units already have their prefixes. The decoder was
    // created from the small set, so only `decode` can meet the larger size.
    Bytes nal;
    for (const Bytes* unit : {&*huge, &config.pps}) {
      const auto size = static_cast<std::uint32_t>(unit->size());
      nal.insert(nal.end(), {std::uint8_t(size >> 24), std::uint8_t(size >> 16),
                             std::uint8_t(size >> 8), std::uint8_t(size)});
      nal.insert(nal.end(), unit->begin(), unit->end());
    }
    nal.insert(nal.end(), frame.nal.begin(), frame.nal.end());
    EXPECT_LT(nal.size(), 1000u);
    auto image = (*decoder)->decode(*H264Format::sampleBuffer(nal, *description, 0));
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().kind, H264Error::Kind::pictureTooLarge);
  }
  // The bound is well under the 64 MiB that even the largest accepted picture of 4096 by 4096
  // would take, so it catches any allocation made for the declared size.
  EXPECT_LT(peak.aboveIdle(), 16 * pellmoor::testing::mebibyte);
  // The largest side itself is accepted.
  auto description = H264Format::formatDescription(*largest, config.pps);
  EXPECT_TRUE(H264Decoder::create(*description));
}

TEST(H264CodecTests, ErrorCases) {
  using Kind = H264Error::Kind;
  // Three bytes are too few for a sequence set, which needs its header, profile, constraints and
  // level. The next case has enough of those but an empty picture set.
  EXPECT_EQ(H264Format::formatDescription({0x67, 1, 2}, {0x68}).error().kind,
            Kind::invalidParameterSets);
  EXPECT_EQ(H264Format::formatDescription({0x67, 1, 2, 3}, {}).error().kind,
            Kind::invalidParameterSets);
  // Four bytes are enough for a description even without any size fields, so errors deeper in the
  // set show up later than this call. Index 1 below selects the picture set.
  const auto description = *H264Format::formatDescription({0x67, 0x4D, 0, 0x1F}, {0x68, 1});
  EXPECT_EQ(H264Format::sampleBuffer({}, description, 0).error().kind, Kind::noOutput);
  EXPECT_EQ(*H264Format::parameterSet(1, description), (Bytes{0x68, 1}));

  auto encoder = H264Encoder::create(64, 64, 30, 100'000, "S");
  ASSERT_TRUE(encoder);
  const auto pixels = syntheticPicture(64, 32, 0);
  // The buffer and its view agree on 64x32, but the encoder was made for 64x64; a picture of
  // another size is an error and is not scaled.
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
    // `i` is captured by value because the loop changes it while the thread runs. The rest is
    // captured by reference and stays alive until the joins.
    threads.emplace_back([&, i] {
      // Encodes until invalidation makes one fail; a hang would keep the test from ending.
      for (int n = 0;; ++n) {
        // The threads stamp their pictures from 0 and from 10,000 seconds, so times rise within
        // each thread and the two ranges stay apart.
        if (!encoder.encode(view(pixels, 320, 240), i * 10'000 + n / 30.0, false)) {
          ++failed;
          return;
        }
        ++encoded;
      }
    });
  }
  // Waits for four finished encodes so that invalidation meets an encoder that is busy and not one
  // that has yet to start.
  while (encoded < 4) {
    std::this_thread::yield();
  }
  encoder.invalidate();
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failed, 2);
  // Invalidation is final: an encode that begins afterwards fails as well, and returns instead of
  // waiting.
  EXPECT_FALSE(encoder.encode(view(pixels, 320, 240), 9, false));
}

} // namespace
} // namespace ossel
