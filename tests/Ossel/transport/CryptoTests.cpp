// Known answers of the published test vectors through our wrappers, and the secret type's rules.
#include "Ossel/transport/Crypto.hpp"
#include "TransportTestSupport.hpp"

#include <gtest/gtest.h>

namespace ossel {
namespace {

using namespace ossel::testing;

// Checks the cryptographic wrappers against published vectors, so that a mistake in argument
// order, byte layout or key handling shows up as a wrong answer. Key agreement comes first, then
// key derivation, authenticated encryption, message authentication and hashing. Beside the known
// answers, some tests feed in malformed or altered input, which must give an empty result. The
// last test covers comparing and moving secrets.
TEST(CryptoTest, X25519MatchesRfc7748KeyAgreement) {
  auto alice = key(alicePrivate);
  auto bob = key(bobPrivate);
  EXPECT_EQ(alice.publicKey(), alicePublic);
  EXPECT_EQ(bob.publicKey(), bobPublic);
  const auto shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  auto ab = crypto::x25519(alice, bobPublic);
  auto ba = crypto::x25519(bob, alicePublic);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(ab->copyOut(), shared);
  EXPECT_EQ(ba->copyOut(), shared);
}

TEST(CryptoTest, X25519IteratesAsRfc7748Section52) {
  // k = u = 9; each round k, u = X25519(k, u), k.
  Bytes k(32, 0);
  k[0] = 9;
  Bytes u = k;
  // The standard lists results after one round and after 1000, and both are checked. The early one
  // tells a plainly wrong function from an error that only builds up over many rounds.
  for (int i = 1; i <= 1000; ++i) {
    auto scalar = PrivateKey::fromRaw(k);
    ASSERT_TRUE(scalar);
    auto next = crypto::x25519(*scalar, u);
    ASSERT_TRUE(next);
    // The old k must be saved as the next u before k is overwritten; the other way round, both
    // would hold the new value.
    u = k;
    k = next->copyOut();
    if (i == 1) {
      EXPECT_EQ(toHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(toHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(CryptoTest, X25519RefusesSmallOrderAndWrongSizedKeys) {
  // The 32-byte entries are points of small order, for which the shared secret would be all zeros
  // whatever the private key. The remaining ones have the wrong length.
  const char* refused[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
      "",
      "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b", // 31 bytes
  };
  auto alice = key(alicePrivate);
  for (const char* peer : refused) {
    SCOPED_TRACE(peer);
    EXPECT_FALSE(crypto::x25519(alice, hex(peer)));
  }
  // A private key of the wrong length is already refused when it is built, before any agreement.
  EXPECT_FALSE(PrivateKey::fromRaw(Bytes(31, 1)));
}

TEST(CryptoTest, HkdfMatchesRfc5869) {
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    // Both lengths used exceed the 32 bytes of one SHA-256 output, so the expansion must chain
    // blocks: 42 takes two, and 82 takes three (32 + 32 + 18).
    std::size_t length;
    const char* okm;
  };
  const Case cases[] = {
      {"A.1", repeated(0x0b, 22), range(0x00, 13), range(0xf0, 10), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.2", range(0x00, 80), range(0x60, 80), range(0xb0, 80), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c6"
       "5e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"A.3",
       repeated(0x0b, 22),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The secret is a temporary that lives until the end of the full expression, so the view stays
    // valid while it is turned into hex.
    EXPECT_EQ(toHex(crypto::hkdfSha256(c.ikm, c.salt, c.info, c.length).view()), c.okm);
  }
}

TEST(CryptoTest, ChaChaPolySealsRfc8439Section282) {
  const SecretBytes k(range(0x80, 32));
  const Bytes nonce = hex("070000004041424344454647");
  const Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  const Bytes plaintext =
      text("Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
           "future, sunscreen would be it.");
  // The box is laid out as the 12-byte nonce, the ciphertext and the 16-byte tag, in that order.
  // The first and the last line of the text are the nonce and the tag.
  const std::string expected =
      "070000004041424344454647"
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da"
      "92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594558"
      "5808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  Bytes box = crypto::chachaSeal(k, nonce, plaintext, aad);
  EXPECT_EQ(toHex(box), expected);
  EXPECT_EQ(crypto::chachaOpen(k, box, aad), plaintext);
  EXPECT_FALSE(crypto::chachaOpen(k, box)); // the additional data is authenticated
}

TEST(CryptoTest, ChaChaPolyOpensRfc8439AppendixA5) {
  const SecretBytes k(hex("1c910a590bf1231e9ca0b853083222ffce4dd5447d3881bd092d6fea9adc59ae"));
  // The nonce, ciphertext and tag are joined into one box, since chachaOpen takes the nonce from
  // its front. The additional data is not part of the box and is passed separately.
  const Bytes box = hex(
      "000000000102030405060708"
      "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e38"
      "2d26b0bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f9"
      "82b1ff37c8559797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d"
      "46a59b5216cde7a4e99040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a0d072b04"
      "b3564eea1b422273f548271a0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a1049"
      "e617d91d361094fa68f0ff77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b"
      "eead9d67890cbb22392336fea1851f38");
  auto plain = crypto::chachaOpen(k, box, hex("f33388860000000000004e91"));
  ASSERT_TRUE(plain);
  std::string opened(plain->begin(), plain->end());
  // Only the beginning and the end of the text are compared; the tag has already vouched for the
  // bytes between them.
  EXPECT_TRUE(opened.starts_with("Internet-Drafts are draft documents valid for a maximum of six"));
  EXPECT_TRUE(
      opened.ends_with("to cite them other than as /\xe2\x80\x9cwork in progress./\xe2\x80\x9d"));
}

TEST(CryptoTest, ChaChaPolyRefusesShortAndTamperedBoxes) {
  const SecretBytes k(range(1, 32));
  Bytes box = crypto::chachaSeal(k, range(0, 12), text("hello"));
  // Nonce and tag alone take 12 + 16 = 28 bytes, so 27 cannot be a box.
  EXPECT_FALSE(crypto::chachaOpen(k, Bytes(box.begin(), box.begin() + 27)));
  // Exactly 28 bytes is a valid box with an empty message, and the result must be empty bytes, not
  // a failure.
  EXPECT_EQ(crypto::chachaOpen(k, crypto::chachaSeal(k, range(0, 12), {})), Bytes{});
  // The box has 12 + 5 + 16 = 33 bytes. Flipping one bit in each in turn covers the nonce, the
  // ciphertext and the tag.
  for (std::size_t i = 0; i < box.size(); ++i) {
    Bytes bad = box;
    bad[i] ^= 0x01;
    EXPECT_FALSE(crypto::chachaOpen(k, bad)) << "byte " << i;
  }
}

TEST(CryptoTest, HmacSha256MatchesRfc4231) {
  struct Case {
    const char* name;
    Bytes key, data;
    const char* mac; // compared over its length (case 5 is truncated to 128 bits)
  };
  // The keys of 131 bytes are longer than the 64-byte block of SHA-256, so HMAC hashes them first;
  // the shorter ones are padded.
  const Case cases[] = {
      {"1", repeated(0x0b, 20), text("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", text("Jefe"), text("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", repeated(0xaa, 20), repeated(0xdd, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", range(0x01, 25), repeated(0xcd, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5", repeated(0x0c, 20), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
      {"6", repeated(0xaa, 131), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", repeated(0xaa, 131),
       text("This is a test using a larger than block-size key and a larger than block-size data. "
            "The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected = c.mac;
    // Cutting to the expected length leaves the full 64 digits in most cases, but only 32 in case
    // 5.
    EXPECT_EQ(toHex(crypto::hmacSha256(c.key, c.data)).substr(0, expected.size()), expected);
  }
}

TEST(CryptoTest, Sha256OfKnownInputs) {
  EXPECT_EQ(toHex(crypto::sha256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(toHex(crypto::sha256(text("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(CryptoTest, SecretsCompareByContentAndLength) {
  SecretBytes a(range(0, 32));
  SecretBytes same(range(0, 32));
  Bytes other = range(0, 32);
  // Only the last byte differs, so a comparison that stops early would call the two equal.
  other[31] ^= 1;
  EXPECT_EQ(a, same);
  EXPECT_NE(a, SecretBytes(other));
  // A shorter secret that matches in all of its 31 bytes is still a different one.
  EXPECT_NE(a, SecretBytes(range(0, 31)));
  EXPECT_EQ(SecretBytes(), SecretBytes(Bytes{}));
  SecretBytes moved = std::move(same);
  EXPECT_EQ(moved, a);
  EXPECT_TRUE(same.empty()); // NOLINT: a moved-from secret is wiped
  // Two honest draws of 32 bytes agree with a chance of 1 in 2^256, so equality would mean the
  // generator repeats itself.
  EXPECT_NE(crypto::randomBytes(32), crypto::randomBytes(32));
}

} // namespace
} // namespace ossel
