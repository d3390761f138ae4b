// Program status reports (OSC 7501): the payload grammar and the bounded store of the latest
// report of every reporting unit. A program (typically a coding agent) reports idle, working,
// done, blocked or failed per "/"-separated unit id; the terminal keeps the last report of each
// and hands the host the whole ordered list after every change. Pure values, no terminal.
#pragma once

#include "Vantrel/core/terminal/TerminalTypes.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// "idle", "working", "done", "blocked", "error".
std::string_view toString(TerminalProgramStatusState state);
// "permission", "question", "auth".
std::string_view toString(TerminalProgramStatusKind kind);

// One parsed payload: a clear request for an id, or a record to store.
struct ProgramStatusReport {
  std::string id;
  bool clear = false;
  std::optional<TerminalProgramStatus> record;
  friend bool operator==(const ProgramStatusReport&, const ProgramStatusReport&) = default;
};

// The program-status OSC. A report fits one reply, so its whole string (the number, ';' and the
// payload) is never longer than programStatusOscBytes. The terminal has its parser frame it
// strictly: only ESC \, ST or BEL end it, C0 bytes are part of its text, and one that passed
// the limit is dropped rather than cut.
inline constexpr std::int64_t programStatusOscCode = 7501;
inline constexpr std::int64_t programStatusOscBytes = 4092;

// Limits of the grammar. The parser drops longer OSC strings already; these hold on their own.
inline constexpr std::size_t programStatusPayloadLimit = 4087;
inline constexpr std::size_t programStatusRecordLimit = 256;

// Absent when the payload is rejected as a whole; fields that are merely unusable are skipped.
std::optional<ProgramStatusReport> parseProgramStatusReport(std::span<const std::uint8_t> payload);

// True for 1-8 "/"-separated segments of 1-32 bytes of letters, digits, "+", "-", "." and "_",
// at most 128 bytes in all.
bool isValidProgramStatusId(std::string_view id);

class TerminalProgramStatusStore {
public:
  // Stores the record as the most recently updated; a new id evicts the least recently updated
  // record when the store is full.
  void upsert(TerminalProgramStatus record);
  // Removes the id and every id below it ("a" takes "a/b" but not "ab"); the empty id removes
  // everything. True when something was removed.
  bool clear(std::string_view id);
  // Removes working and blocked records. True when something was removed.
  bool removeActiveStatuses();
  // Least recently updated first, each with its effective application resolved.
  std::vector<TerminalProgramStatus> orderedStatuses() const;
  std::optional<TerminalProgramStatus> status(std::string_view id) const;

  bool empty() const { return _records.empty(); }
  std::size_t size() const { return _records.size(); }

private:
  TerminalProgramStatus resolved(const TerminalProgramStatus& record) const;

  std::map<std::string, TerminalProgramStatus, std::less<>> _records;
  std::vector<std::string> _updateOrder;
};

} // namespace vantrel
