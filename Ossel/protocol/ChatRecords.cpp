// The chat records: clipping rules, send validity and wire forms.
#include "Ossel/protocol/ChatRecords.hpp"

#include "Ossel/protocol/TextUtil.hpp"
#include "Ossel/protocol/WireCases.hpp"

#include <algorithm>
#include <unordered_set>

namespace ossel {

namespace {

// Three bytes in UTF-8 but one character, so clip() adds it on top of its byte budget while
// oneLine() counts it inside its character limit.
constexpr std::string_view kEllipsis = "\u2026";

// The order is a contract: readWire() switches on the index into this table, and the names must
// equal the ones writeWire() passes to putCase().
constexpr std::array<std::string_view, 5> kBlockCases{"text", "thinking", "toolUse", "toolResult",
                                                      "media"};

// A line break whose first scalar is U+000A...U+000D, U+0085, U+2028 or U+2029. These scalars
// always stand alone in a grapheme (CR LF is one, and both halves are breaks), so splitting at
// scalars is splitting at those characters.
std::size_t newlineLengthAt(std::string_view s, std::size_t i) {
  // Without the cast, a platform with signed char would make 0xC2 and 0xE2 negative and the
  // comparisons below would never match.
  auto c = static_cast<unsigned char>(s[i]);
  if (c >= 0x0A && c <= 0x0D) return 1;
  // The size checks come first, so a sequence cut off at the end of the text counts as no break
  // instead of reading past it.
  if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    auto c2 = static_cast<unsigned char>(s[i + 2]);
    if (c2 == 0xA8 || c2 == 0xA9) return 3;
  }
  return 0;
}

} // namespace

// Repairing on entry gives clip() and oneLine() well-formed text, which their scalar boundary
// tests depend on.
ChatBlock ChatBlock::text(std::string_view t) {
  return ChatBlock(Text{text::repairUtf8(t)});
}

ChatBlock ChatBlock::thinking(std::string_view t) {
  return ChatBlock(Thinking{text::repairUtf8(t)});
}

ChatBlock ChatBlock::toolUse(std::string_view id, std::string_view name, std::string_view summary,
                             std::string_view input) {
  return ChatBlock(ToolUse{text::repairUtf8(id), text::repairUtf8(name), text::repairUtf8(summary),
                           text::repairUtf8(input)});
}

ChatBlock ChatBlock::toolResult(std::string_view toolUseId, std::string_view t, bool isError) {
  return ChatBlock(ToolResult{text::repairUtf8(toolUseId), text::repairUtf8(t), isError});
}

ChatBlock ChatBlock::media(MediaRef ref) {
  return ChatBlock(Media{std::move(ref)});
}

// The result can be up to three bytes longer than the limit. For "aé" (61 C3 A9) and a limit of 2,
// keep starts on A9, backs off to 1, and the result is "a…", four bytes. The early return also
// guarantees that t[keep] exists.
std::string ChatBlock::clip(std::string_view t, std::size_t bytes) {
  if (t.size() <= bytes) return std::string(t);
  std::size_t keep = bytes;
  // Back off to the start of the scalar the limit falls into.
  while (keep > 0 && (static_cast<unsigned char>(t[keep]) & 0xC0) == 0x80) --keep;
  std::string out(t.substr(0, keep));
  out += kEllipsis;
  return out;
}

// Leading breaks are skipped whole, then the line runs to the next break: "\r\n\nls\nx" gives i =
// 3, end = 5 and "ls". Text made only of breaks gives an empty string, while a line of spaces
// counts as non-empty.
std::string ChatBlock::oneLine(std::string_view t, std::size_t max) {
  std::size_t i = 0;
  while (i < t.size()) {
    std::size_t n = newlineLengthAt(t, i);
    if (n == 0) break;
    i += n;
  }
  std::size_t end = i;
  while (end < t.size() && newlineLengthAt(t, end) == 0) ++end;
  std::string_view line = t.substr(i, end - i);
  // Keeps max - 1 below from wrapping around to a huge unsigned value.
  if (max == 0) max = 1;
  auto cut = text::cutGraphemes(line, max);
  if (!cut.truncated) return std::string(line);
  // One character is given up for the ellipsis: with a limit of 200, a line of 201 keeps 199 plus
  // "…", while one of exactly 200 returned above untouched.
  std::string out(text::cutGraphemes(line, max - 1).kept);
  out += kEllipsis;
  return out;
}

// Builds a new block and leaves this one alone; tool ids and names, plain text and media pass
// through at full length.
ChatBlock ChatBlock::clipped() const {
  struct Clipper {
    Value operator()(const Text& v) const { return v; }
    Value operator()(const Thinking& v) const { return Thinking{clip(v.text, maxThinkingBytes)}; }
    Value operator()(const ToolUse& v) const {
      return ToolUse{v.id, v.name, oneLine(v.summary, maxSummaryLength),
                     clip(v.input, maxInputBytes)};
    }
    Value operator()(const ToolResult& v) const {
      return ToolResult{v.toolUseId, clip(v.text, maxResultBytes), v.isError};
    }
    Value operator()(const Media& v) const { return v; }
  };
  // The visitor needs an overload for every alternative, so a case added to Value does not compile
  // until its limit is decided here.
  return ChatBlock(std::visit(Clipper{}, _value));
}

void writeWire(WireWriter& w, const ChatBlock& v) {
  struct Writer {
    WireWriter& w;
    void operator()(const ChatBlock::Text& b) const {
      w.putCase("text", [&](WireWriter& body) { body.put("_0", b.text); });
    }
    void operator()(const ChatBlock::Thinking& b) const {
      w.putCase("thinking", [&](WireWriter& body) { body.put("_0", b.text); });
    }
    void operator()(const ChatBlock::ToolUse& b) const {
      w.putCase("toolUse", [&](WireWriter& body) {
        body.put("id", b.id);
        body.put("name", b.name);
        body.put("summary", b.summary);
        body.put("input", b.input);
      });
    }
    void operator()(const ChatBlock::ToolResult& b) const {
      w.putCase("toolResult", [&](WireWriter& body) {
        body.put("toolUseId", b.toolUseId);
        body.put("text", b.text);
        body.put("isError", b.isError);
      });
    }
    void operator()(const ChatBlock::Media& b) const {
      w.putCase("media", [&](WireWriter& body) { body.put("_0", b.ref); });
    }
  };
  std::visit(Writer{w}, v.value());
}

// An unrecognised case returns the default block, an empty Text. Strings go straight into the
// private constructor, so neither the repair of the factories nor any limit is applied.
ChatBlock readWire(WireReader& r, WireTag<ChatBlock>) {
  auto index = readCaseIndex(r, kBlockCases);
  if (!index) return {};
  WireReader body = r.caseBody(kBlockCases[*index]);
  switch (*index) {
  case 0:
    return ChatBlock(ChatBlock::Text{body.required<std::string>("_0")});
  case 1:
    return ChatBlock(ChatBlock::Thinking{body.required<std::string>("_0")});
  case 2: {
    ChatBlock::ToolUse b;
    b.id = body.required<std::string>("id");
    b.name = body.required<std::string>("name");
    b.summary = body.required<std::string>("summary");
    b.input = body.required<std::string>("input");
    return ChatBlock(std::move(b));
  }
  case 3: {
    ChatBlock::ToolResult b;
    b.toolUseId = body.required<std::string>("toolUseId");
    b.text = body.required<std::string>("text");
    b.isError = body.required<bool>("isError");
    return ChatBlock(std::move(b));
  }
  // Index 4, "media", the last entry of kBlockCases.
  default:
    return ChatBlock(ChatBlock::Media{body.required<MediaRef>("_0")});
  }
}

// Blank text passes only with an attachment. The size limit counts untrimmed bytes and is
// inclusive, so 16384 passes and 16385 fails.
bool ChatSend::isValid() const {
  if (text::trimWhitespaceAndNewlines(text).empty() && attachments.empty()) return false;
  if (text.size() > maxBytes) return false;
  if (attachments.size() > maxAttachments) return false;
  std::unordered_set<Uuid> seen;
  // insert() reports false for an id already present, so A, B, A fails at the third.
  for (const auto& id : attachments)
    if (!seen.insert(id).second) return false;
  return true;
}

void writeWire(WireWriter& w, const ChatSend& v) {
  w.put("text", v.text);
  // An empty list is left out, and readWire() turns the missing key back into an empty list.
  if (!v.attachments.empty()) w.put("attachments", v.attachments);
}

ChatSend readWire(WireReader& r, WireTag<ChatSend>) {
  ChatSend v;
  v.text = r.required<std::string>("text");
  v.attachments = r.optionalOr<std::vector<Uuid>>("attachments", {});
  return v;
}

} // namespace ossel
