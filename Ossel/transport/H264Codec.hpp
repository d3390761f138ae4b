// The H.264 codec of the phone picture stream: the encoder turns BGRA pictures into the stream
// records (parameter sets out of band in a StreamConfig, each picture as 4-byte length-prefixed
// NAL units in a StreamFrame), and the decoder side turns those records back into BGRA pictures.
#pragma once

#include "Ossel/protocol/DesktopRecords.hpp"
#include "Ossel/protocol/Result.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ossel {

struct H264Error {
  enum class Kind : std::uint8_t { status, invalidParameterSets, noOutput, pictureTooLarge };
  Kind kind = Kind::status;
  std::int32_t status = 0; // the codec's error code, for status

  static H264Error fromStatus(std::int32_t code) { return {Kind::status, code}; }
  std::string description() const;
  bool operator==(const H264Error&) const = default;
};

// A view of BGRA pixels: rows of at least width * 4 bytes, `stride` bytes apart.
struct BgraView {
  const std::uint8_t* pixels = nullptr;
  std::size_t stride = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

struct BgraImage {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> pixels;
};

class H264Encoder {
public:
  struct Output {
    std::optional<StreamConfig> config;
    std::optional<StreamFrame> frame;
  };

  // One encoder codes one picture size. 4:2:0 needs even sizes, so an odd width or height is
  // coded one smaller (the last column or row dropped); the config carries the coded size.
  static Result<std::unique_ptr<H264Encoder>, H264Error> create(std::int64_t width,
                                                                std::int64_t height, int fps,
                                                                std::int64_t bitRate,
                                                                std::string streamId);
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // Encodes one picture of the creation size and returns its output. Blocks; callable from
  // several threads at once (calls are taken one at a time). A key frame comes when asked, and
  // whenever two seconds of pts have passed since the last one.
  Result<Output, H264Error> encode(const BgraView& picture, double pts, bool forceKeyframe);
  // Lets the encode in progress finish; every waiting or later encode then fails.
  void invalidate();

  std::int64_t codedWidth() const;
  std::int64_t codedHeight() const;

private:
  struct State;
  explicit H264Encoder(std::unique_ptr<State> state);
  std::unique_ptr<State> _state;
};

// The decoder side's view of a stream configuration.
struct H264FormatDescription {
  Bytes sps;
  Bytes pps;
  Bytes avcConfiguration; // the avcC record with 4-byte NAL lengths
};

struct H264Sample {
  Bytes nal; // 4-byte length-prefixed NAL units
  double pts = 0;
};

namespace H264Format {

// Sps of at least 4 bytes and a non-empty pps, else invalidParameterSets.
Result<H264FormatDescription, H264Error> formatDescription(const Bytes& sps, const Bytes& pps);
// Index 0 the sequence, 1 the picture parameter set.
Result<Bytes, H264Error> parameterSet(int index, const H264FormatDescription& description);
// Empty nal: noOutput.
Result<H264Sample, H264Error> sampleBuffer(const Bytes& nal,
                                           const H264FormatDescription& description, double pts);
Result<Bytes, H264Error> sampleData(const H264Sample& sample);
// Whether the sample holds an IDR picture.
bool isKeyframe(const H264Sample& sample);

} // namespace H264Format

class H264Decoder {
public:
  // The largest side the desktop streams; a stream declaring more is refused before any
  // picture is allocated (pictureTooLarge).
  static constexpr int maximumSide = 4096;

  static Result<std::unique_ptr<H264Decoder>, H264Error>
  create(const H264FormatDescription& description);
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Decodes one sample into a BGRA picture; a sample that yields no picture is status(-1).
  Result<BgraImage, H264Error> decode(const H264Sample& sample);
  void invalidate();

private:
  struct State;
  explicit H264Decoder(std::unique_ptr<State> state);
  std::unique_ptr<State> _state;
};

} // namespace ossel
