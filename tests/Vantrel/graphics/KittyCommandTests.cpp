// The command entry on a fake screen: control-data rules, quiet levels, reply format, chunked
// transfers and every error text of transmissions and puts.
#include "GraphicsTestSupport.hpp"
#include "tests/support/PeakMemory.hpp"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using testing::base64;
using testing::FakeGraphicsHost;

// Each test pushes whole command strings into a KittyGraphics bound to a fake host, then compares
// the exact replies the host collected or looks into the primary screen's stored images. The
// fixture's send() empties the reply list first, so the list it returns belongs to one command.
// Stored images and a pending transfer carry over from one send to the next within a test, and the
// replacement and chunk tests build on that. Changes to the host's configuration are made before
// the sends they should govern.
class KittyCommands : public ::testing::Test {
protected:
  // Must stay declared before graphics, which is constructed from it: members are built in this
  // order and destroyed in reverse.
  FakeGraphicsHost host;
  KittyGraphics graphics{host};

  // Sends one command and returns the replies it produced.
  std::vector<std::string> send(const std::string& command) {
    host.replies.clear();
    graphics.handleKittyGraphicsApc(command);
    return host.replies;
  }
  std::string onePixelPng() { return base64(testing::rgbaPng(1, 1, {1, 2, 3, 4})); }
  // Four bytes per pixel, so the encoded length follows the count: rgba(1) is 4 bytes and ends in
  // "==", while rgba(3) is 12 bytes and gives 16 characters without padding.
  std::string rgba(std::size_t pixels) { return base64(std::vector<std::uint8_t>(pixels * 4, 7)); }
  const KittyGraphicsScreenState& screen() { return graphics.state().primary; }
};

std::string reply(const std::string& text) {
  return "\x1b_" + text + "\x1b\\";
}

TEST_F(KittyCommands, RepliesFollowQuietLevelsAndIds) {
  const std::string png = onePixelPng();
  struct Case {
    std::string command;
    std::vector<std::string> replies;
  };
  // AAAA is well-formed base64 for three zero bytes, which are no PNG, so it makes a command fail.
  // q=1 hides OK but lets errors through, q=2 hides both, and q=7 acts like q=2. The last row
  // needs 2 × 1 × 4 = 8 bytes and gets 3.
  const std::vector<Case> cases = {
      {"a=T,f=100,i=5;" + png, {reply("Gi=5;OK")}},
      {"a=T,f=100,i=5,q=1;" + png, {}},
      {"a=t,f=100,i=5,q=1;AAAA", {reply("Gi=5;EINVAL: invalid data")}},
      {"a=t,f=100,i=5,q=2;AAAA", {}},
      {"a=t,f=100,i=5,q=7;AAAA", {}},
      {"a=t,f=100;AAAA", {}}, // no id, no number: never a reply
      {"a=t,f=100;" + png, {}},
      {"i=1,I=2;" + png, {reply("Gi=1,I=2;EINVAL: image ID and number are mutually exclusive")}},
      {"a=x,i=3", {reply("Gi=3;EINVAL: unsupported action")}},
      {"a=5,i=3", {reply("Gi=3;EINVAL: unsupported action")}},
      {"a=p,i=77,p=4", {reply("Gi=77,p=4;ENOENT: image not found")}},
      {"a=q,f=100;" + png, {}},
      {"a=q,I=4,f=100;" + png, {reply("GI=4;EINVAL: image ID required")}},
      {"a=q,i=4,f=100;" + png, {reply("Gi=4;OK")}},
      {"a=q,i=4,f=32,s=2,v=1;AAAA", {reply("Gi=4;ENODATA: insufficient data")}},
  };
  for (const Case& c : cases) EXPECT_EQ(send(c.command), c.replies) << c.command;
}

TEST_F(KittyCommands, ImageNumberGetsFreshIdInReply) {
  // With a number but no id, the store picks the ids itself: 1 here, then 2 for the second
  // command. The reply carries both so that the sender learns the id, and number 7 then names the
  // newer image.
  EXPECT_EQ(send("a=t,f=100,I=7;" + onePixelPng()), std::vector<std::string>{reply("Gi=1,I=7;OK")});
  EXPECT_EQ(send("a=t,f=100,I=7,p=3;" + onePixelPng()),
            std::vector<std::string>{reply("Gi=2,I=7,p=3;OK")});
  EXPECT_EQ(screen().imageNumbers.at(7), 2u);
  EXPECT_TRUE(screen().imagesById.contains(1)) << "the older image keeps its pixels";
}

TEST_F(KittyCommands, EightBitControlsFrameReplies) {
  host.eightBit = true;
  // 0x9f and 0x9c are the one-byte forms of ESC _ and ESC \, so only the frame differs from the
  // other tests' replies.
  EXPECT_EQ(send("a=t,f=100,i=5;" + onePixelPng()), std::vector<std::string>{"\x9fGi=5;OK\x9c"});
}

TEST_F(KittyCommands, TransmissionErrorTexts) {
  // An empty policy refuses files, temporary files and shared memory alike, so the t=f, t=t and
  // t=s rows fail on the medium whatever their paths name.
  host.configuration.localMediaPolicy.rawValue = 0;
  const std::string six = base64(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6});
  std::vector<std::uint8_t> pixels(8, 9);
  std::vector<std::uint8_t> compressed = testing::zlibCompress(pixels);
  std::vector<std::uint8_t> wrongAdler = compressed;
  // The last byte belongs to the Adler-32 trailer. Flipping one bit leaves the deflate data
  // intact, so only the checksum can reject this stream.
  wrongAdler.back() ^= 1;
  struct Case {
    std::string keys;
    std::string payload;
    std::string error;
  };
  // The payload must match the declared size exactly for raw pixels: 2 × 2 RGBA needs 16 bytes, so
  // rgba(3) with 12 is insufficient, and 1 × 1 needs 4, so rgba(2) with 8 is invalid. The row
  // ending in a newline has the right byte count and fails on its text alone. The 10001 row is one
  // past the largest side.
  const std::vector<Case> cases = {
      {"f=32,s=1,v=1", "", "EINVAL: invalid data"},
      {"f=32,s=1,v=1", "AA AA", "EINVAL: invalid data"},
      {"f=32,s=1,v=1", "AAA", "EINVAL: invalid data"},
      {"f=32,s=1,v=2", rgba(2) + "\n", "EINVAL: invalid data"},
      {"f=7", rgba(1), "EINVAL: unsupported format"},
      {"f=32", rgba(1), "EINVAL: dimensions required"},
      {"f=24,s=1", rgba(1), "EINVAL: dimensions required"},
      {"f=32,s=10001,v=1", rgba(1), "EINVAL: dimensions too large"},
      {"f=32,s=1,v=1,o=x", rgba(1), "EINVAL: unsupported format"},
      {"f=32,s=2,v=1,o=z", rgba(2), "EINVAL: decompression failed"},
      {"f=32,s=2,v=1,o=z", base64(wrongAdler), "EINVAL: decompression failed"},
      {"f=32,s=2,v=2", rgba(3), "ENODATA: insufficient data"},
      {"f=32,s=1,v=1", rgba(2), "EINVAL: invalid data"},
      {"f=24,s=2,v=1", base64(std::vector<std::uint8_t>(5, 1)), "ENODATA: insufficient data"},
      {"f=100", rgba(4), "EINVAL: invalid data"},
      {"t=f", base64("/etc/hostname"), "EINVAL: unsupported medium"},
      {"t=t", base64("/tmp/tty-graphics-protocol-x"), "EINVAL: unsupported medium"},
      {"t=s", base64("/shm"), "EINVAL: unsupported medium"},
      {"t=x", six, "EINVAL: unsupported medium"},
      {"f=32,s=2000,v=2000", rgba(1), "ENODATA: insufficient data"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(send("a=t,i=9," + c.keys + ";" + c.payload),
              std::vector<std::string>{reply("Gi=9;" + c.error)})
        << c.keys;
  // Every row used id 9, so an empty store shows that no failed transmission left a partial image
  // behind.
  EXPECT_TRUE(screen().imagesById.empty());

  EXPECT_EQ(send("a=t,i=9,f=32,s=2,v=1,o=z;" + base64(compressed)),
            std::vector<std::string>{reply("Gi=9;OK")});
  // The same id is sent again, this time as RGB: six bytes make two pixels. The store keeps RGBA,
  // so each triple gains an alpha of 255.
  EXPECT_EQ(send("a=t,i=9,f=24,s=2,v=1;" + six), std::vector<std::string>{reply("Gi=9;OK")});
  const KittyGraphicsImage& image = screen().imagesById.at(9);
  EXPECT_EQ(*image.payload.rgba, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
}

TEST_F(KittyCommands, PngLargerThanTheQuotaIsRefusedBeforeDecoding) {
  // The limit is set against decoded bytes: 16 × 16 × 4 = 1024 is just over 1000.
  host.configuration.storageLimitBytesPerScreen = 1000;
  testing::PngSpec spec;
  spec.width = 16;
  spec.height = 16;
  spec.rows.assign(16 * 16 * 4, 1);
  const std::string big = base64(testing::encodePng(spec));
  EXPECT_EQ(send("a=t,f=100,i=2;" + big),
            std::vector<std::string>{reply("Gi=2;ENOMEM: out of memory")});
  EXPECT_EQ(send("a=q,f=100,i=2;" + big),
            std::vector<std::string>{reply("Gi=2;ENOMEM: out of memory")})
      << "a query answers as the transmission would";
}

// A 44-byte query whose PNG header declares 10000 x 10000 pixels and brings none: each of ten
// is refused at once, nothing near the image's 400 MB made.
TEST_F(KittyCommands, QueriesOfAHugeHeaderAllocateNothing) {
  std::vector<std::uint8_t> header = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a,
                                      0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  // The width and the height, each big-endian: 0x27 × 256 + 0x10 = 10000.
  for (int repeat = 0; repeat < 2; ++repeat)
    header.insert(header.end(), {0, 0, 0x27, 0x10}); // 10000
  // Depth 8 and colour type 6 (RGBA), three zero method bytes, then four zero bytes in the
  // checksum's place. That ends the header at 33 bytes, which base64 turns into 44 characters.
  header.insert(header.end(), {8, 6, 0, 0, 0, 0, 0, 0, 0});
  const std::string query = "a=q,i=31,f=100;" + base64(header);
  const pellmoor::testing::PeakMemory peak;
  for (int n = 0; n < 10; ++n)
    EXPECT_EQ(send(query), std::vector<std::string>{reply("Gi=31;ENOMEM: out of memory")});
  // The bound is the screen's quota rather than zero, because parsing and replying allocate a
  // little themselves.
  EXPECT_LT(peak.aboveIdle(),
            static_cast<std::int64_t>(host.configuration.storageLimitBytesPerScreen));
}

TEST_F(KittyCommands, ControlDataRules) {
  struct Case {
    std::string command;
    bool runs; // a reply shows the command ran
  };
  // The unsupported action x answers with an error whenever the command gets as far as being run,
  // so silence means the control data was rejected as a whole. The number rows sit on the edges of
  // 32 bits: -2147483648 fits a signed key and 2147483648 does not, while 4294967296 is one past
  // the unsigned range. x takes no negative value, yet -0 is accepted as 0.
  const std::vector<Case> cases = {
      {"a=x,i=3,s=99999999999", false}, // 11 digits, too big: the command vanishes
      {"a=x,i=3,s=999999999999", true}, // 12 characters: only that pair is skipped
      {"a=x,i=3,z=-5", true},
      {"a=x,i=3,x=-5", false},
      {"a=x,i=3,x=-0", true},
      {"a=x,i=3,H=-2147483648", true},
      {"a=x,i=3,H=2147483648", false},
      {"a=x,i=3,s=4294967296", false},
      {"a=x,i=3,ab=1,1=2,a=", true},
      {"a=x,i=3,s=1x", false},
      {"a=x,i=3,s=+", true},
  };
  for (const Case& c : cases) EXPECT_EQ(!send(c.command).empty(), c.runs) << c.command;

  // The payload starts after the first semicolon, so the later one stays part of it. q=9 is
  // lowered to 2.
  auto parsed = KittyGraphicsControl::parse("a=T,z=-5,x=-0,f=d,q=9,s=12,t=65;payload;x");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->control.action(), 'T');
  EXPECT_EQ(parsed->control.zIndex(), -5);
  EXPECT_EQ(parsed->control.cropX(), 0);
  EXPECT_EQ(parsed->control.format(), 'd') << "a letter value of a numeric key yields its code";
  EXPECT_EQ(parsed->control.suppressResponses(), 2);
  EXPECT_EQ(parsed->control.transmission(), 'A')
      << "a number below 256 of a letter key yields that character";
  EXPECT_EQ(parsed->payload, "payload;x");
  // 300 is too large for a character code, so the action falls back to t. An id of 0 counts as no
  // id at all.
  EXPECT_EQ(KittyGraphicsControl::parse("a=300")->control.action(), 't');
  EXPECT_EQ(KittyGraphicsControl::parse("i=0")->control.imageId(), std::nullopt);
}

TEST_F(KittyCommands, ChunksKeepFirstKeysAndHighestQuietLevel) {
  const std::string data = rgba(3); // 16 characters: split in three
  // The pieces are 4, 8 and 4 characters, each a whole number of base64 groups. The middle one
  // names another image and action, and both are ignored; the last has no m key, which ends the
  // transfer.
  EXPECT_TRUE(send("a=T,i=9,f=32,s=3,v=1,m=1;" + data.substr(0, 4)).empty());
  EXPECT_TRUE(send("m=1,i=44,a=q;" + data.substr(4, 8)).empty());
  EXPECT_EQ(send(";" + data.substr(12)), std::vector<std::string>{reply("Gi=9;OK")});
  ASSERT_TRUE(screen().imagesById.contains(9));
  EXPECT_EQ(screen().imagesById.at(9).payload.width, 3);
  EXPECT_EQ(screen().placementsByKey.size(), 1u) << "the first chunk's a=T placed it";

  send("a=t,i=10,f=32,s=3,v=1,m=1;" + data.substr(0, 4));
  send("m=1,q=2;" + data.substr(4, 8));
  EXPECT_TRUE(send("q=1;" + data.substr(12)).empty()) << "q=2 of a middle chunk silences the reply";
  EXPECT_TRUE(screen().imagesById.contains(10));
}

TEST_F(KittyCommands, DeleteCancelsAChunkedTransfer) {
  const std::string data = rgba(1);
  // Half of the 8 characters are sent, so the transfer is still open when the delete arrives.
  send("a=t,i=9,f=32,s=1,v=1,m=1;" + data.substr(0, 4));
  send("a=d,d=a");
  EXPECT_FALSE(graphics.state().pending);
  // The next chunk runs alone, as "t" with its own (missing) keys.
  EXPECT_EQ(send("i=11;" + data.substr(4)),
            std::vector<std::string>{reply("Gi=11;EINVAL: dimensions required")});
  EXPECT_FALSE(screen().imagesById.contains(9));
}

TEST_F(KittyCommands, FirstChunkDeletesTheOldImageAndOversizeDropsTheTransfer) {
  send("a=t,i=9,f=32,s=1,v=1;" + rgba(1));
  ASSERT_TRUE(screen().imagesById.contains(9));
  // The old image goes as soon as a new transfer for its id begins, not when the transfer
  // completes.
  send("a=t,i=9,f=32,s=1,v=1,m=1;AAAA");
  EXPECT_FALSE(screen().imagesById.contains(9));
  // Counted in payload characters, 4 from the first chunk plus maximumApcBytes - 10 leaves the
  // total 6 below the limit, so the transfer survives. The next 8 take it 2 past.
  send("m=1;" + std::string(KittyGraphics::maximumApcBytes - 10, 'A'));
  ASSERT_TRUE(graphics.state().pending);
  send("m=1;AAAAAAAA");
  EXPECT_FALSE(graphics.state().pending) << "over the limit: dropped without a reply";
  EXPECT_TRUE(host.replies.empty());
}

TEST_F(KittyCommands, StorageLimitZeroSwitchesTheProtocolOff) {
  host.configuration.storageLimitBytesPerScreen = 0;
  // No q key is given, so the silence comes from the limit and not from a quiet level.
  EXPECT_TRUE(send("a=T,f=100,i=5;" + onePixelPng()).empty());
  EXPECT_TRUE(screen().imagesById.empty());
}

} // namespace
} // namespace vantrel
