// Payload atoms: a process-wide table that gives a cell a 16-bit handle on an arbitrary value
// such as an OSC 8 hyperlink. Codes run from 1 to 65,534; released codes are reused in release
// order. The table does not count references: the owner releases a code once no cell
// carries it any more.
#pragma once

#include <any>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantrel {

struct PackedCell;

// Released codes waiting for reuse: appended at the end, taken from `head`.
struct FreeAtomCodes {
  std::vector<uint16_t> codes;
  int64_t head = 0;

  // The next code to reuse, or nothing. Drops the consumed prefix once it is longer than 64
  // codes and longer than what still waits.
  std::optional<uint16_t> pop();
  void push(uint16_t code) { codes.push_back(code); }
  int64_t waiting() const { return static_cast<int64_t>(codes.size()) - head; }
};

struct TinyAtom {
  uint16_t code = 0;

  // The table behind the atoms. One shared instance serves the process (`shared()`); separate
  // instances exist only for tests.
  class State {
  public:
    static constexpr uint16_t highestCode = 65534;

    State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    static State& shared();

    // The lock guarding the table. The caller of releaseLocked holds it.
    std::mutex& mutex() { return _mutex; }

    // Stores a value under a new or recycled code; nothing when the table is exhausted.
    // Never searches for an equal value.
    std::optional<uint16_t> store(std::any value);
    std::optional<uint16_t> storeString(std::string text) {
      return store(std::any(std::move(text)));
    }

    // Frees codes; out-of-range, already free codes and code 0 are ignored.
    void release(std::span<const uint16_t> codes);
    void releaseLocked(std::span<const uint16_t> codes);

    // The value of a code; nothing for 0, a free code or a code beyond the table.
    std::optional<std::any> value(uint16_t code);
    // The text value of a code; nothing when absent or not text.
    std::optional<std::string> stringValue(uint16_t code);

    // Inspection for tests and diagnostics (take the lock).
    uint16_t lastUsed();
    FreeAtomCodes freeCodes();

  private:
    std::mutex _mutex;
    std::vector<std::optional<std::any>> _map; // slot 0 exists and stays empty
    uint16_t _lastUsed = 0;
    FreeAtomCodes _free;
  };

  // Stores a value in the shared table; nothing when it is exhausted.
  static std::optional<TinyAtom> lookup(std::any value);
  static void release(uint16_t code);
  void release() const { release(code); }

  // The value of this code in the shared table.
  std::optional<std::any> target() const;
  // The text value of the atom carried by a cell (bits 45-60), from the shared table.
  static std::optional<std::string> payloadString(PackedCell cell);

  friend constexpr bool operator==(TinyAtom, TinyAtom) = default;
};

} // namespace vantrel
