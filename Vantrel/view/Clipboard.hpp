// The desktop's two clipboards as the view uses them: the standard clipboard and the primary
// selection (absent where the platform has none), text in and out, the formats on offer and
// their data, and a change count per clipboard that a paste snapshot is checked against.
// Main thread only; an X11 read runs the event loop, so never call it under the terminal lock.
#pragma once

#include "Vantrel/core/terminal/TerminalTypes.hpp"

#include <QObject>
#include <QString>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::view {

// 3 to 255 bytes, one slash neither first nor last, the rest letters, digits and !#$&+-.^_.
bool isValidMimeType(std::string_view type);

// The MIME types a clipboard offers, in its order: each format's type without parameters
// when that is valid; the first of two that differ only in letter case wins. `formats` maps
// the lower-cased type to the clipboard's format.
struct MimeMapping {
  std::vector<std::string> mimeTypes;
  std::map<std::string, std::string> formats;
  std::optional<std::string> format(std::string_view mimeType) const;
};
MimeMapping mimeMapping(const std::vector<std::string>& formats);

class Clipboard final : public QObject {
public:
  explicit Clipboard(QObject* parent = nullptr);

  bool available(KittyClipboardLocation location) const;
  std::uint64_t changeCount(KittyClipboardLocation location) const;
  QString text(KittyClipboardLocation location) const;
  // The text as UTF-8 in the one buffer a paste then filters in place and moves along: the
  // clipboard's UTF-8 bytes where it offers them, with the pages of the buffer they were read
  // into given back as they are copied, else its text encoded straight into it. The buffer has
  // room for the bracketed-paste markers.
  std::vector<std::uint8_t> utf8Text(KittyClipboardLocation location) const;
  void setText(KittyClipboardLocation location, const QString& text);
  std::vector<std::string> formats(KittyClipboardLocation location) const;
  std::optional<std::vector<std::uint8_t>> data(KittyClipboardLocation location,
                                                const std::string& format) const;
  // One item of (format, data) pairs; nothing is written when the location is missing.
  KittyClipboardWriteResult
  publish(KittyClipboardLocation location,
          const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& items);

private:
  std::uint64_t _standardChanges = 0;
  std::uint64_t _primaryChanges = 0;
};

} // namespace vantrel::view
