/*
 * Turns inline picture bytes into pixels the terminal can hold. decodeInlineImage gives an
 * RGBA8888 QImage that fits the caller's box, and rasterImage copies such an image into a packed
 * buffer handed to TerminalRasterImage. Both signal refusal with a null result and keep no state
 * between calls.
 */
#include "Vantrel/view/InlineImages.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <cstring>

namespace vantrel::view {

QImage decodeInlineImage(std::span<const std::uint8_t> data, int maxWidth, int maxHeight) {
  if (data.empty() || maxWidth <= 0 || maxHeight <= 0) return {};
  // The array borrows the caller's bytes without copying, so data must stay valid until the read
  // below is done.
  QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data.data()),
                                             static_cast<qsizetype>(data.size()));
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  reader.setAutoTransform(true);
  const QSize declared = reader.size();
  if (!declared.isValid() || declared.width() <= 0 || declared.height() <= 0 ||
      declared.width() > inlineImageMaximumSide || declared.height() > inlineImageMaximumSide)
    return {};
  // Widened before multiplying: 10000 x 10000 x 4 is 400,000,000 bytes and is refused, though each
  // side passes the check above.
  if (static_cast<std::int64_t>(declared.width()) * declared.height() * 4 > inlineImageMaximumBytes)
    return {};
  QImage image;
  if (!reader.read(&image) || image.isNull()) return {};
  // Shrinks but never enlarges: 2000 x 500 in a 1000 x 1000 box gets the bounds 1000 x 500 and
  // becomes 1000 x 250.
  if (image.width() > maxWidth || image.height() > maxHeight)
    image = image.scaled(std::min(image.width(), maxWidth), std::min(image.height(), maxHeight),
                         Qt::KeepAspectRatio, Qt::SmoothTransformation);
  if (image.isNull()) return {};
  return image.convertToFormat(QImage::Format_RGBA8888);
}

std::shared_ptr<TerminalRasterImage> rasterImage(std::uint32_t id, const QImage& source) {
  if (source.isNull()) return nullptr;
  const QImage image = source.format() == QImage::Format_RGBA8888
                           ? source
                           : source.convertToFormat(QImage::Format_RGBA8888);
  const std::int64_t width = image.width();
  const std::int64_t height = image.height();
  if (width < 1 || height < 1 || width > TerminalRasterImage::maximumSide ||
      height > TerminalRasterImage::maximumSide ||
      width * height > TerminalRasterImage::maximumPixels)
    return nullptr;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(width * height * 4));
  // Copied row by row because a QImage's stride need not equal width * 4.
  for (std::int64_t y = 0; y < height; ++y)
    std::memcpy(rgba.data() + y * width * 4, image.constScanLine(static_cast<int>(y)),
                static_cast<std::size_t>(width * 4));
  return TerminalRasterImage::make(id, width, height, std::move(rgba));
}

} // namespace vantrel::view
