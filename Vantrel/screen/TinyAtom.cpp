/*
 * Keeps values in a table indexed directly by their 16-bit code. Storing reuses the code that has
 * waited longest and grows the table only when none waits; releasing empties the slot and queues
 * its code again. The state's methods hold the mutex for the whole call, except releaseLocked,
 * which relies on its caller's lock.
 */
#include "Vantrel/screen/TinyAtom.hpp"

#include "Vantrel/screen/PackedCell.hpp"

namespace vantrel {

std::optional<uint16_t> FreeAtomCodes::pop() {
  if (head >= static_cast<int64_t>(codes.size())) return std::nullopt;
  const uint16_t code = codes[static_cast<size_t>(head)];
  ++head;
  // Compact only once the consumed prefix is both long and the larger part of the list, so
  // reuse stays amortised constant time.
  if (head > 64 && static_cast<int64_t>(codes.size()) < 2 * head) {
    // With 129 codes and a head of 65, 129 is below 130, so 65 go and 64 stay; with 130 codes
    // nothing moves yet.
    codes.erase(codes.begin(), codes.begin() + head);
    head = 0;
  }
  return code;
}

TinyAtom::State::State() {
  _map.emplace_back();
}

TinyAtom::State& TinyAtom::State::shared() {
  static State* state = new State(); // lives for the whole process, never destroyed
  return *state;
}

std::optional<uint16_t> TinyAtom::State::store(std::any value) {
  std::lock_guard lock(_mutex);
  if (auto code = _free.pop()) {
    _map[*code] = std::move(value);
    return code;
  }
  if (_lastUsed >= highestCode) return std::nullopt;
  // The table has one slot more than the highest code used, so the value appended next lands
  // exactly at the new code.
  ++_lastUsed;
  _map.emplace_back(std::move(value));
  return _lastUsed;
}

void TinyAtom::State::release(std::span<const uint16_t> codes) {
  std::lock_guard lock(_mutex);
  releaseLocked(codes);
}

void TinyAtom::State::releaseLocked(std::span<const uint16_t> codes) {
  for (uint16_t code : codes) {
    // The test for a value keeps a code released twice from being queued twice, which would later
    // give one code to two values.
    if (code == 0 || code >= _map.size() || !_map[code].has_value()) continue;
    _map[code].reset();
    _free.push(code);
  }
}

std::optional<std::any> TinyAtom::State::value(uint16_t code) {
  std::lock_guard lock(_mutex);
  if (code == 0 || code >= _map.size()) return std::nullopt;
  return _map[code];
}

std::optional<std::string> TinyAtom::State::stringValue(uint16_t code) {
  std::lock_guard lock(_mutex);
  if (code == 0 || code >= _map.size() || !_map[code].has_value()) return std::nullopt;
  // The pointer form of any_cast gives null for another type instead of throwing, so a value that
  // is not text ends as nothing.
  if (const auto* text = std::any_cast<std::string>(&*_map[code])) return *text;
  return std::nullopt;
}

uint16_t TinyAtom::State::lastUsed() {
  std::lock_guard lock(_mutex);
  return _lastUsed;
}

FreeAtomCodes TinyAtom::State::freeCodes() {
  std::lock_guard lock(_mutex);
  return _free;
}

std::optional<TinyAtom> TinyAtom::lookup(std::any value) {
  if (auto code = State::shared().store(std::move(value))) return TinyAtom{*code};
  return std::nullopt;
}

void TinyAtom::release(uint16_t code) {
  const uint16_t codes[1] = {code};
  State::shared().release(codes);
}

std::optional<std::any> TinyAtom::target() const {
  return State::shared().value(code);
}

std::optional<std::string> TinyAtom::payloadString(PackedCell cell) {
  return State::shared().stringValue(cell.atom());
}

} // namespace vantrel
