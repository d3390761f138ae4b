/*
 * Checks the upload rules that need no files or store: judging a type from the first bytes,
 * choosing the times of video frames, and formatting durations and digests. The tests are
 * independent and compare results with fixed tables or worked values.
 */
#include "Tavrin/media/UploadPolicy.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace tavrin {
namespace {

using ossel::MediaKind;
using UploadPolicy::Sniffed;

// The literal's bytes, NULs included.
template <std::size_t N> std::vector<std::uint8_t> bytes(const char (&text)[N]) {
  // N also counts the literal's closing NUL, which is left out.
  return {text, text + N - 1};
}

TEST(UploadPolicy, Sniff) {
  struct Case {
    std::vector<std::uint8_t> head;
    std::optional<Sniffed> expected;
  };
  // Twelve bytes is the shortest head that gets a type: the first case cuts this one to eleven and
  // expects none.
  std::vector<std::uint8_t> jpeg(12, 0);
  jpeg[0] = 0xFF, jpeg[1] = 0xD8, jpeg[2] = 0xFF;
  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0xde, 0xad, 0, 0};
  // The size byte and "ftyp" are separate literals because a hex escape would otherwise swallow
  // the 'f' as another digit.
  const std::vector<Case> cases{
      {std::vector<std::uint8_t>(jpeg.begin(), jpeg.end() - 1), std::nullopt},
      {jpeg, Sniffed{MediaKind::image, "jpg"}},
      {png, Sniffed{MediaKind::image, "png"}},
      {bytes("RIFF\x10\0\0\0WEBPVP8 "), Sniffed{MediaKind::image, "webp"}},
      {bytes("RIFF\x10\0\0\0AVI LIST"), std::nullopt},
      {bytes("\0\0\0\x18"
             "ftypisom"),
       Sniffed{MediaKind::video, "mp4"}},
      {bytes("\0\0\0\x18"
             "ftypmp42"),
       Sniffed{MediaKind::video, "mp4"}},
      {bytes("\0\0\0\x18"
             "ftypmif1"),
       Sniffed{MediaKind::image, "heic"}},
      {bytes("\0\0\0\x18"
             "ftypheic"),
       Sniffed{MediaKind::image, "heic"}},
      {bytes("\0\0\0\x14"
             "ftypqt  "),
       Sniffed{MediaKind::video, "mov"}},
      {bytes("\0\0\0\x08"
             "mdat\0\0\0\0"),
       Sniffed{MediaKind::video, "mov"}},
      {bytes("\0\0\0\x08"
             "wide\0\0\0\0"),
       Sniffed{MediaKind::video, "mov"}},
      {bytes("GIF89a......"), std::nullopt},
      {{}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(UploadPolicy::sniff(cases[i].head), cases[i].expected) << "case " << i;
}

TEST(UploadPolicy, FrameTimes) {
  const double inf = std::numeric_limits<double>::infinity();
  // Durations that are zero, negative, infinite or not a number still give one frame, at the
  // start.
  for (double d : {0.0, -1.0, inf, std::nan("")})
    EXPECT_EQ(UploadPolicy::frameTimes(d), std::vector<double>{0}) << d;
  // The last time lies 0.05 s before the end and is held at 0, so 0.04 s gives 0 twice.
  EXPECT_EQ(UploadPolicy::frameTimes(0.04), (std::vector<double>{0, 0}));
  auto half = UploadPolicy::frameTimes(0.5);
  ASSERT_EQ(half.size(), 2u);
  EXPECT_NEAR(half[1], 0.45, 1e-9);
  auto three = UploadPolicy::frameTimes(2.5);
  ASSERT_EQ(three.size(), 3u);
  // Times are evenly spread up to the last one: 2.45 / 2 = 1.225.
  EXPECT_NEAR(three[1], 1.225, 1e-9);
  EXPECT_NEAR(three[2], 2.45, 1e-9);
  auto ten = UploadPolicy::frameTimes(10);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_NEAR(ten.back(), 9.95, 1e-9);
  auto long_ = UploadPolicy::frameTimes(7200);
  // A two-hour video still gets no more than 12 frames.
  ASSERT_EQ(long_.size(), 12u);
  EXPECT_EQ(long_.front(), 0);
  EXPECT_NEAR(long_.back(), 7199.95, 1e-6);
}

TEST(UploadPolicy, DurationTextAndDigest) {
  // Seconds are rounded before they are split, so 59.5 becomes 60 and shows as 1:00. Minutes do
  // not roll over into hours, and negative or infinite durations show as 0:00.
  const std::vector<std::pair<double, std::string>> cases{
      {59.5, "1:00"},  {59.4, "0:59"},
      {-3, "0:00"},    {65, "1:05"},
      {3600, "60:00"}, {75.5, "1:16"},
      {9, "0:09"},     {std::numeric_limits<double>::infinity(), "0:00"}};
  for (const auto& [seconds, text] : cases) EXPECT_EQ(UploadPolicy::durationText(seconds), text);

  std::array<std::uint8_t, 32> digest{};
  // The values run from 1 to 249 in steps of 8. The first two, 1 and 9, show that small bytes keep
  // their leading zero, and the last three are e9, f1 and f9.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 8 + 1);
  const std::string text = UploadPolicy::digestText(digest);
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.substr(0, 8), "01091119");
  EXPECT_EQ(text.substr(58), "e9f1f9");
}

} // namespace
} // namespace tavrin
