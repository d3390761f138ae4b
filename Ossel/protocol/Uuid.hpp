// Uuid: a 128-bit identifier as the wire carries it (hyphenated, upper-case hexadecimal when
// written, either case when read).
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ossel {

class Uuid {
public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default; // the nil UUID
  constexpr explicit Uuid(const Bytes& bytes) : _bytes(bytes) {}

  // A fresh random (version 4) UUID.
  static Uuid random();
  // The 36-character hyphenated form, upper- or lower-case hexadecimal; anything else is absent.
  static std::optional<Uuid> parse(std::string_view text);

  // The 36-character hyphenated form in upper-case hexadecimal.
  std::string toString() const;
  const Bytes& bytes() const { return _bytes; }
  bool isNil() const { return *this == Uuid(); }

  // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy 14 reads a 0 into the defaulted <=>.
  constexpr auto operator<=>(const Uuid&) const = default;

private:
  Bytes _bytes{};
};

static_assert(sizeof(Uuid) == 16);

} // namespace ossel

template <> struct std::hash<ossel::Uuid> {
  std::size_t operator()(const ossel::Uuid& u) const noexcept {
    std::uint64_t h = 1469598103934665603ull;
    for (auto b : u.bytes()) h = (h ^ b) * 1099511628211ull;
    return static_cast<std::size_t>(h);
  }
};
