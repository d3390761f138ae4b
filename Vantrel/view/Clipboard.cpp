/*
 * Reads and writes Qt's clipboard for the view, turning its MIME data into plain byte vectors and
 * back. Reads first ask whether the location exists, then fetch Qt's MIME object and copy the
 * bytes out. Format names go out as the clipboard spells them; the MIME mapping reduces them to
 * bare types and remembers the spelling, which a later data read needs. Two counters, raised by
 * Qt's change signals, let a caller tell whether the contents changed between two steps.
 */
#include "Vantrel/view/Clipboard.hpp"

#include "Vantrel/core/terminal/TerminalOptions.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QStringEncoder>
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

namespace vantrel::view {

namespace {

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string trimmed(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// The bytes of `source` in a vector with `room` spare bytes. A large clipboard read must not be
// held whole twice: when the buffer is ours alone, each stretch of its pages goes back to the
// system as soon as it is copied (a private page dropped that way reads as zeros, and nobody
// reads these again before the buffer is freed).
std::vector<std::uint8_t> takeBytes(QByteArray source, std::size_t room) {
  const auto size = static_cast<std::size_t>(source.size());
  std::vector<std::uint8_t> out;
  out.reserve(size + room);
  if (size == 0) return out;
  // Only a buffer with no other owner may lose its pages; a shared one can still be read
  // elsewhere. The check must come before data(), which would otherwise make a copy of a shared
  // buffer.
  const bool ours = source.isDetached();
  const char* begin = ours ? source.data() : source.constData();
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto address = reinterpret_cast<std::uintptr_t>(begin);
  // Whole pages inside the bytes only: the pages at either end hold other data too.
  std::uintptr_t released = (address + page - 1) & ~(page - 1);
  constexpr std::size_t step = std::size_t{1} << 20;
  // With 4096-byte pages and bytes starting at address 4196, the first releasable page is at 8192.
  // After the first full 1 MiB the copy has reached 1052772, which rounds down to 1052672, so 8192
  // to 1052672 is given back and the next stretch starts from there.
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(step, size - done);
    out.insert(out.end(), begin + done, begin + done + n);
    done += n;
    const std::uintptr_t copied = (address + done) & ~(page - 1);
    if (!ours || copied <= released) continue;
    ::madvise(reinterpret_cast<void*>(released), copied - released, MADV_DONTNEED);
    released = copied;
  }
  return out;
}

QClipboard::Mode modeOf(KittyClipboardLocation location) {
  return location == KittyClipboardLocation::primary ? QClipboard::Selection
                                                     : QClipboard::Clipboard;
}

} // namespace

bool isValidMimeType(std::string_view type) {
  if (type.size() < 3 || type.size() > 255) return false;
  const auto slash = type.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash == type.size() - 1) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(type[i]);
    if (i == slash) continue;
    // isalnum depends on the locale, so the test against 128 keeps the rule to ASCII; the unsigned
    // type matters because isalnum is undefined for most negative values. A second slash matches
    // neither test and is refused.
    if (std::isalnum(c) && c < 128) continue;
    if (std::string_view("!#$&+-.^_").find(static_cast<char>(c)) != std::string_view::npos)
      continue;
    return false;
  }
  return true;
}

std::optional<std::string> MimeMapping::format(std::string_view mimeType) const {
  auto it = formats.find(asciiLower(mimeType));
  if (it == formats.end()) return std::nullopt;
  return it->second;
}

MimeMapping mimeMapping(const std::vector<std::string>& formats) {
  MimeMapping mapping;
  // For example, "text/plain;charset=utf-8" followed by "TEXT/PLAIN" gives one type, text/plain,
  // mapped to the first format with its parameter. Blanks are trimmed only when there is a
  // semicolon; a bare format with a blank in it fails the validity check.
  for (const std::string& format : formats) {
    const auto semicolon = format.find(';');
    const std::string type = semicolon == std::string::npos
                                 ? format
                                 : trimmed(std::string_view(format).substr(0, semicolon));
    if (!isValidMimeType(type)) continue;
    if (!mapping.formats.emplace(asciiLower(type), format).second) continue;
    mapping.mimeTypes.push_back(type);
  }
  return mapping;
}

Clipboard::Clipboard(QObject* parent) : QObject(parent) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  connect(clipboard, &QClipboard::dataChanged, this, [this] { ++_standardChanges; });
  connect(clipboard, &QClipboard::selectionChanged, this, [this] { ++_primaryChanges; });
}

bool Clipboard::available(KittyClipboardLocation location) const {
  return location == KittyClipboardLocation::standard ||
         QGuiApplication::clipboard()->supportsSelection();
}

std::uint64_t Clipboard::changeCount(KittyClipboardLocation location) const {
  return location == KittyClipboardLocation::primary ? _primaryChanges : _standardChanges;
}

QString Clipboard::text(KittyClipboardLocation location) const {
  if (!available(location)) return {};
  return QGuiApplication::clipboard()->text(modeOf(location));
}

std::vector<std::uint8_t> Clipboard::utf8Text(KittyClipboardLocation location) const {
  if (!available(location)) return {};
  const QMimeData* mime = QGuiApplication::clipboard()->mimeData(modeOf(location));
  if (!mime) return {};
  constexpr std::size_t room = TerminalPasteControls::bracketedPasteMarkerBytes;
  const QString utf8 = QStringLiteral("text/plain;charset=utf-8");
  if (mime->hasFormat(utf8)) return takeBytes(mime->data(utf8), room);
  std::vector<std::uint8_t> out;
  const QString text = mime->text(); // shares the clipboard's data
  // An upper bound of the encoded size: a pair becomes 4 bytes, any other unit at most 3.
  std::size_t bound = 0;
  // For example, é counts 2, € counts 3 and an emoji's surrogate pair 4. A surrogate without its
  // partner counts 3, the size of the replacement character the encoder writes for it.
  for (qsizetype i = 0; i < text.size(); ++i) {
    const char16_t unit = text.at(i).unicode();
    if (unit < 0x80) {
      bound += 1;
    } else if (unit < 0x800) {
      bound += 2;
    } else if (QChar::isHighSurrogate(unit) && i + 1 < text.size() &&
               QChar::isLowSurrogate(text.at(i + 1).unicode())) {
      bound += 4;
      ++i;
    } else {
      bound += 3;
    }
  }
  // Reserve comes first so that the bound and the markers' room share one allocation; the resize
  // after encoding only shrinks, which keeps that capacity. appendToBuffer does not check the
  // space, so the bound must never be too small.
  out.reserve(bound + room);
  out.resize(bound);
  // Stateless makes a high surrogate at the very end come out as a replacement at once instead of
  // waiting in the encoder for its partner.
  QStringEncoder encoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
  char* end = encoder.appendToBuffer(reinterpret_cast<char*>(out.data()), text);
  out.resize(static_cast<std::size_t>(end - reinterpret_cast<char*>(out.data())));
  return out;
}

void Clipboard::setText(KittyClipboardLocation location, const QString& text) {
  if (!available(location)) return;
  QGuiApplication::clipboard()->setText(text, modeOf(location));
}

std::vector<std::string> Clipboard::formats(KittyClipboardLocation location) const {
  std::vector<std::string> out;
  if (!available(location)) return out;
  const QMimeData* data = QGuiApplication::clipboard()->mimeData(modeOf(location));
  if (!data) return out;
  for (const QString& format : data->formats()) out.push_back(format.toStdString());
  return out;
}

std::optional<std::vector<std::uint8_t>> Clipboard::data(KittyClipboardLocation location,
                                                         const std::string& format) const {
  // nullopt means the location or the format is missing; a format that is present but empty gives
  // an empty vector.
  if (!available(location)) return std::nullopt;
  const QMimeData* mime = QGuiApplication::clipboard()->mimeData(modeOf(location));
  const QString name = QString::fromStdString(format);
  if (!mime || !mime->hasFormat(name)) return std::nullopt;
  return takeBytes(mime->data(name), 0);
}

KittyClipboardWriteResult
Clipboard::publish(KittyClipboardLocation location,
                   const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& items) {
  if (!available(location)) return KittyClipboardWriteResult::ioError;
  auto* mime = new QMimeData;
  for (const auto& [format, bytes] : items)
    mime->setData(QString::fromStdString(format),
                  QByteArray(reinterpret_cast<const char*>(bytes.data()),
                             static_cast<qsizetype>(bytes.size())));
  // setMimeData takes ownership of the object, so it must not be deleted or used here afterwards.
  QGuiApplication::clipboard()->setMimeData(mime, modeOf(location));
  return KittyClipboardWriteResult::success;
}

} // namespace vantrel::view
