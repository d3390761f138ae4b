// DiffView: line colours and the document.
#include "Tavrin/sheets/DiffView.hpp"

#include "Tavrin/sheets/SheetStyle.hpp"
#include "Tavrin/window/Theme.hpp"

#include <QPlainTextDocumentLayout>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace tavrin::sheets {

namespace {

bool startsWith(std::string_view line, std::string_view prefix) {
  return line.substr(0, prefix.size()) == prefix;
}

QColor greenBand() {
  QColor colour = signalGreen();
  colour.setAlphaF(0.08f);
  return colour;
}

QColor redBand() {
  QColor colour = signalRed();
  colour.setAlphaF(0.08f);
  return colour;
}

} // namespace

DiffLineStyle diffLineStyle(std::string_view line) {
  const QColor text = window::Theme::text.toQColor();
  if (startsWith(line, "@@")) return {window::Theme::accent.toQColor(), Qt::transparent};
  if (startsWith(line, "+") && !startsWith(line, "+++"))
    return {QColor::fromRgbF(0.42f, 0.86f, 0.55f), greenBand()};
  if (startsWith(line, "-") && !startsWith(line, "---"))
    return {QColor::fromRgbF(0.98f, 0.45f, 0.45f), redBand()};
  if (startsWith(line, "diff ") || startsWith(line, "index "))
    return {window::withOpacity(text, 0.5), Qt::transparent};
  return {window::withOpacity(text, 0.9), Qt::transparent};
}

QTextDocument* buildDiffDocument(std::string_view text, QObject* parent) {
  auto* document = new QTextDocument(parent);
  document->setDocumentLayout(new QPlainTextDocumentLayout(document));
  document->setUndoRedoEnabled(false);
  document->setDocumentMargin(8);
  QTextCursor cursor(document);
  cursor.beginEditBlock();
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    const auto end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? text.npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto style = diffLineStyle(line);
    QTextBlockFormat block;
    if (style.background.alpha() > 0) block.setBackground(style.background);
    QTextCharFormat characters;
    characters.setForeground(style.foreground);
    if (first) {
      cursor.setBlockFormat(block);
      cursor.setBlockCharFormat(characters);
      first = false;
    } else {
      cursor.insertBlock(block, characters);
    }
    QString shown = QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size()));
    // Characters a document would turn into breaks or frames are shown as replacement
    // characters, so each line stays one block.
    for (QChar& c : shown) {
      if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator || c == u'\r' ||
          c == QChar(0xfdd0) || c == QChar(0xfdd1))
        c = QChar::ReplacementCharacter;
    }
    if (!shown.isEmpty()) cursor.insertText(shown, characters);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  cursor.endEditBlock();
  return document;
}

DiffView::DiffView(QWidget* parent) : QPlainTextEdit(parent) {
  setObjectName("diff");
  setReadOnly(true);
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // Bars only when the diff overflows: an empty or error text shows no empty bars.
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFont(monoFont(12));
  setFrameShape(QFrame::NoFrame);
  QPalette colours = palette();
  colours.setColor(QPalette::Base, window::Theme::background.toQColor());
  colours.setColor(QPalette::Text, window::Theme::text.toQColor());
  setPalette(colours);
  setDiff({});
}

void DiffView::setDiff(std::string_view text) {
  _text = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  QTextDocument* built = buildDiffDocument(text, this);
  built->setDefaultFont(font());
  // The view deletes the document it made itself; one of ours goes here.
  QTextDocument* previous = _document;
  setDocument(built);
  // Selectable by mouse and keys, but read-only: no blinking caret (the width belongs to the
  // document's layout, so each new document needs it).
  setCursorWidth(0);
  _document = built;
  delete previous;
}

} // namespace tavrin::sheets
