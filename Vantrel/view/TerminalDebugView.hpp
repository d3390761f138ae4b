// A diagnostic widget for a terminal view: every line of the active buffer's ring twice, by its
// storage slot and in logical order, with the viewport's top line ("D") and the first screen
// line ("B") marked, under a status line with the cursor and ring positions. The view refreshes
// it after every frame while it is attached.
#pragma once

#include <QFont>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class QLabel;

namespace vantrel {

class Terminal;
class TerminalView;

namespace view {

class TerminalDebugView final : public QWidget {
  Q_OBJECT
public:
  struct DebugRow {
    std::int64_t logicalIndex = 0;
    std::int64_t cyclicIndex = 0; // the storage slot of the logical line
    bool isDisplayRow = false;    // the viewport's top line
    bool isBaseRow = false;       // the first screen line
    std::string physicalText;     // of the line in storage slot logicalIndex
    std::string logicalText;
    friend bool operator==(const DebugRow&, const DebugRow&) = default;
  };
  struct DebugSnapshot {
    std::string status;
    std::vector<DebugRow> rows;
  };

  // Attaches itself to the view, replacing any debug view it had.
  explicit TerminalDebugView(TerminalView& terminalView, QWidget* parent = nullptr);

  // Takes a snapshot and shows it.
  void refresh();
  const std::optional<DebugSnapshot>& latestSnapshot() const { return _latestSnapshot; }
  const QFont& debugFont() const { return _font; }
  double lineHeight() const { return _height; }
  QLabel* statusLabel() const { return _dbg; }

  // The caller holds the terminal lock. Lines of the ring that do not exist yet are made blank.
  static DebugSnapshot copyDebugSnapshot(Terminal& terminal);
  // "[003:007]D " and the like: logical index, storage slot (when given) and the two marks.
  static QString rowPrefix(const DebugRow& row, bool withSlot);
  // The first installed of the two faces, else the system's fixed-pitch font, at 8 points.
  static QFont chooseFont();

protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  void placeStatus();

  QPointer<TerminalView> _terminalView;
  QFont _font;
  double _height = 0;
  QLabel* _dbg;
  std::optional<DebugSnapshot> _latestSnapshot;
};

} // namespace view
} // namespace vantrel
