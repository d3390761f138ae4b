/*
 * Writes and reads the frames of the paired-phone channel as JSON, and makes and checks the tag of
 * a pairing handshake. SealedFrame::encode uses the compact writer alone, while decode tries the
 * compact scanner first and hands whatever it gives up on to the general reader, which is where
 * decode's errors come from. Box frames have a shorter road in encodeBox and scanBox, which work
 * on one fixed spelling and reuse memory. The compact and general roads must agree, so a change to
 * a key, a kind or a spelling has to be made in both.
 */
#include "Ossel/transport/SealedFrame.hpp"

#include "Ossel/protocol/Base64Buffers.hpp"
#include "Ossel/transport/CompactJsonCursor.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>

namespace ossel {

namespace {

// Writes no terminator and checks no room: the caller must have reserved the space. The returned
// pointer is where the next piece goes.
char* put(char* o, std::string_view text) {
  std::memcpy(o, text.data(), text.size());
  return o + text.size();
}

// The frame as it travels: every field but "k" optional.
struct FrameWire {
  std::string k;
  std::optional<Bytes> pub;
  std::optional<Bytes> tag;
  std::optional<std::uint64_t> n;
  std::optional<Bytes> c;
  std::optional<Bytes> nonce;
};
constexpr auto wireFields(WireTag<FrameWire>) {
  return std::tuple{wireField("k", &FrameWire::k),     wireField("pub", &FrameWire::pub),
                    wireField("tag", &FrameWire::tag), wireField("n", &FrameWire::n),
                    wireField("c", &FrameWire::c),     wireField("nonce", &FrameWire::nonce)};
}
constexpr std::string_view wireRecordName(WireTag<FrameWire>) {
  return "SealedFrame";
}

} // namespace

SecretBytes PairingSecret::generate() {
  return crypto::randomSecret(length);
}

Handshake Handshake::make(ByteView devicePublicKey, ByteView secret, ByteView nonce) {
  // The secret is the HMAC key and the public key the message; verify computes it the same way
  // round.
  auto tag = crypto::hmacSha256(secret, devicePublicKey);
  return Handshake{Bytes(devicePublicKey.begin(), devicePublicKey.end()),
                   Bytes(tag.begin(), tag.end()), Bytes(nonce.begin(), nonce.end())};
}

bool Handshake::verify(ByteView secret) const {
  // Decoding accepts a tag of any length, so a wrong size is refused here before an HMAC is
  // computed.
  if (tag.size() != crypto::keySize) return false;
  auto expected = crypto::hmacSha256(secret, publicKey);
  return crypto::constantTimeEqual(expected, tag);
}

std::string describe(const FrameDecodeError& error) {
  if (const auto* wire = std::get_if<WireError>(&error)) return wire->describe();
  return std::string(BadSealedFrame::description);
}

namespace sealed_frame_detail {

std::string encodeGeneral(const SealedFrame& frame) {
  FrameWire wire;
  if (const auto* h = frame.handshake()) {
    wire.k = "hs";
    wire.pub = h->publicKey;
    wire.tag = h->tag;
    wire.nonce = h->nonce;
  } else if (const auto* a = frame.ack()) {
    wire.k = "ack";
    wire.nonce = a->nonce;
  } else if (const auto* b = frame.box()) {
    wire.k = "box";
    wire.n = b->counter;
    wire.c = b->ciphertext;
  }
  // Strings, bytes and an integer always have a wire form.
  return std::move(wire::encode(wire).value());
}

Result<SealedFrame, FrameDecodeError> decodeGeneral(std::string_view json) {
  auto read = wire::decode<FrameWire>(json);
  if (!read) return failure(FrameDecodeError(read.error()));
  FrameWire& w = *read;
  // Fields that belong to another kind are ignored: an "ack" with a nonce and a stray "n" is still
  // an ack. Present but empty bytes count as present.
  if (w.k == "hs" && w.nonce && w.pub && w.tag)
    return SealedFrame(Handshake{std::move(*w.pub), std::move(*w.tag), std::move(*w.nonce)});
  if (w.k == "ack" && w.nonce) return SealedFrame(HandshakeAck{std::move(*w.nonce)});
  if (w.k == "box" && w.n && w.c) return SealedFrame(SealedBox{*w.n, std::move(*w.c)});
  return failure(FrameDecodeError(BadSealedFrame{}));
}

namespace {

// Reads one flat object in a single pass. An empty result means only that this scanner gives up,
// not that the frame is bad.
class CompactScanner : private CompactJsonCursor {
public:
  explicit CompactScanner(std::string_view s) : CompactJsonCursor(s) {}

  std::optional<FrameWire> scan() {
    FrameWire w;
    bool seen[6] = {};
    if (!take('{')) return std::nullopt;
    do {
      std::string key;
      if (!take('"') || !letters(key) || !take('"') || !take(':')) return std::nullopt;
      // The position in this table is both the index into seen and the case label below, so all
      // three have to change together.
      static constexpr std::string_view keys[] = {"k", "pub", "tag", "n", "c", "nonce"};
      std::size_t index = std::find(std::begin(keys), std::end(keys), key) - std::begin(keys);
      if (index == std::size(keys) || seen[index]) return std::nullopt;
      seen[index] = true;
      bool ok = false;
      switch (index) {
      case 0:
        ok = take('"') && letters(w.k) && take('"');
        break;
      case 1:
        ok = bytes(w.pub);
        break;
      case 2:
        ok = bytes(w.tag);
        break;
      case 3:
        ok = counter(w.n);
        break;
      case 4:
        ok = bytes(w.c);
        break;
      case 5:
        ok = bytes(w.nonce);
        break;
      }
      if (!ok) return std::nullopt;
    } while (take(','));
    // The loop needs at least one member and a quote after each comma, so "{}" and a trailing
    // comma have already failed. What is left to check is the end of the text and that "k" was
    // there.
    if (!take('}') || !atEnd() || !seen[0]) return std::nullopt;
    return w;
  }

private:
  // Succeeds even on an empty run. The closing quote the caller takes next is what refuses other
  // characters: in "h1" the run stops at the 1, where no quote is found.
  bool letters(std::string& out) {
    std::size_t start = _i;
    while (_i < _s.size() && ((_s[_i] >= 'a' && _s[_i] <= 'z') || (_s[_i] >= 'A' && _s[_i] <= 'Z')))
      ++_i;
    out.assign(_s.substr(start, _i - start));
    return true;
  }

  bool counter(std::optional<std::uint64_t>& out) {
    std::size_t start = _i;
    std::uint64_t value = 0;
    while (_i < _s.size() && _s[_i] >= '0' && _s[_i] <= '9') {
      auto digit = static_cast<std::uint64_t>(_s[_i] - '0');
      // Tests before multiplying, so value never wraps. With 1844674407370955161 read so far, a 5
      // still fits and gives the largest 64-bit number, while a 6 is refused.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      value = value * 10 + digit;
      ++_i;
    }
    std::size_t length = _i - start;
    // "0" passes but "01" does not, as in JSON. A minus sign leaves no digits at all and fails
    // here too.
    if (length == 0 || (length > 1 && _s[start] == '0')) return false;
    // A fraction or exponent is for the general reader.
    if (_i < _s.size() && (_s[_i] == '.' || _s[_i] == 'e' || _s[_i] == 'E')) return false;
    out = value;
    return true;
  }
};

void appendEscapedBase64(std::string& out, const Bytes& bytes) {
  const std::size_t at = out.size();
  // Makes room for the worst case, every character a slash written as "\/", then cuts back to what
  // was used. Three 0xFF bytes encode as "////" and take eight characters.
  out.resize(at + 2 * base64Length(bytes.size()));
  char* end = base64EncodeEscapedTo(bytes.data(), bytes.size(), out.data() + at);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

} // namespace

std::optional<SealedFrame> scanCompact(std::string_view json) {
  auto w = CompactScanner(json).scan();
  if (!w) return std::nullopt;
  // The same tests as in decodeGeneral. A kind without its fields gives none, so that the general
  // reader names the error.
  if (w->k == "hs" && w->nonce && w->pub && w->tag)
    return SealedFrame(Handshake{std::move(*w->pub), std::move(*w->tag), std::move(*w->nonce)});
  if (w->k == "ack" && w->nonce) return SealedFrame(HandshakeAck{std::move(*w->nonce)});
  if (w->k == "box" && w->n && w->c) return SealedFrame(SealedBox{*w->n, std::move(*w->c)});
  return std::nullopt;
}

std::string encodeCompact(const SealedFrame& frame) {
  std::string out;
  if (const auto* h = frame.handshake()) {
    out.reserve(64 + 2 * (h->publicKey.size() + h->tag.size() + h->nonce.size()));
    // Keys are written in alphabetical order, as in the box form, and have to stay so for the
    // bytes to equal the general writer's.
    out += R"({"k":"hs","nonce":")";
    appendEscapedBase64(out, h->nonce);
    out += R"(","pub":")";
    appendEscapedBase64(out, h->publicKey);
    out += R"(","tag":")";
    appendEscapedBase64(out, h->tag);
    out += "\"}";
  } else if (const auto* a = frame.ack()) {
    out += R"({"k":"ack","nonce":")";
    appendEscapedBase64(out, a->nonce);
    out += "\"}";
  } else if (const auto* b = frame.box()) {
    // The assignment copies the view, so the returned string does not depend on the thread's
    // scratch memory.
    out = SealedFrame::encodeBox(b->counter, b->ciphertext);
  }
  return out;
}

} // namespace sealed_frame_detail

// Frames are the hot path of every message; the general JSON reader and writer cost far more than
// the cipher. The compact forms below give the same bytes and the same frames, and anything that
// is not plainly compact goes through the general reader.
std::string SealedFrame::encode() const {
  return sealed_frame_detail::encodeCompact(*this);
}

std::string_view SealedFrame::encodeBox(std::uint64_t counter, ByteView ciphertext) {
  static constexpr std::string_view head = R"({"c":")", middle = R"(","k":"box","n":)";
  // Each call on a thread writes over the last result, so the ciphertext passed in must not point
  // into one.
  thread_local ScratchBuffer scratch;
  char* const start =
      scratch.reserve(head.size() + 2 * base64Length(ciphertext.size()) + middle.size() + 22);
  char* o = put(start, head);
  o = base64EncodeEscapedTo(ciphertext.data(), ciphertext.size(), o);
  o = put(o, middle);
  // The largest counter has 20 digits, so the conversion cannot run out of room and its error code
  // needs no look.
  o = std::to_chars(o, o + 20, counter).ptr;
  *o++ = '}';
  return {start, static_cast<std::size_t>(o - start)};
}

std::optional<std::uint64_t> SealedFrame::scanBox(std::string_view json, Bytes& ciphertext) {
  static constexpr std::string_view head = R"({"c":")", middle = R"(","k":"box","n":)";
  if (!json.starts_with(head) || !json.ends_with('}')) return std::nullopt;
  json.remove_prefix(head.size());
  // Base64 has no quote, so the first one ends the ciphertext.
  const std::size_t close = json.find('"');
  if (close == std::string_view::npos ||
      json.substr(close + 1, middle.size() - 1) != middle.substr(1))
    return std::nullopt;
  // The middle starts at the closing quote itself. For {"c":"AQ==","k":"box","n":7} close is 4,
  // the middle is 16 long, and "7}" starts at 20; the brace is then dropped.
  std::string_view digits = json.substr(close + middle.size());
  digits.remove_suffix(1);
  std::uint64_t counter = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), counter);
  // Overflow, trailing characters, no digits and a leading zero are all left to decode.
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      (digits.size() > 1 && digits[0] == '0'))
    return std::nullopt;
  // Decoded last, so a text refused above leaves the caller's buffer untouched.
  if (!base64DecodeEscapedInto(json.substr(0, close), ciphertext)) return std::nullopt;
  return counter;
}

Result<SealedFrame, FrameDecodeError> SealedFrame::decode(std::string_view json) {
  if (auto frame = sealed_frame_detail::scanCompact(json)) return std::move(*frame);
  return sealed_frame_detail::decodeGeneral(json);
}

} // namespace ossel
