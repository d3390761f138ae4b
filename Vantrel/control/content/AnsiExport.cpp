// A content snapshot as replayable terminal text. Rows are written in two passes: first the
// pieces that need the last-column techniques, then the rest in column order with cursor
// movement over untouched cells. A soft wrap is reproduced as a real wrap (a two-column
// character at the last column, then erased) so the replaying terminal marks the next row as
// a continuation.
#include "Vantrel/control/content/TerminalContentSnapshot.hpp"
#include "Vantrel/control/content/TerminalExportPiece.hpp"
#include "Vantrel/screen/CellText.hpp"

namespace vantrel {

namespace {

constexpr std::string_view csi = "\x1b[";
constexpr std::string_view osc = "\x1b]";
constexpr char bel = '\x07';
// IDEOGRAPHIC SPACE: two columns wide everywhere, so it wraps from the last column.
constexpr std::string_view ideographicSpace = "\xe3\x80\x80";

// Writes SGR only when the parameters differ from those written last.
class ExportWriter {
public:
  explicit ExportWriter(std::string& out) : _out(out) {}

  void select(const Attribute& attribute) {
    // Equal attributes have equal parameters; most pieces repeat the attribute before them.
    if (attribute == _currentAttribute) return;
    std::string parameters = attribute.sgrParameters();
    _currentAttribute = attribute;
    if (parameters == _current) return;
    _out += csi;
    _out += parameters;
    _out += 'm';
    _current = std::move(parameters);
  }
  void selectDefault() { select(Attribute{}); }
  void control(std::int64_t n, char final) {
    _out += csi;
    _out += std::to_string(n);
    _out += final;
  }
  void text(std::string_view text) { _out += text; }
  bool atDefault() const { return _current == "0"; }

private:
  std::string& _out;
  std::string _current = "0";
  Attribute _currentAttribute;
};

void writeRow(ExportWriter& w, const TerminalContentRowSnapshot& row, std::int64_t cols,
              bool nextWrapped) {
  using P = TerminalExportPiece::Placement;
  const std::vector<TerminalExportPiece> pieces =
      TerminalExportPiece::pieces(row.cells, cols, nextWrapped);

  // Pushing a piece from the second-to-last column into the last one would write over a piece
  // already shifted into the second-to-last column. Then that piece is parked one column further
  // left first, and the push inserts one column earlier so both land in place.
  bool lastTwoFromEdge = false;
  if (cols >= 3) {
    bool shiftedIntoSecondToLast = false;
    bool pushedIntoLast = false;
    for (const TerminalExportPiece& piece : pieces) {
      shiftedIntoSecondToLast |= piece.placement == P::fromLastColumn && piece.column == cols - 2;
      pushedIntoLast |= piece.placement == P::fromPreviousColumn;
    }
    lastTwoFromEdge = shiftedIntoSecondToLast && pushedIntoLast;
  }

  bool wroteFirstPass = false;
  for (const TerminalExportPiece& piece : pieces) {
    if (piece.placement == P::fromPreviousColumn) {
      w.control(cols - 1, 'G');
      w.select(piece.attribute);
      w.text(piece.text);
      w.selectDefault();
      w.control(lastTwoFromEdge ? cols - 2 : cols - 1, 'G');
      w.text("\x1b[@");
      wroteFirstPass = true;
    } else if (piece.placement == P::fromLastColumn) {
      w.control(cols, 'G');
      w.select(piece.attribute);
      w.text("\x1b[?7l");
      w.text(piece.text);
      w.text("\x1b[?7h");
      const std::int64_t target =
          lastTwoFromEdge && piece.column == cols - 2 ? cols - 3 : piece.column;
      if (target < cols - 1) {
        w.selectDefault();
        w.control(target + 1, 'G');
        w.control(cols - 1 - target, 'P');
      }
      wroteFirstPass = true;
    }
  }

  std::int64_t tracked = 0;
  const TerminalExportPiece* previous = nullptr;
  bool first = true;
  for (const TerminalExportPiece& piece : pieces) {
    if (piece.placement != P::inPlace) continue;
    if (first && wroteFirstPass) w.text("\r");
    first = false;
    if (piece.column > tracked) {
      w.control(piece.column - tracked, 'C');
    } else if (previous && previous->lastCell && piece.lastCell &&
               piece.column == previous->column + previous->width) {
      const std::optional<char32_t> scalar = firstScalarOf(*piece.lastCell);
      if (scalar && joinsPreviousCluster(*previous->lastCell, *scalar))
        w.control(piece.column + 1, 'G');
    }
    w.select(piece.attribute);
    w.text(piece.text);
    tracked = piece.column + piece.width;
    previous = &piece;
  }
}

} // namespace

std::string TerminalContentSnapshot::colorSetupSequences() const {
  std::string out;
  if (foregroundColor) out += std::string(osc) + "10;" + foregroundColor->formatted() + bel;
  if (backgroundColor) out += std::string(osc) + "11;" + backgroundColor->formatted() + bel;
  if (palette.size() == 256)
    for (std::size_t i = 0; i < palette.size(); ++i)
      out += std::string(osc) + "4;" + std::to_string(i) + ";" + palette[i].formatted() + bel;
  return out;
}

std::string TerminalContentSnapshot::ansiRepresentation() const {
  std::string out = colorSetupSequences();
  out += "\x1b[0m\r";
  ExportWriter w(out);
  const std::int64_t cols = dimensions.cols;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const bool hasNext = i + 1 < rows.size();
    const bool nextWrapped = hasNext && rows[i + 1].isWrapped;
    writeRow(w, rows[i], cols, nextWrapped);
    if (!hasNext) continue;
    w.selectDefault();
    if (nextWrapped) {
      w.control(cols, 'G');
      w.text(ideographicSpace);
      w.text("\r\x1b[2X");
    } else {
      w.text("\r\n");
    }
  }
  if (!w.atDefault()) w.text("\x1b[0m");
  return out;
}

} // namespace vantrel
