// H.264 over libavcodec: libx264 for encoding (Main profile, zero latency, no B-frames), the
// native h264 decoder for decoding, libswscale for BGRA and I420.
#include "Ossel/transport/H264Codec.hpp"

extern "C" {
#include <algorithm>
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "Log/Log.hpp"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

namespace ossel {
namespace {

// Longest gap between keyframes, measured in encode on the pictures' own timestamps rather than on
// a clock.
constexpr std::int64_t keyframeIntervalMs = 2000;

// These deleters let unique_ptr own the C objects, so an early return frees whatever was built so
// far. The libav free functions take the address of a pointer and null it; here that is the
// by-value parameter, while sws_freeContext takes the plain pointer.
struct CodecContextDeleter {
  void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketDeleter {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ScaleDeleter {
  void operator()(SwsContext* context) const { sws_freeContext(context); }
};
using CodecContext = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using FramePointer = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPointer = std::unique_ptr<AVPacket, PacketDeleter>;
using ScalePointer = std::unique_ptr<SwsContext, ScaleDeleter>;

// The codec libraries print progress and statistics at their default level; only their errors
// are worth a log line, and they go through the one logging call.
void forwardCodecLog(void*, int level, const char* format, va_list arguments) {
  // More severe levels have smaller numbers in libav, so this drops warnings, information and
  // debug output.
  if (level > AV_LOG_ERROR) {
    return;
  }
  // Longer messages are cut by vsnprintf to 511 characters and the terminator.
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  std::string message(text);
  while (!message.empty() && message.back() == '\n') {
    message.pop_back();
  }
  pellmoor::log::write("ossel", "video", pellmoor::log::Level::warning, message);
}

void installCodecLog() {
  // The callback is global to libavutil, so encoders and decoders created on different threads
  // share one installation.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_callback(forwardCodecLog); });
}

int nalType(std::uint8_t header) {
  return header & 0x1F;
}

// Splits Annex-B bytes at their start codes.
std::vector<std::pair<const std::uint8_t*, std::size_t>> annexBUnits(const std::uint8_t* data,
                                                                     std::size_t size) {
  // Bytes before the first start code are skipped, and empty units are dropped, so callers may
  // read unit[0]. For 00 00 00 01 67 42 00 00 00 01 68 the first start code is found at index 1
  // and the next at index 7; the zero at index 6 is trimmed, giving the units 67 42 and 68. The
  // last unit has no start code after it and keeps its trailing zeros.
  std::vector<std::pair<const std::uint8_t*, std::size_t>> units;
  std::size_t i = 0;
  auto startCodeAt = [&](std::size_t at) {
    return at + 3 <= size && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1;
  };
  while (i < size && !startCodeAt(i)) {
    ++i;
  }
  while (i < size) {
    i += 3;
    const std::size_t begin = i;
    while (i < size && !startCodeAt(i)) {
      ++i;
    }
    std::size_t end = i;
    // A four-byte start code leaves a zero at the end of the unit before it.
    while (end > begin && data[end - 1] == 0 && i < size) {
      --end;
    }
    if (end > begin) {
      units.emplace_back(data + begin, end - begin);
    }
  }
  return units;
}

// Writes the length as four big-endian bytes, the form forEachLengthPrefixed reads back: a unit of
// 500 bytes is preceded by 00 00 01 F4.
void appendLengthPrefixed(Bytes& out, const std::uint8_t* unit, std::size_t size) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(size >> shift));
  }
  out.insert(out.end(), unit, unit + size);
}

// Walks 4-byte length-prefixed units; false when the lengths do not tile the bytes.
template <class Visit> bool forEachLengthPrefixed(const Bytes& bytes, Visit visit) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 4) {
      return false;
    }
    const std::size_t length = (std::size_t{bytes[at]} << 24) | (std::size_t{bytes[at + 1]} << 16) |
                               (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
    at += 4;
    // Comparing with the bytes that remain, rather than adding the length to the position, cannot
    // overflow. Refusing zero lengths means visit can read the first byte. Units before a bad
    // length have already been visited by then.
    if (length == 0 || length > bytes.size() - at) {
      return false;
    }
    visit(bytes.data() + at, length);
    at += length;
  }
  return true;
}

// libswscale reads and writes whole vector blocks past the end of a row and a few rows past the
// last one, so every picture it touches lives in a frame the codec library allocated: rows
// aligned for its widest vectors and padded on the right and below.
constexpr int scaleAlignment = 64;

// The smallest picture libswscale converts safely between BGRA and 4:2:0.
constexpr int minimumSide = 2;

// The unref releases any earlier buffer, since av_frame_get_buffer expects a frame without one,
// and the format and size must be set before that call. The unref also resets the other fields to
// their defaults, so colour tags have to be written after this function, as H264Encoder::create
// does.
int allocatePadded(AVFrame* frame, AVPixelFormat format, int width, int height) {
  av_frame_unref(frame);
  frame->format = format;
  frame->width = width;
  frame->height = height;
  return av_frame_get_buffer(frame, scaleAlignment);
}

// Reads the coded picture size a sequence parameter set declares (whole macroblocks, before
// cropping); absent when the set cannot be read, and then the codec's own checks decide.
class SpsSizeReader {
public:
  explicit SpsSizeReader(const std::uint8_t* unit, std::size_t size) {
    // Skip the NAL header byte; drop emulation-prevention bytes.
    for (std::size_t i = 1; i < size; ++i) {
      // Encoders insert a 3 after two zero bytes so that the payload never looks like a start
      // code. 00 00 03 01 in the unit therefore becomes 00 00 01 here; with the 3 left in, every
      // later field would be read at the wrong bit.
      if (i >= 3 && unit[i] == 3 && unit[i - 1] == 0 && unit[i - 2] == 0) continue;
      _rbsp.push_back(unit[i]);
    }
  }

  // Fields have variable lengths, so even those that are not needed must be read in order to reach
  // the size. Each call continues from the current bit position, so a reader serves for one call.
  // Running out of bits sets _failed and yields zeros; the walk then goes on to the single check
  // before the result, and the loops stop early on the flag.
  std::optional<std::pair<std::int64_t, std::int64_t>> size() {
    const std::uint64_t profile = bits(8);
    bits(16); // constraint flags and level
    golomb(); // sequence parameter set id
    static constexpr std::uint64_t highProfiles[] = {100, 110, 122, 244, 44,  83, 86,
                                                     118, 128, 138, 139, 134, 135};
    // Only these profiles carry the chroma format, bit depths and scaling lists at this point. For
    // another one, such as Main (77), reading them would swallow the fields that follow.
    if (std::find(std::begin(highProfiles), std::end(highProfiles), profile) !=
        std::end(highProfiles)) {
      const std::uint64_t chroma = golomb();
      if (chroma == 3) bits(1);
      golomb(); // luma bit depth
      golomb(); // chroma bit depth
      bits(1);
      if (bits(1)) {
        for (int list = 0; list < (chroma == 3 ? 12 : 8) && !_failed; ++list) {
          if (!bits(1)) continue;
          std::int64_t last = 8, next = 8;
          for (int j = 0; j < (list < 6 ? 16 : 64) && !_failed; ++j) {
            // Each entry is coded as a difference from the one before. Once next becomes 0 the
            // rest of the list repeats last and takes no more bits: a first difference of -8 gives
            // (8 - 8 + 256) % 256 = 0, so the remaining entries read nothing.
            if (next != 0) next = (last + signedGolomb() + 256) % 256;
            last = next == 0 ? last : next;
          }
        }
      }
    }
    golomb(); // log2 of the largest frame number, minus 4
    const std::uint64_t orderType = golomb();
    if (orderType == 0) {
      golomb();
    } else if (orderType == 1) {
      bits(1);
      signedGolomb();
      signedGolomb();
      const std::uint64_t cycle = golomb();
      for (std::uint64_t i = 0; i < cycle && !_failed; ++i) signedGolomb();
    }
    golomb(); // reference frames
    bits(1);
    // Both sizes are stored minus one and count 16-pixel macroblocks. When frameMbsOnly is 0 a map
    // unit covers two rows of them, hence the factor 2 - frameMbsOnly: 68 units with the flag set
    // and 34 without it both give 1088 lines.
    const std::uint64_t widthInMbs = golomb() + 1;
    const std::uint64_t heightInMapUnits = golomb() + 1;
    const std::uint64_t frameMbsOnly = bits(1);
    // The limit keeps the products below small; a set beyond it counts as unreadable.
    if (_failed || widthInMbs > (1u << 20) || heightInMapUnits > (1u << 20)) return std::nullopt;
    return std::pair{static_cast<std::int64_t>(widthInMbs * 16),
                     static_cast<std::int64_t>(heightInMapUnits * 16 * (2 - frameMbsOnly))};
  }

private:
  // Reads the most significant bit first. Past the end it sets _failed and returns 0, dropping the
  // bits gathered so far.
  std::uint64_t bits(int count) {
    std::uint64_t value = 0;
    for (int n = 0; n < count; ++n) {
      if (_at >= _rbsp.size() * 8) {
        _failed = true;
        return 0;
      }
      value = (value << 1) | ((_rbsp[_at / 8] >> (7 - _at % 8)) & 1);
      ++_at;
    }
    return value;
  }
  // Exp-Golomb code: a run of n zeros, a 1, then n more bits, worth 2^n - 1 plus those bits. 00101
  // has n = 2 and the bits 01, so it gives 3 + 1 = 4. More than 31 zeros count as a failure, which
  // also bounds the shift.
  std::uint64_t golomb() {
    int zeros = 0;
    while (!_failed && bits(1) == 0) {
      if (++zeros > 31) _failed = true;
    }
    if (_failed) return 0;
    return ((std::uint64_t{1} << zeros) - 1) + bits(zeros);
  }
  // Maps the codes 0, 1, 2, 3, 4 to 0, 1, -1, 2, -2: odd codes are positive, even ones negative.
  std::int64_t signedGolomb() {
    const std::uint64_t code = golomb();
    const auto magnitude = static_cast<std::int64_t>((code + 1) / 2);
    return code % 2 ? magnitude : -magnitude;
  }

  std::vector<std::uint8_t> _rbsp;
  std::size_t _at = 0;
  bool _failed = false;
};

// Units other than sequence parameter sets, and sets whose size cannot be read, give false; for
// those the max_pixels limit set in H264Decoder::create still holds.
bool declaresTooLarge(const std::uint8_t* unit, std::size_t size) {
  if (size < 2 || nalType(unit[0]) != 7) return false;
  const auto declared = SpsSizeReader(unit, size).size();
  return declared && (declared->first > H264Decoder::maximumSide ||
                      declared->second > H264Decoder::maximumSide);
}

} // namespace

std::string H264Error::description() const {
  switch (kind) {
  case Kind::status: {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, text, sizeof text);
    return "Video codec error " + std::to_string(status) + " (" + text + ").";
  }
  case Kind::invalidParameterSets:
    return "The video stream's parameter sets are invalid.";
  case Kind::noOutput:
    return "The video codec produced no data.";
  case Kind::pictureTooLarge:
    return "The video stream declares a picture larger than " +
           std::to_string(H264Decoder::maximumSide) + " by " +
           std::to_string(H264Decoder::maximumSide) + " pixels.";
  }
  return "Video codec error.";
}

// width and height keep the size the caller asked for, while context holds it rounded down to even
// numbers. encode checks pictures against the first and copies by the second.
struct H264Encoder::State {
  std::string streamId;
  std::int64_t width = 0;
  std::int64_t height = 0;
  CodecContext context;
  FramePointer frame;
  FramePointer source; // the caller's picture, copied where libswscale may read past it
  PacketPointer packet;
  ScalePointer scale;

  std::mutex mutex; // one encode at a time; guards everything below
  bool invalidated = false;
  // Absent until a keyframe has come out, which makes encode ask for one on the first picture.
  std::optional<std::int64_t> lastKeyframeMs;
  // The SPS and PPS last handed out as a config, kept so that encode sends a new one only when
  // they change.
  std::optional<std::pair<Bytes, Bytes>> lastParameterSets;
};

H264Encoder::H264Encoder(std::unique_ptr<State> state) : _state(std::move(state)) {}
H264Encoder::~H264Encoder() = default;

std::int64_t H264Encoder::codedWidth() const {
  return _state->context->width;
}
std::int64_t H264Encoder::codedHeight() const {
  return _state->context->height;
}

Result<std::unique_ptr<H264Encoder>, H264Error> H264Encoder::create(std::int64_t width,
                                                                    std::int64_t height, int fps,
                                                                    std::int64_t bitRate,
                                                                    std::string streamId) {
  // The codec context holds sizes as int, and gop_size is twice fps, so the limit on fps keeps
  // that product from overflowing.
  if (width <= 0 || height <= 0 || width > std::numeric_limits<std::int32_t>::max() ||
      height > std::numeric_limits<std::int32_t>::max() || fps <= 0 ||
      fps > std::numeric_limits<int>::max() / 2 || bitRate <= 0) {
    return failure(H264Error::fromStatus(AVERROR(EINVAL)));
  }
  installCodecLog();
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) {
    return failure(H264Error::fromStatus(AVERROR_ENCODER_NOT_FOUND));
  }
  auto state = std::make_unique<State>();
  state->streamId = std::move(streamId);
  state->width = width;
  state->height = height;
  state->context.reset(avcodec_alloc_context3(codec));
  state->frame.reset(av_frame_alloc());
  state->source.reset(av_frame_alloc());
  state->packet.reset(av_packet_alloc());
  if (!state->context || !state->frame || !state->source || !state->packet) {
    return failure(H264Error::fromStatus(AVERROR(ENOMEM)));
  }
  AVCodecContext* context = state->context.get();
  // 4:2:0 chroma is stored for blocks of two by two pixels, so both sides are made even: 1367
  // becomes 1366. A side of 1 becomes 0 and is refused before the codec is opened.
  context->width = static_cast<int>(width & ~std::int64_t{1});
  context->height = static_cast<int>(height & ~std::int64_t{1});
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  // Timestamps count milliseconds, matching the ptsMs that encode puts in the frame.
  context->time_base = AVRational{1, 1000};
  context->framerate = AVRational{fps, 1};
  context->bit_rate = bitRate;
  context->gop_size = 2 * fps;
  context->max_b_frames = 0;
  context->thread_count = 4;
  context->color_primaries = AVCOL_PRI_BT709;
  context->color_trc = AVCOL_TRC_BT709;
  context->colorspace = AVCOL_SPC_BT709;
  context->color_range = AVCOL_RANGE_MPEG;
  av_opt_set(context->priv_data, "preset", "veryfast", 0);
  av_opt_set(context->priv_data, "tune", "zerolatency", 0);
  av_opt_set(context->priv_data, "profile", "main", 0);
  av_opt_set(context->priv_data, "forced-idr", "1", 0);
  av_opt_set(context->priv_data, "x264-params", "scenecut=0", 0);
  if (context->width < minimumSide || context->height < minimumSide) {
    return failure(H264Error::fromStatus(AVERROR(EINVAL)));
  }
  if (const int status = avcodec_open2(context, codec, nullptr); status < 0) {
    return failure(H264Error::fromStatus(status));
  }
  AVFrame* frame = state->frame.get();
  if (const int status = allocatePadded(frame, AV_PIX_FMT_YUV420P, context->width, context->height);
      status < 0) {
    return failure(H264Error::fromStatus(status));
  }
  frame->color_primaries = AVCOL_PRI_BT709;
  frame->color_trc = AVCOL_TRC_BT709;
  frame->colorspace = AVCOL_SPC_BT709;
  frame->color_range = AVCOL_RANGE_MPEG;
  if (const int status =
          allocatePadded(state->source.get(), AV_PIX_FMT_BGRA, context->width, context->height);
      status < 0) {
    return failure(H264Error::fromStatus(status));
  }
  // Source and target have the same size, so this context only changes the pixel format.
  state->scale.reset(sws_getContext(context->width, context->height, AV_PIX_FMT_BGRA,
                                    context->width, context->height, AV_PIX_FMT_YUV420P,
                                    SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!state->scale) {
    return failure(H264Error::fromStatus(AVERROR(EINVAL)));
  }
  // Full-range RGB in, limited-range BT.709 out, as the stream's SPS says.
  const int* coefficients = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(state->scale.get(), coefficients, 1, coefficients, 0, 0, 1 << 16,
                           1 << 16);
  return std::unique_ptr<H264Encoder>(new H264Encoder(std::move(state)));
}

Result<H264Encoder::Output, H264Error> H264Encoder::encode(const BgraView& picture, double pts,
                                                           bool forceKeyframe) {
  State& state = *_state;
  // Held for the whole call, because the frames, the packet and the codec context are reused from
  // picture to picture.
  std::lock_guard guard(state.mutex);
  if (state.invalidated) {
    return failure(H264Error::fromStatus(AVERROR_EOF));
  }
  // The picture must have exactly the size given to create, odd sides included. The stride may be
  // longer than a row but not shorter, and a pts that is not finite could not be turned into
  // milliseconds.
  if (picture.pixels == nullptr || picture.width != state.width || picture.height != state.height ||
      picture.stride < std::size_t(picture.width) * 4 || !std::isfinite(pts)) {
    return failure(H264Error::fromStatus(AVERROR(EINVAL)));
  }
  AVFrame* frame = state.frame.get();
  // The codec may still hold a reference to the buffer from the last call. This gives the frame a
  // buffer of its own in that case, so writing the new picture cannot change the old one.
  if (const int status = av_frame_make_writable(frame); status < 0) {
    return failure(H264Error::fromStatus(status));
  }
  AVFrame* source = state.source.get();
  // Uses the even coded width, so an odd picture loses its last column and, through the loop
  // bound, its last row. At 1367 pixels wide, 1366 * 4 = 5464 bytes are copied from each row.
  const std::size_t rowBytes = std::size_t(frame->width) * 4;
  for (int y = 0; y < frame->height; ++y) {
    std::memcpy(source->data[0] + std::size_t(y) * std::size_t(source->linesize[0]),
                picture.pixels + std::size_t(y) * picture.stride, rowBytes);
  }
  sws_scale(state.scale.get(), source->data, source->linesize, 0, frame->height, frame->data,
            frame->linesize);

  const std::int64_t ptsMs = std::llround(pts * 1000);
  // x264 counts pictures, not time: the two-second bound is kept here.
  const bool key =
      forceKeyframe || !state.lastKeyframeMs || ptsMs - *state.lastKeyframeMs >= keyframeIntervalMs;
  frame->pts = ptsMs;
  // NONE leaves the choice to the encoder. It must be set again for each picture, or one forced
  // keyframe would make all later ones keyframes too.
  frame->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;

  AVCodecContext* context = state.context.get();
  if (const int status = avcodec_send_frame(context, frame); status < 0) {
    return failure(H264Error::fromStatus(status));
  }
  AVPacket* packet = state.packet.get();
  const int received = avcodec_receive_packet(context, packet);
  if (received == AVERROR(EAGAIN)) {
    return Output{}; // the codec kept the picture back: nothing to send
  }
  if (received < 0) {
    return failure(H264Error::fromStatus(received));
  }
  Bytes sps;
  Bytes pps;
  Bytes nal;
  bool idr = false;
  for (const auto& [unit, size] :
       annexBUnits(packet->data, static_cast<std::size_t>(packet->size))) {
    // Parameter sets travel in the config and stay out of the frame data. All other units are
    // changed from start codes to length prefixes, and type 5, an IDR slice, marks a keyframe.
    const int type = nalType(unit[0]);
    if (type == 7) {
      sps.assign(unit, unit + size);
    } else if (type == 8) {
      pps.assign(unit, unit + size);
    } else {
      idr = idr || type == 5;
      appendLengthPrefixed(nal, unit, size);
    }
  }
  const bool keyframe = (packet->flags & AV_PKT_FLAG_KEY) != 0 || idr;
  // The units point into the packet, so it is released only after their bytes have been copied.
  av_packet_unref(packet);
  if (nal.empty()) {
    return failure(H264Error{H264Error::Kind::noOutput});
  }
  // Recorded from what the encoder produced, not from what was requested, so keyframes it chose
  // itself also restart the two seconds. With the last one at 500 ms, a picture at 2499 ms is not
  // forced and one at 2500 ms is.
  if (keyframe) {
    state.lastKeyframeMs = ptsMs;
  }
  Output output;
  if (!sps.empty() && !pps.empty() &&
      (!state.lastParameterSets || state.lastParameterSets->first != sps ||
       state.lastParameterSets->second != pps)) {
    state.lastParameterSets = std::pair{sps, pps};
    output.config = StreamConfig{state.streamId, context->width, context->height, sps, pps};
  }
  output.frame = StreamFrame{state.streamId, pts, keyframe, std::move(nal)};
  return output;
}

void H264Encoder::invalidate() {
  // Waits for a running encode to finish; calls after that fail with AVERROR_EOF. The codec itself
  // is freed with the encoder.
  std::lock_guard guard(_state->mutex);
  _state->invalidated = true;
}

namespace H264Format {

Result<H264FormatDescription, H264Error> formatDescription(const Bytes& sps, const Bytes& pps) {
  // The record below copies bytes 1 to 3 of the SPS, so it needs at least four, and it stores each
  // length in 16 bits.
  if (sps.size() < 4 || pps.empty() || sps.size() > 0xFFFF || pps.size() > 0xFFFF) {
    return failure(H264Error{H264Error::Kind::invalidParameterSets});
  }
  H264FormatDescription description{sps, pps, {}};
  Bytes& avcC = description.avcConfiguration;
  // Builds the avcC record: version 1, then profile, compatibility flags and level from the SPS.
  // The low two bits of 0xFF hold the length size minus one, and the low five of 0xE1 the number
  // of SPS. An SPS of 300 bytes gets the length 01 2C, and the whole record is 11 bytes longer
  // than the two sets.
  avcC = {1, sps[1], sps[2], sps[3], 0xFF /* 4-byte lengths */, 0xE1 /* one sps */};
  avcC.push_back(static_cast<std::uint8_t>(sps.size() >> 8));
  avcC.push_back(static_cast<std::uint8_t>(sps.size()));
  avcC.insert(avcC.end(), sps.begin(), sps.end());
  avcC.push_back(1);
  avcC.push_back(static_cast<std::uint8_t>(pps.size() >> 8));
  avcC.push_back(static_cast<std::uint8_t>(pps.size()));
  avcC.insert(avcC.end(), pps.begin(), pps.end());
  return description;
}

Result<Bytes, H264Error> parameterSet(int index, const H264FormatDescription& description) {
  if (index == 0) {
    return description.sps;
  }
  if (index == 1) {
    return description.pps;
  }
  return failure(H264Error::fromStatus(0));
}

Result<H264Sample, H264Error> sampleBuffer(const Bytes& nal, const H264FormatDescription&,
                                           double pts) {
  // Takes the length-prefixed units as encode puts them in a StreamFrame. Only emptiness is
  // checked here; bad lengths come to light later.
  if (nal.empty()) {
    return failure(H264Error{H264Error::Kind::noOutput});
  }
  return H264Sample{nal, pts};
}

Result<Bytes, H264Error> sampleData(const H264Sample& sample) {
  if (sample.nal.empty()) {
    return failure(H264Error{H264Error::Kind::noOutput});
  }
  return sample.nal;
}

bool isKeyframe(const H264Sample& sample) {
  // One IDR slice among the units is enough. If the lengths break off, the units before that point
  // still count.
  bool idr = false;
  forEachLengthPrefixed(sample.nal, [&](const std::uint8_t* unit, std::size_t) {
    idr = idr || nalType(unit[0]) == 5;
  });
  return idr;
}

} // namespace H264Format

struct H264Decoder::State {
  CodecContext context;
  FramePointer frame;
  FramePointer converted; // BGRA, padded; cropped into the image handed out
  PacketPointer packet;
  ScalePointer scale;
  bool invalidated = false;
};

H264Decoder::H264Decoder(std::unique_ptr<State> state) : _state(std::move(state)) {}
H264Decoder::~H264Decoder() = default;

Result<std::unique_ptr<H264Decoder>, H264Error>
H264Decoder::create(const H264FormatDescription& description) {
  installCodecLog();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (codec == nullptr) {
    return failure(H264Error::fromStatus(AVERROR_DECODER_NOT_FOUND));
  }
  // Checked before anything is allocated for the stream. decode repeats the check for sets carried
  // inside the samples.
  if (auto sps = H264Format::parameterSet(0, description);
      sps && declaresTooLarge(sps->data(), sps->size())) {
    return failure(H264Error{H264Error::Kind::pictureTooLarge});
  }
  auto state = std::make_unique<State>();
  state->context.reset(avcodec_alloc_context3(codec));
  state->frame.reset(av_frame_alloc());
  state->converted.reset(av_frame_alloc());
  state->packet.reset(av_packet_alloc());
  if (!state->context || !state->frame || !state->converted || !state->packet) {
    return failure(H264Error::fromStatus(AVERROR(ENOMEM)));
  }
  AVCodecContext* context = state->context.get();
  const auto& avcC = description.avcConfiguration;
  // Must come from av_malloc's family because avcodec_free_context frees it. The zeroed padding is
  // there for the bit reader, which may read past the end. A first byte of 1 tells the decoder
  // that this is an avcC record and that packets use length prefixes instead of start codes.
  context->extradata =
      static_cast<std::uint8_t*>(av_mallocz(avcC.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (context->extradata == nullptr) {
    return failure(H264Error::fromStatus(AVERROR(ENOMEM)));
  }
  std::memcpy(context->extradata, avcC.data(), avcC.size());
  context->extradata_size = static_cast<int>(avcC.size());
  // One picture in, one picture out.
  context->thread_count = 1;
  // The codec refuses larger pictures before it allocates them, also when no set could be read.
  context->max_pixels = std::int64_t{maximumSide} * maximumSide;
  context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // The decoder reads the extradata while opening, so a failure here is reported as bad parameter
  // sets whatever the status says.
  if (const int status = avcodec_open2(context, codec, nullptr); status < 0) {
    return failure(H264Error{H264Error::Kind::invalidParameterSets});
  }
  return std::unique_ptr<H264Decoder>(new H264Decoder(std::move(state)));
}

Result<BgraImage, H264Error> H264Decoder::decode(const H264Sample& sample) {
  State& state = *_state;
  if (state.invalidated) {
    return failure(H264Error::fromStatus(AVERROR_EOF));
  }
  // av_new_packet takes the size as an int and adds the padding to it, so the sum has to fit in an
  // int.
  if (sample.nal.empty() || sample.nal.size() > std::size_t{std::numeric_limits<int>::max()} -
                                                    AV_INPUT_BUFFER_PADDING_SIZE) {
    return failure(H264Error{H264Error::Kind::noOutput});
  }
  bool tooLarge = false;
  // A stream can change its size with a new SPS inside a sample, so each one is checked before the
  // codec sees it.
  forEachLengthPrefixed(sample.nal, [&](const std::uint8_t* unit, std::size_t size) {
    tooLarge = tooLarge || declaresTooLarge(unit, size);
  });
  if (tooLarge) {
    return failure(H264Error{H264Error::Kind::pictureTooLarge});
  }
  AVPacket* packet = state.packet.get();
  if (const int status = av_new_packet(packet, static_cast<int>(sample.nal.size())); status < 0) {
    return failure(H264Error::fromStatus(status));
  }
  std::memcpy(packet->data, sample.nal.data(), sample.nal.size());
  packet->pts = std::isfinite(sample.pts) ? std::llround(sample.pts * 1000) : AV_NOPTS_VALUE;
  const int sent = avcodec_send_packet(state.context.get(), packet);
  // The codec keeps its own reference to the data. Releasing ours before looking at the status
  // leaves the packet empty for the next call on both paths.
  av_packet_unref(packet);
  if (sent < 0) {
    return failure(H264Error::fromStatus(sent));
  }
  AVFrame* frame = state.frame.get();
  const int received = avcodec_receive_frame(state.context.get(), frame);
  // No picture for this sample counts as a failure here, unlike in encode, where it gives an empty
  // Output.
  if (received == AVERROR(EAGAIN)) {
    return failure(H264Error::fromStatus(-1));
  }
  if (received < 0) {
    return failure(H264Error::fromStatus(received));
  }
  // The clone shares the picture's buffers and copies no pixels. It is released on every way out,
  // and the reused frame is empty again at once.
  FramePointer decoded(av_frame_clone(frame));
  av_frame_unref(frame);
  if (!decoded) {
    return failure(H264Error::fromStatus(AVERROR(ENOMEM)));
  }
  const int width = decoded->width;
  const int height = decoded->height;
  if (width < minimumSide || height < minimumSide) {
    return failure(H264Error::fromStatus(AVERROR_INVALIDDATA));
  }
  // max_pixels bounds only the area, so a long, narrow picture can pass it; this bounds each side.
  if (width > maximumSide || height > maximumSide) {
    return failure(H264Error{H264Error::Kind::pictureTooLarge});
  }
  const auto format = static_cast<AVPixelFormat>(decoded->format);
  // The old context is handed over with release because sws_getCachedContext either returns it
  // unchanged or frees it and makes a new one. Keeping ownership here would free it twice.
  state.scale.reset(sws_getCachedContext(state.scale.release(), width, height, format, width,
                                         height, AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr,
                                         nullptr));
  if (!state.scale) {
    return failure(H264Error::fromStatus(AVERROR(EINVAL)));
  }
  // Convert with what the stream signals.
  const int colorspace = decoded->colorspace == AVCOL_SPC_BT709 ? SWS_CS_ITU709 : SWS_CS_ITU601;
  const int* coefficients = sws_getCoefficients(colorspace);
  // Set for every picture, since a reused context is matched by size and format, not by colour
  // signalling. Without a BT.709 tag the BT.601 matrix applies, and without a full-range tag
  // limited range. The output is full-range BGRA.
  sws_setColorspaceDetails(state.scale.get(), coefficients,
                           decoded->color_range == AVCOL_RANGE_JPEG ? 1 : 0, coefficients, 1, 0,
                           1 << 16, 1 << 16);
  AVFrame* converted = state.converted.get();
  // The buffer is kept while the size stays the same. A new frame has width 0, so the first
  // picture allocates it.
  if (converted->width != width || converted->height != height) {
    if (const int status = allocatePadded(converted, AV_PIX_FMT_BGRA, width, height); status < 0) {
      return failure(H264Error::fromStatus(status));
    }
  }
  sws_scale(state.scale.get(), decoded->data, decoded->linesize, 0, height, converted->data,
            converted->linesize);
  BgraImage image;
  image.width = width;
  image.height = height;
  // The image handed out has no padding between rows, while the converted frame's rows may be
  // longer, so they are copied one by one.
  image.stride = std::size_t(width) * 4;
  image.pixels.resize(image.stride * std::size_t(height));
  for (int y = 0; y < height; ++y) {
    std::memcpy(image.pixels.data() + std::size_t(y) * image.stride,
                converted->data[0] + std::size_t(y) * std::size_t(converted->linesize[0]),
                image.stride);
  }
  return image;
}

void H264Decoder::invalidate() {
  // Later decode calls fail with AVERROR_EOF; the codec context lives on until the decoder is
  // destroyed.
  _state->invalidated = true;
}

} // namespace ossel
