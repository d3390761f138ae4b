/*
 * Converts names and raw numbers into option values, keeps numeric limits in range and filters
 * pasted text. Unknown names and numbers yield none instead of a nearby value. The clipboard
 * limits are stored as given and corrected on reading, while the image cache limit is clamped on
 * writing. A paste is first checked for confirmation unless allowUnsafe is set, then mapped
 * through a byte table, then given its markers if bracketed.
 */
#include "Vantrel/core/terminal/TerminalOptions.hpp"

#include "Vantrel/core/terminal/TerminalTypes.hpp"

#include <algorithm>
#include <array>

namespace vantrel {

namespace {

struct CursorStyleNames {
  std::string_view tag;
  std::string_view display;
};

// Indexed by the numeric value of CursorStyle, so the rows must stay in the enum's order:
// steadyBlock is 1 and picks the second row.
constexpr std::array<CursorStyleNames, 6> cursorStyleNames = {{
    {"blinkBlock", "Blinking Block"},
    {"steadyBlock", "Steady Block"},
    {"blinkUnderline", "Blinking Underline"},
    {"steadyUnderline", "Steady Underline"},
    {"blinkBar", "Blinking Bar"},
    {"steadyBar", "Steady Bar"},
}};

} // namespace

std::string_view cursorStyleTagName(CursorStyle style) {
  return cursorStyleNames[static_cast<std::size_t>(style)].tag;
}

std::string_view cursorStyleDisplayName(CursorStyle style) {
  return cursorStyleNames[static_cast<std::size_t>(style)].display;
}

// Matches tags only, so "steadyBar" is found and the display name "Steady Bar" is not.
std::optional<CursorStyle> cursorStyleFromString(std::string_view text) {
  for (CursorStyle style : allCursorStyles)
    if (cursorStyleTagName(style) == text) return style;
  return std::nullopt;
}

std::optional<TerminalMouseAction> terminalMouseActionFromRaw(std::uint32_t raw) {
  // The cast would accept any number, so the bound has to follow the last enumerator, wheel = 3.
  if (raw > 3) return std::nullopt;
  return static_cast<TerminalMouseAction>(raw);
}

std::optional<TerminalMouseButton> terminalMouseButtonFromRaw(std::uint32_t raw) {
  if (raw > 7) return std::nullopt;
  return static_cast<TerminalMouseButton>(raw);
}

std::optional<ProgressReportState> progressReportStateFromRaw(std::int64_t raw) {
  // The input is signed, so both ends are tested before the cast: -1 and 5 give none.
  if (raw < 0 || raw > 4) return std::nullopt;
  return static_cast<ProgressReportState>(raw);
}

KittyGraphicsConfiguration::KittyGraphicsConfiguration(std::uint32_t storageLimit,
                                                       LocalMediaPolicy policy,
                                                       std::optional<std::string> directory)
    : storageLimitBytesPerScreen(storageLimit), localMediaPolicy(policy) {
  setTrustedTemporaryDirectory(std::move(directory));
}

std::optional<std::string> KittyGraphicsConfiguration::trustedTemporaryDirectory() const {
  if (!_trustedTemporaryDirectory) return std::nullopt;
  return *_trustedTemporaryDirectory;
}

void KittyGraphicsConfiguration::setTrustedTemporaryDirectory(
    std::optional<std::string> directory) {
  // Allocates a new box even for an equal path, so copies of the configuration keep the old one.
  // An empty string is still a directory, distinct from none.
  if (directory)
    _trustedTemporaryDirectory = std::make_shared<const std::string>(std::move(*directory));
  else
    _trustedTemporaryDirectory.reset();
}

bool operator==(const KittyGraphicsConfiguration& a, const KittyGraphicsConfiguration& b) {
  if (a.storageLimitBytesPerScreen != b.storageLimitBytesPerScreen ||
      !(a.localMediaPolicy == b.localMediaPolicy))
    return false;
  // Guards the dereference below, which compares text, not pointers: separately built
  // configurations with the same path are equal.
  if (!a._trustedTemporaryDirectory || !b._trustedTemporaryDirectory)
    return !a._trustedTemporaryDirectory && !b._trustedTemporaryDirectory;
  return *a._trustedTemporaryDirectory == *b._trustedTemporaryDirectory;
}

std::int64_t TerminalOptions::kittyClipboardWriteLimitBytes() const {
  // A stored 1,000 reads back as 67,108,864, while 100,000,000 is returned unchanged.
  return std::max(storedKittyClipboardWriteLimitBytes, minimumKittyClipboardWriteLimitBytes);
}

std::int64_t TerminalOptions::kittyClipboardMaximumRepresentations() const {
  return std::max<std::int64_t>(storedKittyClipboardMaximumRepresentations, 1);
}

std::int64_t TerminalOptions::kittyClipboardMaximumAliases() const {
  return std::max<std::int64_t>(storedKittyClipboardMaximumAliases, 0);
}

void TerminalOptions::setKittyImageCacheLimitBytes(std::int64_t value) {
  // Clamping must precede the narrowing cast, which would turn 4,294,967,296 into 0 and -1 into
  // the maximum.
  kittyGraphics.storageLimitBytesPerScreen =
      static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, 4'294'967'295LL));
}

namespace TerminalPasteControls {

namespace {
constexpr std::string_view endOfPaste = "\x1b[201~";
constexpr std::string_view startOfPaste = "\x1b[200~";
} // namespace

bool needsPasteConfirmation(std::span<const std::uint8_t> bytes, bool bracketed) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Checked even when bracketed, since an embedded marker would end the paste early and leave the
  // rest to be read as typed input.
  if (text.find(endOfPaste) != std::string_view::npos) return true;
  return !bracketed && text.find('\n') != std::string_view::npos;
}

bool preparePasteInPlace(std::vector<std::uint8_t>& bytes, bool bracketed,
                         std::span<const std::uint8_t> disallowed, bool allowUnsafe) {
  // Must run before any byte is written, so that a refusal leaves the buffer as it was.
  if (!allowUnsafe && needsPasteConfirmation(bytes, bracketed)) return false;
  // What each byte becomes, looked up once per byte: pastes run to many megabytes.
  std::array<std::uint8_t, 256> becomes{};
  for (std::size_t byte = 0; byte < becomes.size(); ++byte)
    becomes[byte] = static_cast<std::uint8_t>(byte);
  for (std::uint8_t byte : fixedDisallowedBytes) becomes[byte] = 0x20;
  for (std::uint8_t byte : disallowed) becomes[byte] = 0x20;
  // Runs after both sets, so a line feed the caller disallows stays a space. Otherwise an
  // unbracketed 61 0A 62 becomes 61 0D 62.
  if (!bracketed && becomes[0x0A] == 0x0A) becomes[0x0A] = 0x0D;
  for (std::uint8_t& byte : bytes) byte = becomes[byte];
  // The markers go on after the mapping, which would replace their own escape bytes with spaces.
  // Three bytes of text become fifteen.
  if (bracketed) {
    // Within the spare capacity both inserts shift the bytes where they are.
    bytes.reserve(bytes.size() + bracketedPasteMarkerBytes);
    bytes.insert(bytes.end(), endOfPaste.begin(), endOfPaste.end());
    bytes.insert(bytes.begin(), startOfPaste.begin(), startOfPaste.end());
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> preparePaste(std::span<const std::uint8_t> bytes,
                                                      bool bracketed,
                                                      std::span<const std::uint8_t> disallowed,
                                                      bool allowUnsafe) {
  std::vector<std::uint8_t> result;
  // Reserving before the copy leaves room for the markers, so a bracketed paste needs one
  // allocation.
  result.reserve(bytes.size() + bracketedPasteMarkerBytes);
  result.assign(bytes.begin(), bytes.end());
  if (!preparePasteInPlace(result, bracketed, disallowed, allowUnsafe)) return std::nullopt;
  return result;
}

} // namespace TerminalPasteControls

} // namespace vantrel
