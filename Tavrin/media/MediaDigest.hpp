// Photos and videos made readable for the agent: an image brought to at most 1568 pixels a side
// (a small PNG stays PNG, everything else becomes JPEG), a video described by its duration, its
// displayed size and a handful of JPEG frames. The decoding runs in the helper program
// `pellmoor-media`, one job per process under memory, CPU and wall-clock limits, so a file that
// crashes or stalls a decoder only fails its own job ("unreadable").
//
// Blocking: every call waits for its helper process; call it off the main thread. Safe on any
// thread.
#pragma once

#include "Ossel/protocol/Result.hpp"
#include "Tavrin/agent/ImagePreparer.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {

class MediaDigest {
public:
  enum class Failure : std::uint8_t { unreadable, noVideoTrack, tooManyPixels };

  struct Image {
    std::filesystem::path url;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool operator==(const Image&) const = default;
  };
  struct VideoFrame {
    std::filesystem::path url;
    double time = 0;
    bool operator==(const VideoFrame&) const = default;
  };
  struct Video {
    std::filesystem::path url;
    double duration = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<VideoFrame> frames;
    bool operator==(const Video&) const = default;
  };

  struct Limits {
    std::uint64_t addressSpace = 2ull << 30;
    std::chrono::seconds cpu{60};
    std::chrono::seconds wall{120};
  };

  explicit MediaDigest(std::filesystem::path helper);
  MediaDigest(std::filesystem::path helper, Limits limits);
  // The helper installed beside the running program.
  static std::filesystem::path installedHelper();

  // `output` gets ".png" or ".jpg"; the source is deleted on success and stays on failure.
  ossel::Result<Image, Failure> prepareImage(const std::filesystem::path& source,
                                             std::string_view ext,
                                             const std::filesystem::path& output) const;
  // Frames go into `framesFolder` (made 0700; it must not exist); the video stays.
  ossel::Result<Video, Failure> prepareVideo(const std::filesystem::path& video,
                                             const std::filesystem::path& framesFolder) const;
  // The size as displayed; none when the file is no readable image.
  std::optional<std::pair<std::int64_t, std::int64_t>>
  pixelSize(const std::filesystem::path& file) const;
  // A JPEG of at most 2048 pixels a side at `out` for a phone.
  bool phoneCopy(const std::filesystem::path& source, const std::filesystem::path& out) const;

  // One job: the helper's answer, or none when it crashed, hit a limit or answered nonsense.
  std::optional<nlohmann::json> run(const std::vector<std::string>& args) const;

  const std::filesystem::path& helper() const { return _helper; }

private:
  std::filesystem::path _helper;
  Limits _limits;
};

std::string_view toString(MediaDigest::Failure failure);

// The digest as the session manager's preparer of images dropped into panes.
class MediaDigestPreparer final : public ImagePreparer {
public:
  explicit MediaDigestPreparer(MediaDigest digest) : _digest(std::move(digest)) {}
  ossel::Result<Image, Failure> prepareImage(const std::filesystem::path& source,
                                             std::string_view type,
                                             const std::filesystem::path& destination) override;

private:
  MediaDigest _digest;
};

} // namespace tavrin
