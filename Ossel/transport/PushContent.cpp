/*
 * Builds the content of a push notification within its length limits and maps it to and from its
 * wire fields. Lengths are counted in graphemes, so a cut never splits an accented letter or an
 * emoji.
 */
#include "Ossel/transport/PushContent.hpp"

#include "Ossel/protocol/TextUtil.hpp"
#include "Ossel/transport/Utf8Scalars.hpp"

#include <unicode/uchar.h>

namespace ossel {

PushContent::PushContent(Uuid sessionId, NotifyKind kind, std::string_view title,
                         std::string_view body, std::chrono::system_clock::time_point date,
                         std::optional<std::string_view> requestId)
    : sessionId(sessionId), kind(kind), title(clip(title, titleLimit)), body(clip(body, bodyLimit)),
      ts(std::chrono::floor<std::chrono::seconds>(date)) {
  // An id is kept whole or dropped, never shortened, because a cut id would no longer match its
  // request.
  if (requestId && !requestId->empty()) {
    std::string repaired = text::repairUtf8(*requestId);
    if (text::graphemeCount(repaired) <= requestIdLimit) this->requestId = std::move(repaired);
  }
}

std::string PushContent::clip(std::string_view input, std::size_t limit) {
  std::string joined = utf8::joinWords(
      text::repairUtf8(input), [](char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); });
  auto cut = text::cutGraphemes(joined, limit);
  if (!cut.truncated) return joined;
  // The size is unsigned, so limit - 1 below would wrap around at zero.
  if (limit == 0) return {};
  // Leaves room for the ellipsis: with a limit of 64, a title of 65 characters keeps 63 and ends
  // up 64 long.
  auto shorter = text::cutGraphemes(joined, limit - 1);
  return std::string(shorter.kept) + "\u2026";
}

void writeWire(WireWriter& w, const PushContent& content) {
  w.put("v", content.v);
  w.put("sessionId", content.sessionId);
  w.put("kind", content.kind);
  w.put("title", content.title);
  w.put("body", content.body);
  // ts already counts whole seconds, so its count goes out without conversion.
  w.put("ts", static_cast<std::int64_t>(content.ts.time_since_epoch().count()));
  w.put("requestId", content.requestId);
}

PushContent readWire(WireReader& r, WireTag<PushContent>) {
  PushContent c;
  c.v = r.required<std::int64_t>("v");
  c.sessionId = r.required<Uuid>("sessionId");
  c.kind = r.required<NotifyKind>("kind");
  c.title = r.required<std::string>("title");
  c.body = r.required<std::string>("body");
  c.ts = PushContent::Seconds(std::chrono::seconds(r.required<std::int64_t>("ts")));
  c.requestId = r.optional<std::string>("requestId");
  return c;
}

} // namespace ossel
