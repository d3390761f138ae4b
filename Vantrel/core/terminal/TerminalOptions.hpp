// Configuration of a Terminal and the small public value types that appear in it: cursor
// styles, regional-indicator width, mouse vocabulary, Kitty graphics limits and the paste
// filter shared by the clipboard paths.
#pragma once

#include "Vantrel/screen/BidiPresentationState.hpp"
#include "Vantrel/screen/Color.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// The cursor shapes in DECSCUSR order (1-6 select them in this order).
enum class CursorStyle : std::uint8_t {
  blinkBlock,
  steadyBlock,
  blinkUnderline,
  steadyUnderline,
  blinkBar,
  steadyBar,
};

inline constexpr std::array<CursorStyle, 6> allCursorStyles = {
    CursorStyle::blinkBlock,      CursorStyle::steadyBlock, CursorStyle::blinkUnderline,
    CursorStyle::steadyUnderline, CursorStyle::blinkBar,    CursorStyle::steadyBar,
};

std::string_view cursorStyleTagName(CursorStyle style);
std::string_view cursorStyleDisplayName(CursorStyle style);
// The first style whose tag name equals the text exactly (case-sensitive), or none.
std::optional<CursorStyle> cursorStyleFromString(std::string_view text);

// Width of a lone regional-indicator symbol; a pair is always two columns.
enum class RegionalIndicatorWidth : std::uint8_t { wide = 0, narrow = 1 };

enum class TerminalMouseAction : std::uint32_t { press = 0, release = 1, move = 2, wheel = 3 };
enum class TerminalMouseButton : std::uint32_t {
  left = 0,
  middle = 1,
  right = 2,
  none = 3,
  wheelUp = 4,
  wheelDown = 5,
  wheelLeft = 6,
  wheelRight = 7,
};
std::optional<TerminalMouseAction> terminalMouseActionFromRaw(std::uint32_t raw);
std::optional<TerminalMouseButton> terminalMouseButtonFromRaw(std::uint32_t raw);

// Bit set over which Kitty clipboard directions a host allows; the bits belong to the
// clipboard protocol code, the terminal only carries the value.
struct KittyClipboardPolicy {
  std::uint8_t rawValue = 0;
  static constexpr std::uint8_t read = 1;
  static constexpr std::uint8_t write = 2;
  static constexpr std::uint8_t all = 3;
  bool contains(std::uint8_t bits) const { return (rawValue & bits) == bits; }
  friend bool operator==(KittyClipboardPolicy, KittyClipboardPolicy) = default;
};

struct KittyGraphicsConfiguration {
  // Which local transmission media the graphics protocol may read.
  struct LocalMediaPolicy {
    std::uint8_t rawValue = 0;
    static constexpr std::uint8_t regularFiles = 1;
    static constexpr std::uint8_t temporaryFiles = 2;
    static constexpr std::uint8_t sharedMemory = 4;
    static constexpr std::uint8_t all = 7;
    friend bool operator==(LocalMediaPolicy, LocalMediaPolicy) = default;
  };

  KittyGraphicsConfiguration() = default;
  KittyGraphicsConfiguration(std::uint32_t storageLimitBytesPerScreen,
                             LocalMediaPolicy localMediaPolicy,
                             std::optional<std::string> trustedTemporaryDirectory);

  std::uint32_t storageLimitBytesPerScreen = 10'000'000;
  LocalMediaPolicy localMediaPolicy{};

  // The directory sits in a shared immutable box so the configuration stays small; writing it
  // replaces the box and never changes one that another copy still shares.
  std::optional<std::string> trustedTemporaryDirectory() const;
  void setTrustedTemporaryDirectory(std::optional<std::string> directory);

  friend bool operator==(const KittyGraphicsConfiguration& a, const KittyGraphicsConfiguration& b);

private:
  std::shared_ptr<const std::string> _trustedTemporaryDirectory;
};

struct TerminalOptions {
  std::int64_t cols = 80;
  std::int64_t rows = 25;
  bool convertEol = false;
  std::string termName = "xterm-256color";
  CursorStyle cursorStyle = CursorStyle::blinkBlock;
  bool screenReaderMode = false;
  std::int64_t scrollback = 500;
  std::int64_t tabStopWidth = 8;
  bool enableSixelReported = true;
  KittyGraphicsConfiguration kittyGraphics{};
  Ansi256PaletteStrategy ansi256PaletteStrategy = Ansi256PaletteStrategy::base16Lab;
  RegionalIndicatorWidth regionalIndicatorWidth = RegionalIndicatorWidth::wide;
  BidiPresentationState initialBidiState{BidiSupportMode::implicit, true,
                                         BidiDirection::leftToRight, false};
  std::int64_t maximumBidiParagraphRows = 500;
  bool initialBidiArrowKeySwap = false;
  std::optional<std::string> featureReport;
  std::int64_t maximumOscBytes = 68'157'440;
  bool enableOsc8Hyperlinks = true;
  KittyClipboardPolicy kittyClipboardPolicy{};
  std::int64_t storedKittyClipboardWriteLimitBytes = 67'108'864;
  std::int64_t storedKittyClipboardMaximumRepresentations = 256;
  std::int64_t storedKittyClipboardMaximumAliases = 256;

  static constexpr std::int64_t minimumKittyClipboardWriteLimitBytes = 67'108'864;

  // The limits read back normalised; writes store the value unchanged.
  std::int64_t kittyClipboardWriteLimitBytes() const;
  void setKittyClipboardWriteLimitBytes(std::int64_t value) {
    storedKittyClipboardWriteLimitBytes = value;
  }
  std::int64_t kittyClipboardMaximumRepresentations() const;
  void setKittyClipboardMaximumRepresentations(std::int64_t value) {
    storedKittyClipboardMaximumRepresentations = value;
  }
  std::int64_t kittyClipboardMaximumAliases() const;
  void setKittyClipboardMaximumAliases(std::int64_t value) {
    storedKittyClipboardMaximumAliases = value;
  }

  std::int64_t kittyImageCacheLimitBytes() const {
    return static_cast<std::int64_t>(kittyGraphics.storageLimitBytesPerScreen);
  }
  // Clamped to 0...4,294,967,295.
  void setKittyImageCacheLimitBytes(std::int64_t value);

  // The reference configuration.
  static TerminalOptions defaults() { return TerminalOptions{}; }
};

// Filters for pasted text. The byte sets are sorted constant tables.
namespace TerminalPasteControls {

// Bytes never passed through in pasted text.
inline constexpr std::array<std::uint8_t, 6> fixedDisallowedBytes = {0x00, 0x04, 0x05,
                                                                     0x08, 0x1B, 0x7F};
// Control characters a line discipline would act on: the default of the delegate's
// terminalControlBytesForPaste.
inline constexpr std::array<std::uint8_t, 10> approximateTerminalControlBytes = {
    0x03, 0x0F, 0x11, 0x12, 0x13, 0x15, 0x16, 0x17, 0x1A, 0x1C};

// True when the bytes contain the end-of-paste marker, or a line feed while not bracketed.
bool needsPasteConfirmation(std::span<const std::uint8_t> bytes, bool bracketed);

// Spare capacity that lets a bracketed paste take its markers without moving to a new buffer.
inline constexpr std::size_t bracketedPasteMarkerBytes = 12;

// Turns a paste into the bytes to send, in place; false, with the bytes untouched, when the user
// must confirm first.
bool preparePasteInPlace(std::vector<std::uint8_t>& bytes, bool bracketed,
                         std::span<const std::uint8_t> disallowed, bool allowUnsafe);

// The same for bytes the caller keeps: the bytes to send, or none when the user must confirm.
std::optional<std::vector<std::uint8_t>> preparePaste(std::span<const std::uint8_t> bytes,
                                                      bool bracketed,
                                                      std::span<const std::uint8_t> disallowed,
                                                      bool allowUnsafe);

} // namespace TerminalPasteControls

} // namespace vantrel
