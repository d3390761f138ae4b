// UnityStreamer: main-thread state, encodes on a worker of its own.
#include "Tavrin/unity/UnityStreamer.hpp"

#include "Log/Log.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace tavrin {

void FlowWindow::acknowledge(double pts) {
  std::erase_if(inFlight, [pts](double time) { return time <= pts; });
}

std::optional<EncoderPicture> EncoderPicture::from(UnityWire::Frame frame) {
  if (frame.width < 2 || frame.height < 2) return std::nullopt;
  const auto rowBytes = static_cast<std::size_t>(frame.width) * 4;
  if (frame.pixels.size() / rowBytes < static_cast<std::size_t>(frame.height)) return std::nullopt;
  EncoderPicture picture;
  picture.width = frame.width & ~std::int64_t{1};
  picture.height = frame.height & ~std::int64_t{1};
  if (!frame.bottomUp) {
    // The encoder reads W columns of H rows through the stride: the odd edge is never copied.
    picture.stride = rowBytes;
    picture.pixels = std::move(frame.pixels);
    return picture;
  }
  const auto keptBytes = static_cast<std::size_t>(picture.width) * 4;
  picture.stride = keptBytes;
  picture.pixels.resize(keptBytes * static_cast<std::size_t>(picture.height));
  for (std::int64_t row = 0; row < picture.height; ++row) {
    const auto source = static_cast<std::size_t>(frame.height - 1 - row) * rowBytes;
    std::memcpy(picture.pixels.data() + static_cast<std::size_t>(row) * keptBytes,
                frame.pixels.data() + source, keptBytes);
  }
  return picture;
}

// One thread that runs the streamer's encodes and encoder retirements in order. It is never
// joined: closing it lets it finish what it holds and end by itself, so nobody on the main
// thread waits for an encode.
class UnityStreamer::Worker {
public:
  Worker() : _state(std::make_shared<State>()) {
    std::thread([state = _state] { run(*state); }).detach();
  }
  ~Worker() { close(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void post(std::function<void()> task) {
    {
      std::lock_guard guard(_state->mutex);
      _state->tasks.push_back(std::move(task));
    }
    _state->wake.notify_one();
  }

  void close() {
    {
      std::lock_guard guard(_state->mutex);
      _state->closed = true;
    }
    _state->wake.notify_one();
  }

  // Where results go: the main thread until the streamer stops, then nowhere.
  struct Mailbox {
    std::mutex mutex;
    vantrel::Executor* executor = nullptr;
  };
  const std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();

private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool closed = false;
  };

  static void run(State& state) {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(state.mutex);
        state.wake.wait(lock, [&] { return state.closed || !state.tasks.empty(); });
        if (state.tasks.empty()) return;
        task = std::move(state.tasks.front());
        state.tasks.pop_front();
      }
      task();
    }
  }

  std::shared_ptr<State> _state;
};

std::shared_ptr<UnityStreamer> UnityStreamer::create(vantrel::Executor& mainThread,
                                                     std::string streamId,
                                                     std::shared_ptr<UnityController> unity,
                                                     OutputHandler onOutput,
                                                     std::function<bool()> isCongested) {
  return std::shared_ptr<UnityStreamer>(new UnityStreamer(mainThread, std::move(streamId),
                                                          std::move(unity), std::move(onOutput),
                                                          std::move(isCongested)));
}

UnityStreamer::UnityStreamer(vantrel::Executor& mainThread, std::string streamId,
                             std::shared_ptr<UnityController> unity, OutputHandler onOutput,
                             std::function<bool()> isCongested)
    : _mainThread(mainThread), _streamId(std::move(streamId)), _unity(std::move(unity)),
      _onOutput(std::move(onOutput)), _isCongested(std::move(isCongested)),
      _started(mainThread.now()), _worker(std::make_shared<Worker>()) {
  _worker->mailbox->executor = &_mainThread;
}

UnityStreamer::~UnityStreamer() {
  {
    std::lock_guard guard(_worker->mailbox->mutex);
    _worker->mailbox->executor = nullptr;
  }
  if (_encoder) retireEncoder();
  _worker->close();
}

std::int64_t UnityStreamer::bitRate(std::int64_t width, std::int64_t height) {
  const auto bits =
      static_cast<std::int64_t>(static_cast<double>(width) * static_cast<double>(height) * 0.9);
  return std::clamp<std::int64_t>(bits, 400'000, 2'000'000);
}

std::size_t UnityStreamer::sealedFrameSize(std::size_t nalBytes) {
  // The nal travels as base64 in the envelope's JSON (ids, type, pts and flags fit in the
  // allowance), and the JSON as base64 inside the sealed frame, where about one character in
  // 64 is a '/' written as "\/".
  static constexpr std::size_t allowance = 512;
  const std::size_t json = 4 * ((nalBytes + 2) / 3) * 65 / 64 + allowance;
  return 4 * ((json + 2) / 3) * 65 / 64 + allowance;
}

bool UnityStreamer::start(std::int64_t maxFPS, std::int64_t maxEdge) {
  if (_stopped || !_unity || !_unity->state().connected) return false;
  _started = _mainThread.now();
  _maxFPS = maxFPS;
  _unity->frameSink = [weak = weak_from_this()](UnityWire::Frame frame) {
    if (auto self = weak.lock()) self->push(std::move(frame));
  };
  _unity->send(UnityOutbound{UnityOutbound::Capture{true, maxFPS, maxEdge}});
  return true;
}

void UnityStreamer::stop() {
  _stopped = true;
  {
    std::lock_guard guard(_worker->mailbox->mutex);
    _worker->mailbox->executor = nullptr;
  }
  if (_unity) {
    _unity->send(UnityOutbound{UnityOutbound::Capture{false, _maxFPS, 0}});
    _unity->frameSink = nullptr;
  }
  if (_encoder) retireEncoder();
}

double UnityStreamer::elapsed() const {
  return std::chrono::duration<double>(_mainThread.now() - _started).count();
}

void UnityStreamer::push(UnityWire::Frame frame) {
  if (_stopped) return;
  const double pts = elapsed();
  if (!_flow.inFlight.empty() && pts - _flow.inFlight.front() > writeOffSeconds) {
    // The phone never acknowledged them; counting them still would stall the stream.
    _flow.inFlight.clear();
    _keyframe = true;
  }
  if (_busy || (_isCongested && _isCongested()) || _flow.inFlight.size() >= maxUnacknowledged) {
    _keyframe = true;
    return;
  }
  auto picture = EncoderPicture::from(std::move(frame));
  if (!picture) return;
  auto encoder = encoderFor(picture->width, picture->height);
  if (!encoder) return;

  _busy = true;
  _flow.inFlight.push_back(pts);
  const bool force = std::exchange(_keyframe, false);
  _worker->post([encoder = std::move(encoder), picture = std::move(*picture), pts, force,
                 mailbox = _worker->mailbox, weak = weak_from_this()] {
    auto result = encoder->encode(picture.view(), pts, force);
    std::lock_guard guard(mailbox->mutex);
    if (!mailbox->executor) return;
    mailbox->executor->async([weak, pts, result = std::move(result)]() mutable {
      if (auto self = weak.lock()) self->finished(pts, std::move(result));
    });
  });
}

void UnityStreamer::finished(double pts, ossel::Result<Output, ossel::H264Error> result) {
  _busy = false;
  if (!result) {
    _keyframe = true;
    _flow.acknowledge(pts);
    return;
  }
  Output& output = *result;
  if (output.frame && sealedFrameSize(output.frame->nal.size()) > maxSealedBytes) {
    // The relay would drop it without a word and the phone's picture would freeze until the
    // next key frame: skip it and ask for one now.
    if (!std::exchange(_warnedOversize, true)) {
      pellmoor::log::write(
          "pellmoor", "unity", pellmoor::log::Level::warning,
          "frame too large for the relay link; skipped for a key frame",
          {{"streamId", _streamId}, {"bytes", std::to_string(output.frame->nal.size())}});
    }
    _keyframe = true;
    _flow.acknowledge(pts);
    output.frame.reset();
    if (!output.config) return;
  }
  if (_onOutput) _onOutput(output);
}

std::shared_ptr<ossel::H264Encoder> UnityStreamer::encoderFor(std::int64_t width,
                                                              std::int64_t height) {
  if (_encoder && _encoderSize == std::pair{width, height}) return _encoder;
  if (_encoder) retireEncoder();
  auto created = ossel::H264Encoder::create(width, height, static_cast<int>(_maxFPS),
                                            bitRate(width, height), _streamId);
  if (created) _encoder = std::shared_ptr<ossel::H264Encoder>(std::move(*created));
  _encoderSize = {width, height};
  _keyframe = true;
  return _encoder;
}

void UnityStreamer::retireEncoder() {
  // After the encode it may be running, on the worker, which also lets it go.
  _worker->post([encoder = std::move(_encoder)] { encoder->invalidate(); });
  _encoder.reset();
}

} // namespace tavrin
