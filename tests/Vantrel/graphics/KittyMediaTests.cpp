// Local media with real files, links, FIFOs and POSIX shared memory in a private folder.
#include "GraphicsTestSupport.hpp"
#include "Vantrel/graphics/KittyMedia.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantrel {
namespace {

using testing::base64;
using testing::FakeGraphicsHost;
namespace fs = std::filesystem;

// The transmissions here carry a base64 path or object name in place of pixels, and the tests
// check both the reply and what is left on disk or in shared memory afterwards. The fixture allows
// all local media and makes its own folder the trusted temporary directory. Its send() always
// declares a 2 × 2 RGBA image, so a source must yield 16 bytes to succeed. Regular files are left
// in place, while accepted temporary files and shared memory objects are consumed, so tests write
// them again before each further use.
std::string reply(const std::string& text) {
  return "\x1b_" + text + "\x1b\\";
}

// The stream closes on return, so the bytes are on disk before a command names the path. An
// existing file is overwritten.
void writeFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

class KittyMedia : public ::testing::Test {
protected:
  pellmoor::testing::TemporaryFolder folder;
  FakeGraphicsHost host;
  KittyGraphics graphics{host};
  std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(16, 5); // 2 × 2 RGBA

  void SetUp() override {
    host.configuration.localMediaPolicy.rawValue =
        KittyGraphicsConfiguration::LocalMediaPolicy::all;
    host.configuration.setTrustedTemporaryDirectory(folder.path().string() + "/");
  }
  // Returns the first reply, or an empty string when there was none. Commands with other sizes or
  // formats bypass it and call the handler directly.
  std::string send(const std::string& keys, const std::string& path) {
    host.replies.clear();
    graphics.handleKittyGraphicsApc("a=t,i=1,f=32,s=2,v=2," + keys + ";" + base64(path));
    return host.replies.empty() ? std::string() : host.replies.front();
  }
  // The process id keeps test processes running side by side from sharing an object. The name also
  // stays below the 32 characters that are refused further down.
  std::string shmName() { return "/pellmoor-kitty-" + std::to_string(::getpid()); }
  void makeShm(const std::vector<std::uint8_t>& bytes) {
    // O_TRUNC empties an object left under this name, so its size is exactly what is written next.
    // A failed assertion here leaves only this helper; the calling test goes on.
    int fd = ::shm_open(shmName().c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
  }
  bool shmExists() {
    // Opens without O_CREAT, so asking cannot bring the object into being.
    int fd = ::shm_open(shmName().c_str(), O_RDONLY, 0);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  }
};

TEST_F(KittyMedia, RegularFilesAndTheirRefusals) {
  const fs::path image = folder / "image.rgba";
  // Three bytes precede the pixels, which makes the file 19 bytes long, so the O and S keys can be
  // tried on both sides of its end.
  std::vector<std::uint8_t> withHeader = {9, 9, 9};
  withHeader.insert(withHeader.end(), pixels.begin(), pixels.end());
  writeFile(image, withHeader);
  fs::create_symlink("/proc/self/status", folder / "proc-link");
  fs::create_symlink("/dev/null", folder / "dev-link");
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  fs::create_directory(folder / "dir");

  struct Case {
    std::string keys;
    std::string path;
    std::string reply;
  };
  // With 19 bytes, O=3 leaves exactly 16. S=17 would reach byte 20, O=20 starts past the end, and
  // O=4 leaves 15. Links are judged by their target, as the two link rows show. The row with an
  // embedded zero byte passes its length explicitly, since the string would otherwise end at the
  // a.
  const std::vector<Case> cases = {
      {"t=f,O=3", image.string(), "Gi=1;OK"},
      {"t=f,O=3,S=16", image.string(), "Gi=1;OK"},
      {"t=f,O=3,S=17", image.string(), "Gi=1;EINVAL: bad payload"}, // S past the end
      {"t=f,O=20", image.string(), "Gi=1;EINVAL: bad payload"},
      {"t=f,O=4", image.string(), "Gi=1;EINVAL: bad payload"}, // too few bytes for 2 × 2
      {"t=f", (folder / "missing").string(), "Gi=1;EINVAL: bad path"},
      {"t=f", "/proc/self/status", "Gi=1;EINVAL: bad path"},
      {"t=f", "/sys/kernel/notes", "Gi=1;EINVAL: bad path"},
      {"t=f", "/dev/null", "Gi=1;EINVAL: bad path"},
      {"t=f", (folder / "proc-link").string(), "Gi=1;EINVAL: bad path"},
      {"t=f", (folder / "dev-link").string(), "Gi=1;EINVAL: bad path"},
      {"t=f", (folder / "fifo").string(), "Gi=1;EINVAL: bad payload"}, // answered at once
      {"t=f", (folder / "dir").string(), "Gi=1;EINVAL: bad payload"},
      {"t=f", "/" + std::string(1100, 'a'), "Gi=1;EINVAL: bad path"},
      {"t=f", std::string("a\0b", 3), "Gi=1;EINVAL: bad path"},
      {"t=f", "\xff\xfe", "Gi=1;EINVAL: bad path"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(send(c.keys, c.path), reply(c.reply)) << c.keys << " " << c.path;
  EXPECT_TRUE(fs::exists(image)) << "regular files are never removed";

  host.replies.clear();
  // An empty payload holds no path at all and is reported as a bad payload, not as a bad path.
  graphics.handleKittyGraphicsApc("a=t,i=1,t=f;");
  EXPECT_EQ(host.replies, std::vector<std::string>{reply("Gi=1;EINVAL: bad payload")});
}

TEST_F(KittyMedia, SharedMemoryFolderIsAllowedForFiles) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  makeShm(pixels);
  // Linux shows shared memory objects as files in /dev/shm, which is exempt from the refusal that
  // /dev/null meets. Read as a regular file, the object is not consumed, so the test unlinks it
  // itself.
  EXPECT_EQ(send("t=f", "/dev/shm" + shmName()), reply("Gi=1;OK"));
  ::shm_unlink(shmName().c_str());
}

TEST_F(KittyMedia, TemporaryFileRules) {
  const fs::path good = folder / "tty-graphics-protocol-1";
  const fs::path badName = folder / "image-1";
  pellmoor::testing::TemporaryFolder elsewhere;
  const fs::path outside = elsewhere / "tty-graphics-protocol-2";
  // One file meets both conditions, one has only the right folder and one only the right name; the
  // two refused files must survive.
  for (const fs::path& path : {good, badName, outside}) writeFile(path, pixels);

  EXPECT_EQ(send("t=t", good.string()), reply("Gi=1;OK"));
  EXPECT_FALSE(fs::exists(good));
  EXPECT_EQ(send("t=t", badName.string()), reply("Gi=1;EINVAL: temporary file not in temp dir"));
  EXPECT_TRUE(fs::exists(badName));
  EXPECT_EQ(send("t=t", outside.string()), reply("Gi=1;EINVAL: temporary file not in temp dir"));
  EXPECT_TRUE(fs::exists(outside));

  writeFile(good, {1, 2, 3});
  EXPECT_EQ(send("t=t", good.string()), reply("Gi=1;EINVAL: bad payload"));
  EXPECT_FALSE(fs::exists(good))
      << "an accepted temporary file goes even when its contents are bad";

  // A link inside the folder that points at a file outside is judged by where it leads.
  fs::create_symlink(outside, folder / "tty-graphics-protocol-link");
  EXPECT_EQ(send("t=t", (folder / "tty-graphics-protocol-link").string()),
            reply("Gi=1;EINVAL: temporary file not in temp dir"));

  // Without a trusted directory the medium itself is off, although the policy still allows it. The
  // file is already gone by now, yet the reply is about the medium and not the path.
  host.configuration.setTrustedTemporaryDirectory(std::nullopt);
  EXPECT_EQ(send("t=t", good.string()), reply("Gi=1;EINVAL: unsupported medium"));
}

TEST_F(KittyMedia, SharedMemoryObjects) {
  makeShm(pixels);
  EXPECT_EQ(send("t=s", shmName()), reply("Gi=1;OK"));
  EXPECT_FALSE(shmExists()) << "unlinked once read";

  makeShm({1, 2, 3});
  EXPECT_EQ(send("t=s", shmName()), reply("Gi=1;EINVAL: bad payload"));
  EXPECT_FALSE(shmExists()) << "unlinked even when the read fails";

  // 18 bytes, so O=2 leaves exactly the 16 needed. S=100 is cut to that here, whereas a regular
  // file refuses an S past its end.
  std::vector<std::uint8_t> longer = {7, 7};
  longer.insert(longer.end(), pixels.begin(), pixels.end());
  makeShm(longer);
  EXPECT_EQ(send("t=s,O=2", shmName()), reply("Gi=1;OK"));
  makeShm(longer);
  EXPECT_EQ(send("t=s,O=2,S=100", shmName()), reply("Gi=1;OK")) << "S is cut at the object's end";

  // A name needs one leading slash, at least one character after it and no second slash; 32
  // characters in all is too long.
  for (const std::string& name :
       {std::string("/a/b"), "/" + std::string(31, 'x'), std::string("/"), std::string("x")})
    EXPECT_EQ(send("t=s", name), reply("Gi=1;EINVAL: bad payload")) << name;
  EXPECT_EQ(send("t=s", "/pellmoor-no-such-object"), reply("Gi=1;EINVAL: bad payload"));

  host.replies.clear();
  graphics.handleKittyGraphicsApc("a=t,i=1,t=s,f=32;" + base64(shmName()));
  EXPECT_EQ(host.replies, std::vector<std::string>{reply("Gi=1;EINVAL: bad payload")})
      << "raw without a size";

  // A PNG brings its own dimensions, so the command can leave out s and v.
  const std::vector<std::uint8_t> png = testing::rgbaPng(2, 2, pixels);
  makeShm(png);
  host.replies.clear();
  graphics.handleKittyGraphicsApc("a=t,i=1,t=s,f=100;" + base64(shmName()));
  EXPECT_EQ(host.replies, std::vector<std::string>{reply("Gi=1;OK")});
}

TEST_F(KittyMedia, SharedMemoryShrunkAfterItsSizeWasRead) {
  // A short read of an object that shrank answers an error; no mapping can fault.
  makeShm(pixels);
  int fd = ::shm_open(shmName().c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  KittySharedMemoryRequest request;
  request.expectedRawSize = 16;
  // The object now holds 8 bytes while the request still expects 16, so the read comes up short.
  ASSERT_EQ(::ftruncate(fd, 8), 0);
  EXPECT_FALSE(readKittySharedMemory(shmName(), request));
  ::close(fd);
  // The failed read has still removed the name. The test's own descriptor was open during the call
  // and did not prevent that.
  EXPECT_FALSE(shmExists());
}

} // namespace
} // namespace vantrel
