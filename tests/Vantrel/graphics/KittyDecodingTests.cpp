// The byte-level decoders: strict base64, bounded zlib inflation and PNG to straight RGBA.
#include "GraphicsTestSupport.hpp"
#include "Vantrel/graphics/KittyDecoding.hpp"
#include "tests/support/PeakMemory.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using testing::base64;
using testing::encodePng;
using testing::PngSpec;
using testing::zlibCompress;

// Known bytes go straight into the decoding functions, and the tests compare the output or expect
// an empty optional, without a terminal or a host. Valid input is built by the support encoders
// and then damaged in one place at a time, so each refusal can be tied to its cause. PNG headers
// are also written by hand, which lets a test declare sizes that it never backs with pixels. Two
// of the rules are about order: text is checked before it is decoded, and a header before its
// image is made.
TEST(KittyBase64, AcceptsOnlyPaddedStandardText) {
  struct Case {
    std::string_view text;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"aGVsbG8=", "hello"},        {"aGk=", "hi"},         {"aGVs", "hel"},
      {"aGk", std::nullopt},                                // unpadded
      {"aGk=aGk=", "hihi"},                                 // chunks encoded one by one
      {"aG==aGVs", "hhel"},         {"aG=k", std::nullopt}, // "=" inside a group
      {"=Gk=", std::nullopt},       {"a===", std::nullopt}, // too much padding
      {"aGVs\nbG8=", std::nullopt},                         // line break
      {"aGVs bG8=", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<std::vector<std::uint8_t>> decoded;
    // The decoder is called only for text that passed the check, so a refusal by either one leaves
    // the optional empty and counts the same.
    if (isKittyBase64Text(c.text)) decoded = decodeKittyBase64(c.text);
    if (c.decoded)
      ASSERT_TRUE(decoded && std::string(decoded->begin(), decoded->end()) == *c.decoded) << c.text;
    else
      EXPECT_FALSE(decoded) << c.text;
  }
  EXPECT_FALSE(isKittyBase64Text(""));
}

TEST(KittyZlib, InflatesWithinTheBoundAndChecksTheStream) {
  std::vector<std::uint8_t> data(300'000);
  // The pattern repeats every 251 bytes, so it compresses well while a shifted or missing byte
  // would still show in the comparison.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 % 251);
  const std::vector<std::uint8_t> compressed = zlibCompress(data);

  // The bound is inclusive: exactly 300,000 bytes fit, and one less refuses the whole output
  // instead of cutting it short.
  EXPECT_EQ(inflateZlibPayload(compressed, 300'000), data);
  EXPECT_FALSE(inflateZlibPayload(compressed, 299'999)) << "output past the bound";
  EXPECT_FALSE(inflateZlibPayload(compressed, 0));

  std::vector<std::uint8_t> wrongAdler = compressed;
  wrongAdler.back() ^= 1;
  // From here the bound is far above the real size, so a refusal can only come from the stream
  // itself.
  EXPECT_FALSE(inflateZlibPayload(wrongAdler, 1'000'000));

  std::vector<std::uint8_t> corrupt = compressed;
  // Starts beyond the two-byte zlib header, so the damage lies in the deflate data.
  for (std::size_t i = 10; i < 40; ++i) corrupt[i] = 0xff;
  EXPECT_FALSE(inflateZlibPayload(corrupt, 1'000'000));

  std::vector<std::uint8_t> truncated(compressed.begin(),
                                      compressed.begin() + compressed.size() / 2);
  EXPECT_FALSE(inflateZlibPayload(truncated, 1'000'000));

  std::vector<std::uint8_t> dictionary = compressed;
  // Bit 0x20 of the second header byte announces a preset dictionary, which the receiver would
  // need in order to inflate.
  dictionary[1] |= 0x20;
  EXPECT_FALSE(inflateZlibPayload(dictionary, 1'000'000));
  // A zlib stream has two header bytes and four checksum bytes, so five bytes cannot hold one.
  EXPECT_FALSE(inflateZlibPayload(std::vector<std::uint8_t>{0x78, 0x9c, 0, 0, 0}, 100))
      << "too short";
}

// Builds the signature and an IHDR chunk with a zero checksum, 33 bytes, plus one more zero byte.
// Nothing is validated, so callers can ask for impossible sizes and layouts.
std::vector<std::uint8_t> pngHeader(std::uint32_t width, std::uint32_t height, std::uint8_t depth,
                                    std::uint8_t type) {
  std::vector<std::uint8_t> bytes = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a,
                                     0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  // PNG stores integers big-endian, so the highest byte goes first.
  for (std::uint32_t value : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8)
      bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  bytes.insert(bytes.end(), {depth, type, 0, 0, 0, 0, 0, 0, 0, 0});
  return bytes;
}

TEST(KittyPng, HeaderCheckComesBeforeDecoding) {
  struct Case {
    std::uint32_t width, height;
    std::uint8_t depth, type;
    bool passes;
  };
  // Besides the limit of 10000 a side, the decoded size counts: 8000 × 8000 passes at 4 bytes a
  // pixel (256 MB) but not at 8 (512 MB). The 1 × 1 rows test layouts instead: a palette has no
  // 16-bit depth, RGB has no 4-bit depth, and colour type 5 does not exist.
  const Case cases[] = {
      {10000, 1, 8, 6, true},     {10001, 1, 8, 6, false},   {1, 10001, 8, 6, false},
      {0, 1, 8, 6, false},        {5000, 5000, 16, 6, true}, // 8 bytes a pixel: 25 M pixels fit
      {8000, 8000, 16, 6, false}, {8000, 8000, 8, 6, true},  {1, 1, 16, 3, false},
      {1, 1, 4, 2, false},        {1, 1, 1, 0, true},        {1, 1, 8, 5, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(checkKittyPngHeader(pngHeader(c.width, c.height, c.depth, c.type)).has_value(),
              c.passes)
        << c.width << "x" << c.height << " depth " << int(c.depth) << " type " << int(c.type);
  // Starts as true so that the later false proves the check wrote it.
  bool isPng = true;
  EXPECT_FALSE(checkKittyPngHeader(std::vector<std::uint8_t>{'G', 'I', 'F'}, &isPng));
  EXPECT_FALSE(isPng);
}

// Deflate packs at most 1032 bytes into one: a file too short for the pixels its header
// declares is refused before the image is made, on every path that decodes a PNG.
TEST(KittyPng, AHeaderWithoutItsPixelsAllocatesNothing) {
  std::vector<std::uint8_t> bare = pngHeader(10000, 10000, 8, 6);
  bare.resize(33); // the header chunk and its checksum, nothing after
  const pellmoor::testing::PeakMemory peak;
  EXPECT_FALSE(decodeTerminalImage(bare));
  // 33 bytes could inflate to at most 33 × 1032 = 34,056 bytes, far from the 400,000,000 declared,
  // so staying under a mebibyte shows that the image buffer was never made.
  EXPECT_LT(peak.aboveIdle(), pellmoor::testing::mebibyte);
}

TEST(KittyPng, DecodesEveryLayoutToStraightRgba) {
  PngSpec palette;
  palette.width = 2;
  palette.colourType = PNG_COLOR_TYPE_PALETTE;
  palette.palette = {{255, 0, 0}, {0, 0, 255}};
  // One alpha for two colours: entries beyond the list are opaque, so index 1 decodes with 255.
  palette.paletteAlpha = {128};
  palette.rows = {0, 1};

  PngSpec greyAlpha;
  greyAlpha.width = 2;
  greyAlpha.colourType = PNG_COLOR_TYPE_GRAY_ALPHA;
  // The second pixel is fully transparent yet must keep its grey of 200, which premultiplied
  // output would turn to 0.
  greyAlpha.rows = {10, 20, 200, 0};

  PngSpec sixteen;
  sixteen.colourType = PNG_COLOR_TYPE_RGB;
  sixteen.depth = 16;
  // Three big-endian samples, of which the high byte is kept: 0x1234 becomes 0x12.
  sixteen.rows = {0x12, 0x34, 0xab, 0xcd, 0xff, 0xff};

  PngSpec lowGrey;
  lowGrey.width = 3;
  lowGrey.colourType = PNG_COLOR_TYPE_GRAY;
  lowGrey.depth = 2;
  // Samples 0, 1 and 3 followed by two bits of padding. Two-bit values scale by 85, giving 0, 85
  // and 255.
  lowGrey.rows = {0b00'01'11'00};

  PngSpec interlaced;
  interlaced.width = 3;
  interlaced.height = 3;
  interlaced.interlaced = true;
  for (int i = 0; i < 9; ++i)
    interlaced.rows.insert(interlaced.rows.end(), {std::uint8_t(i), std::uint8_t(i * 2), 7, 255});

  struct Case {
    const char* name;
    const PngSpec& spec;
    std::vector<std::uint8_t> rgba;
  };
  const Case cases[] = {
      {"palette with tRNS", palette, {255, 0, 0, 128, 0, 0, 255, 255}},
      {"grey and alpha", greyAlpha, {10, 10, 10, 20, 200, 200, 200, 0}},
      {"16-bit RGB", sixteen, {0x12, 0xab, 0xff, 255}},
      {"2-bit grey", lowGrey, {0, 0, 0, 255, 85, 85, 85, 255, 255, 255, 255, 255}},
      {"interlaced", interlaced, interlaced.rows},
  };
  for (const Case& c : cases) {
    std::optional<KittyDecodedImage> image = decodeTerminalImage(encodePng(c.spec));
    ASSERT_TRUE(image) << c.name;
    EXPECT_EQ(image->width, c.spec.width) << c.name;
    EXPECT_EQ(image->height, c.spec.height) << c.name;
    EXPECT_EQ(image->rgba, c.rgba) << c.name;
  }
}

TEST(KittyPng, BrokenDataFailsCleanly) {
  std::vector<std::uint8_t> png = testing::rgbaPng(4, 4, std::vector<std::uint8_t>(64, 9));
  // The last 12 bytes are the IEND chunk, so cutting 20 also removes 8 bytes of what comes before
  // it.
  std::vector<std::uint8_t> truncated(png.begin(),
                                      png.begin() + static_cast<std::ptrdiff_t>(png.size() - 20));
  EXPECT_FALSE(decodeTerminalImage(truncated));
  std::vector<std::uint8_t> corrupt = png;
  // The second chunk starts at offset 33 with a four-byte length, so offset 40 is the last letter
  // of its type.
  corrupt[40] ^= 0xff;
  EXPECT_FALSE(decodeTerminalImage(corrupt));
  EXPECT_FALSE(decodeTerminalImage(std::vector<std::uint8_t>(png.begin(), png.begin() + 33)));
  EXPECT_FALSE(decodeTerminalImage(std::vector<std::uint8_t>{1, 2, 3}));
}

} // namespace
} // namespace vantrel
