/*
 * Turns both images into the same 32-bit format and compares them pixel by pixel, counting the
 * pixels that differ too much and painting a diff image in the same pass. Checks run from cheapest
 * to dearest: an update request rewrites the golden and returns before anything is compared, then
 * a golden that can't be loaded or has another size fails early with only the actual image saved.
 * The diff is written only when the pixel count fails.
 */
#include "GoldenImage.hpp"

#include <QDir>
#include <cstdlib>
#include <cstring>

namespace vantrel::testing {

namespace {

constexpr int channelTolerance = 2;
constexpr double pixelFraction = 0.001;

QString goldenPath(const std::string& name) {
  return QString::fromStdString(std::string(PELLMOOR_TEST_DATA_DIR) + "/view/golden/" + name +
                                ".png");
}

QString failureDirectory() {
  // An unset and an empty TMPDIR both fall back to /tmp.
  const char* base = std::getenv("TMPDIR");
  QDir dir(QString::fromUtf8(base && *base ? base : "/tmp"));
  dir.mkpath(QStringLiteral("vantrel-view-goldens"));
  return dir.filePath(QStringLiteral("vantrel-view-goldens"));
}

} // namespace

GoldenResult compareWithGolden(const QImage& rendered, const std::string& name) {
  const QImage actual = rendered.convertToFormat(QImage::Format_ARGB32);
  const QString path = goldenPath(name);
  const char* update = std::getenv("PELLMOOR_UPDATE_GOLDENS");
  if (update && std::strcmp(update, "1") == 0) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!actual.save(path)) return {false, "cannot write " + path.toStdString()};
    return {true, "rewrote " + path.toStdString()};
  }
  QImage golden(path);
  const QString out = failureDirectory();
  const QString actualPath = out + "/" + QString::fromStdString(name) + ".actual.png";
  if (golden.isNull()) {
    actual.save(actualPath);
    return {false,
            "no golden " + path.toStdString() + "; actual written to " + actualPath.toStdString()};
  }
  // The scan lines below are read as QRgb, which needs 32-bit ARGB on both sides, whatever format
  // the PNG loaded as.
  golden = golden.convertToFormat(QImage::Format_ARGB32);
  if (golden.size() != actual.size()) {
    actual.save(actualPath);
    return {false, "size differs from " + path.toStdString() + "; actual written to " +
                       actualPath.toStdString()};
  }
  QImage diff(actual.size(), QImage::Format_ARGB32);
  diff.fill(Qt::black);
  qint64 outside = 0;
  for (int y = 0; y < actual.height(); ++y) {
    const QRgb* a = reinterpret_cast<const QRgb*>(actual.constScanLine(y));
    const QRgb* g = reinterpret_cast<const QRgb*>(golden.constScanLine(y));
    QRgb* d = reinterpret_cast<QRgb*>(diff.scanLine(y));
    for (int x = 0; x < actual.width(); ++x) {
      const int dr = std::abs(qRed(a[x]) - qRed(g[x]));
      const int dg = std::abs(qGreen(a[x]) - qGreen(g[x]));
      const int db = std::abs(qBlue(a[x]) - qBlue(g[x]));
      const int da = std::abs(qAlpha(a[x]) - qAlpha(g[x]));
      // The worst channel decides, alpha included: a difference of 2 passes, 3 counts the pixel
      // once.
      if (std::max({dr, dg, db, da}) > channelTolerance) {
        ++outside;
        d[x] = qRgb(255, 0, 255);
      } else {
        // A third of the golden's gray is at most 85, so the magenta pixels stand out against a
        // dim picture.
        d[x] = qRgb(qGray(g[x]) / 3, qGray(g[x]) / 3, qGray(g[x]) / 3);
      }
    }
  }
  const qint64 total = static_cast<qint64>(actual.width()) * actual.height();
  // For a 160 × 96 image the limit is 15.36, so 15 pixels outside pass and 16 fail.
  if (static_cast<double>(outside) <= pixelFraction * static_cast<double>(total)) return {true, {}};
  const QString diffPath = out + "/" + QString::fromStdString(name) + ".diff.png";
  actual.save(actualPath);
  diff.save(diffPath);
  return {false, std::to_string(outside) + " of " + std::to_string(total) + " pixels differ from " +
                     path.toStdString() + "; wrote " + actualPath.toStdString() + " and " +
                     diffPath.toStdString()};
}

} // namespace vantrel::testing
