// Shell-integration vocabulary shared by cells, lines and buffers: what a cell holds (prompt,
// input, output), the prompt marks a line carries and the buffer's prompt input state.
#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

enum class SemanticPromptKind : uint8_t { initial = 0, right = 1, continuation = 2, secondary = 3 };

// "initial", "right", "continuation", "secondary".
const char* toString(SemanticPromptKind kind);
// The one-letter value of the k option: "i", "r", "c", "s".
const char* tagName(SemanticPromptKind kind);

// What a cell holds. `promptKind` is meaningful only for `Kind::prompt`.
struct SemanticContent {
  enum class Kind : uint8_t { prompt = 0, none = 1, input = 2, output = 3 };

  Kind kind = Kind::none;
  SemanticPromptKind promptKind = SemanticPromptKind::initial;

  static constexpr SemanticContent prompt(SemanticPromptKind promptKind) {
    return SemanticContent{Kind::prompt, promptKind};
  }
  static constexpr SemanticContent none() { return SemanticContent{}; }
  static constexpr SemanticContent input() { return SemanticContent{Kind::input}; }
  static constexpr SemanticContent output() { return SemanticContent{Kind::output}; }

  // The 3-bit cell code: 0 none, 1-4 prompt(initial, right, continuation, secondary),
  // 5 input, 6 output.
  constexpr uint8_t code() const {
    switch (kind) {
    case Kind::prompt:
      return static_cast<uint8_t>(1 + static_cast<uint8_t>(promptKind));
    case Kind::input:
      return 5;
    case Kind::output:
      return 6;
    case Kind::none:
      break;
    }
    return 0;
  }

  // Codes 7 and above read as none.
  static constexpr SemanticContent fromCode(uint8_t code) {
    switch (code) {
    case 1:
      return prompt(SemanticPromptKind::initial);
    case 2:
      return prompt(SemanticPromptKind::right);
    case 3:
      return prompt(SemanticPromptKind::continuation);
    case 4:
      return prompt(SemanticPromptKind::secondary);
    case 5:
      return input();
    case 6:
      return output();
    default:
      return none();
    }
  }

  friend constexpr bool operator==(const SemanticContent& a, const SemanticContent& b) {
    return a.kind == b.kind && (a.kind != Kind::prompt || a.promptKind == b.promptKind);
  }

  // "prompt(initial)", "none", "input", "output".
  std::string toString() const;
};

// A prompt mark on a line: its kind, the column and the prompt group it belongs to.
struct SemanticMark {
  SemanticPromptKind kind = SemanticPromptKind::initial;
  int64_t column = 0;
  uint64_t group = 0;

  friend constexpr bool operator==(const SemanticMark&, const SemanticMark&) = default;
};

enum class SemanticInputState : uint8_t { idle, prompt, armed, submitted };

enum class SemanticPromptCursorClickMode : uint8_t {
  line,
  multiple,
  conservativeVertical,
  smartVertical
};

// How a click inside the prompt moves the shell's cursor. `cursorMode` is meaningful only for
// `Kind::cursorKeys`.
struct SemanticPromptClickMode {
  enum class Kind : uint8_t { cursorKeys, none, clickEventsAbsolute, clickEventsRelative };

  Kind kind = Kind::none;
  SemanticPromptCursorClickMode cursorMode = SemanticPromptCursorClickMode::line;

  static constexpr SemanticPromptClickMode cursorKeys(SemanticPromptCursorClickMode mode) {
    return SemanticPromptClickMode{Kind::cursorKeys, mode};
  }
  static constexpr SemanticPromptClickMode none() { return SemanticPromptClickMode{}; }

  friend constexpr bool operator==(const SemanticPromptClickMode& a,
                                   const SemanticPromptClickMode& b) {
    return a.kind == b.kind && (a.kind != Kind::cursorKeys || a.cursorMode == b.cursorMode);
  }
};

} // namespace vantrel
