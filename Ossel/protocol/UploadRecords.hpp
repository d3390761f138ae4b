// The upload records: how a phone sends a photo or video to the desktop. An announcement
// (UploadBegin) with the rules of what may be uploaded, fixed-size pieces (UploadChunk), a
// cancel, and the desktop's state reports (UploadState). Decoding checks JSON types only; the
// upload store applies isValid().
#pragma once

#include "Ossel/protocol/Base64.hpp"
#include "Ossel/protocol/MediaRecords.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Ossel/protocol/WireJson.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ossel {

// "media.upload.chunk", phone to desktop.
struct UploadChunk {
  static constexpr std::int64_t maxBytes = 147'456;

  Uuid uploadId;
  std::int64_t index = 0;
  Bytes data;

  // index >= 0 and 1...maxBytes bytes; order and sizes against the announcement are the
  // store's to check.
  bool isValid() const;
  bool operator==(const UploadChunk&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<UploadChunk>) {
  return "UploadChunk";
}
constexpr auto wireFields(WireTag<UploadChunk>) {
  return std::tuple{wireField("uploadId", &UploadChunk::uploadId),
                    wireField("index", &UploadChunk::index), wireField("data", &UploadChunk::data)};
}

// "media.upload.begin", phone to desktop.
struct UploadBegin {
  static constexpr std::int64_t maxImageBytes = 20'971'520;
  static constexpr std::int64_t maxVideoBytes = 157'286'400;

  Uuid uploadId;
  MediaKind kind = MediaKind::image;
  std::string mime;
  std::int64_t byteCount = 0;
  std::string sha256; // 64 lower-case hexadecimal digits

  // The media types accepted for a kind (exact, case-sensitive strings).
  static std::span<const std::string_view> allowedMimeTypes(MediaKind kind);

  // Size within the kind's limit, an allowed media type, and a well-formed digest.
  bool isValid() const;
  // The number of chunks, for sizes isValid() accepts.
  std::int64_t chunkCount() const;

  bool operator==(const UploadBegin&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<UploadBegin>) {
  return "UploadBegin";
}
constexpr auto wireFields(WireTag<UploadBegin>) {
  return std::tuple{wireField("uploadId", &UploadBegin::uploadId),
                    wireField("kind", &UploadBegin::kind), wireField("mime", &UploadBegin::mime),
                    wireField("byteCount", &UploadBegin::byteCount),
                    wireField("sha256", &UploadBegin::sha256)};
}

// "media.upload.cancel", phone to desktop.
struct UploadCancel {
  Uuid uploadId;
  bool operator==(const UploadCancel&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<UploadCancel>) {
  return "UploadCancel";
}
constexpr auto wireFields(WireTag<UploadCancel>) {
  return std::tuple{wireField("uploadId", &UploadCancel::uploadId)};
}

enum class UploadStatus : std::uint8_t { accepted, progress, ready, failed };
constexpr std::array<std::string_view, 4> wireNames(WireTag<UploadStatus>) {
  return {"accepted", "progress", "ready", "failed"};
}

// "media.upload.state", desktop to phone.
struct UploadState {
  Uuid uploadId;
  UploadStatus status = UploadStatus::accepted;
  std::int64_t receivedBytes = 0;
  std::optional<std::string> reason; // a lower-case code such as "too_large" or "bad_type"
  bool operator==(const UploadState&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<UploadState>) {
  return "UploadState";
}
constexpr auto wireFields(WireTag<UploadState>) {
  return std::tuple{wireField("uploadId", &UploadState::uploadId),
                    wireField("status", &UploadState::status),
                    wireField("receivedBytes", &UploadState::receivedBytes),
                    wireField("reason", &UploadState::reason)};
}

} // namespace ossel
