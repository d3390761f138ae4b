/*
 * Checks the media work that MediaDigest hands to a helper program: reading pixel sizes, preparing
 * images, making phone copies and taking frames from videos. The fixtures are written with known
 * dimensions, so the expected sizes follow by arithmetic, and results are often read back with
 * pixelSize to compare the file with the report. Preparing an image consumes its source on success
 * and leaves it on failure, so the tests look at the folder too. At the end small scripts take the
 * helper's place, and their failures must come back as ordinary errors.
 */
#include "MediaFixtures.hpp"
#include "Tavrin/media/MediaDigest.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace mediatest;

class MediaDigestTest : public ::testing::Test {
protected:
  MediaDigest digest{PELLMOOR_MEDIA_HELPER};
  pellmoor::testing::TemporaryFolder folder;
  fs::path at(const std::string& name) { return folder.path() / name; }
};

// Gives 0 when the file is missing, so a missing file fails the comparison like a wrong mode. The
// mask keeps the set-id and sticky bits, which must therefore be off as well.
mode_t permissions(const fs::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0;
}

TEST_F(MediaDigestTest, PreparesImages) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string ext;
    std::string output; // the written extension
    std::int64_t width, height;
  };
  // The longest side is limited to 1568. In the first row orientation 6 turns 4032 by 3024 into
  // 3024 by 4032, and scaling by 1568/4032 gives 1176 by 1568. The wide one is a single pixel
  // over: it shrinks to 1568, its height of 99.9 rounds to 100, and it becomes a JPEG. The heavy
  // one keeps its dimensions but changes format because of its file size.
  const std::vector<Case> cases{
      {"turned.jpg", [](auto& f) { writeJpeg(f, 4032, 3024, 6); }, "jpg", ".jpg", 1176, 1568},
      {"small.jpg", [](auto& f) { writeJpeg(f, 500, 500); }, "jpg", ".jpg", 500, 500},
      {"kept.png", [](auto& f) { writePng(f, 1000, 1000, true); }, "png", ".png", 1000, 1000},
      {"heavy.png", [](auto& f) { writePng(f, 1100, 1100, true); }, "png", ".jpg", 1100, 1100},
      {"wide.png", [](auto& f) { writePng(f, 1569, 100); }, "png", ".jpg", 1568, 100},
      // Only "png" keeps a PNG.
      {"named.jpg", [](auto& f) { writePng(f, 300, 200); }, "jpg", ".jpg", 300, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path source = at(c.name);
    c.make(source);
    // These two checks are on the fixtures: kept.png and heavy.png must lie on either side of
    // 3,500,000 bytes, or the rows would no longer test the size rule.
    if (c.name == "kept.png") {
      ASSERT_LE(fs::file_size(source), 3'500'000u);
    }
    if (c.name == "heavy.png") {
      ASSERT_GT(fs::file_size(source), 3'500'000u);
    }
    auto prepared = digest.prepareImage(source, c.ext, at("out-" + c.name));
    ASSERT_TRUE(prepared.ok()) << toString(prepared.error());
    // The extension is added to the output path and replaces nothing: "out-turned.jpg" becomes
    // "out-turned.jpg.jpg".
    EXPECT_EQ(prepared->url, at("out-" + c.name).string() + c.output);
    EXPECT_EQ(prepared->width, c.width);
    EXPECT_EQ(prepared->height, c.height);
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(permissions(prepared->url), 0600u);
    // Reads the written file itself. For the turned photo this also shows that the rotation is not
    // applied a second time.
    EXPECT_EQ(digest.pixelSize(prepared->url),
              (std::pair<std::int64_t, std::int64_t>{c.width, c.height}));
  }
}

TEST_F(MediaDigestTest, RefusesImages) {
  // That is 64,008,000 pixels, refused with its own failure so that a caller can tell it from a
  // damaged file.
  writePngHeader(at("huge.png"), 8001, 8000);
  EXPECT_EQ(digest.prepareImage(at("huge.png"), "png", at("huge")).error(),
            MediaDigest::Failure::tooManyPixels);
  std::ofstream(at("text.png")) << "not an image at all";
  EXPECT_EQ(digest.prepareImage(at("text.png"), "png", at("text")).error(),
            MediaDigest::Failure::unreadable);
  EXPECT_TRUE(fs::exists(at("text.png")));
  EXPECT_FALSE(digest.pixelSize(at("text.png")));
  // Orientation 6 turns the reported size too.
  writeJpeg(at("turned.jpg"), 300, 400, 6);
  EXPECT_EQ(digest.pixelSize(at("turned.jpg")), (std::pair<std::int64_t, std::int64_t>{400, 300}));
}

TEST_F(MediaDigestTest, PreparesHeic) {
  if (!writeHeic(at("photo.heic"), 640, 480)) GTEST_SKIP() << "no HEVC encoder in libheif";
  EXPECT_EQ(digest.pixelSize(at("photo.heic")), (std::pair<std::int64_t, std::int64_t>{640, 480}));
  // Both sides are small enough already, so the copy changes the format and not the dimensions.
  ASSERT_TRUE(digest.phoneCopy(at("photo.heic"), at("copy.jpg")));
  EXPECT_EQ(digest.pixelSize(at("copy.jpg")), (std::pair<std::int64_t, std::int64_t>{640, 480}));
  auto prepared = digest.prepareImage(at("photo.heic"), "heic", at("out"));
  ASSERT_TRUE(prepared.ok());
  EXPECT_EQ(prepared->url, at("out.jpg"));
  EXPECT_EQ(prepared->width, 640);
  EXPECT_EQ(prepared->height, 480);
}

TEST_F(MediaDigestTest, PreparesVideos) {
  writeVideo(at("ten.mp4"), 320, 180, 10, 5);
  auto ten = digest.prepareVideo(at("ten.mp4"), at("ten-frames"));
  ASSERT_TRUE(ten.ok()) << toString(ten.error());
  EXPECT_NEAR(ten->duration, 10, 0.3);
  EXPECT_EQ(ten->width, 320);
  EXPECT_EQ(ten->height, 180);
  ASSERT_EQ(ten->frames.size(), 10u);
  for (std::size_t i = 0; i < ten->frames.size(); ++i) {
    char name[32];
    // Names count from 1 with two digits, so f01.jpg to f10.jpg also sort in the order of time.
    std::snprintf(name, sizeof name, "f%02zu.jpg", i + 1);
    EXPECT_EQ(ten->frames[i].url, at("ten-frames") / name);
    // The ten frames are spread evenly from 0 to 0.05 seconds before the end. For 10 seconds that
    // is a step of 9.95 / 9, about 1.11. The tolerance is there because a frame can be taken only
    // at a time where the video has one.
    EXPECT_NEAR(ten->frames[i].time, i * (ten->duration - 0.05) / 9, 0.26);
    EXPECT_EQ(permissions(ten->frames[i].url), 0600u);
  }
  EXPECT_EQ(permissions(at("ten-frames")), 0700u);
  // Unlike an image, a video stays in place after it has been prepared.
  EXPECT_TRUE(fs::exists(at("ten.mp4")));
  // The same folder again: it exists already.
  EXPECT_EQ(digest.prepareVideo(at("ten.mp4"), at("ten-frames")).error(),
            MediaDigest::Failure::unreadable);

  writeVideo(at("portrait.mp4"), 1920, 1080, 1, 2, -90);
  auto portrait = digest.prepareVideo(at("portrait.mp4"), at("portrait-frames"));
  ASSERT_TRUE(portrait.ok());
  // The quarter turn swaps the sides, and the result reports the size of the video as shown. The
  // frames are scaled on their own: 1920 becomes 1568 and 1080 × 1568 / 1920 is 882.
  EXPECT_EQ(portrait->width, 1080);
  EXPECT_EQ(portrait->height, 1920);
  EXPECT_EQ(digest.pixelSize(portrait->frames.front().url),
            (std::pair<std::int64_t, std::int64_t>{882, 1568}));

  writeAudioOnly(at("voice.mov"));
  EXPECT_EQ(digest.prepareVideo(at("voice.mov"), at("voice-frames")).error(),
            MediaDigest::Failure::noVideoTrack);
}

TEST_F(MediaDigestTest, HelperThatDiesOrStallsIsUnreadable) {
  writeJpeg(at("photo.jpg"), 64, 64);
  struct Case {
    std::string script;
    MediaDigest::Limits limits;
  };
  // Three ways to fail: the helper is killed, it sleeps far beyond the limit of one second, or it
  // ends normally with broken JSON. The exec makes the sleep take over the shell's own process, so
  // no child is left behind when it is stopped.
  for (const Case& c : {Case{"#!/bin/sh\nkill -KILL $$\n", {}},
                        Case{"#!/bin/sh\nexec sleep 30\n",
                             {2ull << 30, std::chrono::seconds(60), std::chrono::seconds(1)}},
                        Case{"#!/bin/sh\necho '{not json'\n", {}}}) {
    const fs::path helper = at("helper.sh");
    // The stream is a temporary and closes at the end of this statement; Linux refuses to run a
    // file that is still open for writing. The next line adds the execute permission.
    std::ofstream(helper) << c.script;
    fs::permissions(helper, fs::perms::owner_all);
    MediaDigest broken(helper, c.limits);
    EXPECT_EQ(broken.prepareImage(at("photo.jpg"), "jpg", at("out")).error(),
              MediaDigest::Failure::unreadable);
    // The rounds share this one photo, so a failure that removed it would spoil the next round.
    EXPECT_TRUE(fs::exists(at("photo.jpg")));
  }
}

} // namespace
} // namespace tavrin
