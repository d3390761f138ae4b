// Small value types the terminal hands to its host through the delegate: window commands,
// progress and program-status reports, inline-image sizes, and the Kitty clipboard vocabulary.
// The control functions that produce them fill in their behaviour; here they are only data.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantrel {

// Parameters of control functions as the dispatch hands them over, converted once from the
// protocol's 1-based numbers. A 0-based screen line, relative to the origin the function uses:
struct LineOffset {
  std::int64_t value = 0;
  friend constexpr bool operator==(LineOffset, LineOffset) = default;
};
// A 0-based column.
struct ColumnOffset {
  std::int64_t value = 0;
  friend constexpr bool operator==(ColumnOffset, ColumnOffset) = default;
};
// A repeat count: at least one (absent and 0 mean 1).
struct Count {
  std::int64_t value = 1;
  friend constexpr bool operator==(Count, Count) = default;
};

// A window manipulation (CSI … t) that only the host can carry out.
struct WindowManipulationCommand {
  enum class Kind : std::uint8_t {
    moveWindowTo,   // a = x, b = y
    resizeWindowTo, // a = width, b = height (pixels)
    resizeTo,       // a = cols, b = rows
    resizeTerminal, // a = cols, b = rows
    resizeToLines,  // a = lines
    deiconifyWindow,
    iconifyWindow,
    bringToFront,
    sendToBack,
    refreshWindow,
    restoreMaximizedWindow,
    maximizeWindow,
    maximizeWindowVertically,
    maximizeWindowHorizontally,
    undoFullScreen,
    switchToFullScreen,
    toggleFullScreen,
    reportTerminalState,
    reportTerminalPosition,
    reportTextAreaPosition,
    reportTextAreaPixelDimension,
    reportTerminalWindowPixelDimension,
    reportSizeOfScreenInPixels,
    reportCellSizeInPixels,
    reportTextAreaCharacters,
    reportScreenSizeCharacters,
    reportIconLabel,
    reportWindowTitle,
  };
  Kind kind = Kind::refreshWindow;
  std::int64_t a = 0;
  std::int64_t b = 0;
  friend bool operator==(const WindowManipulationCommand&,
                         const WindowManipulationCommand&) = default;
};

enum class ProgressReportState : std::uint8_t {
  remove = 0,
  set = 1,
  error = 2,
  indeterminate = 3,
  pause = 4
};
std::optional<ProgressReportState> progressReportStateFromRaw(std::int64_t raw);

// OSC 9;4 progress.
struct ProgressReport {
  ProgressReportState state = ProgressReportState::remove;
  std::optional<std::uint8_t> progress;
  friend bool operator==(const ProgressReport&, const ProgressReport&) = default;
};

enum class TerminalProgramStatusState : std::uint8_t { idle, working, done, blocked, error };
enum class TerminalProgramStatusKind : std::uint8_t { permission, question, auth };

// One unit's program status (OSC 7501).
struct TerminalProgramStatus {
  std::string id;
  TerminalProgramStatusState state = TerminalProgramStatusState::idle;
  std::optional<TerminalProgramStatusKind> kind;
  std::optional<std::int64_t> progress;
  std::optional<std::string> app;
  std::optional<std::string> effectiveApp;
  std::optional<std::string> title;
  std::optional<std::string> message;
  friend bool operator==(const TerminalProgramStatus&, const TerminalProgramStatus&) = default;
};

// Requested size of an inline image along one axis.
struct ImageSizeRequest {
  enum class Unit : std::uint8_t { cells, pixels, percent, automatic };
  Unit unit = Unit::automatic;
  std::int64_t count = 0;
  friend bool operator==(const ImageSizeRequest&, const ImageSizeRequest&) = default;
};

// Kitty clipboard protocol vocabulary (OSC 5522). The protocol itself lives with the graphics
// and clipboard code; the delegate only needs the names.
struct KittyClipboardCapabilities {
  std::uint8_t rawValue = 0;
  static constexpr std::uint8_t standardRead = 1;
  static constexpr std::uint8_t standardWrite = 2;
  static constexpr std::uint8_t primaryRead = 4;
  static constexpr std::uint8_t primaryWrite = 8;
  static constexpr std::uint8_t standard = 3;
  static constexpr std::uint8_t all = 15;
  bool contains(std::uint8_t bits) const { return (rawValue & bits) == bits; }
  friend bool operator==(KittyClipboardCapabilities, KittyClipboardCapabilities) = default;
};

enum class KittyClipboardLocation : std::uint8_t { standard, primary };
enum class KittyClipboardPermissionDirection : std::uint8_t { read, write };

struct KittyClipboardReadResult {
  enum class Kind : std::uint8_t { data, unavailable, denied, busy };
  Kind kind = Kind::unavailable;
  std::vector<std::uint8_t> data;
  friend bool operator==(const KittyClipboardReadResult&,
                         const KittyClipboardReadResult&) = default;
};

struct KittyClipboardRepresentation {
  std::string mimeType;
  std::vector<std::uint8_t> data;
  friend bool operator==(const KittyClipboardRepresentation&,
                         const KittyClipboardRepresentation&) = default;
};

// A further MIME type standing for the representation of type `target`.
struct KittyClipboardAlias {
  std::string name;
  std::string target;
  friend bool operator==(const KittyClipboardAlias&, const KittyClipboardAlias&) = default;
};

struct KittyClipboardWriteContent {
  // In the order the program sent them.
  std::vector<KittyClipboardRepresentation> representations;
  std::vector<KittyClipboardAlias> aliases;
  friend bool operator==(const KittyClipboardWriteContent&,
                         const KittyClipboardWriteContent&) = default;

  // The representations followed by one copy per alias, each under the alias's name; aliases
  // whose name is already present (ignoring ASCII case) or whose target has no data are left out.
  std::vector<KittyClipboardRepresentation> flattened() const;
};

enum class KittyClipboardWriteResult : std::uint8_t {
  success,
  denied,
  unsupported,
  busy,
  invalidData,
  ioError,
  tooLarge
};

struct KittyClipboardPermissionRequest {
  KittyClipboardPermissionDirection direction = KittyClipboardPermissionDirection::read;
  KittyClipboardLocation location = KittyClipboardLocation::standard;
  // The name the program gave itself, for the prompt.
  std::string name;
  std::vector<std::string> mimeTypes;
  bool canRememberPassword = false;
};

struct KittyClipboardPermissionResult {
  enum class Kind : std::uint8_t { allow, deny };
  Kind kind = Kind::deny;
  bool rememberPassword = false;
};

// What the host's clipboard held when the user pasted. `read` may be called from any thread;
// false means the read was refused and its completion will not be called.
struct TerminalClipboardSnapshot {
  KittyClipboardLocation location = KittyClipboardLocation::standard;
  std::vector<std::string> mimeTypes;
  // Chosen by the host; the terminal keeps it and never interprets it.
  std::uint64_t identity = 0;
  // Seconds a paste token for this snapshot may live (at most 30).
  std::optional<double> expiresAfter;
  std::function<bool(const std::string& mimeType, std::function<void(KittyClipboardReadResult)>)>
      read;
};

// A paste the host asks the terminal to perform: the text, and the clipboard's snapshot when the
// host took one (what a Kitty paste event offers). The text is held as the UTF-8 bytes it is sent
// as, so that the terminal can filter a paste of many megabytes in place and move it on.
struct TerminalPasteRequest {
  std::optional<std::vector<std::uint8_t>> text;
  std::optional<TerminalClipboardSnapshot> snapshot;
};

inline std::vector<std::uint8_t> pasteBytes(std::string_view text) {
  return {text.begin(), text.end()};
}

enum class TerminalPasteResult : std::uint8_t { eventSent, textSent, rejected, failed };
// Nothing was delivered; the caller may try again with text.
inline bool needsTextFallback(TerminalPasteResult result) {
  return result == TerminalPasteResult::failed;
}

// Pixel size of the screen as given by the host.
struct TerminalPixelGeometry {
  std::int64_t rows = 0;
  std::int64_t columns = 0;
  std::int64_t cellWidth = 0;
  std::int64_t cellHeight = 0;
  friend bool operator==(const TerminalPixelGeometry&, const TerminalPixelGeometry&) = default;
};

struct CellPixelSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
};

} // namespace vantrel
