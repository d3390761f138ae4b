// The upload records: content rules and wire forms.
#include "Ossel/protocol/UploadRecords.hpp"

#include <algorithm>

namespace ossel {

namespace {

constexpr std::array<std::string_view, 4> kImageTypes{"image/jpeg", "image/png", "image/heic",
                                                      "image/webp"};
constexpr std::array<std::string_view, 2> kVideoTypes{"video/mp4", "video/quicktime"};

} // namespace

bool UploadChunk::isValid() const {
  return index >= 0 && !data.empty() && static_cast<std::int64_t>(data.size()) <= maxBytes;
}

void writeWire(WireWriter& w, const UploadChunk& v) {
  w.put("uploadId", v.uploadId);
  w.put("index", v.index);
  w.put("data", v.data);
}

UploadChunk readWire(WireReader& r, WireTag<UploadChunk>) {
  UploadChunk v;
  v.uploadId = r.required<Uuid>("uploadId");
  v.index = r.required<std::int64_t>("index");
  v.data = r.required<Bytes>("data");
  return v;
}

std::span<const std::string_view> UploadBegin::allowedMimeTypes(MediaKind kind) {
  switch (kind) {
  case MediaKind::image:
    return kImageTypes;
  case MediaKind::video:
    return kVideoTypes;
  }
  return {};
}

bool UploadBegin::isValid() const {
  std::int64_t limit = kind == MediaKind::video ? maxVideoBytes : maxImageBytes;
  if (byteCount < 1 || byteCount > limit) return false;
  auto types = allowedMimeTypes(kind);
  if (std::find(types.begin(), types.end(), std::string_view(mime)) == types.end()) return false;
  if (sha256.size() != 64) return false;
  return std::all_of(sha256.begin(), sha256.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::int64_t UploadBegin::chunkCount() const {
  // Rounded up without adding first, so no size can overflow.
  if (byteCount <= 0) return 0;
  return byteCount / UploadChunk::maxBytes + (byteCount % UploadChunk::maxBytes != 0 ? 1 : 0);
}

void writeWire(WireWriter& w, const UploadBegin& v) {
  w.put("uploadId", v.uploadId);
  w.put("kind", v.kind);
  w.put("mime", v.mime);
  w.put("byteCount", v.byteCount);
  w.put("sha256", v.sha256);
}

UploadBegin readWire(WireReader& r, WireTag<UploadBegin>) {
  UploadBegin v;
  v.uploadId = r.required<Uuid>("uploadId");
  v.kind = r.required<MediaKind>("kind");
  v.mime = r.required<std::string>("mime");
  v.byteCount = r.required<std::int64_t>("byteCount");
  v.sha256 = r.required<std::string>("sha256");
  return v;
}

void writeWire(WireWriter& w, const UploadCancel& v) {
  w.put("uploadId", v.uploadId);
}

UploadCancel readWire(WireReader& r, WireTag<UploadCancel>) {
  UploadCancel v;
  v.uploadId = r.required<Uuid>("uploadId");
  return v;
}

void writeWire(WireWriter& w, const UploadState& v) {
  w.put("uploadId", v.uploadId);
  w.put("status", v.status);
  w.put("receivedBytes", v.receivedBytes);
  w.put("reason", v.reason);
}

UploadState readWire(WireReader& r, WireTag<UploadState>) {
  UploadState v;
  v.uploadId = r.required<Uuid>("uploadId");
  v.status = r.required<UploadStatus>("status");
  v.receivedBytes = r.required<std::int64_t>("receivedBytes");
  v.reason = r.optional<std::string>("reason");
  return v;
}

} // namespace ossel
