// A terminal's share of the process-wide payload atoms: which codes it holds, a small cache
// that lets a repeated OSC 8 link text reuse its code, and the collection thresholds. Cells
// never free their code when overwritten; the terminal collects from time to time and releases
// the codes no cell carries any more.
#pragma once

#include "Vantrel/screen/TinyAtom.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vantrel {

// The OSC 8 link open for printing: its text waiting for a code, its code, or no code left.
struct ActiveHyperlink {
  struct Pending {
    std::string text;
    friend bool operator==(const Pending&, const Pending&) = default;
  };
  struct Resolved {
    std::uint16_t code = 0;
    friend bool operator==(const Resolved&, const Resolved&) = default;
  };
  struct Unavailable {
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  std::variant<Pending, Resolved, Unavailable> state;
  friend bool operator==(const ActiveHyperlink&, const ActiveHyperlink&) = default;
};

// One bit per payload code (65,536 bits).
class PayloadCodeSet {
public:
  static constexpr std::size_t wordCount = 1024;

  PayloadCodeSet() : _words(wordCount, 0) {}
  void insert(std::uint16_t code) { _words[code >> 6] |= std::uint64_t{1} << (code & 63); }
  bool contains(std::uint16_t code) const { return (_words[code >> 6] >> (code & 63)) & 1; }
  std::uint64_t word(std::size_t index) const { return _words[index]; }
  std::uint64_t& word(std::size_t index) { return _words[index]; }

private:
  std::vector<std::uint64_t> _words;
};

class PayloadState {
public:
  static constexpr std::size_t linkCacheSlots = 1024;
  static constexpr std::int64_t minimumCollectAtCount = 1024;

  // Codes are registered in and released to `registry` (the shared table unless a test passes
  // its own).
  explicit PayloadState(TinyAtom::State& registry = TinyAtom::State::shared())
      : _registry(&registry) {}
  // Releases every code still held.
  ~PayloadState();
  PayloadState(const PayloadState&) = delete;
  PayloadState& operator=(const PayloadState&) = delete;

  TinyAtom::State& registry() const { return *_registry; }

  // Adds a code to the held set.
  void markHeld(std::uint16_t code);
  bool holds(std::uint16_t code) const { return code != 0 && held.contains(code); }

  // Clears every held code not in `inUse` and returns them, ascending; cache slots naming a
  // code not in use are emptied. The caller frees the returned codes in the registry.
  std::vector<std::uint16_t> releaseUnreferencedCodes(const PayloadCodeSet& inUse);

  // The cache slot of a link text: FNV-1a over its bytes, folded to ten bits.
  static std::size_t linkCacheSlot(std::string_view text);
  // The cached code of a link text, or none.
  std::optional<std::uint16_t> cachedLinkCode(std::string_view text) const;
  void cacheLink(std::string_view text, std::uint16_t code);

  PayloadCodeSet held;
  std::int64_t count = 0;
  std::vector<std::optional<std::string>> linkPayloads;
  std::vector<std::uint16_t> linkCodes;
  std::int64_t collectAtCount = minimumCollectAtCount;
  std::int64_t linksUntilCollectRetry = 0;

private:
  TinyAtom::State* _registry;
};

} // namespace vantrel
