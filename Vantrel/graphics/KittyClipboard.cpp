// The clipboard protocol's vocabulary (base64, metadata, replies, grants) and the life of the
// per-terminal protocol object: creation, capabilities, reset, teardown and dispatch.
#include "Vantrel/graphics/KittyClipboard.hpp"

#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"
#include "Vantrel/graphics/KittyClipboardInternal.hpp"

#include <algorithm>
#include <array>

namespace vantrel {

namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps each byte to its 6-bit value, or to -1 if it is not in the alphabet. The padding sign is
// also -1, so decoders have to test for it separately.
constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr std::array<std::int8_t, 256> decodeTable = makeDecodeTable();

std::string_view statusName(KittyClipboardStatus status) {
  switch (status) {
  case KittyClipboardStatus::ok:
    return "OK";
  case KittyClipboardStatus::data:
    return "DATA";
  case KittyClipboardStatus::done:
    return "DONE";
  case KittyClipboardStatus::eperm:
    return "EPERM";
  case KittyClipboardStatus::enosys:
    return "ENOSYS";
  case KittyClipboardStatus::ebusy:
    return "EBUSY";
  case KittyClipboardStatus::einval:
    return "EINVAL";
  case KittyClipboardStatus::eio:
    return "EIO";
  case KittyClipboardStatus::efbig:
    return "EFBIG";
  }
  // Reached only by a value outside the enumeration.
  return "EINVAL";
}

std::optional<KittyClipboardOperation> operationNamed(std::string_view name) {
  if (name == "read") return KittyClipboardOperation::read;
  if (name == "write") return KittyClipboardOperation::write;
  if (name == "wdata") return KittyClipboardOperation::wdata;
  if (name == "walias") return KittyClipboardOperation::walias;
  return std::nullopt;
}

// Decodes each sequence and checks the resulting code point, because well-formed bytes alone are
// not enough: overlong forms, surrogates and values above U+10FFFF are refused too. Empty input is
// valid.
bool isValidUtf8(const std::vector<std::uint8_t>& bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t b = bytes[i];
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2;
      code = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3;
      code = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4;
      code = b & 0x07;
    } else {
      return false;
    }
    // A sequence cut off at the end is invalid, and this test keeps the loop below inside the
    // buffer.
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      code = code << 6 | (bytes[i + k] & 0x3F);
    }
    // The least code point that needs each length, indexed by that length. The bytes C0 80 decode
    // to 0, which is below 0x80, so this overlong form is refused.
    constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

// Leaves the sequence open so that callers can add fields or a payload; they must write the
// terminator themselves. The ID goes in unchanged, so it must not contain separators or control
// characters.
void appendReplyHead(std::string& out, std::string_view operation, KittyClipboardStatus status,
                     std::string_view id) {
  out += "\x1b]5522;type=";
  out += operation;
  out += ":status=";
  out += statusName(status);
  if (!id.empty()) {
    out += ":id=";
    out += id;
  }
}

} // namespace

// --- Base64 ----------------------------------------------------------------------------------

KittyClipboardBase64Decoder::Outcome
KittyClipboardBase64Decoder::append(std::span<const std::uint8_t> bytes, std::int64_t limit) {
  // Decodes base64 that may arrive cut at any point: an unfinished group of four stays in the
  // members until the next call. The limit applies to all the bytes decoded so far, not to this
  // call alone. Output already written stays in `decoded` when the outcome is a failure.
  if (bytes.empty()) return Outcome::accepted;
  // Must come before the subtraction below, which is unsigned: 12 bytes held against a limit of 10
  // would wrap to an enormous room.
  if (static_cast<std::int64_t>(decoded.size()) > limit) return Outcome::overLimit;
  const std::size_t room = static_cast<std::size_t>(limit) - decoded.size();
  const std::size_t start = decoded.size();
  // Room for this call's output, growing geometrically: data arrives in many small calls.
  if (const std::size_t needed = start + bytes.size() / 4 * 3 + 3; needed > decoded.capacity())
    decoded.reserve(std::max(needed, decoded.capacity() * 2));
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p < end) {
    // Whole quartets of plain symbols, the common case, four at a time.
    if (quartetCount == 0) {
      while (end - p >= 4) {
        const std::int32_t a = decodeTable[p[0]], b = decodeTable[p[1]], c = decodeTable[p[2]],
                           d = decodeTable[p[3]];
        // One negative value makes the whole OR negative, so a single test covers four symbols.
        // The group is then taken byte by byte below, where padding and bad input are told apart.
        if ((a | b | c | d) < 0) break;
        const std::uint32_t v = static_cast<std::uint32_t>(a) << 18 |
                                static_cast<std::uint32_t>(b) << 12 |
                                static_cast<std::uint32_t>(c) << 6 | static_cast<std::uint32_t>(d);
        decoded.push_back(static_cast<std::uint8_t>(v >> 16));
        decoded.push_back(static_cast<std::uint8_t>(v >> 8));
        decoded.push_back(static_cast<std::uint8_t>(v));
        p += 4;
        // Checked after the bytes are stored, so `decoded` can end up slightly over the limit when
        // this returns.
        if (decoded.size() - start > room) return Outcome::overLimit;
      }
      if (p == end) break;
    }
    const std::uint8_t byte = *p++;
    if (byte == '=') {
      // A group needs at least two symbols to carry one byte, so padding can start only at its
      // third place.
      if (quartetCount < 2) return Outcome::invalid;
      ++padding;
      ++quartetCount;
      // Padding shifts the accumulator like a symbol of value 0, so the bytes sit in the same
      // places as in a full group.
      accumulator <<= 6;
      if (quartetCount < 4) continue;
      if (padding == 2) {
        // The second symbol's low four bits belong to no byte and must be zero. "QQ==" decodes to
        // the byte 0x41, while "QR==" has a leftover bit set and is refused.
        if (((accumulator >> 12) & 0xF) != 0) return Outcome::invalid;
        decoded.push_back(static_cast<std::uint8_t>(accumulator >> 16));
      } else {
        // With three symbols the last one has two unused bits. "QUE=" gives two bytes of 0x41, and
        // "QUF=" is refused.
        if (((accumulator >> 6) & 0x3) != 0) return Outcome::invalid;
        decoded.push_back(static_cast<std::uint8_t>(accumulator >> 16));
        decoded.push_back(static_cast<std::uint8_t>(accumulator >> 8));
      }
    } else {
      const std::int8_t value = decodeTable[byte];
      // After a padding sign nothing but another one may follow within the group, so "QQ=Q" is
      // invalid.
      if (padding > 0 || value < 0) return Outcome::invalid;
      accumulator = accumulator << 6 | static_cast<std::uint32_t>(value);
      if (++quartetCount < 4) continue;
      decoded.push_back(static_cast<std::uint8_t>(accumulator >> 16));
      decoded.push_back(static_cast<std::uint8_t>(accumulator >> 8));
      decoded.push_back(static_cast<std::uint8_t>(accumulator));
    }
    // Clearing the padding count lets a new group follow a padded one, so separately encoded
    // pieces can be joined: "QQ==QQ==" decodes to two bytes.
    accumulator = 0;
    quartetCount = 0;
    padding = 0;
    if (decoded.size() - start > room) return Outcome::overLimit;
  }
  // Accepted does not mean complete. At the end of the data the caller must also check that
  // `quartetCount` is 0.
  return Outcome::accepted;
}

KittyClipboardBase64Decoder::Outcome KittyClipboardBase64Decoder::append(std::string_view text,
                                                                         std::int64_t limit) {
  return append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), limit);
}

std::string encodeKittyClipboardBase64(std::span<const std::uint8_t> bytes) {
  std::string out;
  // The exact output size: each started group of three bytes becomes four characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    // One or two bytes are left over, and the missing ones count as zero. The single byte 0x41
    // becomes "QQ==", and two of them become "QUE=".
    const std::uint32_t v = bytes[i] << 16 | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string encodeKittyClipboardBase64(std::string_view text) {
  return encodeKittyClipboardBase64(
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// --- Grants ----------------------------------------------------------------------------------

std::size_t KittyClipboardGrants::KeyHash::operator()(const Key& key) const {
  // Mixes in all three parts of the key, so grants for one password that differ in direction or
  // location usually hash apart.
  std::size_t hash = std::hash<std::string>{}(key.password);
  hash = hash * 31 + static_cast<std::size_t>(key.direction);
  return hash * 31 + static_cast<std::size_t>(key.location);
}

// Remembers a grant for one password, direction and location. The set answers lookups and the
// queue keeps the order of arrival, so both must hold the same keys.
void KittyClipboardGrants::insert(const std::string& password,
                                  KittyClipboardPermissionDirection direction,
                                  KittyClipboardLocation location) {
  // An empty password stands for no password and must not become a grant that every request
  // without one would match.
  if (password.empty()) return;
  Key key{password, direction, location};
  // A repeated grant changes nothing and keeps its old place in the queue, so it is not protected
  // from eviction by being used again.
  if (!_entries.insert(key).second) return;
  // When full, the oldest grant leaves both containers. The key must be erased from the set while
  // the front of the queue still holds it.
  if (_order.size() >= capacity) {
    _entries.erase(_order.front());
    _order.pop_front();
  }
  _order.push_back(std::move(key));
}

bool KittyClipboardGrants::contains(const std::string& password,
                                    KittyClipboardPermissionDirection direction,
                                    KittyClipboardLocation location) const {
  return _entries.contains(Key{password, direction, location});
}

void KittyClipboardGrants::removeAll() {
  _order.clear();
  _entries.clear();
}

// --- Metadata, MIME types and replies ---------------------------------------------------------

bool isValidKittyClipboardMimeType(std::string_view text) {
  // The shortest form is one character on each side of the slash, as in "a/b".
  if (text.size() < 3 || text.size() > 255) return false;
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash == text.size() - 1) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == slash) continue;
    const char c = text[i];
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') ||
                         std::string_view("!#$&+-.^_").find(c) != std::string_view::npos;
    if (!allowed) return false;
  }
  return true;
}

// Changes only A to Z and leaves other bytes alone, so the result does not depend on the locale.
std::string asciiLowercased(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Drops unwanted characters rather than refusing the ID: "a:b;c" becomes "abc". What remains
// cannot end a field or the escape sequence of a reply. The length limit counts the characters
// kept, not those read.
std::string sanitizeKittyClipboardId(std::string_view value) {
  constexpr std::size_t maximumLength = 512;
  std::string id;
  for (const char c : value) {
    if (id.size() == maximumLength) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
        c == '-' || c == '.' || c == '_')
      id += c;
  }
  return id;
}

std::optional<std::string> decodeKittyClipboardText(std::string_view value) {
  if (value.empty()) return std::string();
  KittyClipboardBase64Decoder decoder;
  // Limits the decoded text to 4096 bytes. A group left unfinished at the end, or bytes that are
  // not UTF-8, make the whole value invalid.
  if (decoder.append(value, 4096) != KittyClipboardBase64Decoder::Outcome::accepted ||
      decoder.quartetCount != 0 || !isValidUtf8(decoder.decoded))
    return std::nullopt;
  return std::string(decoder.decoded.begin(), decoder.decoded.end());
}

// Reads the `key=value` fields between colons. Without a known operation the result keeps its
// initial kind; once the operation is known, a bad field makes it `invalidValue`, and only a
// complete parse is `valid`. Unknown keys are ignored, and the last of several equal keys counts.
KittyClipboardMetadata::ParseResult KittyClipboardMetadata::parse(std::string_view bytes) {
  std::optional<std::string_view> type, loc, id, mime, name, pw;
  bool malformed = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = bytes.find(':', start);
    const std::string_view field = bytes.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    // Splits at the first equals sign, so base64 padding at the end of a value stays part of it.
    const std::size_t equals = field.find('=');
    // An empty field counts as malformed, so a trailing colon does too. The loop goes on
    // regardless, because the operation and ID may still follow and are needed for an error reply.
    if (field.empty() || equals == std::string_view::npos) {
      malformed = true;
    } else {
      const std::string_view key = field.substr(0, equals);
      const std::string_view value = field.substr(equals + 1);
      if (key == "type")
        type = value;
      else if (key == "loc")
        loc = value;
      else if (key == "id")
        id = value;
      else if (key == "mime")
        mime = value;
      else if (key == "name")
        name = value;
      else if (key == "pw")
        pw = value;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  ParseResult result;
  const std::optional<KittyClipboardOperation> operation =
      type ? operationNamed(*type) : std::nullopt;
  if (!operation) return result;
  // The operation and ID are filled in before the other checks, so the caller can answer an
  // invalid request under its own ID.
  result.metadata.operation = *operation;
  result.metadata.id = sanitizeKittyClipboardId(id.value_or(""));
  result.kind = Kind::invalidValue;
  if (malformed) return result;
  // A missing or empty location keeps the default; a name other than "primary" is an invalid
  // value.
  if (loc && *loc == "primary")
    result.metadata.location = KittyClipboardLocation::primary;
  else if (loc && !loc->empty())
    return result;
  const std::pair<std::optional<std::string_view>, std::string*> texts[] = {
      {mime, &result.metadata.mime},
      {name, &result.metadata.name},
      {pw, &result.metadata.password}};
  for (const auto& [value, target] : texts) {
    // A missing field is decoded as empty text, which is valid, so absent and empty values look
    // the same to callers.
    std::optional<std::string> text = decodeKittyClipboardText(value.value_or(""));
    if (!text) return result;
    *target = std::move(*text);
  }
  result.kind = Kind::valid;
  return result;
}

std::string kittyClipboardReply(std::string_view operation, KittyClipboardStatus status,
                                std::string_view id) {
  std::string out;
  out.reserve(id.size() + 48);
  appendReplyHead(out, operation, status, id);
  out += "\x1b\\";
  return out;
}

// Builds the answer that lists the available types as three sequences: OK, one DATA with the list,
// and DONE. The types are joined by spaces and closed by a newline, as in "text/plain
// text/html\n". An empty list gives an empty payload without the newline.
std::string kittyClipboardListReply(const std::vector<std::string>& mimeTypes,
                                    std::optional<KittyClipboardLocation> location,
                                    std::string_view id, std::string_view password) {
  std::string list;
  for (const std::string& type : mimeTypes) {
    if (!list.empty()) list += ' ';
    list += type;
  }
  if (!mimeTypes.empty()) list += '\n';
  const std::string payload = encodeKittyClipboardBase64(list);
  std::string out;
  out.reserve((id.size() + 64) * 3 + payload.size() + password.size() * 2);
  // No ID is passed here, because the location has to come before it; the ID is added by hand
  // below.
  appendReplyHead(out, "read", KittyClipboardStatus::ok, {});
  if (location == KittyClipboardLocation::primary) out += ":loc=primary";
  if (!id.empty()) {
    out += ":id=";
    out += id;
  }
  if (!password.empty()) {
    out += ":pw=";
    // Encoded so that no character of the password can be taken for a field separator.
    out += encodeKittyClipboardBase64(password);
  }
  out += "\x1b\\";
  appendReplyHead(out, "read", KittyClipboardStatus::data, id);
  out += ":mime=Lg==;";
  out += payload;
  out += "\x1b\\";
  out += kittyClipboardReply("read", KittyClipboardStatus::done, id);
  return out;
}

// Builds the answer to a data request: OK, then DATA sequences for each type in the order given,
// then DONE. The types are expected to be valid already, since they are not checked here.
std::string kittyClipboardDataReply(
    std::string_view id,
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& results) {
  constexpr std::size_t chunk = 4096;
  std::size_t capacity = (id.size() + 64) * 2;
  for (const auto& [type, data] : results) {
    // Counts at least one chunk, to match the loop below, which sends one DATA sequence even for
    // empty data. This affects only the reserved size.
    const std::size_t chunks = std::max<std::size_t>(1, (data.size() + chunk - 1) / chunk);
    capacity += chunks * (id.size() + 80 + 2 * type.size()) + (data.size() + 2) / 3 * 4;
  }
  std::string out;
  out.reserve(capacity);
  out += kittyClipboardReply("read", KittyClipboardStatus::ok, id);
  for (const auto& [type, data] : results) {
    const std::string mime = encodeKittyClipboardBase64(type);
    std::size_t offset = 0;
    do {
      // 10,000 bytes go out as chunks of 4096, 4096 and 1808.
      const std::size_t length = std::min(chunk, data.size() - offset);
      appendReplyHead(out, "read", KittyClipboardStatus::data, id);
      out += ":mime=";
      out += mime;
      out += ';';
      // Each chunk is encoded on its own. Since 4096 is not a multiple of 3, a full chunk ends in
      // padding, and the receiver has to decode chunk by chunk or accept padding in mid-stream.
      out += encodeKittyClipboardBase64(std::span(data).subspan(offset, length));
      out += "\x1b\\";
      offset += length;
    } while (offset < data.size());
  }
  out += kittyClipboardReply("read", KittyClipboardStatus::done, id);
  return out;
}

// One queue serves all protocol objects, so their queued work runs in order and one item at a
// time.
SerialQueue& kittyClipboardQueue() {
  // Never destroyed: continuations may still be queued when the process exits.
  static SerialQueue* queue = new SerialQueue("org.mirrowen.Vantrel.kitty-clipboard");
  return *queue;
}

// --- The protocol object ---------------------------------------------------------------------

KittyClipboardProtocol::KittyClipboardProtocol(Token, Terminal& terminal)
    : _anchor(std::make_shared<Anchor>()), _terminal(&terminal) {
  // The terminal pointer is kept twice: in the anchor, where its mutex guards it, and in the
  // object itself. `detach` clears both under that mutex.
  _anchor->terminal = &terminal;
}

KittyClipboardProtocol::~KittyClipboardProtocol() = default;

// Objects must be made here as shared pointers, because `detach` calls `shared_from_this`. The
// capabilities are read at once, so the first refresh compares against real values and does not
// mistake the starting state for a change.
std::shared_ptr<KittyClipboardProtocol> KittyClipboardProtocol::create(Terminal& terminal) {
  auto protocol = std::make_shared<KittyClipboardProtocol>(Token{}, terminal);
  if (std::shared_ptr<TerminalDelegate> delegate = terminal.delegate())
    protocol->_lastCapabilities = delegate->kittyClipboardCapabilities(terminal);
  return protocol;
}

void KittyClipboardProtocol::send(std::string_view bytes) {
  // After `detach` the terminal is null and replies are dropped without notice.
  if (!_terminal || bytes.empty()) return;
  if (std::shared_ptr<TerminalDelegate> delegate = _terminal->delegate())
    delegate->send(*_terminal,
                   std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void KittyClipboardProtocol::sendWriteReply(KittyClipboardStatus status, std::string_view id) {
  send(kittyClipboardReply("write", status, id));
}

// Forgets grants, tokens, the open write and pending reads without answering any of them; a caller
// that owes replies must send them first. The counters move on instead of returning to zero, so a
// number taken before the reset no longer matches.
void KittyClipboardProtocol::reset() {
  _grants.removeAll();
  _tokens.clear();
  _transaction.reset();
  _pendingReads.clear();
  ++_serial;
  ++_sessionGeneration;
}

void KittyClipboardProtocol::detach() {
  {
    // Waits for whoever is using the terminal through the anchor, then cuts the link. From here on
    // no reply can be sent.
    std::lock_guard guard(_anchor->mutex);
    _anchor->terminal = nullptr;
    _terminal = nullptr;
  }
  // The state is cleared on the queue, behind work already waiting there. The captured pointer
  // keeps the object alive until then, even if its owner has let go of it.
  kittyClipboardQueue().async([self = shared_from_this()] {
    self->_grants.removeAll();
    self->_tokens.clear();
    self->_pendingReads.clear();
    self->_transaction.reset();
    ++self->_sessionGeneration;
  });
}

// True only if the options allow this direction and the delegate offers it for this location. The
// refresh on the way can end the open write and pending reads, so callers must not hold references
// to them across this call.
bool KittyClipboardProtocol::supports(KittyClipboardPermissionDirection direction,
                                      KittyClipboardLocation location) {
  if (!_terminal) return false;
  const bool read = direction == KittyClipboardPermissionDirection::read;
  // The policy is tested first, so a forbidden direction does not ask the delegate at all.
  if (!_terminal->options().kittyClipboardPolicy.contains(read ? KittyClipboardPolicy::read
                                                               : KittyClipboardPolicy::write))
    return false;
  refreshCapabilities();
  const bool standard = location == KittyClipboardLocation::standard;
  const std::uint8_t bit = read ? (standard ? KittyClipboardCapabilities::standardRead
                                            : KittyClipboardCapabilities::primaryRead)
                                : (standard ? KittyClipboardCapabilities::standardWrite
                                            : KittyClipboardCapabilities::primaryWrite);
  return _lastCapabilities.contains(bit);
}

// Asks the delegate again and acts on what changed. Without a delegate the default capabilities
// apply.
void KittyClipboardProtocol::refreshCapabilities() {
  if (!_terminal) return;
  KittyClipboardCapabilities capabilities;
  if (std::shared_ptr<TerminalDelegate> delegate = _terminal->delegate())
    capabilities = delegate->kittyClipboardCapabilities(*_terminal);
  if (capabilities == _lastCapabilities) return;
  const KittyClipboardCapabilities previous = _lastCapabilities;
  // Stored before any reply goes out, so a nested refresh would find nothing changed and return.
  _lastCapabilities = capabilities;
  // A paste token is of use only while its location can be read, so losing that ability drops it
  // even if the rest stays.
  std::erase_if(_tokens, [&](const PasteToken& token) {
    return !capabilities.contains(token.location == KittyClipboardLocation::standard
                                      ? KittyClipboardCapabilities::standardRead
                                      : KittyClipboardCapabilities::primaryRead);
  });
  const bool had = previous.contains(KittyClipboardCapabilities::standard);
  const bool has = capabilities.contains(KittyClipboardCapabilities::standard);
  // Changes outside the `standard` capabilities need nothing more than the token cleanup above.
  if (had == has) return;
  // Support has gone: the open write and each pending read get an ENOSYS reply before `reset`
  // discards them in silence.
  if (had) {
    if (_transaction) {
      // The ID is moved out first because the reset destroys the transaction that holds it.
      const std::string id = std::move(_transaction->id);
      _transaction.reset();
      ++_serial;
      sendWriteReply(KittyClipboardStatus::enosys, id);
    }
    for (const PendingRead& read : _pendingReads)
      send(kittyClipboardReply("read", KittyClipboardStatus::enosys, read.id));
    reset();
  }
  // Done when support appears as well as when it goes, so events from before the change do not
  // carry over.
  _terminal->dropPasteEvents();
}

// Splits the body at the first semicolon into metadata and payload, parses the metadata and hands
// the request to the method for its operation. `hasPayload` keeps a missing payload distinct from
// an empty one, which the span alone cannot show.
void KittyClipboardProtocol::handleOsc(std::span<const std::uint8_t> body) {
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  const std::size_t semicolon = text.find(';');
  const bool hasPayload = semicolon != std::string_view::npos;
  const std::string_view metadataText = hasPayload ? text.substr(0, semicolon) : text;
  const std::span<const std::uint8_t> payload =
      hasPayload ? body.subspan(semicolon + 1) : std::span<const std::uint8_t>();
  const KittyClipboardMetadata::ParseResult parsed = KittyClipboardMetadata::parse(metadataText);
  const KittyClipboardMetadata& metadata = parsed.metadata;
  switch (parsed.kind) {
  // Without a known operation there is nothing to answer, so the sequence is ignored.
  case KittyClipboardMetadata::Kind::invalidSyntax:
    return;
  case KittyClipboardMetadata::Kind::invalidValue:
    switch (metadata.operation) {
    // An invalid read gets no reply, unlike an invalid write.
    case KittyClipboardOperation::read:
      return;
    case KittyClipboardOperation::write:
      // Even an invalid write ends the one in progress. The EINVAL reply carries the new request's
      // ID, and the old write gets no reply of its own.
      _transaction.reset();
      ++_serial;
      sendWriteReply(KittyClipboardStatus::einval, metadata.id);
      return;
    case KittyClipboardOperation::wdata:
    case KittyClipboardOperation::walias:
      // Bad data or a bad alias ends the whole write, and the reply uses the ID the write was
      // opened with, not the one in this sequence. With no write open it is ignored.
      if (_transaction) {
        const std::string id = std::move(_transaction->id);
        _transaction.reset();
        ++_serial;
        sendWriteReply(KittyClipboardStatus::einval, id);
      }
      return;
    }
    return;
  case KittyClipboardMetadata::Kind::valid:
    switch (metadata.operation) {
    case KittyClipboardOperation::read:
      handleRead(metadata, payload, hasPayload);
      return;
    case KittyClipboardOperation::write:
      handleWrite(metadata, hasPayload);
      return;
    case KittyClipboardOperation::wdata:
      handleWriteData(metadata, payload, hasPayload);
      return;
    case KittyClipboardOperation::walias:
      handleWriteAlias(metadata, payload, hasPayload);
      return;
    }
  }
}

} // namespace vantrel
