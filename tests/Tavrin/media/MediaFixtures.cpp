/*
 * Builds small media files in code. The still-image writers start from a computed gradient or byte
 * pattern, or, for the bare PNG, from chunks put together by hand, and leave the file at the given
 * path. The two FFmpeg writers share one path: open muxer and encoder, write the header, pass
 * frame after frame through drain, flush it with a null frame, then write the trailer. Failures
 * surface as gtest assertions, except in the HEIC writer, which reports them through its result.
 */
#include "MediaFixtures.hpp"

#include <QBuffer>
#include <QImage>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <libheif/heif.h>
#include <random>
#include <zlib.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
}

namespace tavrin::mediatest {

namespace fs = std::filesystem;

namespace {

QImage gradient(int w, int h) {
  QImage image(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) {
    // Rows are fetched one by one because QImage may pad scan lines. The divisions keep channels
    // below 255: with w = 200 the last column gives 199 * 255 / 200 = 253.
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x) row[x] = qRgb(x * 255 / w, y * 255 / h, 128);
  }
  return image;
}

void writeBytes(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

void bigEndian(std::string& out, std::uint32_t value, int bytes) {
  // Starts at the highest of the requested bytes, so 0x0112 in 2 bytes gives 01 then 12. Bits
  // above the requested width are dropped.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Encodes the frames `send` gives until it returns false, then flushes.
void drain(AVCodecContext* codec, AVFormatContext* format, AVStream* stream, AVFrame* frame) {
  // Takes one frame, then writes whatever packets the encoder has finished, which may be none. A
  // null frame switches the encoder to flushing, so it must come last, after which no more frames
  // are accepted.
  ASSERT_GE(avcodec_send_frame(codec, frame), 0);
  AVPacket* packet = av_packet_alloc();
  while (avcodec_receive_packet(codec, packet) == 0) {
    // Encoder timestamps count in the codec's time base, while writing the header may have given
    // the stream another one. Without the rescale the file would play at the wrong speed.
    av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
    packet->stream_index = stream->index;
    // The muxer takes over the packet's data and leaves the packet blank, so the loop can reuse
    // it.
    ASSERT_GE(av_interleaved_write_frame(format, packet), 0);
  }
  av_packet_free(&packet);
}

} // namespace

void writeJpeg(const fs::path& file, int w, int h, std::optional<int> orientation) {
  QByteArray encoded;
  QBuffer buffer(&encoded);
  buffer.open(QIODevice::WriteOnly);
  ASSERT_TRUE(gradient(w, h).save(&buffer, "JPEG", 90));
  std::string bytes(encoded.constData(), static_cast<std::size_t>(encoded.size()));
  if (orientation) {
    // APP1 "Exif": a big-endian TIFF header and one IFD with the orientation tag.
    std::string tiff = std::string("MM\0*", 4);
    // The IFD offset counts from the start of the TIFF header, and 8 places it right after these
    // first eight bytes.
    bigEndian(tiff, 8, 4);
    bigEndian(tiff, 1, 2);      // one entry
    bigEndian(tiff, 0x0112, 2); // orientation
    bigEndian(tiff, 3, 2);      // SHORT
    bigEndian(tiff, 1, 4);      // one value
    bigEndian(tiff, static_cast<std::uint32_t>(*orientation), 2);
    // The value field is four bytes wide and a SHORT fills the first two, so two bytes of padding
    // follow.
    bigEndian(tiff, 0, 2);
    bigEndian(tiff, 0, 4); // no next IFD
    std::string segment = std::string("Exif\0\0", 6) + tiff;
    std::string app1("\xFF\xE1", 2);
    // The APP1 length counts its own two bytes but not the marker. Here the TIFF part is 26 bytes
    // and the segment 32, so 34 is written.
    bigEndian(app1, static_cast<std::uint32_t>(segment.size() + 2), 2);
    // Offset 2 is just behind the start-of-image marker, which has to stay first in the file.
    bytes.insert(2, app1 + segment);
  }
  writeBytes(file, bytes);
}

void writePng(const fs::path& file, int w, int h, bool noise) {
  QImage image = gradient(w, h);
  if (noise) {
    // The fixed seed gives the same pixels on every run, so the file size stays stable too.
    std::mt19937 random(7);
    for (int y = 0; y < h; ++y) {
      auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
      for (int x = 0; x < w; ++x) row[x] = random() | 0xFF000000u;
    }
  }
  ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
}

void writePngHeader(const fs::path& file, int w, int h) {
  std::string header("IHDR", 4);
  bigEndian(header, static_cast<std::uint32_t>(w), 4);
  bigEndian(header, static_cast<std::uint32_t>(h), 4);
  header += std::string("\x08\x02\x00\x00\x00", 5);
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  // The length covers the chunk data alone: 4 bytes of width, 4 of height and the 5 above make 13.
  // The CRC below also covers the chunk type, which is why header starts with "IHDR".
  bigEndian(bytes, 13, 4);
  bytes += header;
  bigEndian(bytes,
            static_cast<std::uint32_t>(
                crc32(0, reinterpret_cast<const Bytef*>(header.data()), header.size())),
            4);
  // An empty IDAT: readers stop at the first one to report the size.
  bigEndian(bytes, 0, 4);
  bytes += "IDAT";
  bigEndian(bytes, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("IDAT"), 4)),
            4);
  bigEndian(bytes, 0, 4);
  bytes += "IEND";
  bigEndian(bytes, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>("IEND"), 4)),
            4);
  writeBytes(file, bytes);
}

bool writeHeic(const fs::path& file, int w, int h) {
  if (!heif_have_encoder_for_format(heif_compression_HEVC)) return false;
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_image* image = nullptr;
  // The chain stops at the first failing step. Later pointers then stay null, which the cleanup
  // below checks before releasing.
  bool ok =
      heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code ==
          heif_error_Ok &&
      heif_image_create(w, h, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image).code ==
          heif_error_Ok &&
      heif_image_add_plane(image, heif_channel_interleaved, w, h, 8).code == heif_error_Ok;
  if (ok) {
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    // Rows are stride bytes apart, which can be more than w * 3. The sum wraps at 256 through the
    // cast.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w * 3; ++x) plane[y * stride + x] = static_cast<std::uint8_t>(x + y);
    heif_encoder_set_lossy_quality(encoder, 50);
    ok = heif_context_encode_image(context, image, encoder, nullptr, nullptr).code ==
             heif_error_Ok &&
         heif_context_write_to_file(context, file.c_str()).code == heif_error_Ok;
  }
  if (image) heif_image_release(image);
  if (encoder) heif_encoder_release(encoder);
  heif_context_free(context);
  return ok;
}

void writeVideo(const fs::path& file, int w, int h, double seconds, int fps, int rotation) {
  AVFormatContext* format = nullptr;
  ASSERT_GE(avformat_alloc_output_context2(&format, nullptr, nullptr, file.c_str()), 0);
  const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  ASSERT_TRUE(encoder);
  AVStream* stream = avformat_new_stream(format, nullptr);
  AVCodecContext* codec = avcodec_alloc_context3(encoder);
  codec->width = w;
  codec->height = h;
  codec->time_base = {1, fps};
  codec->framerate = {fps, 1};
  codec->pix_fmt = AV_PIX_FMT_YUV420P;
  codec->gop_size = fps;
  codec->bit_rate = 400'000;
  // Containers with this flag want the codec setup in their header instead of in the stream, and
  // the encoder must know that before it is opened.
  if (format->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  ASSERT_GE(avcodec_open2(codec, encoder, nullptr), 0);
  ASSERT_GE(avcodec_parameters_from_context(stream->codecpar, codec), 0);
  stream->time_base = codec->time_base;
  // The matrix has to be attached before the header is written, since the muxer stores it there.
  // The pixels themselves are not turned.
  if (rotation) {
    auto* matrix = reinterpret_cast<std::int32_t*>(
        av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t)));
    av_display_rotation_set(matrix, rotation);
  }
  ASSERT_GE(avio_open(&format->pb, file.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(format, nullptr), 0);
  AVFrame* frame = av_frame_alloc();
  frame->format = codec->pix_fmt;
  frame->width = w;
  frame->height = h;
  ASSERT_GE(av_frame_get_buffer(frame, 0), 0);
  // Adding 0.5 rounds to the nearest frame: 1.25 s at 10 fps is 12.5, which gives 13 frames.
  const int count = static_cast<int>(seconds * fps + 0.5);
  for (int i = 0; i < count; ++i) {
    // The encoder may still hold the previous frame's buffer, so the frame gets its own copy if
    // needed before it is overwritten.
    ASSERT_GE(av_frame_make_writable(frame), 0);
    for (int y = 0; y < h; ++y)
      std::memset(frame->data[0] + y * frame->linesize[0], (i * 20 + y) & 0xFF,
                  static_cast<std::size_t>(w));
    // The two chroma planes have half the width and height, and 128 is neutral, so the picture is
    // grey with brightness bands that shift by 20 per frame.
    for (int p = 1; p < 3; ++p)
      for (int y = 0; y < h / 2; ++y)
        std::memset(frame->data[p] + y * frame->linesize[p], 128, static_cast<std::size_t>(w / 2));
    frame->pts = i;
    drain(codec, format, stream, frame);
  }
  drain(codec, format, stream, nullptr);
  ASSERT_GE(av_write_trailer(format), 0);
  av_frame_free(&frame);
  avcodec_free_context(&codec);
  // The output must stay open until the trailer is written, and be closed while format still
  // exists to reach it.
  avio_closep(&format->pb);
  avformat_free_context(format);
}

void writeAudioOnly(const fs::path& file) {
  AVFormatContext* format = nullptr;
  // Naming "mov" fixes the container whatever the file's extension is.
  ASSERT_GE(avformat_alloc_output_context2(&format, nullptr, "mov", file.c_str()), 0);
  const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_PCM_S16LE);
  ASSERT_TRUE(encoder);
  AVStream* stream = avformat_new_stream(format, nullptr);
  AVCodecContext* codec = avcodec_alloc_context3(encoder);
  codec->sample_fmt = AV_SAMPLE_FMT_S16;
  codec->sample_rate = 8000;
  av_channel_layout_default(&codec->ch_layout, 1);
  codec->time_base = {1, 8000};
  ASSERT_GE(avcodec_open2(codec, encoder, nullptr), 0);
  ASSERT_GE(avcodec_parameters_from_context(stream->codecpar, codec), 0);
  stream->time_base = codec->time_base;
  ASSERT_GE(avio_open(&format->pb, file.c_str(), AVIO_FLAG_WRITE), 0);
  ASSERT_GE(avformat_write_header(format, nullptr), 0);
  AVFrame* frame = av_frame_alloc();
  frame->format = codec->sample_fmt;
  // Ten frames of 800 samples at 8000 Hz make the one second. A frame is 800 mono samples of 2
  // bytes, hence the 1600 bytes cleared below, and pts counts samples.
  frame->nb_samples = 800;
  frame->sample_rate = 8000;
  av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
  ASSERT_GE(av_frame_get_buffer(frame, 0), 0);
  for (int i = 0; i < 10; ++i) {
    ASSERT_GE(av_frame_make_writable(frame), 0);
    std::memset(frame->data[0], 0, 1600);
    frame->pts = i * 800;
    drain(codec, format, stream, frame);
  }
  drain(codec, format, stream, nullptr);
  ASSERT_GE(av_write_trailer(format), 0);
  av_frame_free(&frame);
  avcodec_free_context(&codec);
  avio_closep(&format->pb);
  avformat_free_context(format);
}

} // namespace tavrin::mediatest
