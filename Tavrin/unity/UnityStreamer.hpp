// UnityStreamer: turns the editor's game-view frames into the H.264 stream one phone watches.
// It keeps the stream live on a slow link by dropping rather than queueing: one encode at a
// time, at most three frames the phone has not acknowledged, nothing while the link is
// congested, and a key frame after every loss. Encodes run on the streamer's own worker thread;
// everything else is main-thread state.
#pragma once

#include "Ossel/transport/H264Codec.hpp"
#include "Tavrin/unity/UnityController.hpp"
#include "Tavrin/unity/UnityWire.hpp"
#include "Vantrel/core/sync/Executor.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {

// Presentation times (seconds) of frames sent and not yet acknowledged, oldest first.
struct FlowWindow {
  std::vector<double> inFlight;

  // Removes every time up to and including `pts`.
  void acknowledge(double pts);
  bool operator==(const FlowWindow&) const = default;
};

// A frame made ready for the encoder: even size, rows top down.
struct EncoderPicture {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::size_t stride = 0;
  std::vector<std::uint8_t> pixels;

  ossel::BgraView view() const { return {pixels.data(), stride, width, height}; }

  // None for a frame narrower or lower than 2 pixels (or shorter than its size says). An odd
  // width or height loses its last column or row; a top-down frame keeps its pixels without a
  // copy, a bottom-up one is flipped in one.
  static std::optional<EncoderPicture> from(UnityWire::Frame frame);
};

class UnityStreamer : public std::enable_shared_from_this<UnityStreamer> {
public:
  using Output = ossel::H264Encoder::Output;
  using OutputHandler = std::function<void(const Output&)>;

  static constexpr double writeOffSeconds = 3.0;
  static constexpr std::size_t maxUnacknowledged = 3;
  // The relay link refuses a sealed message above this size, and the phone would see nothing
  // until the next key frame.
  static constexpr std::size_t maxSealedBytes = 368'640;

  static std::shared_ptr<UnityStreamer> create(vantrel::Executor& mainThread, std::string streamId,
                                               std::shared_ptr<UnityController> unity,
                                               OutputHandler onOutput,
                                               std::function<bool()> isCongested);
  ~UnityStreamer();
  UnityStreamer(const UnityStreamer&) = delete;
  UnityStreamer& operator=(const UnityStreamer&) = delete;

  // Asks the editor to capture and takes its frames. False, with nothing sent, while no editor
  // is connected (a start within the reconnect grace succeeds: the capture is replayed at the
  // editor's next hello).
  bool start(std::int64_t maxFPS, std::int64_t maxEdge);
  // Ends the capture, lets go of the frames and retires the encoder. An encode in progress
  // finishes on the worker and its output is dropped. A stopped streamer stays stopped.
  void stop();
  // The frame sink.
  void push(UnityWire::Frame frame);
  void requestKeyframe() { _keyframe = true; }

  const std::string& streamId() const { return _streamId; }
  FlowWindow& flow() { return _flow; }
  bool keyframePending() const { return _keyframe; }
  bool busy() const { return _busy; }
  std::pair<std::int64_t, std::int64_t> encoderSize() const { return _encoderSize; }
  const std::shared_ptr<ossel::H264Encoder>& encoder() const { return _encoder; }

  // 0.9 bit per pixel each second, within 0.4 to 2 Mbit/s.
  static std::int64_t bitRate(std::int64_t width, std::int64_t height);
  // The sealed size of a desktop.stream.frame message carrying `nalBytes`, from above.
  static std::size_t sealedFrameSize(std::size_t nalBytes);

private:
  class Worker;
  struct Result;

  UnityStreamer(vantrel::Executor& mainThread, std::string streamId,
                std::shared_ptr<UnityController> unity, OutputHandler onOutput,
                std::function<bool()> isCongested);

  double elapsed() const;
  std::shared_ptr<ossel::H264Encoder> encoderFor(std::int64_t width, std::int64_t height);
  void retireEncoder();
  void finished(double pts, ossel::Result<Output, ossel::H264Error> result);

  vantrel::Executor& _mainThread;
  const std::string _streamId;
  const std::shared_ptr<UnityController> _unity;
  const OutputHandler _onOutput;
  const std::function<bool()> _isCongested;
  std::shared_ptr<ossel::H264Encoder> _encoder;
  std::pair<std::int64_t, std::int64_t> _encoderSize{0, 0};
  FlowWindow _flow;
  bool _keyframe = true;
  bool _busy = false;
  vantrel::Executor::TimePoint _started;
  std::int64_t _maxFPS = 15;
  bool _stopped = false;
  bool _warnedOversize = false;
  std::shared_ptr<Worker> _worker;
};

} // namespace tavrin
