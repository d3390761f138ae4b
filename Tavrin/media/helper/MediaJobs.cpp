/*
 * Decodes uploaded images and videos with Qt, libheif and FFmpeg; runJob picks one job from its
 * arguments, and the answer is JSON with either the results or a single "failure" name. phoneCopy
 * and prepareImage probe the size first, refuse too many pixels before decoding, then write a
 * picture of limited size. prepareVideo opens the container, lets frameAt seek and decode around
 * each chosen time, and saves the frames as JPEG files. Every picture is written by writeImage, so
 * an output path must not exist beforehand.
 */
#include "Tavrin/media/helper/MediaJobs.hpp"

#include "Tavrin/media/UploadPolicy.hpp"

#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QTransform>
#include <algorithm>
#include <cmath>
#include <fcntl.h>
#include <fstream>
#include <libheif/heif.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

namespace tavrin::mediajobs {

using nlohmann::json;

namespace {

json failed(std::string_view which) {
  return json{{"failure", which}};
}

// Goes by content, not by the file's name. A file too short to fill the 12 bytes is not HEIC.
bool isHeic(const std::string& file) {
  std::array<std::uint8_t, 12> head{};
  std::ifstream in(file, std::ios::binary);
  if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) return false;
  auto sniffed = UploadPolicy::sniff(head);
  return sniffed && sniffed->ext == "heic";
}

// Shrinks but never enlarges: 4000x3000 with a limit of 2048 becomes 2048x1536. The lower bound of
// 1 matters for very thin pictures, as 10000x2 would otherwise round to a height of 0.
QSize fitted(QSize size, int maxSide) {
  const int longest = std::max(size.width(), size.height());
  if (longest <= maxSide) return size;
  const double scale = double(maxSide) / longest;
  return QSize(std::max(1, int(std::lround(size.width() * scale))),
               std::max(1, int(std::lround(size.height() * scale))));
}

// A HEIC image: libheif applies its own rotation and mirror boxes, so it is never turned again.
struct Heic {
  std::unique_ptr<heif_context, void (*)(heif_context*)> context{heif_context_alloc(),
                                                                 heif_context_free};
  heif_image_handle* handle = nullptr;
  // This body runs before the members are destroyed, so the handle is released while its context
  // still exists.
  ~Heic() {
    if (handle) heif_image_handle_release(handle);
  }
  bool open(const std::string& file) {
    if (!context) return false;
    if (heif_context_read_from_file(context.get(), file.c_str(), nullptr).code != heif_error_Ok)
      return false;
    return heif_context_get_primary_image_handle(context.get(), &handle).code == heif_error_Ok;
  }
  // Needs a successful open, as does decode. The size is the one after the file's own rotation.
  QSize size() const {
    return QSize(heif_image_handle_get_width(handle), heif_image_handle_get_height(handle));
  }
  QImage decode() const {
    heif_image* image = nullptr;
    if (heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, nullptr)
            .code != heif_error_Ok)
      return {};
    int stride = 0;
    const std::uint8_t* plane =
        heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    QImage out;
    // The inner QImage only points into libheif's plane, so copy() must happen before the image is
    // released below. The stride is passed on because rows may be padded.
    if (plane)
      out = QImage(plane, heif_image_get_width(image, heif_channel_interleaved),
                   heif_image_get_height(image, heif_channel_interleaved), stride,
                   QImage::Format_RGB888)
                .copy();
    heif_image_release(image);
    return out;
  }
};

// The stored size of an image, and whether its orientation turns it by a quarter.
struct Probe {
  QSize stored;
  bool quarterTurn = false;
  bool heic = false;
};

std::optional<Probe> probe(const std::string& file) {
  if (isHeic(file)) {
    Heic heic;
    if (!heic.open(file)) return std::nullopt;
    // No quarter turn is noted because the size libheif gives has the rotation in it already;
    // noting one would swap the sides twice.
    return Probe{heic.size(), false, true};
  }
  QImageReader reader(QString::fromStdString(file));
  // The store hands over files ending in ".part", so the format has to come from the content.
  reader.setDecideFormatFromContent(true);
  if (!reader.canRead()) return std::nullopt;
  // The size is asked for without decoding the picture, which lets callers refuse a huge image
  // before memory is spent on its pixels.
  const QSize size = reader.size();
  if (!size.isValid() || size.width() < 1 || size.height() < 1) return std::nullopt;
  // Qt sets this bit for 270 degrees and for the mirrored quarter turns as well, so one test
  // covers all cases where width and height change places.
  return Probe{size, (reader.transformation() & QImageIOHandler::TransformationRotate90) != 0,
               false};
}

// Image 0, orientation applied, at most `maxSide` pixels a side; decoded at the reduced size
// where the format allows.
QImage thumbnail(const std::string& file, const Probe& probe, int maxSide) {
  if (probe.heic) {
    Heic heic;
    if (!heic.open(file)) return {};
    QImage full = heic.decode();
    if (full.isNull()) return {};
    const QSize target = fitted(full.size(), maxSide);
    return target == full.size()
               ? full
               : full.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  }
  QImageReader reader(QString::fromStdString(file));
  reader.setDecideFormatFromContent(true);
  reader.setAutoTransform(true);
  // The reader scales before it applies the orientation, so the target is worked out from the
  // stored size. A later quarter turn swaps the sides, and the longer one still fits.
  const QSize target = fitted(probe.stored, maxSide);
  if (target != probe.stored) reader.setScaledSize(target);
  return reader.read();
}

// Written to a new file of the owner's only; an existing file or a link in its place fails.
bool writeImage(const QImage& image, const char* format, const std::string& file, int quality) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  QFile out;
  // Once open succeeds, QFile owns the descriptor and closes it; only when it fails must it be
  // closed here.
  if (!out.open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
    ::close(fd);
    ::unlink(file.c_str());
    return false;
  }
  QImageWriter writer(&out, format);
  // A negative quality leaves the writer's default, as the PNG call does.
  if (quality >= 0) writer.setQuality(quality);
  // The flush brings out write errors that would otherwise show only at close, so a full disk
  // counts as failure and the partial file is removed.
  const bool ok = writer.write(image) && out.flush();
  out.close();
  if (!ok) ::unlink(file.c_str());
  return ok;
}

// Widened before multiplying: 50,000 x 50,000 is 2,500,000,000, more than a 32-bit int holds.
bool tooManyPixels(QSize size) {
  return static_cast<long long>(size.width()) * size.height() > maxPixels;
}

} // namespace

json pixelSize(const std::string& file) {
  auto info = probe(file);
  if (!info) return failed("unreadable");
  QSize size = info->stored;
  if (info->quarterTurn) size.transpose();
  return json{{"width", size.width()}, {"height", size.height()}};
}

// Leaves the source in place. The answer holds the size of the copy as written, after orientation
// and scaling.
json phoneCopy(const std::string& source, const std::string& out, int maxSide, int quality) {
  auto info = probe(source);
  if (!info) return failed("unreadable");
  if (tooManyPixels(info->stored)) return failed("tooManyPixels");
  QImage image = thumbnail(source, *info, maxSide);
  if (image.isNull() || !writeImage(image, "jpeg", out, quality)) return failed("unreadable");
  return json{{"width", image.width()}, {"height", image.height()}};
}

// Uses up its source, which is deleted once the output is written; each failure returns before
// that and leaves it. The output path comes without extension, and the one added tells which
// branch was taken.
json prepareImage(const std::string& source, const std::string& ext, const std::string& output) {
  auto info = probe(source);
  if (!info) return failed("unreadable");
  if (tooManyPixels(info->stored)) return failed("tooManyPixels");
  struct stat status {};
  // A size that cannot be read counts as the largest possible, which rules out the PNG branch and
  // leads to JPEG.
  const long long fileSize =
      ::stat(source.c_str(), &status) == 0 ? status.st_size : std::numeric_limits<long long>::max();
  std::string file;
  QSize size;
  if (ext == "png" && !info->heic &&
      std::max(info->stored.width(), info->stored.height()) <= agentSide &&
      fileSize <= maxPngBytes) {
    QImageReader reader(QString::fromStdString(source));
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(false);
    QImage full = reader.read();
    if (!full.isNull()) {
      file = output + ".png";
      if (!writeImage(full, "png", file, -1)) return failed("unreadable");
      size = info->stored;
      if (info->quarterTurn) size.transpose();
    }
  }
  // Reached with no file when the image is not a small enough PNG, or when decoding it as one
  // failed; it then becomes a JPEG of at most agentSide.
  if (file.empty()) {
    QImage image = thumbnail(source, *info, agentSide);
    if (image.isNull()) return failed("unreadable");
    file = output + ".jpg";
    if (!writeImage(image, "jpeg", file, agentJpegQuality)) return failed("unreadable");
    size = image.size();
  }
  ::unlink(source.c_str());
  return json{{"path", file}, {"width", size.width()}, {"height", size.height()}};
}

namespace {

// Owns everything FFmpeg allocates for one video. The free functions accept null, so prepareVideo
// may return at any stage of setting it up.
struct Video {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  int stream = -1;
  ~Video() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }
};

// Quarter turns clockwise the picture is shown with.
int quarterTurns(const AVStream* stream) {
  const auto* matrix = reinterpret_cast<const std::int32_t*>(
      av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr));
  if (!matrix) return 0;
  // FFmpeg gives the angle counterclockwise, hence the minus sign. A matrix without a usable
  // rotation yields NaN, which counts as no turn.
  const double degrees = -av_display_rotation_get(matrix);
  if (!std::isfinite(degrees)) return 0;
  // The remainder of a negative number is negative in C++, so 4 is added: -90 degrees gives -1,
  // then 3, which is three quarter turns clockwise.
  return ((static_cast<int>(std::lround(degrees / 90)) % 4) + 4) % 4;
}

QImage toImage(const AVFrame* frame, int turns) {
  if (frame->width < 1 || frame->height < 1) return {};
  QSize target = fitted(QSize(frame->width, frame->height), agentSide);
  SwsContext* scaler = sws_getContext(
      frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), target.width(),
      target.height(), AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!scaler) return {};
  // The scaler may write past the end of a row with its vector stores: it gets a padded
  // buffer of its own, copied into the image afterwards.
  const int stride = (target.width() * 3 + 63) / 64 * 64;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(stride) * (target.height() + 2) + 64);
  std::uint8_t* planes[4] = {buffer.data(), nullptr, nullptr, nullptr};
  int strides[4] = {stride, 0, 0, 0};
  const int rows =
      sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
  sws_freeContext(scaler);
  if (rows <= 0) return {};
  // The copy is needed because `buffer` goes away when the function returns.
  QImage image =
      QImage(buffer.data(), target.width(), target.height(), stride, QImage::Format_RGB888).copy();
  if (turns == 0) return image;
  return image.transformed(QTransform().rotate(90.0 * turns));
}

// The frame nearest to `time` within the tolerance, decoded from the keyframe before it.
std::optional<std::pair<QImage, double>> frameAt(Video& video, double time, int turns) {
  AVStream* stream = video.format->streams[video.stream];
  const double base = av_q2d(stream->time_base);
  if (base <= 0) return std::nullopt;
  // Turns seconds into the stream's own ticks: with a time base of 1/512, 2.5 s is tick 1280. The
  // stream's start is added because its timestamps need not begin at 0.
  const auto target = static_cast<std::int64_t>(time / base) +
                      (stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0);
  // When the seek fails, decoding starts from the beginning and runs forward to the wanted time.
  if (av_seek_frame(video.format, video.stream, target, AVSEEK_FLAG_BACKWARD) < 0)
    av_seek_frame(video.format, video.stream, 0, AVSEEK_FLAG_BACKWARD);
  // Drops frames left from the previous call and ends its draining state; without this, a decoder
  // that had reached the end of the file would take no more packets.
  avcodec_flush_buffers(video.codec);
  std::optional<std::pair<QImage, double>> best;
  bool draining = false;
  // Bounds the work on a file that never gets to the wanted time.
  for (int guard = 0; guard < 100'000; ++guard) {
    int got = avcodec_receive_frame(video.codec, video.frame);
    if (got == AVERROR(EAGAIN)) {
      if (draining) break;
      const int read = av_read_frame(video.format, video.packet);
      if (read < 0) {
        // At the end of the file the null packet makes the decoder give out the frames it still
        // holds; after the last one it returns an end code, and the loop stops at `got < 0`.
        draining = true;
        avcodec_send_packet(video.codec, nullptr);
        continue;
      }
      if (video.packet->stream_index == video.stream)
        avcodec_send_packet(video.codec, video.packet);
      av_packet_unref(video.packet);
      continue;
    }
    if (got < 0) break;
    std::int64_t pts = video.frame->best_effort_timestamp;
    if (pts == AV_NOPTS_VALUE) pts = video.frame->pts;
    // Takes off the start added for the seek, so `at` counts from 0 like `time`.
    if (pts != AV_NOPTS_VALUE && stream->start_time != AV_NOPTS_VALUE) pts -= stream->start_time;
    // A frame without a timestamp is treated as lying exactly at the wanted time, so it ends the
    // search.
    const double at = pts == AV_NOPTS_VALUE ? time : pts * base;
    if (at > time + frameTolerance) break;
    // Frames within the tolerance before `time` replace one another, so the latest is kept. The
    // first one at or after `time` ends the search, and one beyond the tolerance ends it unused.
    if (at >= time - frameTolerance) {
      QImage image = toImage(video.frame, turns);
      if (!image.isNull()) best = {std::move(image), at};
      if (at >= time) break;
    }
    av_frame_unref(video.frame);
  }
  av_frame_unref(video.frame);
  return best;
}

} // namespace

json prepareVideo(const std::string& path, const std::string& framesFolder,
                  const std::vector<double>& fixedTimes) {
  Video video;
  if (!video.frame || !video.packet) return failed("unreadable");
  av_log_set_level(AV_LOG_QUIET);
  if (avformat_open_input(&video.format, path.c_str(), nullptr, nullptr) < 0)
    return failed("unreadable");
  if (avformat_find_stream_info(video.format, nullptr) < 0) return failed("unreadable");
  // The container's duration is in units of 1 / AV_TIME_BASE seconds. An unknown one becomes 0,
  // for which frameTimes asks for the single time 0.
  double seconds =
      video.format->duration != AV_NOPTS_VALUE ? double(video.format->duration) / AV_TIME_BASE : 0;
  if (!std::isfinite(seconds)) seconds = 0;
  const AVCodec* decoder = nullptr;
  video.stream = av_find_best_stream(video.format, AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0);
  if (video.stream == AVERROR_STREAM_NOT_FOUND) return failed("noVideoTrack");
  if (video.stream < 0 || !decoder) return failed("unreadable");
  AVStream* stream = video.format->streams[video.stream];
  const int turns = quarterTurns(stream);
  int width = stream->codecpar->width, height = stream->codecpar->height;
  // The reported size is the one shown, so an odd number of quarter turns swaps the sides.
  if (turns % 2) std::swap(width, height);
  video.codec = avcodec_alloc_context3(decoder);
  if (!video.codec || avcodec_parameters_to_context(video.codec, stream->codecpar) < 0 ||
      avcodec_open2(video.codec, decoder, nullptr) < 0)
    return failed("unreadable");
  // The folder must be new: one that already exists is a failure, so frames of two runs never mix.
  if (::mkdir(framesFolder.c_str(), 0700) != 0) return failed("unreadable");
  const std::vector<double> times =
      fixedTimes.empty() ? UploadPolicy::frameTimes(seconds) : fixedTimes;
  json frames = json::array();
  for (std::size_t i = 0; i < times.size(); ++i) {
    auto frame = frameAt(video, times[i], turns);
    // A time with no usable frame is skipped. File numbers follow the list of times, so a miss at
    // the second leaves f01.jpg and f03.jpg; the job fails only if no frame is found at all.
    if (!frame) continue;
    char name[32];
    std::snprintf(name, sizeof name, "f%02zu.jpg", i + 1);
    const std::string file = framesFolder + "/" + name;
    if (!writeImage(frame->first, "jpeg", file, frameJpegQuality)) return failed("unreadable");
    frames.push_back(
        json{{"path", file}, {"time", std::isfinite(frame->second) ? frame->second : times[i]}});
  }
  if (frames.empty()) return failed("unreadable");
  return json{{"duration", seconds},
              {"width", std::abs(width)},
              {"height", std::abs(height)},
              {"frames", frames}};
}

// The count includes the job's name. An unknown name or a wrong number of arguments gives the same
// "unreadable" as a broken file. The video job passes no fixed times, so they are chosen from the
// duration.
json runJob(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "size") return pixelSize(args[1]);
  if (args.size() == 3 && args[0] == "phone-copy") return phoneCopy(args[1], args[2], 2048, 82);
  if (args.size() == 4 && args[0] == "prepare-image")
    return prepareImage(args[1], args[2], args[3]);
  if (args.size() == 3 && args[0] == "prepare-video") return prepareVideo(args[1], args[2], {});
  return failed("unreadable");
}

} // namespace tavrin::mediajobs
