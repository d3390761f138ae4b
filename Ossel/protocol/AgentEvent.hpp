// AgentEvent: one thing that can move an agent's status (a hook event, a shell marker, the
// process ending, the user typing). Never leaves the process; no wire form.
#pragma once

#include <cstdint>
#include <string>

namespace ossel {

class AgentEvent {
public:
  // Payload cases first, in this order.
  enum class Kind : std::uint8_t {
    toolStarted,
    permissionRequested,
    commandFinished,
    processExited,
    sessionStarted,
    promptSubmitted,
    permissionResolved,
    idlePrompt,
    stopped,
    sessionEnded,
    compacting,
    commandStarted,
    inputTyped,
    commandEnded,
  };

  static AgentEvent toolStarted(std::string toolName) {
    return AgentEvent(Kind::toolStarted, std::move(toolName));
  }
  static AgentEvent permissionRequested(std::string tool) {
    return AgentEvent(Kind::permissionRequested, std::move(tool));
  }
  static AgentEvent commandFinished(std::int32_t exitCode, bool longRunning) {
    return AgentEvent(Kind::commandFinished, {}, exitCode, longRunning);
  }
  static AgentEvent processExited(std::int32_t exitCode) {
    return AgentEvent(Kind::processExited, {}, exitCode);
  }
  static AgentEvent sessionStarted() { return AgentEvent(Kind::sessionStarted); }
  static AgentEvent promptSubmitted() { return AgentEvent(Kind::promptSubmitted); }
  static AgentEvent permissionResolved() { return AgentEvent(Kind::permissionResolved); }
  static AgentEvent idlePrompt() { return AgentEvent(Kind::idlePrompt); }
  static AgentEvent stopped() { return AgentEvent(Kind::stopped); }
  static AgentEvent sessionEnded() { return AgentEvent(Kind::sessionEnded); }
  static AgentEvent compacting() { return AgentEvent(Kind::compacting); }
  static AgentEvent commandStarted() { return AgentEvent(Kind::commandStarted); }
  static AgentEvent inputTyped() { return AgentEvent(Kind::inputTyped); }
  // A shell's command ended and no status was reported: the pane is the plain shell again.
  static AgentEvent commandEnded() { return AgentEvent(Kind::commandEnded); }

  Kind kind() const { return _kind; }
  // The tool's name (toolStarted, permissionRequested); empty otherwise.
  const std::string& tool() const { return _tool; }
  // The exit code (commandFinished, processExited); 0 otherwise.
  std::int32_t exitCode() const { return _exitCode; }
  // Whether a finished command ran long (commandFinished); false otherwise.
  bool longRunning() const { return _longRunning; }

  // Same case and equal payloads; the factories leave unused payloads at their defaults.
  bool operator==(const AgentEvent&) const = default;

private:
  explicit AgentEvent(Kind kind, std::string tool = {}, std::int32_t exitCode = 0,
                      bool longRunning = false)
      : _kind(kind), _tool(std::move(tool)), _exitCode(exitCode), _longRunning(longRunning) {}

  Kind _kind;
  std::string _tool;
  std::int32_t _exitCode;
  bool _longRunning;
};

} // namespace ossel
