// The secure channel: derivation (errors, the golden key layout, roles), the counter rules, and
// tables of forged, replayed and reordered boxes that must all be refused without moving the
// channel.
#include "ChannelPair.hpp"
#include "Ossel/transport/SecureChannel.hpp"
#include "TransportTestSupport.hpp"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace ossel {
namespace {

using namespace ossel::testing;

// Derives the two ends of a channel, seals boxes on one, opens them on the other, and checks which
// are refused, with what error and with what effect on the receiver. Each end keeps the counter it
// last sealed and the counter it last opened, so the order of calls matters: a seal takes the next
// number, and an open succeeds only above the last one opened. Single opens are reduced to their
// error, with an invalidNonce standing for an unexpected success, while whole families of forged
// boxes are counted.
ChannelFailure errorOfOpen(SecureChannel& channel, const SealedBox& box) {
  auto r = channel.open(box);
  if (r) return ChannelFailure(SecureChannelError::invalidNonce); // marks "opened" in a failure
  return r.error();
}

// The counter rule gives this one; the two below come from the cipher, for a box that does not
// authenticate and for one too short to hold a nonce and a tag.
const ChannelFailure replay{SecureChannelError::replay};
const ChannelFailure authentication{CryptoError::authenticationFailure};
const ChannelFailure shortBox{CryptoError::incorrectParameterSize};

TEST(SecureChannelTest, DerivationChecksTranscriptFirstThenPeerKey) {
  struct Case {
    const char* name;
    std::size_t transcriptSize;
    Bytes peer;
    SecureChannelError expected;
  };
  // The first row is wrong in both arguments and expects the transcript's error, which fixes the
  // order of the checks. The last row's key has the right length, so a length check alone would
  // let it through.
  const Case cases[] = {
      {"63-byte transcript, bad key", 63, Bytes(31, 1), SecureChannelError::invalidNonce},
      {"65-byte transcript", 65, bobPublic, SecureChannelError::invalidNonce},
      {"empty transcript", 0, bobPublic, SecureChannelError::invalidNonce},
      {"31-byte key", 64, Bytes(31, 1), SecureChannelError::invalidPeerKey},
      {"empty key", 64, Bytes{}, SecureChannelError::invalidPeerKey},
      {"small-order key", 64, Bytes(32, 0), SecureChannelError::invalidPeerKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = SecureChannel::derive(key(alicePrivate), c.peer, "pair", Bytes(c.transcriptSize, 7),
                                   ChannelRole::desktop);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
}

// The layout the phone relies on: salt = pair id bytes + transcript, info per direction.
// Keys computed with OpenSSL's command line from the RFC 7748 shared secret:
//   openssl kdf -keylen 32 -kdfopt digest:SHA256
//     -kdfopt hexkey:4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742
//     -kdfopt hexsalt:$(printf pair-0001 | xxd -p)$(python3 -c 'print(bytes(range(64)).hex())')
//     -kdfopt info:terminal.v1.m2d HKDF
// (one command line), and the same with info:terminal.v1.d2m.
TEST(SecureChannelTest, GoldenDerivationPinsSaltAndInfoLayout) {
  const std::string m2d = "cf33092632ce2764a987f26a144b193e3870b1fa7dc597f8c3104a3ae834ef4e";
  const std::string d2m = "53750796e0137abd2b7296e7649667940d2113aefb68a33d3ae6d4e05c091326";
  // The two halves join into the bytes 0 to 63 in order, the same 64 bytes the command above
  // appends to the pair id.
  const Bytes transcript = SecureChannel::transcript(range(0x00, 32), range(0x20, 32));
  auto desktop = SecureChannel::derive(key(alicePrivate), bobPublic, "pair-0001", transcript,
                                       ChannelRole::desktop);
  auto device = SecureChannel::derive(key(bobPrivate), alicePublic, "pair-0001", transcript,
                                      ChannelRole::device);
  ASSERT_TRUE(desktop && device);
  // The ends start from opposite private keys, yet one end's send key has to be the other's
  // receive key. Checking all four against fixed values catches a swap of the directions that both
  // ends would make alike and a round trip would miss.
  EXPECT_EQ(toHex(desktop->sendKey().view()), m2d);
  EXPECT_EQ(toHex(desktop->receiveKey().view()), d2m);
  EXPECT_EQ(toHex(device->sendKey().view()), d2m);
  EXPECT_EQ(toHex(device->receiveKey().view()), m2d);
  // Zero means that nothing has been sealed or opened yet; the first box is number 1.
  EXPECT_EQ(desktop->sendCounter(), 0u);
  EXPECT_EQ(desktop->lastReceived(), 0u);
}

TEST(SecureChannelTest, RolesDecideWhoCanOpenWhat) {
  auto desktopKey = PrivateKey::generate();
  auto deviceKey = PrivateKey::generate();
  const Bytes transcript(64, 3);
  auto pair = derivePair(desktopKey, deviceKey, "p", transcript);
  auto toDevice = pair.desktop.seal(text("to the phone"));
  auto toDesktop = pair.device.seal(text("to the computer"));
  ASSERT_TRUE(toDevice && toDesktop);
  EXPECT_EQ(pair.device.open(*toDevice).value(), text("to the phone"));
  EXPECT_EQ(pair.desktop.open(*toDesktop).value(), text("to the computer"));

  // Both ends as `desktop`: the receiver opens with the other direction's key.
  auto twin = SecureChannel::derive(deviceKey, desktopKey.publicKey(), "p", transcript,
                                    ChannelRole::desktop);
  auto box = pair.desktop.seal(text("x"));
  // This box is number 2 and the twin has opened nothing, so it passes the counter rule and fails
  // only because of the key.
  EXPECT_EQ(errorOfOpen(*twin, *box), authentication);

  // Another transcript gives other keys.
  auto other = derivePair(desktopKey, deviceKey, "p", Bytes(64, 4));
  EXPECT_NE(other.desktop.sendKey(), pair.desktop.sendKey());
  EXPECT_NE(other.desktop.receiveKey(), pair.desktop.receiveKey());
}

TEST(SecureChannelTest, BoxesAreNumberedWithNoncesFixedByTheirCounter) {
  const auto one = SessionNonce::make(1);
  EXPECT_EQ(toHex(one), "000000000000000000000001");
  // The nonce is 12 bytes: four zero bytes, then the counter as eight bytes, highest first.
  EXPECT_EQ(toHex(SessionNonce::make(0x0102030405060708)), "000000000102030405060708");

  auto pair = freshPair();
  auto first = pair.desktop.seal(text("same"));
  auto second = pair.desktop.seal(text("same"));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->counter, 1u);
  EXPECT_EQ(second->counter, 2u);
  // The ciphertext field begins with the nonce itself, so it travels inside the box.
  EXPECT_EQ(toHex(ByteView(first->ciphertext).first(12)), "000000000000000000000001");
  EXPECT_NE(first->ciphertext, second->ciphertext);
  // Four bytes of text plus 28 of overhead, a 12-byte nonce and a 16-byte tag, make 32.
  EXPECT_EQ(first->ciphertext.size(), 4u + 28u);
  EXPECT_EQ(pair.desktop.sendCounter(), 2u);

  auto empty = pair.desktop.seal({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->ciphertext.size(), 28u);
  // An empty message is a success holding no bytes, which has to stay distinct from a failed open.
  EXPECT_EQ(pair.device.open(*empty).value(), Bytes{});
}

TEST(SecureChannelTest, CountersMayGapButNeverRepeatOrGoBack) {
  auto pair = freshPair();
  std::vector<SealedBox> boxes;
  // The box at index i carries counter i + 1.
  for (int i = 0; i < 9; ++i) boxes.push_back(*pair.desktop.seal(text("m")));
  auto& device = pair.device;

  // Zero is refused even by a fresh channel, since a counter has to be above the last one received
  // and that starts at 0.
  EXPECT_EQ(errorOfOpen(device, SealedBox{0, boxes[0].ciphertext}), replay);
  ASSERT_TRUE(device.open(boxes[4])); // counter 5
  EXPECT_EQ(errorOfOpen(device, boxes[4]), replay);
  // Box 3 was never opened, but opening 5 gave up everything below it for good.
  EXPECT_EQ(errorOfOpen(device, boxes[2]), replay);
  EXPECT_TRUE(device.open(boxes[5])); // 6
  EXPECT_TRUE(device.open(boxes[8])); // 9
  EXPECT_EQ(device.lastReceived(), 9u);
}

TEST(SecureChannelTest, MalformedBoxesFailWithTheCipherErrorsAndChangeNothing) {
  auto pair = freshPair();
  auto genuine = *pair.desktop.seal(text("hello"));
  // One byte less than the 28 of an empty message, so there is no room for nonce and tag.
  SealedBox tooShort{1, Bytes(genuine.ciphertext.begin(), genuine.ciphertext.begin() + 27)};
  // Counter 2 passes the counter rule, but the ciphertext was sealed as number 1, so the cipher
  // has to notice the mismatch.
  SealedBox renumbered{2, genuine.ciphertext};
  EXPECT_EQ(errorOfOpen(pair.device, tooShort), shortBox);
  EXPECT_EQ(errorOfOpen(pair.device, renumbered), authentication);
  // A box sealed by the phone is of the other direction.
  auto own = *pair.device.seal(text("hello"));
  EXPECT_EQ(errorOfOpen(pair.device, own), authentication);
  EXPECT_EQ(pair.device.lastReceived(), 0u);
  // Opens with counter 1, which is possible only if none of the failures above moved the receiver.
  EXPECT_EQ(pair.device.open(genuine).value(), text("hello"));
}

TEST(SecureChannelTest, ExhaustedCounterRefusesToSealAndChangesNothing) {
  auto pair = freshPair();
  // Jumps to just below the end, as sealing that many boxes is out of reach for a test. One number
  // is left for the last box.
  ASSERT_TRUE(pair.desktop.skipSendCounterTo(SecureChannel::maxCounter - 1));
  // The counter can only be skipped forward; going back would hand out numbers, and with them
  // nonces, a second time.
  EXPECT_FALSE(pair.desktop.skipSendCounterTo(5));
  auto last = pair.desktop.seal(text("last"));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->counter, SecureChannel::maxCounter);
  EXPECT_EQ(pair.device.open(*last).value(), text("last"));
  auto refused = pair.desktop.seal(text("more"));
  // Refusing is the only way out here: the nonce is fixed by the counter, so wrapping around would
  // repeat nonces under the same key.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ChannelFailure(SecureChannelError::counterExhausted));
  EXPECT_EQ(pair.desktop.sendCounter(), SecureChannel::maxCounter);
  // Nothing can follow the last counter either.
  EXPECT_EQ(errorOfOpen(pair.device, *last), replay);
}

// Every forged box of a family must be refused with the receiver's state untouched, and a genuine
// box must still open afterwards.
struct Rejections {
  std::size_t attempted = 0;
  std::size_t rejected = 0;
};

// A box counts as rejected only if open fails and the last received counter stays put. Either
// lapse leaves rejected below attempted, which the caller compares.
Rejections tryAll(SecureChannel& receiver, const std::vector<SealedBox>& forged) {
  Rejections r;
  for (const auto& box : forged) {
    const auto before = receiver.lastReceived();
    ++r.attempted;
    if (!receiver.open(box) && receiver.lastReceived() == before) ++r.rejected;
  }
  return r;
}

TEST(SecureChannelTest, ForgedBoxesAreAllRejected) {
  const auto desktopKey = PrivateKey::generate();
  const auto deviceKey = PrivateKey::generate();
  const Bytes transcript = SecureChannel::transcript(Bytes(32, 1), Bytes(32, 2));
  auto pair = derivePair(desktopKey, deviceKey, "pair-A", transcript);
  // Two boxes already received, so replays have something to replay.
  auto old1 = *pair.desktop.seal(text("first"));
  auto old2 = *pair.desktop.seal(text("second"));
  ASSERT_TRUE(pair.device.open(old1) && pair.device.open(old2));
  // This is number 3. It is held back until the end, so it is still unopened while the forgeries
  // made from it are tried.
  auto genuine = *pair.desktop.seal(text("the next message"));
  auto earlierHandshake = derivePair(desktopKey, deviceKey, "pair-A",
                                     SecureChannel::transcript(Bytes(32, 9), Bytes(32, 8)));
  auto otherPair = derivePair(desktopKey, deviceKey, "pair-B", transcript);
  // Uses the same two halves as the real transcript in swapped order, so it shows that their order
  // matters to the keys.
  auto otherTranscript = derivePair(desktopKey, deviceKey, "pair-A",
                                    SecureChannel::transcript(Bytes(32, 2), Bytes(32, 1)));

  struct Family {
    const char* name;
    std::function<std::vector<SealedBox>()> make;
  };
  // Flips one bit at a time in the bytes from up to, but not including, to. The 12 nonce bytes
  // alone give 96 boxes.
  auto flips = [&](std::size_t from, std::size_t to) {
    std::vector<SealedBox> out;
    for (std::size_t byte = from; byte < to; ++byte)
      for (int bit = 0; bit < 8; ++bit) {
        SealedBox b = genuine;
        b.ciphertext[byte] ^= static_cast<std::uint8_t>(1 << bit);
        out.push_back(b);
      }
    return out;
  };
  const std::size_t size = genuine.ciphertext.size();
  // Takes the channel by value, so skipping and sealing leave the caller's channel as it was.
  // Skipping to counter - 1 makes the next box carry the genuine number 3; it therefore passes the
  // counter rule and has to fail on its key.
  auto sealedBy = [](SecureChannel channel, std::uint64_t counter) {
    channel.skipSendCounterTo(counter - 1);
    return std::vector<SealedBox>{*channel.seal(text("the next message"))};
  };
  // The genuine box holds 16 bytes of text and is 44 long: nonce in bytes 0 to 11, ciphertext in
  // 12 to 27, tag in 28 to 43. The three flip families together cover every bit of it.
  const Family families[] = {
      {"nonce bit flips", [&] { return flips(0, 12); }},
      {"ciphertext bit flips", [&] { return flips(12, size - 16); }},
      {"tag bit flips", [&] { return flips(size - 16, size); }},
      {"truncations",
       [&] {
         std::vector<SealedBox> out;
         // Lengths 0 to 43, so the cuts fall both below the 28-byte minimum and above it, where
         // only the tag can tell.
         for (std::size_t n = 0; n < size; ++n)
           out.push_back(
               {genuine.counter, Bytes(genuine.ciphertext.begin(),
                                       genuine.ciphertext.begin() + static_cast<long>(n))});
         return out;
       }},
      {"extensions",
       [&] {
         std::vector<SealedBox> out;
         for (std::size_t n = 1; n <= 16; ++n) {
           SealedBox b = genuine;
           b.ciphertext.insert(b.ciphertext.end(), n, 0);
           out.push_back(b);
         }
         return out;
       }},
      {"counter changed",
       [&] {
         std::vector<SealedBox> out;
         // All of these are above the 2 already received, so the counter rule lets them through
         // and the cipher has to refuse them. The value 2 to the power 32 differs from small
         // counters only in its upper half.
         for (std::uint64_t c : {std::uint64_t{4}, std::uint64_t{5}, std::uint64_t{1} << 32,
                                 SecureChannel::maxCounter})
           out.push_back({c, genuine.ciphertext});
         return out;
       }},
      {"replays",
       [&] {
         return std::vector<SealedBox>{old1, old2, {0, old1.ciphertext}};
       }},
      {"other direction", [&] { return sealedBy(pair.device, genuine.counter); }},
      {"another pair id", [&] { return sealedBy(otherPair.desktop, genuine.counter); }},
      {"another transcript", [&] { return sealedBy(otherTranscript.desktop, genuine.counter); }},
      {"earlier handshake", [&] { return sealedBy(earlierHandshake.desktop, genuine.counter); }},
  };
  for (const auto& family : families) {
    SCOPED_TRACE(family.name);
    auto forged = family.make();
    auto r = tryAll(pair.device, forged);
    std::cout << "[ rejections ] " << family.name << ": " << r.rejected << " of " << r.attempted
              << " rejected\n";
    // Without this, a family that built no boxes would pass as 0 of 0.
    EXPECT_GT(r.attempted, 0u);
    EXPECT_EQ(r.rejected, r.attempted);
    EXPECT_EQ(pair.device.lastReceived(), 2u);
  }
  // Shows that the refusals came from the forgeries and not from a receiver that had stopped
  // opening boxes.
  EXPECT_EQ(pair.device.open(genuine).value(), text("the next message"));
}

TEST(SecureChannelTest, ReorderedBoxesOpenExactlyWhenAboveAllOpenedBefore) {
  auto pair = freshPair();
  std::vector<SealedBox> boxes;
  for (int i = 0; i < 1000; ++i) boxes.push_back(*pair.desktop.seal(text(std::to_string(i))));
  // A fixed seed, so a failing order comes up again on the next run.
  std::mt19937_64 random(20261212);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Each round opens boxes on a copy, so it starts from a receiver that has opened nothing.
    SecureChannel device = pair.device;
    std::vector<SealedBox> order = boxes;
    std::shuffle(order.begin(), order.end(), random);
    std::uint64_t highest = 0;
    std::size_t opened = 0;
    std::size_t refused = 0;
    for (const auto& box : order) {
      // A small model of the rule, kept apart from the channel. If counters 4, 2, 7 arrive in that
      // order, 4 opens, 2 is refused and 7 opens.
      const bool shouldOpen = box.counter > highest;
      auto r = device.open(box);
      ASSERT_EQ(r.ok(), shouldOpen) << "counter " << box.counter;
      if (r) {
        // The texts count from 0 and the counters from 1.
        EXPECT_EQ(*r, text(std::to_string(box.counter - 1)));
        highest = box.counter;
        ++opened;
      } else {
        EXPECT_EQ(r.error(), replay);
        ++refused;
      }
      EXPECT_EQ(device.lastReceived(), highest);
    }
    EXPECT_EQ(opened + refused, 1000u);
  }
}

} // namespace
} // namespace ossel
