// ShellMarker: one event a shell pane's integration scripts report in its output: a prompt, a
// command starting or finishing (with its status or without one), the current folder, or that
// the shell edits a line inside the running command (zsh's vared); and for an agent pane, the
// agent's exit reported by the command line that started it. Read from the OSC sequences the
// pane's terminal reports (OSC 133 marks, OSC 7 folder, the private codes), so the terminal's
// own parser is the only one that finds them.
#pragma once

#include "Vantrel/core/terminal/TerminalOscEventDispatcher.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavrin {

struct ShellMarker {
  enum class Kind {
    commandStarted,
    commandFinished,
    directory,
    prompt,
    agentExited,
    commandEnded,  // the command ended and no status was reported
    editingInLine, // the shell edits a line for the running command, not at its prompt
  };

  Kind kind = Kind::prompt;
  std::optional<std::string> command; // commandStarted: the command line, when reported
  std::int32_t exitCode = 0;          // commandFinished, agentExited
  std::string path;                   // directory: an absolute path

  static ShellMarker commandStarted(std::optional<std::string> command) {
    return {Kind::commandStarted, std::move(command), 0, {}};
  }
  static ShellMarker commandFinished(std::int32_t exitCode) {
    return {Kind::commandFinished, std::nullopt, exitCode, {}};
  }
  static ShellMarker directory(std::string path) {
    return {Kind::directory, std::nullopt, 0, std::move(path)};
  }
  static ShellMarker prompt() { return {}; }
  static ShellMarker agentExited(std::int32_t exitCode) {
    return {Kind::agentExited, std::nullopt, exitCode, {}};
  }
  static ShellMarker commandEnded() { return {Kind::commandEnded, std::nullopt, 0, {}}; }
  static ShellMarker editingInLine() { return {Kind::editingInLine, std::nullopt, 0, {}}; }

  // Longest sequence read (its number, ";" and payload): longer ones are someone else's, such
  // as a clipboard write, and are passed over.
  static constexpr std::size_t maxOscBytes = 4096;
  // The sequences a marker may come from (prompt marks, folder reports, private codes); only
  // these, within maxOscBytes, are worth handing to the main thread.
  static vantrel::TerminalOscFilter oscFilter();

  // The marker of one OSC sequence (its number and the bytes after the first ";"), if any.
  static std::optional<ShellMarker> fromOsc(std::int64_t code,
                                            std::span<const std::uint8_t> payload);

  bool operator==(const ShellMarker&) const = default;
};

} // namespace tavrin
