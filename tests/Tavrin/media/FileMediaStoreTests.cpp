/*
 * Checks the store that gives media an id and serves its bytes. Inline images are written to a
 * cache folder under an id that follows from their content, while files on disk are registered by
 * path. The reference from either way leads to open, for the whole file, or to chunk, for one
 * numbered piece. A predicate on paths is asked at registration and again when serving. Several
 * tests put a second store over the same cache folder to play a restart or to set a small size
 * limit.
 */
#include "MediaFixtures.hpp"
#include "Tavrin/media/FileMediaStore.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tavrin {
namespace {

namespace fs = std::filesystem;
using namespace mediatest;
using ossel::MediaKind;

// The order of the members matters: cache is built from folder, and store from cache, with a
// predicate that reads refuseAll. In reverse, the store is destroyed before the temporary folder
// goes.
class FileMediaStoreTest : public ::testing::Test {
protected:
  pellmoor::testing::TemporaryFolder folder;
  // Neither level exists at first, so the store has to create the folders itself, and a test can
  // check the mode it gives them.
  fs::path cache = folder.path() / "caches" / "media";
  // Read by the predicate on each call, so a test can turn it on after files have been registered.
  bool refuseAll = false;
  FileMediaStore store{cache, MediaDigest(PELLMOOR_MEDIA_HELPER), [this](const std::string& path) {
                         return !refuseAll && path.find("/secret/") == std::string::npos;
                       }};

  // The content is just a repeated character. Files made here and accepted by the store are
  // therefore known by their extension and not by what they hold.
  fs::path file(const std::string& name, std::size_t size, char fill = 'x') {
    const fs::path path = folder.path() / name;
    std::ofstream(path, std::ios::binary) << std::string(size, fill);
    return path;
  }
  std::vector<std::uint8_t> read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(FileMediaStoreTest, InlineImagesAreCachedOnceByContent) {
  writePng(folder.path() / "a.png", 40, 30);
  const auto bytes = read(folder.path() / "a.png");
  auto first = store.storeImageData(bytes, "image/png");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id.size(), 24u);
  EXPECT_EQ(first->name, "image.png");
  EXPECT_EQ(first->width, 40);
  EXPECT_EQ(first->height, 30);
  EXPECT_EQ(store.storeImageData(bytes, "image/png"), first);
  const fs::path cached = cache / (first->id + ".png");
  // The mask below drops the file type bits, so the comparison sees permissions alone: the owner
  // may use the cache and nobody else.
  struct stat info {};
  ASSERT_EQ(::stat(cached.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(cache.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // A new store (a restart) gives the same id and reuses the file.
  FileMediaStore again(cache, MediaDigest(PELLMOOR_MEDIA_HELPER));
  EXPECT_EQ(again.storeImageData(bytes, "image/png")->id, first->id);

  // One more byte makes this different content, and so a new cache entry. A subtype the store has
  // no extension for gets the ending "img".
  auto other = bytes;
  other.push_back(0);
  auto odd = store.storeImageData(other, "image/x-odd");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->name, "image.img");
  // The same bytes were accepted a moment ago, so the refusal comes from the type alone.
  EXPECT_FALSE(store.storeImageData(other, "text/plain"));
  EXPECT_FALSE(store.storeImageData({}, "image/png"));
}

TEST_F(FileMediaStoreTest, RegistersOnlyMediaFilesItMayServe) {
  // The upper-case extension must be recognised, and the name keeps its spelling. A thousand
  // filler bytes have no readable picture, so the reference carries no width.
  auto clip = store.registerFile(file("clip.MOV", 1000).string());
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->kind, MediaKind::video);
  EXPECT_EQ(clip->mime, "video/quicktime");
  EXPECT_EQ(clip->name, "clip.MOV");
  EXPECT_FALSE(clip->width);
  EXPECT_FALSE(store.registerFile(file("notes.txt", 10).string()));
  EXPECT_FALSE(store.registerFile(file("empty.png", 0).string()));
  // A folder with an image's name shows that the extension is not enough.
  fs::create_directory(folder.path() / "x.png");
  EXPECT_FALSE(store.registerFile((folder.path() / "x.png").string()));
  EXPECT_FALSE(store.registerFile("relative.png"));

  // A link into a refused folder is judged by where it leads.
  fs::create_directory(folder.path() / "secret");
  writePng(folder.path() / "secret" / "key.png", 4, 4);
  // The link's own path has no "/secret/" in it, so the refusal proves that the predicate was
  // given the resolved path.
  fs::create_symlink(folder.path() / "secret" / "key.png", folder.path() / "innocent.png");
  EXPECT_FALSE(store.registerFile((folder.path() / "innocent.png").string()));

  // A touched file is another id; the old one still serves.
  const fs::path movie = file("movie.mp4", 10);
  auto before = store.registerFile(movie.string());
  // Size and bytes stay the same, so the new id can come only from the modification time. A step
  // of five seconds is clear even where a file system keeps coarse times.
  fs::last_write_time(movie, fs::last_write_time(movie) + std::chrono::seconds(5));
  auto after = store.registerFile(movie.string());
  ASSERT_TRUE(before && after);
  EXPECT_NE(before->id, after->id);
  EXPECT_EQ(store.registerFile(movie.string()), after);
  EXPECT_TRUE(store.chunk(before->id, 0));
  // Refused later: nothing more is served.
  refuseAll = true;
  EXPECT_FALSE(store.open(before->id));
}

TEST_F(FileMediaStoreTest, ChunksAndPhoneCopies) {
  struct Case {
    std::size_t size;
    std::int64_t total;
    std::size_t lastChunk;
  };
  // A chunk holds up to 147,456 bytes and the count rounds up. Exactly that size is one full
  // chunk, with no empty one after it; one byte more makes a second chunk of 1 byte; 300,000 less
  // two full chunks (294,912) leaves 5,088.
  for (const Case& c : {Case{147'456, 1, 147'456}, Case{147'457, 2, 1}, Case{300'000, 3, 5'088}}) {
    auto ref = store.registerFile(file("v" + std::to_string(c.size) + ".mp4", c.size).string());
    ASSERT_TRUE(ref);
    auto last = store.chunk(ref->id, c.total - 1);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->total, c.total);
    EXPECT_EQ(last->mime, "video/mp4");
    EXPECT_EQ(last->data.size(), c.lastChunk);
    // Indexes start at 0, so total is the first one past the end.
    EXPECT_FALSE(store.chunk(ref->id, c.total));
    EXPECT_FALSE(store.chunk(ref->id, -1));
  }
  EXPECT_FALSE(store.chunk("000000000000000000000000", 0));

  // Large images go to phones as a 2048-pixel JPEG; the reference still names the original.
  writePng(folder.path() / "big.png", 3000, 2000);
  auto big = store.registerFile((folder.path() / "big.png").string());
  ASSERT_TRUE(big);
  EXPECT_EQ(big->mime, "image/png");
  EXPECT_EQ(big->width, 3000);
  EXPECT_EQ(big->byteCount, static_cast<std::int64_t>(fs::file_size(folder.path() / "big.png")));
  auto copy = store.chunk(big->id, 0);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->mime, "image/jpeg");
  // The copy lies in the cache under the id of the original with "-2048" added.
  EXPECT_TRUE(fs::exists(cache / (big->id + "-2048.jpg")));

  writeJpeg(folder.path() / "small.jpg", 1000, 800);
  auto small = store.registerFile((folder.path() / "small.jpg").string());
  ASSERT_TRUE(small);
  auto served = store.open(small->id);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->mime(), "image/jpeg");
  // An image this small is served as it is: the size equals that of the registered file.
  EXPECT_EQ(served->size(), small->byteCount);
}

// The cache folder within its size and age: the least recently used files go first, serving a
// file counts as a use, and a removed file's id is forgotten so its bytes can come back.
TEST_F(FileMediaStoreTest, CacheFolderStaysWithinItsSizeAndAge) {
  constexpr std::size_t size = 10'000;
  const auto bytesOf = [](char fill) {
    return std::vector<std::uint8_t>(size, std::uint8_t(fill));
  };
  const auto setAge = [](const fs::path& path, std::chrono::seconds age) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - age);
  };
  // The limit of 30,000 bytes holds exactly three files of 10,000, so each further one must push
  // one out.
  FileMediaStore limited(cache, MediaDigest(PELLMOOR_MEDIA_HELPER), {},
                         {3 * size, std::chrono::hours(24 * 30)});
  std::vector<ossel::MediaRef> refs;
  for (char fill : {'a', 'b', 'c'}) {
    refs.push_back(*limited.storeImageData(bytesOf(fill), "image/x-test"));
    // Sets the order of use by hand, as files written moments apart could have nearly the same
    // time. The size is read after the push, so a, b and c become 9, 8 and 7 minutes old.
    setAge(cache / (refs.back().id + ".img"), std::chrono::minutes(10 - refs.size()));
  }
  ASSERT_TRUE(limited.open(refs[0].id)); // "a" is now the most recently used
  // The fourth file brings the folder to 40,000 bytes. With a just used, b at 8 minutes is the
  // oldest and goes.
  const auto d = limited.storeImageData(bytesOf('d'), "image/x-test");
  ASSERT_TRUE(d);
  const auto cached = [&](const ossel::MediaRef& ref) {
    return fs::exists(cache / (ref.id + ".img"));
  };
  EXPECT_TRUE(cached(refs[0]));
  EXPECT_FALSE(cached(refs[1])) << "the least recently used goes";
  EXPECT_TRUE(cached(refs[2]));
  EXPECT_TRUE(cached(*d));
  EXPECT_FALSE(limited.chunk(refs[1].id, 0));
  // The same bytes again are written again under the same id ("c" is then the oldest).
  EXPECT_EQ(limited.storeImageData(bytesOf('b'), "image/x-test"), refs[1]);
  EXPECT_TRUE(cached(refs[1]));
  EXPECT_TRUE(limited.chunk(refs[1].id, 0));
  // Writing b again overflows the limit once more, and c at 7 minutes is now older than a, d and
  // b.
  EXPECT_FALSE(cached(refs[2]));

  // At start: files unused for longer than the age go, whatever their size.
  setAge(cache / (refs[0].id + ".img"), std::chrono::hours(24 * 31));
  // The store made below gets no limits of its own, so this pair, 31 days gone and 29 days kept,
  // pins the default age between the two.
  setAge(cache / (d->id + ".img"), std::chrono::hours(24 * 29));
  std::ofstream(cache / "stray.tmp-1") << "left by a crash";
  setAge(cache / "stray.tmp-1", std::chrono::hours(24 * 40));
  FileMediaStore restarted(cache, MediaDigest(PELLMOOR_MEDIA_HELPER));
  EXPECT_FALSE(cached(refs[0]));
  EXPECT_TRUE(cached(*d));
  EXPECT_TRUE(cached(refs[1]));
  EXPECT_FALSE(fs::exists(cache / "stray.tmp-1"));
}

} // namespace
} // namespace tavrin
