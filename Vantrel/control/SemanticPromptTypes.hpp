// Values of shell integration on the terminal side: the options of an OSC 133 request, the
// scanner state over typed bytes, what a prompt click needs (modifiers, the view's pointer
// snapshot, the click behaviour) and the geometry of the prompt's input area.
#pragma once

#include "Vantrel/screen/SemanticContent.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace vantrel {

// The options of one OSC 133 request.
struct SemanticPromptOptions {
  SemanticPromptKind kind = SemanticPromptKind::initial;
  std::optional<SemanticPromptCursorClickMode> cursorClickMode; // cl
  std::optional<SemanticPromptClickMode> clickEvents;           // click_events 1 or 2
  bool usesSpecialCursorKeys = false;                           // special_key
  friend bool operator==(const SemanticPromptOptions&, const SemanticPromptOptions&) = default;
};

// Modifier keys held during a click, as bits.
struct SemanticPromptClickModifiers {
  std::uint8_t rawValue = 0;
  static constexpr std::uint8_t shift = 1;
  static constexpr std::uint8_t control = 2;
  static constexpr std::uint8_t option = 4;
  static constexpr std::uint8_t command = 8;
  friend constexpr bool operator==(SemanticPromptClickModifiers,
                                   SemanticPromptClickModifiers) = default;
};

// Whether plain clicks, clicks with a modifier set, or no clicks move the shell's cursor.
struct SemanticPromptClickBehavior {
  enum class Kind : std::uint8_t { requireModifier, disabled, enabled };
  Kind kind = Kind::enabled;
  SemanticPromptClickModifiers modifiers; // for requireModifier

  static constexpr SemanticPromptClickBehavior enabled() { return {}; }
  static constexpr SemanticPromptClickBehavior disabled() { return {Kind::disabled, {}}; }
  static constexpr SemanticPromptClickBehavior requireModifier(SemanticPromptClickModifiers set) {
    return {Kind::requireModifier, set};
  }
  // The modifier set a click must carry; none when clicks are never routed.
  constexpr std::optional<SemanticPromptClickModifiers> requiredModifiers() const {
    switch (kind) {
    case Kind::enabled:
      return SemanticPromptClickModifiers{};
    case Kind::requireModifier:
      return modifiers;
    case Kind::disabled:
      break;
    }
    return std::nullopt;
  }
};

// What the view saw of one click.
struct SemanticPromptPointerSnapshot {
  bool selectionWasActive = false;
  bool selectionIsActiveAtRelease = false;
  bool didDrag = false;
  std::int64_t clickCount = 0;
  bool pressWasSemanticEligible = false;
};

// Where the typed-bytes scanner stands between calls.
enum class SemanticScanState : std::uint8_t { ground, escape, csi, ss3 };

// The input area of the active prompt, row by row. Offsets count input characters; the break
// between two logical input lines counts as one.
struct SemanticGroupGeometry {
  std::vector<std::int64_t> rows; // absolute rows, top to bottom
  std::vector<std::int64_t> rowStartOffsets;
  std::vector<std::int64_t> rowLineIndices;
  std::vector<std::int64_t> rowLineStartOffsets;
  std::int64_t endOffset = 0;
  bool hasInput = false;
};

// A position inside the input area.
struct SemanticInputOffset {
  std::int64_t offset = 0;
  std::int64_t line = 0;
  std::int64_t offsetInLine = 0;
};

} // namespace vantrel
