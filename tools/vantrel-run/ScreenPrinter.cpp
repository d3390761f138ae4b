// Rows are read cell by cell so wide characters print once and their spacer cells not at all.
// With attributes, a row opens every change of rendition with its full SGR sequence and ends
// with a reset when anything was set; blanks that show a background stay, other trailing
// blanks go.
#include "tools/vantrel-run/ScreenPrinter.hpp"

#include "Vantrel/control/Terminal.hpp"

#include <vector>

namespace vantrel::run {

namespace {

bool isBlank(const CharData& cell) {
  return cell.isSimpleRune() && (cell.code == 0 || cell.code == ' ');
}

// A blank that still shows something: a background, inverse video or an underline.
bool blankIsVisible(const Attribute& attribute) {
  using Kind = Attribute::Color::Kind;
  return (attribute.bg.kind != Kind::defaultColor &&
          attribute.bg.kind != Kind::defaultInvertedColor) ||
         attribute.style.contains(CharacterStyle::inverse) ||
         attribute.style.contains(CharacterStyle::underline) ||
         attribute.underlineStyle != UnderlineStyle::none;
}

Attribute shownAttribute(const Attribute& attribute) {
  // The erase attribute marks untouched cells; it prints as the default rendition.
  if (attribute.bg.kind == Attribute::Color::Kind::defaultInvertedColor) {
    Attribute shown = attribute;
    shown.bg = Attribute::Color::defaultColor();
    return shown;
  }
  return attribute;
}

std::string renderLine(const BufferLine& line, std::int64_t cols, bool attributes) {
  const std::int64_t count = std::min(cols, line.count());
  std::vector<CharData> cells;
  cells.reserve(static_cast<std::size_t>(count));
  for (std::int64_t col = 0; col < count; ++col) cells.push_back(line[col]);

  std::int64_t end = count;
  while (end > 0) {
    const CharData& cell = cells[static_cast<std::size_t>(end - 1)];
    const bool spacer = cell.width == 0 && isBlank(cell);
    if (!(isBlank(cell) || spacer)) break;
    if (attributes && blankIsVisible(shownAttribute(cell.attribute)) && !spacer) break;
    --end;
  }

  std::string out;
  Attribute current = Attribute::defaultAttribute();
  for (std::int64_t col = 0; col < end; ++col) {
    const CharData& cell = cells[static_cast<std::size_t>(col)];
    if (cell.width == 0 && col > 0 && cells[static_cast<std::size_t>(col - 1)].width == 2) continue;
    if (attributes) {
      const Attribute attribute = shownAttribute(cell.attribute);
      if (!(attribute == current)) {
        out += attribute.sgrSequence();
        current = attribute;
      }
    }
    out += isBlank(cell) ? std::string(" ") : cell.getText();
  }
  if (attributes && !(current == Attribute::defaultAttribute())) out += "\x1b[0m";
  return out;
}

} // namespace

void renderScreen(Terminal& terminal, PrintStyle style,
                  const std::function<void(std::string_view)>& write) {
  constexpr std::size_t pieceBytes = std::size_t{1} << 16;
  Buffer& buffer = terminal.buffer();
  const std::int64_t first = style.includeScrollback ? 0 : buffer.yBase();
  const std::int64_t last = buffer.yBase() + terminal.rows();
  std::string out;
  for (std::int64_t row = first; row < last; ++row) {
    if (row < buffer.lines().count()) {
      out += renderLine(buffer.lines()[row], terminal.cols(), style.attributes);
    }
    out += '\n';
    if (out.size() >= pieceBytes) {
      write(out);
      out.clear();
    }
  }
  if (!out.empty()) write(out);
}

std::string renderScreen(Terminal& terminal, PrintStyle style) {
  std::string out;
  renderScreen(terminal, style, [&out](std::string_view piece) { out += piece; });
  return out;
}

} // namespace vantrel::run
