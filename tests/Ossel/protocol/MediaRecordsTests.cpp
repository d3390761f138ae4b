// The media and upload records: chunking, validity tables and wire forms.
#include "MessageTestSupport.hpp"
#include "Ossel/protocol/MediaRecords.hpp"
#include "Ossel/protocol/UploadRecords.hpp"

#include <gtest/gtest.h>

namespace ossel {
namespace {

using namespace ossel::testing;

// Checks how media and upload records are cut, validated and written as text. The table tests
// build one record per row and compare isValid or chunkCount with the expected value, and another
// cuts items with MediaChunk::piece and joins the pieces again. The wire tests compare wireText
// with exact JSON and read records back through fromWire, which gives an empty optional when
// decoding fails. kPiece is the largest number of data bytes a chunk may carry, for media and
// uploads alike.
constexpr std::int64_t kPiece = 147'456;

TEST(MediaChunk, Validity) {
  struct Case {
    const char* name;
    std::int64_t index;
    std::int64_t total;
    std::size_t bytes;
    bool valid;
  };
  // Indexes run from 0 to total - 1, so index 2 of 3 is the last valid one and index 1 of 1 is
  // already outside. Empty data is allowed, but a total of zero is not.
  const Case cases[] = {
      {"full piece", 0, 1, kPiece, true},      {"one byte over", 0, 1, kPiece + 1, false},
      {"index equals total", 1, 1, 10, false}, {"negative index", -1, 1, 10, false},
      {"total zero", 0, 0, 0, false},          {"empty data", 0, 1, 0, true},
      {"last of three", 2, 3, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaChunk chunk{"m", c.index, c.total, "image/png", Bytes(c.bytes, 7)};
    EXPECT_EQ(chunk.isValid(), c.valid);
  }
}

TEST(MediaChunk, ItemsAreCutIntoFullPiecesAndARest) {
  struct Case {
    std::size_t size;
    std::int64_t total;
    std::size_t lastBytes;
  };
  // An empty item is one empty piece, so the phone has a piece to wait for.
  const Case cases[] = {
      {0, 1, 0}, {1, 1, 1}, {kPiece, 1, kPiece}, {kPiece + 1, 2, 1}, {3 * kPiece, 3, kPiece}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes item(c.size);
    for (std::size_t i = 0; i < c.size; ++i) item[i] = static_cast<std::uint8_t>(i * 31);
    // A wrong count ends the test here, before the loop asks piece for indexes the item may not
    // have.
    ASSERT_EQ(MediaChunk::chunkCount(static_cast<std::int64_t>(c.size)), c.total);
    Bytes joined;
    for (std::int64_t i = 0; i < c.total; ++i) {
      auto chunk = MediaChunk::piece("m1", "video/mp4", item, i);
      EXPECT_TRUE(chunk.isValid());
      EXPECT_EQ(chunk.total, c.total);
      // Every piece but the last must be full: kPiece + 1 bytes give pieces of 147,456 and 1,
      // while 3 * kPiece gives three full pieces and no empty fourth.
      EXPECT_EQ(chunk.data.size(),
                i + 1 < c.total ? static_cast<std::size_t>(kPiece) : c.lastBytes);
      joined.insert(joined.end(), chunk.data.begin(), chunk.data.end());
    }
    EXPECT_EQ(joined, item);
  }
}

TEST(MediaRecords, WireForms) {
  MediaRef ref("m1", MediaKind::video, "video/mp4", "clip.mp4", 2048, std::nullopt, std::nullopt);
  // The two absent optionals leave no key at all, the keys come in alphabetical order, and the
  // slash is escaped.
  EXPECT_EQ(wireText(ref),
            R"({"byteCount":2048,"id":"m1","kind":"video","mime":"video\/mp4","name":"clip.mp4"})");
  EXPECT_EQ(fromWire<MediaRef>(wireText(ref)), ref);
  MediaRef sized("m2", MediaKind::image, "image/png", "a.png", 5, 640, 480);
  EXPECT_EQ(fromWire<MediaRef>(wireText(sized)), sized);
  EXPECT_FALSE(
      fromWire<MediaRef>(R"({"byteCount":1,"id":"m","kind":"audio","mime":"a","name":"n"})"));

  MediaChunk chunk{"m1", 0, 1, "image/png", Bytes{1, 2, 3}};
  EXPECT_EQ(wireText(chunk),
            R"({"data":"AQID","index":0,"mediaId":"m1","mime":"image\/png","total":1})");
  EXPECT_EQ(fromWire<MediaChunk>(wireText(chunk)), chunk);
  // Three base64 characters without padding are refused, although their bits would cover two whole
  // bytes.
  EXPECT_FALSE(
      fromWire<MediaChunk>(R"({"data":"AQI","index":0,"mediaId":"m1","mime":"x","total":1})"));
}

TEST(UploadBegin, Validity) {
  const std::string digest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  struct Case {
    const char* name;
    MediaKind kind;
    std::string mime;
    std::int64_t bytes;
    std::string sha;
    bool valid;
  };
  // The size limit depends on the kind and is inclusive, and zero bytes are refused for both
  // kinds. The last row swaps one digit for "g" and keeps the length at 64, so only the letter can
  // fail it.
  const Case cases[] = {
      {"largest image", MediaKind::image, "image/jpeg", 20'971'520, digest, true},
      {"image one byte over", MediaKind::image, "image/jpeg", 20'971'521, digest, false},
      {"largest video", MediaKind::video, "video/mp4", 157'286'400, digest, true},
      {"video one byte over", MediaKind::video, "video/quicktime", 157'286'401, digest, false},
      {"empty image", MediaKind::image, "image/png", 0, digest, false},
      {"empty video", MediaKind::video, "video/mp4", 0, digest, false},
      {"negative size", MediaKind::image, "image/png", -1, digest, false},
      {"jpeg as video", MediaKind::video, "image/jpeg", 10, digest, false},
      {"upper-case type", MediaKind::image, "IMAGE/JPEG", 10, digest, false},
      {"type with parameter", MediaKind::image, "image/jpeg; q=1", 10, digest, false},
      {"unlisted type", MediaKind::image, "image/gif", 10, digest, false},
      {"heic and webp", MediaKind::image, "image/webp", 10, digest, true},
      {"upper-case digest", MediaKind::image, "image/heic", 10,
       "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08", false},
      {"63 digits", MediaKind::image, "image/png", 10, digest.substr(1), false},
      {"65 digits", MediaKind::image, "image/png", 10, digest + "0", false},
      {"letter beyond f", MediaKind::image, "image/png", 10, "g" + digest.substr(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploadBegin begin{Uuid(), c.kind, c.mime, c.bytes, c.sha};
    EXPECT_EQ(begin.isValid(), c.valid);
  }
}

// The count rounds up: 157,286,400 bytes fill 1066 pieces and leave 98,304 bytes, which need a
// 1067th.
TEST(UploadBegin, ChunkCount) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {1, 1}, {kPiece, 1}, {kPiece + 1, 2}, {157'286'400, 1067}};
  for (auto [bytes, chunks] : cases) {
    UploadBegin begin{Uuid(), MediaKind::video, "video/mp4", bytes, ""};
    EXPECT_EQ(begin.chunkCount(), chunks) << bytes;
  }
}

TEST(UploadChunk, Validity) {
  struct Case {
    std::int64_t index;
    std::size_t bytes;
    bool valid;
  };
  // Unlike a MediaChunk, an upload chunk must hold at least one byte. It carries no total, so
  // index 5 is accepted without an upper bound to compare with.
  const Case cases[] = {
      {-1, 10, false}, {0, 0, false}, {0, 1, true}, {5, kPiece, true}, {0, kPiece + 1, false}};
  for (const auto& c : cases) {
    UploadChunk chunk{Uuid(), c.index, Bytes(c.bytes, 1)};
    EXPECT_EQ(chunk.isValid(), c.valid) << c.index << " " << c.bytes;
  }
}

TEST(UploadRecords, WireForms) {
  auto id = uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
  UploadState plain{id, UploadStatus::progress, 4096, std::nullopt};
  // The id was parsed from lower-case text but is written in upper case, and the absent reason
  // leaves no key.
  EXPECT_EQ(
      wireText(plain),
      R"({"receivedBytes":4096,"status":"progress","uploadId":"0F8FAD5B-D9CB-469F-A165-70867728950E"})");
  UploadState failed{id, UploadStatus::failed, 0, "too_large"};
  EXPECT_EQ(wireText(failed), R"({"reason":"too_large","receivedBytes":0,"status":"failed",)"
                              R"("uploadId":"0F8FAD5B-D9CB-469F-A165-70867728950E"})");
  EXPECT_EQ(fromWire<UploadState>(wireText(failed)), failed);
  for (const char* status : {"done", "Ready"}) {
    std::string text = std::string(R"({"receivedBytes":0,"status":")") + status +
                       R"(","uploadId":"0f8fad5b-d9cb-469f-a165-70867728950e"})";
    EXPECT_FALSE(fromWire<UploadState>(text)) << status;
  }

  // The digest "ab" is far too short for isValid, yet the record survives the round trip. Decoding
  // does not apply the validity rules, so a receiver has to call isValid itself.
  UploadBegin begin{id, MediaKind::image, "image/png", 10, "ab"};
  EXPECT_EQ(fromWire<UploadBegin>(wireText(begin)), begin);
  UploadChunk chunk{id, 3, Bytes{0xFF}};
  EXPECT_EQ(fromWire<UploadChunk>(wireText(chunk)), chunk);
  EXPECT_EQ(fromWire<UploadCancel>(wireText(UploadCancel{id})), UploadCancel{id});
  EXPECT_FALSE(fromWire<UploadChunk>(
      R"({"uploadId":"0f8fad5b-d9cb-469f-a165-70867728950e","index":0,"data":"*"})"));
}

} // namespace
} // namespace ossel
