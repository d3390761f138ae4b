// The control data of one Kitty graphics command: single-letter keys with numeric or one-letter
// values, read through the typed accessors below with the protocol's defaults.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vantrel {

class KittyGraphicsControl {
public:
  // Splits "keys;payload" and parses the keys; none when the control data is malformed (a value
  // that is not a number of the key's range), in which case the command is ignored.
  struct Parsed;
  static std::optional<Parsed> parse(std::string_view bytes);

  char action() const { return character('a', 't'); }
  int suppressResponses() const; // 0 all replies, 1 no OK, 2 none
  std::int64_t format() const { return number('f', 32); }
  char transmission() const { return character('t', 'd'); }
  std::int64_t width() const { return number('s', 0); }
  std::int64_t height() const { return number('v', 0); }
  std::int64_t cropX() const { return number('x', 0); }
  std::int64_t cropY() const { return number('y', 0); }
  std::int64_t cropWidth() const { return number('w', 0); }
  std::int64_t cropHeight() const { return number('h', 0); }
  std::int64_t dataSize() const { return number('S', 0); }
  std::int64_t dataOffset() const { return number('O', 0); }
  std::optional<std::uint32_t> imageId() const { return identifier('i'); }
  std::optional<std::uint32_t> imageNumber() const { return identifier('I'); }
  std::optional<std::uint32_t> placementId() const { return identifier('p'); }
  std::optional<std::uint32_t> parentImageId() const { return identifier('P'); }
  std::optional<std::uint32_t> parentPlacementId() const { return identifier('Q'); }
  std::int64_t offsetH() const { return number('H', 0); }
  std::int64_t offsetV() const { return number('V', 0); }
  std::int64_t pixelOffsetX() const { return number('X', 0); }
  std::int64_t pixelOffsetY() const { return number('Y', 0); }
  std::int64_t unicodePlaceholder() const { return number('U', 0); }
  std::int64_t zIndex() const { return number('z', 0); }
  // 1 when more chunks follow; only a direct transmission can be chunked.
  int more() const { return transmission() == 'd' && number('m', 0) > 0 ? 1 : 0; }
  std::optional<char> compression() const { return optionalCharacter('o'); }
  std::int64_t columns() const { return number('c', 0); }
  std::int64_t rows() const { return number('r', 0); }
  std::int64_t cursorPolicy() const { return number('C', 0); }
  std::optional<char> deleteMode() const { return optionalCharacter('d'); }
  std::uint32_t usage() const { return static_cast<std::uint32_t>(number('N', 0)); }

  // s × v × bytes per pixel of raw formats when both are 1…10000; never for PNG.
  std::optional<std::int64_t> expectedPixelByteCount() const;

  // A later chunk with a higher quiet level raises the pending transfer's level.
  void raiseQuietLevel(int level);

  bool has(char key) const { return slot(key).kind != Kind::absent; }

private:
  enum class Kind : std::uint8_t { absent, number, letter };
  struct Value {
    std::int64_t value = 0;
    Kind kind = Kind::absent;
  };

  static int index(char key);
  const Value& slot(char key) const { return _values[static_cast<std::size_t>(index(key))]; }
  std::int64_t number(char key, std::int64_t fallback) const;
  char character(char key, char fallback) const;
  std::optional<char> optionalCharacter(char key) const;
  std::optional<std::uint32_t> identifier(char key) const;

  std::array<Value, 52> _values{};
};

struct KittyGraphicsControl::Parsed {
  KittyGraphicsControl control;
  std::string_view payload;
};

} // namespace vantrel
