// DiffView: a diff as read-only text, one block per line (split at line feeds; a carriage
// return before one is not shown), coloured by how each line begins: hunk headers in the
// accent colour, added lines green and removed lines red over a faint full-width band, "diff"
// and "index" lines dimmed, everything else in the text colour. The document is built in one
// pass while detached from the view and laid out lazily.
#pragma once

#include <QColor>
#include <QPlainTextEdit>
#include <string_view>

class QTextDocument;

namespace tavrin::sheets {

struct DiffLineStyle {
  QColor foreground;
  QColor background; // transparent: none
  bool operator==(const DiffLineStyle&) const = default;
};

// The colours of one line of a diff.
DiffLineStyle diffLineStyle(std::string_view line);

// Builds the document a diff view shows (its parent is `parent`).
QTextDocument* buildDiffDocument(std::string_view text, QObject* parent);

class DiffView : public QPlainTextEdit {
public:
  explicit DiffView(QWidget* parent = nullptr);

  void setDiff(std::string_view text);
  const QString& diffText() const { return _text; }

private:
  QString _text;
  QTextDocument* _document = nullptr;
};

} // namespace tavrin::sheets
