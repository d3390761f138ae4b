/*
 * Drives the upload store through an upload's life: begin, chunks in order, processing, then
 * attaching the result to a message. The fixture gives the store a temporary folder, a clock the
 * tests move by hand and a free-space figure they can change, so expiry and full disks need
 * neither waiting nor real data. Its helpers build announcements that match their bytes, and the
 * tests then break one rule at a time and check the reason returned. Phones are plain strings such
 * as "d1", and most calls share the fixture's one session.
 */
#include "MediaFixtures.hpp"
#include "Tavrin/media/UploadStore.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace ossel;
using namespace std::chrono_literals;
using Kind = UploadStore::ChunkOutcome::Kind;

std::string sha(const Bytes& data) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(data.data(), data.size(), digest.data());
  return UploadPolicy::digestText(digest);
}

// Bytes that sniff as a PNG, padded to `size`.
Bytes pngBytes(std::size_t size) {
  // These twelve bytes are as many as the type check needs. A smaller size cuts them off, so
  // pngBytes(10) is used just for announcements whose bytes are never sent.
  Bytes bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13};
  bytes.resize(size, 7);
  return bytes;
}

class UploadStoreTest : public ::testing::Test {
protected:
  // Members are initialised in this order, and the store comes after the folder, clock and free
  // space its constructor arguments use. Its lambdas read the fixture's current values at each
  // call, so a test changes time or space by plain assignment.
  pellmoor::testing::TemporaryFolder folder;
  std::chrono::system_clock::time_point clock{std::chrono::hours(500'000)};
  std::optional<std::uint64_t> freeSpace = 100'000'000'000ull;
  UploadStore store{folder.path() / "uploads", [this] { return clock; },
                    [this](const fs::path&) { return freeSpace; }};
  Uuid session = Uuid::random();
  MediaDigest digest{PELLMOOR_MEDIA_HELPER};

  UploadBegin announce(const Bytes& data, MediaKind kind = MediaKind::image,
                       std::string mime = "image/png") {
    // Each call makes a new upload id, so announcing the same bytes twice gives two separate
    // uploads. Size and digest come from the data, and a test that wants a mismatch changes the
    // result afterwards.
    return UploadBegin{Uuid::random(), kind, std::move(mime),
                       static_cast<std::int64_t>(data.size()), sha(data)};
  }
  std::optional<std::string> beginReason(const UploadBegin& begin, const std::string& device = "d1",
                                         std::optional<Uuid> in = std::nullopt) {
    // An empty result means the store gave no reason, which is how these tests recognise an
    // accepted upload.
    return store.begin(begin, in.value_or(session), device).reason;
  }
  // Sends every chunk; the outcome of the last.
  UploadStore::ChunkOutcome sendAll(const UploadBegin& begin, const Bytes& data,
                                    const std::string& device = "d1") {
    UploadStore::ChunkOutcome outcome;
    // Chunks are 147,456 bytes (144 KiB) and the last one takes the rest: 300,000 bytes would go
    // as 147,456, 147,456 and 5,088. Empty data sends nothing and returns a default outcome.
    for (std::size_t at = 0, index = 0; at < data.size(); at += 147'456, ++index) {
      const std::size_t end = std::min(data.size(), at + 147'456);
      outcome = store.receive(UploadChunk{begin.uploadId, static_cast<std::int64_t>(index),
                                          Bytes(data.begin() + static_cast<std::ptrdiff_t>(at),
                                                data.begin() + static_cast<std::ptrdiff_t>(end))},
                              session, device);
      if (outcome.kind == Kind::failed) break;
    }
    return outcome;
  }
  fs::path sessionFolder() { return folder.path() / "uploads" / session.toString(); }
  std::vector<std::string> files() {
    std::vector<std::string> names;
    // The error code turns a missing session folder into an empty list instead of an exception.
    // Names are sorted because directory order is unspecified.
    std::error_code error;
    for (fs::directory_iterator it(sessionFolder(), error), end; !error && it != end; ++it)
      names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(UploadStoreTest, ReceivesProcessesAndAttachesAnImage) {
  Bytes data;
  {
    // Noise keeps the PNG near 200 * 200 * 3 = 120,000 bytes, large enough to be realistic yet
    // below one chunk, as the assertion after it requires.
    mediatest::writePng(folder.path() / "photo.png", 200, 200, true);
    std::ifstream in(folder.path() / "photo.png", std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_LT(data.size(), 147'457u);
  // One byte more than a full chunk forces a second chunk holding a single byte. The digest is
  // taken after this, so it covers the padding as well.
  data.resize(147'457, 0); // trailing bytes after the image end are ignored by readers
  const auto begin = announce(data);
  EXPECT_EQ(store.begin(begin, session, "d1").status, UploadStatus::accepted);
  const auto first = store.receive(
      UploadChunk{begin.uploadId, 0, Bytes(data.begin(), data.begin() + 147'456)}, session, "d1");
  EXPECT_EQ(first.kind, Kind::quiet);
  const auto last = store.receive(UploadChunk{begin.uploadId, 1, Bytes(data.end() - 1, data.end())},
                                  session, "d1");
  ASSERT_EQ(last.kind, Kind::complete);
  auto state = store.process(begin.uploadId, digest);
  EXPECT_EQ(state.status, UploadStatus::ready) << state.reason.value_or("");
  EXPECT_EQ(state.receivedBytes, 147'457);
  // Once processing is done the folder holds this one file, named after the upload with the
  // extension of its type.
  EXPECT_EQ(files(), std::vector<std::string>{begin.uploadId.toString() + ".png"});
  struct stat info {};
  ASSERT_EQ(::stat((sessionFolder() / (begin.uploadId.toString() + ".png")).c_str(), &info), 0);
  // The mask strips the file type bits. Uploads are readable by the owner alone, and so is the
  // folder around them.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(sessionFolder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // An upload is processed once; a second try finds no work under that id.
  EXPECT_EQ(store.process(begin.uploadId, digest).reason, "not_found");

  // Attached twice, by its own phone and session only; gone a day later.
  auto ready = store.readyUploads({begin.uploadId, begin.uploadId}, "d1", session);
  ASSERT_TRUE(ready.ok());
  ASSERT_EQ(ready->size(), 2u);
  EXPECT_EQ(std::get<MediaDigest::Image>(ready->front().content).width, 200);
  EXPECT_FALSE(store.readyUploads({begin.uploadId}, "d2", session).ok());
  EXPECT_FALSE(store.readyUploads({begin.uploadId}, "d1", Uuid::random()).ok());
  EXPECT_EQ(beginReason(begin), "duplicate");
  // One second more than a day. Another begin runs before the upload is looked up again.
  clock += 86'401s;
  EXPECT_EQ(beginReason(announce(pngBytes(10))), std::nullopt);
  EXPECT_FALSE(store.readyUploads({begin.uploadId}, "d1", session).ok());
}

TEST_F(UploadStoreTest, BeginLimits) {
  const auto small = pngBytes(100);
  // Two in progress per phone; a third waits until one has all its bytes.
  auto a = announce(small), b = announce(small);
  EXPECT_EQ(beginReason(a), std::nullopt);
  EXPECT_EQ(beginReason(b), std::nullopt);
  EXPECT_EQ(beginReason(a), "duplicate");
  EXPECT_EQ(beginReason(announce(small)), "busy");
  EXPECT_EQ(beginReason(announce(small), "d2"), std::nullopt);
  // Receiving all the bytes frees the phone's slot, even though the upload is not processed yet.
  // Its id stays taken, as the duplicate checks around startProcessing show.
  ASSERT_EQ(sendAll(a, small).kind, Kind::complete);
  EXPECT_EQ(beginReason(a), "duplicate"); // completed
  auto job = store.startProcessing(a.uploadId);
  ASSERT_TRUE(job.ok());
  EXPECT_EQ(beginReason(a), "duplicate"); // processing
  EXPECT_EQ(beginReason(announce(small)), std::nullopt);

  // 24 per session.
  UploadStore fresh{folder.path() / "other", [this] { return clock; },
                    [](const fs::path&) { return std::optional<std::uint64_t>(); }};
  for (int i = 0; i < 24; ++i) {
    auto begin = announce(small);
    // A different phone each time keeps the limit of two per phone out of the way, so the 25th
    // upload can fail on the session's limit alone.
    ASSERT_EQ(fresh.begin(begin, session, "d" + std::to_string(i)).status, UploadStatus::accepted);
  }
  EXPECT_EQ(fresh.begin(announce(small), session, "d99").reason, "storage_full");
  // The same phone gets through in another session, so the count belongs to the session.
  EXPECT_EQ(fresh.begin(announce(small), Uuid::random(), "d99").status, UploadStatus::accepted);

  struct Case {
    UploadBegin begin;
    std::string reason;
  };
  // Sets size and digest freely, so a limit can be tested without allocating that much data.
  auto sized = [&](MediaKind kind, std::string mime, std::int64_t size, std::string digest) {
    return UploadBegin{Uuid::random(), kind, std::move(mime), size, std::move(digest)};
  };
  const std::string good(64, 'a');
  // The first two sizes are one byte over 20 MiB (20,971,520) for images and 150 MiB (157,286,400)
  // for videos. The others break one field each: an empty size, a type that is not an image, and a
  // digest that is not 64 hex digits. Phone "d3" has nothing in progress, so "busy" cannot hide
  // these reasons.
  for (const Case& c : {Case{sized(MediaKind::image, "image/png", 20'971'521, good), "too_large"},
                        Case{sized(MediaKind::video, "video/mp4", 157'286'401, good), "too_large"},
                        Case{sized(MediaKind::image, "image/png", 0, good), "bad_type"},
                        Case{sized(MediaKind::image, "text/plain", 10, good), "bad_type"},
                        Case{sized(MediaKind::image, "image/png", 10, "ABC"), "bad_type"}})
    EXPECT_EQ(beginReason(c.begin, "d3"), c.reason);
  // Only 400 bytes remain above 1,000,000,000, and this store has already accepted four uploads of
  // 100 bytes. A fifth of the same size is refused.
  freeSpace = 1'000'000'000ull + 400;
  EXPECT_EQ(beginReason(announce(small), "d3"), "storage_full");
}

TEST_F(UploadStoreTest, ChunkFailures) {
  const auto data = pngBytes(300'000);
  // The index is separate from the byte range, so a test can send a wrong position or a wrong
  // length on purpose.
  auto chunk = [&](const UploadBegin& b, std::int64_t index, std::size_t from, std::size_t size) {
    return UploadChunk{b.uploadId, index,
                       Bytes(data.begin() + static_cast<std::ptrdiff_t>(from),
                             data.begin() + static_cast<std::ptrdiff_t>(from + size))};
  };
  // Out of order: the upload is gone, later chunks get no answer.
  auto b = announce(data);
  store.begin(b, session, "d1");
  auto outcome = store.receive(chunk(b, 1, 147'456, 147'456), session, "d1");
  EXPECT_EQ(outcome.state->reason, "out_of_order");
  EXPECT_EQ(store.receive(chunk(b, 0, 0, 147'456), session, "d1").kind, Kind::quiet);

  // Another phone or no session: ignored, the upload stays.
  b = announce(data);
  store.begin(b, session, "d1");
  EXPECT_EQ(store.receive(chunk(b, 0, 0, 147'456), session, "d2").kind, Kind::quiet);
  EXPECT_EQ(store.receive(chunk(b, 0, 0, 147'456), std::nullopt, "d1").kind, Kind::quiet);
  // Getting a failure here shows the upload survived the two ignored calls. A first chunk of 100
  // bytes is wrong because 300,000 bytes are announced and a full 147,456 are due.
  EXPECT_EQ(store.receive(chunk(b, 0, 0, 100), session, "d1").state->reason, "size_mismatch");

  // A video declared as an image.
  Bytes movie{0, 0, 0, 0x18, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm'};
  movie.resize(500, 1);
  b = announce(movie);
  store.begin(b, session, "d1");
  EXPECT_EQ(store.receive(UploadChunk{b.uploadId, 0, movie}, session, "d1").state->reason,
            "bad_type");

  // A wrong digest leaves no file.
  b = announce(pngBytes(1000));
  // The digest is well formed, so begin has nothing to object to; the mismatch can show only once
  // all 1,000 bytes have arrived and been hashed.
  b.sha256 = std::string(64, '0');
  store.begin(b, session, "d1");
  outcome = store.receive(UploadChunk{b.uploadId, 0, pngBytes(1000)}, session, "d1");
  EXPECT_EQ(outcome.state->reason, "checksum");
  EXPECT_EQ(outcome.state->receivedBytes, 1000);
  // The listing covers the whole session folder, so it also shows that the failed uploads before
  // this one left nothing behind.
  EXPECT_TRUE(files().empty());

  // Idle for more than 120 s: gone at the next begin.
  b = announce(data);
  store.begin(b, session, "d1");
  clock += 121s;
  store.begin(announce(pngBytes(10)), session, "d2");
  EXPECT_EQ(store.receive(chunk(b, 0, 0, 147'456), session, "d1").kind, Kind::quiet);
}

TEST_F(UploadStoreTest, ProgressComesEveryMebibyte) {
  const auto data = pngBytes(147'456 * 9);
  auto b = announce(data);
  store.begin(b, session, "d1");
  std::vector<Kind> kinds;
  // One MiB is 1,048,576 bytes. Seven chunks make 1,032,192, just short of it, and the eighth
  // reaches 1,179,648, so progress is reported there. The ninth ends the upload and reports
  // completion instead.
  for (std::int64_t i = 0; i < 9; ++i)
    kinds.push_back(store
                        .receive(UploadChunk{b.uploadId, i,
                                             Bytes(data.begin() + i * 147'456,
                                                   data.begin() + (i + 1) * 147'456)},
                                 session, "d1")
                        .kind);
  const std::vector<Kind> expected{Kind::quiet, Kind::quiet,    Kind::quiet,
                                   Kind::quiet, Kind::quiet,    Kind::quiet,
                                   Kind::quiet, Kind::progress, Kind::complete};
  EXPECT_EQ(kinds, expected);
}

TEST_F(UploadStoreTest, CancelAndClosedSessionDuringProcessing) {
  for (bool closeSession : {false, true}) {
    const auto data = pngBytes(100);
    auto b = announce(data);
    store.begin(b, session, "d1");
    ASSERT_EQ(sendAll(b, data).kind, Kind::complete);
    // Starting and finishing are called separately here, in place of process, so that the cancel
    // or the closed session falls between them.
    auto job = store.startProcessing(b.uploadId);
    ASSERT_TRUE(job.ok());
    if (closeSession)
      store.forgetSession(session);
    else {
      store.cancel(b.uploadId, "d2"); // another phone's cancel changes nothing
      store.cancel(b.uploadId, "d1");
    }
    // Whatever processing makes of it, it never becomes ready.
    MediaDigest::Image image{sessionFolder() / (b.uploadId.toString() + ".png"), 1, 1};
    auto state = store.finishProcessing(*job, ReadyUpload::Content(image));
    EXPECT_EQ(state.reason, "cancelled");
    EXPECT_FALSE(store.readyUploads({b.uploadId}, "d1", session).ok());
  }
}

TEST_F(UploadStoreTest, BytesOnDiskCountTowardsTheTotal) {
  // The leftover's file time comes from the real system clock, so the store's clock must match it
  // for the file's age to make sense.
  clock = std::chrono::system_clock::now();
  // A previous run left 1.5 GiB less 50 bytes behind (sparse, so it costs no disk).
  const fs::path old = folder.path() / "uploads" / "OLD";
  fs::create_directories(old);
  { std::ofstream(old / "left.part"); }
  fs::resize_file(old / "left.part", UploadStore::totalBytes - 50);
  // The first sweep takes in what is on disk and keeps the leftover, since it is new. After it 50
  // bytes remain below the total, so 100 bytes are refused and 40 fit.
  store.sweepFolders();
  EXPECT_EQ(store.diskBytes(), UploadStore::totalBytes - 50);
  EXPECT_EQ(beginReason(announce(pngBytes(100))), "storage_full");
  EXPECT_EQ(beginReason(announce(pngBytes(40))), std::nullopt);
  // Eight days later the leftover is swept.
  clock = std::chrono::system_clock::now() + std::chrono::hours(24 * 8);
  store.sweepFolders();
  EXPECT_FALSE(fs::exists(old));
}

} // namespace
} // namespace tavrin
