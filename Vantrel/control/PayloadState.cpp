// A terminal's held payload codes and link cache (see the header).
#include "Vantrel/control/PayloadState.hpp"

#include <bit>

namespace vantrel {

// An empty in-use set makes every held code unreferenced, so the scan used for collection hands
// back the terminal's whole share.
PayloadState::~PayloadState() {
  const std::vector<std::uint16_t> released = releaseUnreferencedCodes(PayloadCodeSet{});
  if (!released.empty()) _registry->release(released);
}

// Code 0 means no code. A code already held is skipped too, so count stays equal to the number of
// bits set in held.
void PayloadState::markHeld(std::uint16_t code) {
  if (code == 0 || held.contains(code)) return;
  held.insert(code);
  ++count;
}

std::vector<std::uint16_t> PayloadState::releaseUnreferencedCodes(const PayloadCodeSet& inUse) {
  std::vector<std::uint16_t> released;
  for (std::size_t i = 0; i < PayloadCodeSet::wordCount; ++i) {
    std::uint64_t bits = held.word(i) & ~inUse.word(i);
    if (bits == 0) continue;
    held.word(i) &= ~bits;
    while (bits != 0) {
      // Takes the lowest set bit each round: bit 2 of word 2 is code 2 * 64 + 2 = 130.
      const int bit = std::countr_zero(bits);
      released.push_back(static_cast<std::uint16_t>(i * 64 + static_cast<std::size_t>(bit)));
      bits &= bits - 1;
    }
  }
  count -= static_cast<std::int64_t>(released.size());
  // A released code may be given to another payload, so a slot still naming it would link to the
  // wrong text.
  if (!released.empty()) {
    for (std::size_t slot = 0; slot < linkCodes.size(); ++slot) {
      if (linkCodes[slot] != 0 && !inUse.contains(linkCodes[slot])) {
        linkCodes[slot] = 0;
        linkPayloads[slot].reset();
      }
    }
  }
  return released;
}

std::size_t PayloadState::linkCacheSlot(std::string_view text) {
  std::uint32_t h = 0x811C9DC5u;
  for (char c : text) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 16777619u;
  }
  // The mask is linkCacheSlots - 1; change both together.
  return (h ^ (h >> 16)) & 0x3FF;
}

std::optional<std::uint16_t> PayloadState::cachedLinkCode(std::string_view text) const {
  if (linkCodes.empty()) return std::nullopt;
  const std::size_t slot = linkCacheSlot(text);
  // Different texts can share a slot, so the stored text must match before its code is used.
  if (linkCodes[slot] == 0 || !linkPayloads[slot] || *linkPayloads[slot] != text)
    return std::nullopt;
  return linkCodes[slot];
}

void PayloadState::cacheLink(std::string_view text, std::uint16_t code) {
  // The slots are allocated at the first link; a later text in the same slot replaces the earlier
  // one.
  if (linkCodes.empty()) {
    linkCodes.assign(linkCacheSlots, 0);
    linkPayloads.assign(linkCacheSlots, std::nullopt);
  }
  const std::size_t slot = linkCacheSlot(text);
  linkCodes[slot] = code;
  linkPayloads[slot] = std::string(text);
}

} // namespace vantrel
