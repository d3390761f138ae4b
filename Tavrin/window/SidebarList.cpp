// SidebarList: painting, editing, dragging, dropping and keys of the sidebar's rows.
#include "Tavrin/window/SidebarList.hpp"

#include "Tavrin/commands/Shortcuts.hpp"
#include "Tavrin/sessions/SidebarRules.hpp"
#include "Tavrin/window/Icons.hpp"
#include "Tavrin/window/StatusViews.hpp"
#include "Tavrin/window/Style.hpp"
#include "Tavrin/window/Theme.hpp"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDrag>
#include <QHash>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStaticText>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QToolTip>
#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavrin::window {

namespace {

// Two functions, layoutWorkspace and layoutFolder, place the parts of a row, and painting,
// tooltips, the rename field, the drop mark and the dot repaints all ask them, so what is drawn
// and what is hit agree. The delegate reads rows from the model and keeps workspace heights, while
// text measurements sit in memos shared by all rows. Pointer, key and drop handlers send their
// changes to the session manager instead of editing the model. The pressed row links press, move
// and release, so one gesture becomes either a click or a drag. Moving dots are repainted by a
// shared ticker, followed only while one is in sight.
constexpr int kGap = 4;  // between rows
constexpr int kSide = 8; // the list's own side padding
constexpr int kFolderIndent = 12;

// Each font below is used both to measure in the layout code and to draw in the delegate, so a
// size changed here moves both together.
QFont hintFont() {
  return systemFont(10, QFont::Medium);
}
QFont folderNameFont() {
  return systemFont(12.5, QFont::DemiBold);
}
QFont badgeFont() {
  return systemFont(10, QFont::Bold);
}
QFont countFont() {
  return systemFont(10.5, QFont::Medium);
}
QFont emptyFont() {
  return systemFont(12);
}
// An unread title is measured with this font in layoutWorkspace and drawn with it in
// paintWorkspace; were the two to differ, the dot that follows the title would overlap it or drift
// away.
QFont unreadTitleFont() {
  return interfaceFont(13.5, QFont::Black);
}

// The folder badge borrows the permission status's colour, so the two stay the same when the
// status palette changes.
QColor amber() {
  return statusColor(ossel::AgentStatus::waitingPermission).toQColor();
}

// The index counts from zero and the commands from one: index 0 asks for command 1, index 8 for
// command 9, and index 9 has no hint. The result is also empty when the command has no shortcut,
// and the layout then keeps no room for it.
QString hintText(std::int64_t index) {
  if (index < 0 || index > 8) return {};
  const auto chord = commands::shortcutFor(commands::workspaceCommand(static_cast<int>(index) + 1));
  return chord ? qText(commands::shortcutText(*chord)) : QString();
}

// Empty when HOME is unset, since building a string from a null pointer is not allowed.
std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string();
}

// Layout, the height memo and painting all rest on this test: paintWorkspace reads the message
// only when the layout gave it a rectangle, and that happens only when this holds.
bool messageShown(const SidebarRow& row) {
  return row.message && !row.message->empty();
}

// For these states the row's message is drawn in the status colour instead of the secondary text
// colour.
bool urgent(ossel::AgentStatus status) {
  return status == ossel::AgentStatus::waitingPermission ||
         status == ossel::AgentStatus::waitingInput || status == ossel::AgentStatus::error;
}

// Measured text, kept: every change paints the visible rows again, and shaping is the costly
// part of measuring. Keyed by all the answer depends on; dropped whole when it grows large.
template <class Value, class Make>
const Value& remembered(QHash<QString, Value>& memo, const QString& key, Make&& make) {
  // The reference returned points into the memo, and a later insertion may move or clear it, so a
  // caller copies the value or finishes with it before asking the same memo again. The memos have
  // no lock and belong to the GUI thread.
  auto found = memo.constFind(key);
  if (found != memo.constEnd()) return *found;
  // The miss that finds 4096 entries empties the memo and starts again with one. No order of use
  // is tracked; the cost is measuring the visible texts once more.
  if (memo.size() >= 4096) memo.clear();
  return *memo.insert(key, make());
}

// A font's key is written out afresh on every call; rows use a handful of fonts.
const QString& fontKey(const QFont& font) {
  static std::vector<std::pair<QFont, QString>> keys;
  // A plain scan comparing fonts is enough for so short a list, and it avoids building the key
  // just to look it up.
  for (const auto& known : keys)
    if (known.first == font) return known.second;
  // Bounds the scan at 64 fonts. The reference handed out earlier dies here or when the vector
  // grows, which is why memoKey uses it at once.
  if (keys.size() >= 64) keys.clear();
  return keys.emplace_back(font, font.key()).second;
}

// The separator keeps neighbouring numbers apart: width 1 with extra 12 and width 11 with extra 2
// would otherwise both read 112. The text goes last because it may hold any character, a separator
// included, without being confused with the fields before it.
QString memoKey(const QFont& font, int width, int extra, const QString& text) {
  return fontKey(font) + QChar(1) + QString::number(width) + QChar(1) + QString::number(extra) +
         QChar(1) + text;
}

// A text's advance in whole pixels.
int advanceOf(const QFont& font, const QString& text) {
  // Each measuring function has a memo of its own, so advanceOf and textWidthOf can build the same
  // key for one text and still keep different answers.
  static QHash<QString, int> memo;
  return remembered(memo, memoKey(font, 0, 0, text),
                    [&] { return QFontMetrics(font).horizontalAdvance(text); });
}

// Rounded up, with a pixel to spare, so a text measured to fit is never cut when drawn.
int textWidthOf(const QFont& font, const QString& text) {
  static QHash<QString, int> memo;
  return remembered(memo, memoKey(font, 0, 0, text), [&] {
    // An advance of 80.2 becomes 81 and then 82; an exact 80 becomes 81.
    return static_cast<int>(std::ceil(QFontMetricsF(font).horizontalAdvance(text))) + 1;
  });
}

QString elided(const QFont& font, const QString& text, Qt::TextElideMode mode, int width) {
  // The elide mode is part of the key because branches are cut at the tail and folders at the head
  // in the same font, so the same text and width can have two results.
  static QHash<QString, QString> memo;
  return remembered(memo, memoKey(font, width, mode, text),
                    [&] { return QFontMetrics(font).elidedText(text, mode, width); });
}

// How many lines, one or two, the message takes wrapped at this width.
int messageLineCount(const QString& message, int width) {
  static QHash<QString, int> memo;
  return remembered(memo, memoKey(Theme::bodyFont(), width, 0, message), [&] {
    const QFontMetrics body(Theme::bodyFont());
    // The rectangle is made far taller than any answer needs, so that only the width limits the
    // wrapping.
    const QRect bound =
        body.boundingRect(QRect(0, 0, std::max(1, width), 10000), Qt::TextWordWrap, message);
    // With a line spacing of 18, a bound 54 high divides to 3 and is held at 2, while a bound
    // lower than 18 divides to 0 and is lifted to 1. The row's height is built on this number.
    return std::clamp(bound.height() / std::max(1, body.lineSpacing()), 1, 2);
  });
}

// The message's lines at this width, at most `count`; the last ends with an ellipsis when cut.
QStringList messageLines(const QString& message, int width, int count) {
  static QHash<QString, QStringList> memo;
  return remembered(memo, memoKey(Theme::bodyFont(), width, count, message), [&] {
    const QFontMetrics body(Theme::bodyFont());
    QTextLayout layout(message, Theme::bodyFont());
    layout.beginLayout();
    QStringList lines;
    for (int n = 0; n < count; ++n) {
      QTextLine line = layout.createLine();
      // An invalid line means the text has run out, so a short message may give fewer lines than
      // asked for.
      if (!line.isValid()) break;
      line.setLineWidth(width);
      QString text = message.mid(line.textStart(), line.textLength());
      // On the last line allowed, text left over is cut by eliding from that line's start to the
      // message's end. With 100 characters and a second line covering 42 to 81, the elided text is
      // everything from 42 on, so the ellipsis stands for all that is missing.
      if (n == count - 1 && line.textStart() + line.textLength() < message.size())
        text = body.elidedText(message.mid(line.textStart()), Qt::ElideRight, width);
      // Trimming drops the space left at the wrap point.
      lines << text.trimmed();
    }
    layout.endLayout();
    return lines;
  });
}

// Draws a line of text left-aligned and centred vertically in `rect`, clipped to it, where
// drawText would put it, from text shaped once: every change paints the visible rows again.
void drawLeftText(QPainter& painter, const QRect& rect, const QString& text) {
  static QHash<QString, QStaticText> memo;
  // The painter's font must be set before the call: it keys the memo and gives the metrics for
  // centring. The colour stays out of the key because the pen is applied when the text is drawn.
  const QStaticText& shaped = remembered(memo, memoKey(painter.font(), 0, 0, text), [&] {
    QStaticText made(text);
    // Static text otherwise guesses its format, and a title that looks like markup would be drawn
    // as rich text.
    made.setTextFormat(Qt::PlainText);
    return made;
  });
  const QFontMetricsF metrics(painter.font());
  // Static text is placed by its top edge, not its baseline. In a rectangle 20 high, an ascent of
  // 12 and a descent of 4 leave 4 over, so the text starts 2 below the top.
  const qreal top = rect.top() + (rect.height() - (metrics.ascent() + metrics.descent())) / 2;
  painter.save();
  painter.setClipRect(rect, Qt::IntersectClip);
  painter.drawStaticText(QPointF(rect.left(), top), shaped);
  painter.restore();
}

// Where the parts of a workspace row go.
struct WorkspaceLayout {
  // Leaves out the gap below the row, which only the height counts.
  QRect card;
  QRect dot;
  // A part that is not shown keeps a null rectangle. This goes for the pin, unread dot, hint,
  // message and strip, and the painter tests it instead of asking the row again.
  QRect pin;
  QRect title;
  QRect unread;
  QRect hint;
  QRect detail;
  QRect message;
  int messageLines = 0;
  QRect strip;
  int height = 0;
};

// Only the item's left, right and top are read, never its height, so a size hint can pass a
// rectangle of zero height and get the height back. Painting and hit tests pass the real rectangle
// and get matching places.
WorkspaceLayout layoutWorkspace(const SidebarRow& row, const QRect& item) {
  WorkspaceLayout l;
  const int left = item.left() + kSide + (row.inFolder ? kFolderIndent : 0);
  const int right = item.right() - kSide;
  const QFontMetrics title(Theme::titleFont());
  const QFontMetrics mono(Theme::monoFont());
  const QFontMetrics body(Theme::bodyFont());
  const int top = item.top() + 9;
  // The text column starts after 10 of padding, the 9 wide dot and 10 more. In an item starting at
  // 0, that is 37 for a row outside a folder and 49 for one inside, where the indent adds 12.
  const int x = left + 10 + 9 + 10;
  const int end = right - 10;
  // A very narrow list would make this negative; zero keeps the rectangles and the wrapping well
  // defined.
  const int width = std::max(0, end - x);
  l.dot = QRect(left + 10, top + 4, 9, 9);

  int y = top;
  const int titleHeight = title.height();
  int titleLeft = x;
  if (row.workspace.isPinned) {
    l.pin = QRect(x, y + (titleHeight - 11) / 2, 11, 11);
    // A QRect's right edge is its last pixel, hence the 1 added before the gap: a pin at 37 covers
    // 37 to 47, and the title starts at 54.
    titleLeft = l.pin.right() + 1 + 6;
  }
  const QString hint = hintText(row.index);
  int titleRight = end;
  if (!hint.isEmpty()) {
    // The room is kept even though the hint is drawn only on a hovered or selected row, so the
    // title does not change its cut as the pointer passes.
    const int hintWidth = advanceOf(hintFont(), hint);
    l.hint = QRect(end - hintWidth, y, hintWidth, titleHeight);
    titleRight = l.hint.left() - 4;
  }
  if (row.workspace.isUnread) {
    const int textWidth = textWidthOf(unreadTitleFont(), qLine(row.workspace.title));
    // Room for the 7 wide dot and its gap of 6 comes off first. With the title from 37 and its
    // limit at 200, 150 is left: a text 90 wide puts the dot at 133, and an overlong one puts it
    // at 193, ending exactly at the limit.
    const int room = std::max(0, titleRight - 7 - 6 - titleLeft);
    l.title = QRect(titleLeft, y, std::min(textWidth, room), titleHeight);
    l.unread = QRect(l.title.right() + 1 + 6, y + (titleHeight - 7) / 2, 7, 7);
  } else {
    // A read title takes all the free width and not just its text's, so a double click to the
    // right of a short title still starts a rename.
    l.title = QRect(titleLeft, y, std::max(0, titleRight - titleLeft), titleHeight);
  }
  y += titleHeight + 3;
  l.detail = QRect(x, y, width, mono.height());
  y += mono.height();
  if (messageShown(row)) {
    // The message wraps to the row's width, so this is where a row's height comes to depend on the
    // width.
    l.messageLines = messageLineCount(qLine(*row.message), width);
    y += 3 + 1;
    l.message = QRect(x, y, width, l.messageLines * body.lineSpacing());
    y += l.message.height();
  }
  if (row.panes.size() >= 2) {
    y += 3 + 3;
    l.strip = QRect(x, y, width, 3);
    y += 3;
  }
  // The dot takes part in case the text lines end above it; the 9 below matches the 9 above.
  const int bottom = std::max(y, l.dot.bottom() + 1) + 9;
  // Corner points are inclusive, so the card ends one pixel before the bottom. For an item at 0
  // with a bottom of 60, the card covers 0 to 59 and the row is 64 high with its gap.
  l.card = QRect(QPoint(left, item.top()), QPoint(right, bottom - 1));
  l.height = bottom - item.top() + kGap;
  return l;
}

struct FolderLayout {
  QRect card;
  QRect chevron;
  QRect symbol;
  QRect name;
  // Like the badge, null when not shown, so hit tests on it simply fail.
  QRect unread;
  QRect badge;
  QRect count;
  int height = 0;
};

// Never lower than 14, the side of the folder symbol, which a small font would otherwise let stick
// out of its line.
int folderLineHeight() {
  return std::max(QFontMetrics(folderNameFont()).height(), 14);
}

// The same for every header, asked for each header whenever the list is laid out again: worked
// out without measuring the header's texts.
int folderRowHeight() {
  // The sum has to follow layoutFolder: 4 above the card, 6 of padding on each side of the line,
  // then the gap. A line of 16 gives a card of 28 and a row of 36.
  return 4 + 6 + folderLineHeight() + 6 + kGap;
}

// Places the chevron and symbol from the left, then the count and badge from the right; the name
// gets what remains, so it is the name that is cut when space runs short.
FolderLayout layoutFolder(const SidebarRow& row, const QRect& item) {
  FolderLayout l;
  const int left = item.left() + kSide;
  const int right = item.right() - kSide;
  const int lineHeight = folderLineHeight();
  const int top = item.top() + 4;
  l.card = QRect(QPoint(left, top), QPoint(right, top + 6 + lineHeight + 6 - 1));
  const int y = top + 6;
  int x = left + 8;
  l.chevron = QRect(x, y + (lineHeight - 10) / 2, 10, 10);
  x += 10 + 7;
  l.symbol = QRect(x, y + (lineHeight - 14) / 2, 14, 14);
  x += 14 + 7;
  int end = right - 8;
  const QString count = QString::number(row.memberCount);
  const int countWidth = advanceOf(countFont(), count);
  l.count = QRect(end - countWidth, y, countWidth, lineHeight);
  end = l.count.left() - 7;
  if (row.needYou >= 1) {
    const QFontMetrics badge(badgeFont());
    // Leaves 6 on each side of the number, so the pill widens with its digits.
    const int w = advanceOf(badgeFont(), QString::number(row.needYou)) + 12;
    const int h = badge.height() + 2;
    l.badge = QRect(end - w, y + (lineHeight - h) / 2, w, h);
    end = l.badge.left() - 7;
  }
  end -= 4;
  const bool dot = row.isCollapsed && row.hasUnread;
  const int textWidth = textWidthOf(folderNameFont(), qLine(row.folder.name));
  // The dot's 6 and its gap of 7 are set aside before the name is fitted. With x at 54 and end at
  // 200, 133 is left: the longest name covers 54 to 186 and the dot 194 to 199.
  const int room = std::max(0, end - x - (dot ? 6 + 7 : 0));
  l.name = QRect(x, y, std::min(textWidth, room), lineHeight);
  if (dot) l.unread = QRect(l.name.right() + 1 + 7, y + (lineHeight - 6) / 2, 6, 6);
  l.height = folderRowHeight();
  return l;
}

int textRowHeight() {
  // The 24 above and the gap below are the same amounts that paint takes off the row, which leaves
  // one line of this font.
  return 24 + QFontMetrics(emptyFont()).height() + kGap;
}

void drawSymbol(QPainter& painter, const QRect& rect, std::string_view symbol,
                const QColor& colour) {
  // Rows draw the same few symbols over and over; the theme is read once for each.
  static QHash<QString, QPixmap> cache;
  const qreal ratio = painter.device()->devicePixelRatioF();
  // The ratio is in the key so that a screen with another scale gets its own sharp picture. Only
  // the width is there, not the height, so callers pass square rectangles.
  const QString key = qText(symbol) + '/' + colour.name(QColor::HexArgb) + '/' +
                      QString::number(rect.width()) + '/' + QString::number(ratio);
  auto found = cache.find(key);
  if (found == cache.end())
    found = cache.insert(key, symbolPixmap(symbol, colour, rect.width(), ratio));
  painter.drawPixmap(rect, *found);
}

void paintRing(QPainter& painter, const QPointF& centre, double radius, const QColor& colour,
               const StatusDot::Look& look) {
  // With no ring to show, this leaves before touching the painter.
  if (look.ringOpacity <= 0) return;
  painter.save();
  // For a dot of radius 4.5 and a scale of 2.2, the ring reaches 9.9, or 10.65 with half the pen.
  // The area tickDots repaints reaches 11.5 from the centre, so a wider ring or pen needs a larger
  // margin there.
  painter.setPen(QPen(withOpacity(colour, 0.6 * look.ringOpacity), 1.5));
  painter.setBrush(Qt::NoBrush);
  painter.drawEllipse(centre, radius * look.ringScale, radius * look.ringScale);
  painter.restore();
}

void paintDot(QPainter& painter, const QPointF& centre, double radius, const QColor& colour,
              ossel::AgentStatus status, const StatusDot::Look& look) {
  // The ring goes first and the dot last, so the halo and dot cover the ring where they overlap.
  paintRing(painter, centre, radius, colour, look);
  painter.save();
  painter.setPen(Qt::NoPen);
  const double glow = dotGlowRadius(status);
  if (glow > 0) {
    QRadialGradient halo(centre, radius + glow);
    // The halo keeps its strongest colour up to the dot's edge and fades out from there. With
    // radius and glow both 4.5, that stop lies at 0.5.
    halo.setColorAt(radius / (radius + glow), withOpacity(colour, 0.7 * look.dotOpacity));
    halo.setColorAt(1, withOpacity(colour, 0));
    painter.setBrush(halo);
    painter.drawEllipse(centre, radius + glow, radius + glow);
  }
  painter.setBrush(withOpacity(colour, look.dotOpacity));
  painter.drawEllipse(centre, radius, radius);
  painter.restore();
}

void drawDot(QPainter& painter, const QRect& rect, ossel::AgentStatus status) {
  const auto look = StatusDot::lookAt(status, DotTicker::shared().seconds(), false);
  const QColor colour = statusColor(status).toQColor();
  const QPointF centre = QRectF(rect).center();
  const double radius = rect.width() / 2.0;
  // A breathing dot changes its own opacity from frame to frame, so it is painted directly and
  // skips the picture cache below.
  if (dotMotion(status) == DotMotion::breathing)
    return paintDot(painter, centre, radius, colour, status, look);
  // Only a ring moves: drawn here, under the still dot.
  paintRing(painter, centre, radius, colour, look);
  // A still dot is the same picture on every row: drawn once (its glow is the costly part),
  // then copied, at the same place within its pixels.
  static QHash<QString, QPixmap> cache;
  const qreal ratio = painter.device()->devicePixelRatioF();
  // The glow, rounded up, plus 2 for the smoothed edge: a glow of 4 gives a margin of 6 on every
  // side.
  const int margin = static_cast<int>(std::ceil(dotGlowRadius(status))) + 2;
  const QString key = colour.name(QColor::HexArgb) + '/' + QString::number(int(status)) + '/' +
                      QString::number(rect.width()) + 'x' + QString::number(rect.height()) + '/' +
                      QString::number(ratio);
  auto found = cache.find(key);
  if (found == cache.end()) {
    const QSize size(rect.width() + 2 * margin, rect.height() + 2 * margin);
    // The pixmap is sized in device pixels while drawing stays in logical ones. A 9 wide dot with
    // a margin of 6 needs 21, which is 42 pixels at a ratio of 2.
    QPixmap pixmap(size * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter inner(&pixmap);
    inner.setRenderHints(painter.renderHints());
    // The default look is used, not the current one, or one frame's ring would be frozen into the
    // cached picture. The centre keeps its offset within the dot's rectangle: 4.5 from the corner
    // becomes 10.5 with a margin of 6.
    paintDot(inner, centre - QPointF(rect.topLeft()) + QPointF(margin, margin), radius, colour,
             status, StatusDot::Look{});
    // Painting must end before the pixmap is copied into the cache.
    inner.end();
    found = cache.insert(key, pixmap);
  }
  painter.drawPixmap(rect.topLeft() - QPoint(margin, margin), *found);
}

} // namespace

QColor workspaceColor(ossel::WorkspaceColor color) {
  switch (color) {
  case ossel::WorkspaceColor::red:
    return QColor::fromRgbF(0.97f, 0.44f, 0.44f);
  case ossel::WorkspaceColor::orange:
    return QColor::fromRgbF(0.98f, 0.62f, 0.27f);
  case ossel::WorkspaceColor::yellow:
    return QColor::fromRgbF(0.98f, 0.83f, 0.30f);
  case ossel::WorkspaceColor::green:
    return QColor::fromRgbF(0.29f, 0.84f, 0.53f);
  case ossel::WorkspaceColor::teal:
    return QColor::fromRgbF(0.31f, 0.82f, 0.77f);
  case ossel::WorkspaceColor::blue:
    return QColor::fromRgbF(0.38f, 0.60f, 0.98f);
  case ossel::WorkspaceColor::purple:
    return QColor::fromRgbF(0.69f, 0.55f, 0.98f);
  case ossel::WorkspaceColor::pink:
    return QColor::fromRgbF(0.96f, 0.50f, 0.75f);
  }
  // Reached only by a value outside the cases above; the colour returned is invalid. Leaving out a
  // default lets the compiler point here when a colour is added.
  return {};
}

// Turns a wire name such as red into Red. The name must not be empty, since its first character is
// written to.
QString workspaceColorLabel(ossel::WorkspaceColor color) {
  QString name = qText(ossel::wireName(color));
  name[0] = name[0].toUpper();
  return name;
}

// Carries the ids one per line under the program's own type, with the first id as plain text
// beside it. The caller owns the result; startDrag passes it on to the drag object.
QMimeData* workspaceDragData(const std::vector<ossel::Uuid>& ids) {
  auto* data = new QMimeData;
  QStringList lines;
  for (const auto& id : ids) lines << QString::fromStdString(id.toString());
  data->setData(workspaceIdsMimeType, lines.join('\n').toUtf8());
  if (!lines.isEmpty()) data->setText(lines.front());
  return data;
}

// Qt reports no source object for a drag begun in another program, so a null source is refused
// even when the type matches. The source is not compared with this list: a drag from another
// widget of this program with the same type is taken too.
std::vector<ossel::Uuid> ownDroppedIds(const QMimeData* data, const QObject* source) {
  // Text from other programs never reorders the list: only our rows' drags count.
  if (!data || !source || !data->hasFormat(workspaceIdsMimeType)) return {};
  return droppedWorkspaceIds({data->data(workspaceIdsMimeType).toStdString()});
}

// ----- Delegate -------------------------------------------------------------------------------

class SidebarList::Delegate final : public QStyledItemDelegate {
public:
  // The list is the delegate's parent and deletes it, so the reference to the list stays valid for
  // as long as Qt uses the delegate.
  explicit Delegate(SidebarList& list) : QStyledItemDelegate(&list), _list(list) {}

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
    const SidebarRow& row = _list._model.row(index.row());
    // The height is what is being asked for, so it is zero here; the width is the viewport's,
    // because the message wraps to it.
    const QRect item(0, 0, _list.viewport()->width(), 0);
    switch (row.kind) {
    case SidebarRowKind::workspace:
      return {item.width(), workspaceHeight(row, item)};
    case SidebarRowKind::folder:
      return {item.width(), folderRowHeight()};
    case SidebarRowKind::divider:
      // The line is drawn 4 below the row's top, with 4 and the gap under it, 13 in all.
      return {item.width(), 4 + 1 + 4 + kGap};
    case SidebarRowKind::text:
      return {item.width(), textRowHeight()};
    }
    return {};
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    const SidebarRow& row = _list._model.row(index.row());
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // An empty hover compares unequal to every row number.
    const bool hovered = _list._hovered == index.row();
    switch (row.kind) {
    case SidebarRowKind::workspace:
      paintWorkspace(*painter, row, option.rect, hovered);
      break;
    case SidebarRowKind::folder:
      // Only folders are told that they are the drop target; for a workspace, paintEvent draws a
      // mark above the row instead.
      paintFolder(*painter, row, option.rect, hovered, _list._dropTarget == index.row());
      break;
    case SidebarRowKind::divider: {
      const QRect line(option.rect.left() + kSide, option.rect.top() + 4,
                       option.rect.width() - 2 * kSide, 1);
      painter->fillRect(line, Theme::separator.toQColor());
      break;
    }
    case SidebarRowKind::text: {
      painter->setFont(emptyFont());
      painter->setPen(Theme::secondaryText.toQColor());
      const QRect area = option.rect.adjusted(kSide, 24, -kSide, -kGap);
      painter->drawText(area, Qt::AlignHCenter | Qt::AlignTop, row.text);
      break;
    }
    }
    painter->restore();
  }

  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&,
                        const QModelIndex& index) const override {
    auto* editor = new QLineEdit(parent);
    // renameEditor finds the field by this name, so the two must change together.
    editor->setObjectName("renameField");
    editor->setFrame(false);
    editor->setPlaceholderText("Workspace name");
    editor->setFont(Theme::titleFont());
    QPalette colours = editor->palette();
    colours.setColor(QPalette::Base, Theme::raised.toQColor());
    colours.setColor(QPalette::Text, Theme::text.toQColor());
    editor->setPalette(colours);
    editor->setText(QString::fromStdString(_list._model.row(index.row()).workspace.title));
    editor->selectAll();
    // The field carries the workspace's id because rows may shift while it is open; setModelData
    // then renames the workspace the edit began on, whatever row it is now in.
    editor->setProperty("workspaceId", QString::fromStdString(
                                           _list._model.row(index.row()).workspace.id.toString()));
    return editor;
  }

  // The draft is the user's: a refresh of the row never overwrites it.
  void setEditorData(QWidget*, const QModelIndex&) const override {}

  // The model and index passed in are ignored: the name goes to the session manager under the id
  // kept on the field. If the id does not parse, nothing is renamed.
  void setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex&) const override {
    auto* field = static_cast<QLineEdit*>(editor);
    const auto id = ossel::Uuid::parse(field->property("workspaceId").toString().toStdString());
    if (id) _list._manager.renameWorkspace(*id, field->text().toStdString());
  }

  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const override {
    const auto l = layoutWorkspace(_list._model.row(index.row()), option.rect);
    QRect area = l.title;
    // The field reaches to the hint, or to the end of the text column when there is none. An
    // unread title's rectangle is only as wide as its text, too tight to type a longer name in.
    area.setRight(l.hint.isNull() ? l.detail.right() : l.hint.left() - 4);
    editor->setGeometry(area.adjusted(-2, -1, 0, 1));
  }

  // Whether the workspace row's height differs from the one last laid out.
  bool heightChanged(const SidebarRow& row) const {
    const auto found = _heights.find(row.key);
    // A row not yet measured reports no change, as there is no earlier height to differ from.
    if (found == _heights.end()) return false;
    // Copied out first, because workspaceHeight overwrites the same entry. For the same reason a
    // second call would report no change, so the caller must act on the first true answer.
    const int before = found->second.height;
    return workspaceHeight(row, QRect(0, 0, _list.viewport()->width(), 0)) != before;
  }

private:
  // A workspace row's height and what it depends on.
  struct Height {
    // No real width is -1, so a new entry never matches and is measured on first use.
    int width = -1;
    std::string title;
    bool pinned = false, unread = false, hint = false, inFolder = false, strip = false;
    std::string message;
    int height = 0;
  };

  // Laying the list out asks every row; most heights are known already.
  int workspaceHeight(const SidebarRow& row, const QRect& item) const {
    static const std::string none;
    const std::string& message = messageShown(row) ? *row.message : none;
    Height& h = _heights[row.key];
    // Whatever layoutWorkspace's height comes to depend on has to be compared here too, or rows
    // would keep an outdated height. Panes count only as two or more: going from three to four
    // keeps the height, going from one to two adds the strip.
    if (h.width != item.width() || h.title != row.workspace.title ||
        h.pinned != row.workspace.isPinned || h.unread != row.workspace.isUnread ||
        h.hint != (row.index <= 8) || h.inFolder != row.inFolder ||
        h.strip != (row.panes.size() >= 2) || h.message != message) {
      h = {item.width(),
           row.workspace.title,
           row.workspace.isPinned,
           row.workspace.isUnread,
           row.index <= 8,
           row.inFolder,
           row.panes.size() >= 2,
           message,
           layoutWorkspace(row, item).height};
    }
    return h.height;
  }

  void paintWorkspace(QPainter& p, const SidebarRow& row, const QRect& rect, bool hovered) const {
    const auto l = layoutWorkspace(row, rect);
    if (row.inFolder) {
      // The folder's guide line, through the gap too.
      const QColor guide = row.folderColor ? withOpacity(workspaceColor(*row.folderColor), 0.5)
                                           : Theme::separator.toQColor();
      // In pieces: Qt hands a blended fill of 96 lines or more to its thread pool, and waking
      // the pool costs far more than a line one pixel wide.
      for (int y = rect.top(); y <= rect.bottom(); y += 64)
        p.fillRect(QRect(rect.left() + kSide + 9, y, 1, std::min(64, rect.bottom() + 1 - y)),
                   guide);
    }
    const QRectF card = QRectF(l.card);
    p.setPen(Qt::NoPen);
    // Selection wins over hover, so the selected card does not fade under the pointer.
    if (row.isSelected) {
      p.setBrush(Theme::raised.toQColor());
      p.drawRoundedRect(card, 9, 9);
    } else if (hovered) {
      p.setBrush(withOpacity(Theme::raised, 0.5));
      p.drawRoundedRect(card, 9, 9);
    }
    if (row.isSelected || row.workspace.color) {
      const QColor bar =
          row.workspace.color ? workspaceColor(*row.workspace.color) : Theme::accent.toQColor();
      p.setBrush(withOpacity(bar, row.isSelected ? 1.0 : 0.7));
      // Stops 8 short of the card at both ends, so a card 60 high gets a bar of 44. The lower
      // bound keeps a very low card from giving a negative height.
      const QRectF capsule(card.left() - 1, card.top() + 8, 3, std::max(0.0, card.height() - 16));
      p.drawRoundedRect(capsule, 1.5, 1.5);
    }
    drawDot(p, l.dot, row.status);

    if (!l.pin.isNull()) {
      p.save();
      // Moves the origin to the pin's centre, turns, and moves back; turning without this would
      // swing the pin around the viewport's corner.
      p.translate(QRectF(l.pin).center());
      p.rotate(45);
      p.translate(-QRectF(l.pin).center());
      drawSymbol(p, l.pin.adjusted(1, 1, -1, -1), "pin.fill", Theme::secondaryText.toQColor());
      p.restore();
    }
    // Set before the title is cut, because the painter's font is what the text is elided and drawn
    // with.
    p.setFont(row.workspace.isUnread ? unreadTitleFont() : Theme::titleFont());
    p.setPen(Theme::text.toQColor());
    const QString title = qLine(row.workspace.title);
    // While a row is being renamed its title is left out, so that it does not show around the
    // edges of the field.
    if (_list.renamingWorkspace() != row.workspace.id)
      drawLeftText(p, l.title, elided(p.font(), title, Qt::ElideRight, l.title.width()));
    if (!l.unread.isNull()) {
      p.setPen(Qt::NoPen);
      p.setBrush(Theme::accent.toQColor());
      p.drawEllipse(l.unread);
    }
    if (!l.hint.isNull() && (hovered || row.isSelected)) {
      p.setFont(hintFont());
      p.setPen(Theme::secondaryText.toQColor());
      p.drawText(l.hint, Qt::AlignRight | Qt::AlignVCenter, hintText(row.index));
    }

    // Branch, then the folder, which gives way at its head.
    p.setFont(Theme::monoFont());
    p.setPen(Theme::secondaryText.toQColor());
    const QFontMetrics mono(Theme::monoFont());
    int x = l.detail.left();
    if (row.branch) {
      const int icon = mono.height() - 3;
      drawSymbol(p, QRect(x, l.detail.top() + 2, icon, icon), "arrow.triangle.branch",
                 Theme::secondaryText.toQColor());
      x += icon + 4;
      const QString branch = qLine(*row.branch);
      // The branch may take at most half of what is left after its icon. With x at 53 and the
      // right edge at 237, that is 92.
      const int room = std::max(0, (l.detail.right() - x) / 2);
      const QString shown = elided(Theme::monoFont(), branch, Qt::ElideRight, room);
      drawLeftText(p, QRect(x, l.detail.top(), room, l.detail.height()), shown);
      // Steps on by the width really drawn and not by the room allowed, so a short branch leaves
      // the rest of the line to the folder.
      x += advanceOf(Theme::monoFont(), shown) + 6;
    }
    const QString folder = qLine(abbreviatedFolder(row.workspace.cwd, homeFolder()));
    const QRect folderArea(x, l.detail.top(), std::max(0, l.detail.right() - x), l.detail.height());
    drawLeftText(p, folderArea,
                 elided(Theme::monoFont(), folder, Qt::ElideLeft, folderArea.width()));

    if (!l.message.isNull()) {
      p.setFont(Theme::bodyFont());
      p.setPen(urgent(row.status) ? statusColor(row.status).toQColor()
                                  : Theme::secondaryText.toQColor());
      const QFontMetrics body(Theme::bodyFont());
      // At most two lines; the second ends with an ellipsis when cut.
      const QStringList lines =
          messageLines(qLine(*row.message), l.message.width(), l.messageLines);
      // Goes by the lines returned, which can be fewer than the layout counted.
      for (int n = 0; n < lines.size(); ++n)
        drawLeftText(p,
                     QRect(l.message.left(), l.message.top() + n * body.lineSpacing(),
                           l.message.width(), body.lineSpacing()),
                     lines[n]);
    }
    if (!l.strip.isNull()) {
      p.setPen(Qt::NoPen);
      int mark = l.strip.left();
      for (const auto& session : row.panes) {
        // Stops before a mark that would not fit whole. In a strip 48 wide, three marks of 14 with
        // gaps of 3 fit exactly and a fourth is dropped.
        if (mark + 14 > l.strip.right() + 1) break;
        p.setBrush(statusColor(session.status).toQColor());
        p.drawRoundedRect(QRectF(mark, l.strip.top(), 14, 3), 1.5, 1.5);
        mark += 14 + 3;
      }
    }
  }

  void paintFolder(QPainter& p, const SidebarRow& row, const QRect& rect, bool hovered,
                   bool targeted) const {
    const auto l = layoutFolder(row, rect);
    const QRectF card = QRectF(l.card);
    // The drop highlight takes the place of the hover fill, so only one of the two is drawn.
    if (targeted) {
      p.setPen(Qt::NoPen);
      p.setBrush(withOpacity(Theme::accent, 0.18));
      p.drawRoundedRect(card, 8, 8);
      p.setPen(QPen(withOpacity(Theme::accent, 0.7), 1));
      p.setBrush(Qt::NoBrush);
      // Moved in by half a pixel, so the one pixel outline falls on whole pixels and stays crisp.
      p.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    } else if (hovered) {
      p.setPen(Qt::NoPen);
      p.setBrush(withOpacity(Theme::raised, 0.5));
      p.drawRoundedRect(card, 8, 8);
    }
    p.save();
    p.translate(QRectF(l.chevron).center());
    // The symbol points right; a quarter turn clockwise makes it point down for an open folder.
    if (!row.isCollapsed) p.rotate(90);
    p.translate(-QRectF(l.chevron).center());
    drawSymbol(p, l.chevron, "chevron.right", Theme::secondaryText.toQColor());
    p.restore();
    const QColor symbolColour =
        row.folder.color ? workspaceColor(*row.folder.color) : Theme::secondaryText.toQColor();
    drawSymbol(p, l.symbol, row.isCollapsed ? "folder.fill" : "folder", symbolColour);
    p.setFont(folderNameFont());
    p.setPen(Theme::text.toQColor());
    drawLeftText(p, l.name,
                 elided(p.font(), qLine(row.folder.name), Qt::ElideRight, l.name.width()));
    if (!l.unread.isNull()) {
      p.setPen(Qt::NoPen);
      p.setBrush(Theme::accent.toQColor());
      p.drawEllipse(l.unread);
    }
    if (!l.badge.isNull()) {
      p.setPen(Qt::NoPen);
      p.setBrush(withOpacity(amber(), 0.25));
      p.drawRoundedRect(QRectF(l.badge), l.badge.height() / 2.0, l.badge.height() / 2.0);
      p.setFont(badgeFont());
      p.setPen(amber());
      p.drawText(l.badge, Qt::AlignCenter, QString::number(row.needYou));
    }
    p.setFont(countFont());
    p.setPen(Theme::secondaryText.toQColor());
    p.drawText(l.count, Qt::AlignRight | Qt::AlignVCenter, QString::number(row.memberCount));
  }

  SidebarList& _list;
  // Mutable because Qt asks for sizes through a const method. Keyed by the row's key and not its
  // number, so heights survive rows moving.
  mutable std::unordered_map<std::string, Height> _heights;
};

// ----- SidebarList ----------------------------------------------------------------------------

SidebarList::SidebarList(SessionManager& manager, SidebarModel& model, QWidget* parent)
    : QListView(parent), _manager(manager), _model(model) {
  setObjectName("sidebarList");
  setModel(&model);
  _delegate = new Delegate(*this);
  setItemDelegate(_delegate);
  setFrameShape(QFrame::NoFrame);
  // The selected look comes from the row's own flag, kept by the model, so Qt's selection stays
  // out of it.
  setSelectionMode(QAbstractItemView::NoSelection);
  // Editing starts only through beginRename, which forces the editor open.
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setResizeMode(QListView::Adjust);
  setUniformItemSizes(false);
  setMouseTracking(true);
  // Rows drag their ids; the manager reorders, so Qt's own item moves stay off.
  setDragEnabled(true);
  setAcceptDrops(true);
  setDragDropMode(QAbstractItemView::DragDrop);
  setDefaultDropAction(Qt::MoveAction);
  // The list draws its own marks: a filled folder header, or a line above a workspace.
  setDropIndicatorShown(false);
  setAutoFillBackground(false);
  viewport()->setAutoFillBackground(false);
  setStyleSheet("QListView { background: transparent; }");
  setViewportMargins(0, 0, 0, 12);

  // Scrolling can bring a moving dot into sight or take the last one away.
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { followMotion(); });
  // Row numbers shift: hover and drop marks start again from the next pointer event.
  auto rowsShifted = [this] {
    _hovered.reset();
    _dropTarget.reset();
    followMotion();
  };
  connect(&model, &QAbstractItemModel::rowsInserted, this, rowsShifted);
  connect(&model, &QAbstractItemModel::rowsRemoved, this, rowsShifted);
  connect(&model, &QAbstractItemModel::rowsMoved, this, rowsShifted);
  connect(&model, &QAbstractItemModel::dataChanged, this,
          [this](const QModelIndex& first, const QModelIndex& last) {
            followMotion();
            // Heights are laid out once; a row that grew or shrank lays the list out again.
            // (Asking the view for a row's place would lay it out at once, for every row.)
            for (int row = first.row(); row <= last.row(); ++row) {
              const auto& r = _model.row(row);
              if (r.kind == SidebarRowKind::workspace && _delegate->heightChanged(r)) {
                // One changed height is enough, since the new layout measures every row.
                scheduleDelayedItemsLayout();
                break;
              }
            }
          });
  followMotion();
}

// The ticker holds a callback that uses this list, so it has to be dropped before the list goes.
SidebarList::~SidebarList() {
  DotTicker::shared().unfollow(this);
}

bool SidebarList::isAnimatingDots() const {
  return DotTicker::shared().isFollowing(this);
}

void SidebarList::followMotion() {
  // Only a moving dot in sight keeps the clock ticking the list, at the pace its fastest motion
  // needs; scrolling, resizing and showing the list ask again.
  auto fastest = DotMotion::none;
  if (isVisible() && !window()->isMinimized()) {
    const QRect visible = viewport()->rect();
    // Breathing ends the scan early, since no other motion changes the pace once it is found.
    for (int i = 0; i < _model.rowCount() && fastest != DotMotion::breathing; ++i) {
      const auto& row = _model.row(i);
      const auto motion = dotMotion(row.status);
      if (row.kind == SidebarRowKind::workspace && motion != DotMotion::none &&
          visualRect(_model.index(i)).intersects(visible))
        fastest = motion;
    }
  }
  if (fastest == DotMotion::none)
    DotTicker::shared().unfollow(this);
  else
    DotTicker::shared().follow(this, fastest, [this] { tickDots(); });
}

void SidebarList::tickDots() {
  // A frozen clock stands still; nothing to repaint.
  if (DotTicker::shared().seconds() == 0) return;
  const QRect visible = viewport()->rect();
  for (int i = 0; i < _model.rowCount(); ++i) {
    const auto& row = _model.row(i);
    // The status is tested before asking for the row's place, so still rows cost almost nothing on
    // each tick.
    if (row.kind != SidebarRowKind::workspace || dotMotion(row.status) == DotMotion::none) continue;
    // The ring stays inside its row: rows out of sight are passed over without laying them out.
    const QRect item = visualRect(_model.index(i));
    if (!item.intersects(visible)) continue;
    // The ring reaches 2.2 times the dot.
    viewport()->update(layoutWorkspace(row, item).dot.adjusted(-7, -7, 7, 7));
  }
}

// Rows without a title give an empty rectangle, which contains no point.
QRect SidebarList::titleRect(int row) const {
  const QRect item = visualRect(_model.index(row));
  const auto& r = _model.row(row);
  if (r.kind == SidebarRowKind::workspace) return layoutWorkspace(r, item).title;
  if (r.kind == SidebarRowKind::folder) return layoutFolder(r, item).name;
  return {};
}

// Meant for workspace rows only: the row's kind is not checked here.
QRect SidebarList::dotRect(int row) const {
  const QRect item = visualRect(_model.index(row));
  return layoutWorkspace(_model.row(row), item).dot;
}

// Does nothing when the workspace has no row at the moment.
void SidebarList::beginRename(const ossel::Uuid& workspaceId) {
  const auto row = _model.rowOfWorkspace(workspaceId);
  if (!row) return;
  const QModelIndex at = _model.index(*row);
  if (auto* open = qobject_cast<QLineEdit*>(indexWidget(at))) {
    // Asking again for a row already being renamed starts it over: the draft gives way to the
    // current title.
    open->setText(qLine(_model.row(*row).workspace.title));
    open->selectAll();
    open->setFocus();
    return;
  }
  // Qt refuses to open a second editor while the view is in its editing state, so the open one has
  // to be committed and closed first.
  if (state() == QAbstractItemView::EditingState) {
    // Another row's rename ends as leaving it would: committed.
    if (auto* editor = renameEditor()) {
      commitData(editor);
      closeEditor(editor, QAbstractItemDelegate::NoHint);
    }
  }
  setCurrentIndex(at);
  scrollTo(at);
  // This trigger value makes Qt open the editor although the list's own triggers are switched off.
  edit(at, QAbstractItemView::AllEditTriggers, nullptr);
  if (auto* editor = renameEditor()) {
    // Guarded, as the editor may close and be deleted before the next turn comes.
    QPointer<QLineEdit> field = editor;
    // The field takes the keys on the next turn, once it is shown.
    QTimer::singleShot(0, this, [field] {
      if (field) field->setFocus(Qt::OtherFocusReason);
    });
  }
  // Paints the row again without the title that now lies under the field.
  viewport()->update();
}

QLineEdit* SidebarList::renameEditor() const {
  // A closed editor lingers hidden until it is deleted.
  for (auto* field :
       viewport()->findChildren<QLineEdit*>("renameField", Qt::FindDirectChildrenOnly))
    if (!field->isHidden()) return field;
  return nullptr;
}

std::optional<ossel::Uuid> SidebarList::renamingWorkspace() const {
  auto* editor = renameEditor();
  if (!editor || !editor->isVisible()) return std::nullopt;
  // Read from the field and not from the current index, which can move to another row during the
  // edit.
  return ossel::Uuid::parse(editor->property("workspaceId").toString().toStdString());
}

void SidebarList::enterFromSearch() {
  setFocus(Qt::OtherFocusReason);
  for (int i = 0; i < _model.rowCount(); ++i) {
    const auto kind = _model.row(i).kind;
    if (kind == SidebarRowKind::workspace || kind == SidebarRowKind::folder) {
      setCurrentIndex(_model.index(i));
      // A folder only becomes current here; activating it would collapse or open it just because
      // the user left the search field.
      if (kind == SidebarRowKind::workspace) activateRow(i);
      return;
    }
  }
}

// Clicks and the Return, Enter and Space keys end here: a workspace is selected, a folder toggled,
// and other rows do nothing. The row must be in range.
void SidebarList::activateRow(int row) {
  const auto& r = _model.row(row);
  if (r.kind == SidebarRowKind::workspace) {
    _manager.setSelectedWorkspaceId(r.workspace.id);
  } else if (r.kind == SidebarRowKind::folder) {
    _manager.setFolderCollapsed(!r.isCollapsed, r.folder.id);
  }
}

void SidebarList::stepCurrent(int direction) {
  const int count = _model.rowCount();
  // With no current row, the step starts just outside the list, so Down lands on the first usable
  // row and Up on the last.
  int at = currentIndex().isValid() ? currentIndex().row() : (direction > 0 ? -1 : count);
  // Passes over dividers and text: from a workspace at 0 with a divider at 1, Down lands on 2.
  // With nothing further on, the current row stays as it is.
  for (at += direction; at >= 0 && at < count; at += direction) {
    const auto kind = _model.row(at).kind;
    if (kind == SidebarRowKind::workspace || kind == SidebarRowKind::folder) {
      setCurrentIndex(_model.index(at));
      scrollTo(_model.index(at));
      if (kind == SidebarRowKind::workspace)
        _manager.setSelectedWorkspaceId(_model.row(at).workspace.id);
      return;
    }
  }
}

void SidebarList::openMenu(int row, const QPoint& global) {
  // Copies: the menu outlives any refresh of the row.
  const SidebarRow r = _model.row(row);
  if (r.kind == SidebarRowKind::workspace)
    workspaceMenuRequested.notify(r.workspace, global);
  else if (r.kind == SidebarRowKind::folder)
    folderMenuRequested.notify(r.folder, global);
}

void SidebarList::setHovered(std::optional<int> row) {
  if (row == _hovered) return;
  // The old row may lie past the end once rows have been removed, so it is checked before its
  // place is asked for.
  if (_hovered && *_hovered < _model.rowCount())
    viewport()->update(visualRect(_model.index(*_hovered)));
  _hovered = row;
  if (row) viewport()->update(visualRect(_model.index(*row)));
}

void SidebarList::setDropTarget(std::optional<int> row) {
  if (row == _dropTarget) return;
  _dropTarget = row;
  // The reorder mark is drawn above the target's card, outside the target row itself, so
  // repainting only the two rows would leave traces of it.
  viewport()->update();
}

bool SidebarList::acceptsDrop(int row, const std::vector<ossel::Uuid>& ids) const {
  if (row < 0 || row >= _model.rowCount() || ids.empty()) return false;
  const auto& r = _model.row(row);
  if (r.kind == SidebarRowKind::folder) return true;
  if (r.kind != SidebarRowKind::workspace || !r.reorders) return false;
  // A row dropped on itself alone is refused. With several ids, one that differs is enough, and
  // dropOnRow skips the target's own.
  return std::any_of(ids.begin(), ids.end(), [&](const auto& id) { return id != r.workspace.id; });
}

bool SidebarList::dropOnRow(int row, const std::vector<ossel::Uuid>& ids) {
  if (!acceptsDrop(row, ids)) return false;
  // A copy, because each call to the manager may change the model's rows while the loop still
  // needs the target's id.
  const SidebarRow r = _model.row(row);
  if (r.kind == SidebarRowKind::folder) {
    for (const auto& id : ids)
      _manager.applyWorkspaceAction({ossel::WorkspaceCommand::MoveToFolder{r.folder.id}}, id);
    return true;
  }
  for (const auto& id : ids)
    if (id != r.workspace.id) _manager.moveWorkspace(id, r.workspace.id);
  return true;
}

void SidebarList::startDrag(Qt::DropActions) {
  // The pressed row comes first; the current row serves a drag that starts without a press on a
  // row.
  const QModelIndex at = _pressedRow ? _model.index(*_pressedRow) : currentIndex();
  // Cleared so that the release ending the drag is not taken for a click, and further movement
  // does not start a second drag.
  _pressedRow.reset();
  if (!at.isValid() || _model.row(at.row()).kind != SidebarRowKind::workspace) return;
  const SidebarRow row = _model.row(at.row());
  auto* drag = new QDrag(this);
  drag->setMimeData(workspaceDragData({row.workspace.id}));
  const QRect item = visualRect(at);
  QPixmap image(item.size() * devicePixelRatioF());
  image.setDevicePixelRatio(devicePixelRatioF());
  image.fill(Qt::transparent);
  {
    QPainter painter(&image);
    painter.setOpacity(0.85);
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    // The row is painted at the image's origin, not at its place in the list, where it would
    // mostly miss the image.
    option.rect = QRect(QPoint(0, 0), item.size());
    _delegate->paint(&painter, option, at);
  }
  drag->setPixmap(image);
  // Keeps the picture under the pointer where it was grabbed: a press at y 130 on a row starting
  // at 100 holds it 30 down.
  drag->setHotSpot(_pressPoint - item.topLeft());
  drag->exec(Qt::MoveAction);
  // The call above returns only when the drag is over, so this also clears a mark left by a
  // cancelled one.
  setDropTarget(std::nullopt);
}

void SidebarList::dragEnterEvent(QDragEnterEvent* event) {
  if (ownDroppedIds(event->mimeData(), event->source()).empty()) {
    event->ignore();
    return;
  }
  // Accepts the drag for the list as a whole; whether a given row takes it is settled on each
  // move.
  event->acceptProposedAction();
}

void SidebarList::dragMoveEvent(QDragMoveEvent* event) {
  const auto ids = ownDroppedIds(event->mimeData(), event->source());
  const QModelIndex at = indexAt(event->position().toPoint());
  if (ids.empty() || !at.isValid() || !acceptsDrop(at.row(), ids)) {
    setDropTarget(std::nullopt);
    event->ignore();
    return;
  }
  setDropTarget(at.row());
  event->acceptProposedAction();
}

void SidebarList::dragLeaveEvent(QDragLeaveEvent* event) {
  setDropTarget(std::nullopt);
  event->accept();
}

void SidebarList::dropEvent(QDropEvent* event) {
  // Cleared before the rows move, while the marked number still means the same row.
  setDropTarget(std::nullopt);
  const auto ids = ownDroppedIds(event->mimeData(), event->source());
  const QModelIndex at = indexAt(event->position().toPoint());
  if (ids.empty() || !at.isValid() || !dropOnRow(at.row(), ids)) {
    event->ignore();
    return;
  }
  // The manager has moved the rows; nothing is left for the source to remove.
  event->setDropAction(Qt::CopyAction);
  event->accept();
}

void SidebarList::mousePressEvent(QMouseEvent* event) {
  const QModelIndex at = indexAt(event->position().toPoint());
  _pressPoint = event->position().toPoint();
  // Remembered for the release, which must fall on the same row to count as a click, and for the
  // move that may turn the press into a drag.
  _pressedRow = at.isValid() ? std::optional<int>(at.row()) : std::nullopt;
  if (at.isValid() && _model.row(at.row()).kind == SidebarRowKind::workspace &&
      event->button() == Qt::LeftButton)
    setCurrentIndex(at);
  QListView::mousePressEvent(event);
}

void SidebarList::mouseReleaseEvent(QMouseEvent* event) {
  const QModelIndex at = indexAt(event->position().toPoint());
  QListView::mouseReleaseEvent(event);
  // An empty pressed row compares unequal too, so the release after a drag does nothing.
  if (event->button() != Qt::LeftButton || !at.isValid() || _pressedRow != at.row()) return;
  _pressedRow.reset();
  // Needed for folders, which the press did not make current.
  setCurrentIndex(at);
  activateRow(at.row());
}

void SidebarList::mouseDoubleClickEvent(QMouseEvent* event) {
  const QModelIndex at = indexAt(event->position().toPoint());
  if (at.isValid() && event->button() == Qt::LeftButton) {
    const auto& row = _model.row(at.row());
    if (row.kind == SidebarRowKind::workspace &&
        titleRect(at.row()).contains(event->position().toPoint())) {
      beginRename(row.workspace.id);
      return;
    }
    // A double click on a folder toggles it twice, as two clicks would.
    if (row.kind == SidebarRowKind::folder) {
      // The first click's release cleared the pressed row, so the release that follows this event
      // does not toggle a third time.
      activateRow(at.row());
      return;
    }
  }
  QListView::mouseDoubleClickEvent(event);
}

void SidebarList::mouseMoveEvent(QMouseEvent* event) {
  // Rows are never selected in Qt's sense, so the drag starts here rather than in the base.
  if ((event->buttons() & Qt::LeftButton) && _pressedRow && *_pressedRow < _model.rowCount() &&
      _model.row(*_pressedRow).kind == SidebarRowKind::workspace &&
      (event->position().toPoint() - _pressPoint).manhattanLength() >=
          QApplication::startDragDistance()) {
    startDrag(Qt::MoveAction);
    return;
  }
  const QModelIndex at = indexAt(event->position().toPoint());
  const bool hoverable = at.isValid() && (_model.row(at.row()).kind == SidebarRowKind::workspace ||
                                          _model.row(at.row()).kind == SidebarRowKind::folder);
  // Dividers and text rows never light up.
  setHovered(hoverable ? std::optional<int>(at.row()) : std::nullopt);
  QListView::mouseMoveEvent(event);
}

void SidebarList::leaveEvent(QEvent* event) {
  setHovered(std::nullopt);
  QListView::leaveEvent(event);
}

void SidebarList::keyPressEvent(QKeyEvent* event) {
  const QModelIndex at = currentIndex();
  const SidebarRow* row = at.isValid() ? &_model.row(at.row()) : nullptr;
  const bool onFolder = row && row->kind == SidebarRowKind::folder;
  switch (event->key()) {
  case Qt::Key_Up:
    stepCurrent(-1);
    return;
  case Qt::Key_Down:
    stepCurrent(1);
    return;
  // Left only collapses an open folder and Right only opens a collapsed one. Elsewhere the keys
  // are still consumed, so the base view does not move its current row.
  case Qt::Key_Left:
    if (onFolder && !row->isCollapsed) _manager.setFolderCollapsed(true, row->folder.id);
    return;
  case Qt::Key_Right:
    if (onFolder && row->isCollapsed) _manager.setFolderCollapsed(false, row->folder.id);
    return;
  case Qt::Key_Return:
  case Qt::Key_Enter:
  case Qt::Key_Space:
    if (row) activateRow(at.row());
    return;
  case Qt::Key_F2:
    if (row && row->kind == SidebarRowKind::workspace) beginRename(row->workspace.id);
    return;
  case Qt::Key_Menu:
    if (row) openMenu(at.row(), viewport()->mapToGlobal(visualRect(at).center()));
    return;
  case Qt::Key_F10:
    if (event->modifiers() & Qt::ShiftModifier) {
      if (row) openMenu(at.row(), viewport()->mapToGlobal(visualRect(at).center()));
      return;
    }
    // F10 without Shift goes on to the base class.
    break;
  default:
    break;
  }
  QListView::keyPressEvent(event);
}

void SidebarList::contextMenuEvent(QContextMenuEvent* event) {
  const QModelIndex at = indexAt(event->pos());
  if (!at.isValid()) return;
  if (event->reason() == QContextMenuEvent::Keyboard) {
    openMenu(at.row(), event->globalPos());
    return;
  }
  openMenu(at.row(), event->globalPos());
}

void SidebarList::showEvent(QShowEvent* event) {
  QListView::showEvent(event);
  // A restored window may show its children before it stops being minimised, and a minimised
  // one need not hide them: the window's own state change decides.
  if (_watchedWindow != window()) {
    // The list may have been moved to another window since it was last shown, so the filter leaves
    // the old one first.
    if (_watchedWindow) _watchedWindow->removeEventFilter(this);
    _watchedWindow = window();
    _watchedWindow->installEventFilter(this);
  }
  followMotion();
}

bool SidebarList::eventFilter(QObject* watched, QEvent* event) {
  if (watched == _watchedWindow && event->type() == QEvent::WindowStateChange) followMotion();
  // The event is only observed; handing it to the base class lets the window go on to receive its
  // own state change.
  return QListView::eventFilter(watched, event);
}

void SidebarList::hideEvent(QHideEvent* event) {
  QListView::hideEvent(event);
  // A hidden list no longer counts as visible, so this drops the ticker.
  followMotion();
}

void SidebarList::resizeEvent(QResizeEvent* event) {
  QListView::resizeEvent(event);
  followMotion();
  // Heights follow the width (the message wraps).
  scheduleDelayedItemsLayout();
  // The first real size: the selection made before it (a restored one) comes into sight.
  if (!_revealed && viewport()->height() > 0)
    QTimer::singleShot(0, this, [this] { revealSelected(); });
}

void SidebarList::revealSelected() {
  const auto selected = _manager.selectedWorkspaceId();
  if (!selected || !isVisible() || viewport()->height() <= 0) return;
  // Each selection is revealed once, so a later call does not pull the list back after the user
  // has scrolled away.
  if (_revealed == selected) return;
  for (int i = 0; i < _model.rowCount(); ++i) {
    const auto& row = _model.row(i);
    if (row.kind != SidebarRowKind::workspace || row.workspace.id != *selected) continue;
    scrollTo(_model.index(i), QAbstractItemView::EnsureVisible);
    // Set only when a row was found; a selection without a row stays unrevealed, and a later call
    // tries again.
    _revealed = selected;
    return;
  }
}

void SidebarList::paintEvent(QPaintEvent* event) {
  // The base class paints the rows first, so the mark below lies on top of them.
  QListView::paintEvent(event);
  if (!_dropTarget || *_dropTarget >= _model.rowCount()) return;
  const auto& row = _model.row(*_dropTarget);
  if (row.kind != SidebarRowKind::workspace) return;
  // The reorder mark sits in the gap above the target.
  const auto l = layoutWorkspace(row, visualRect(_model.index(*_dropTarget)));
  QPainter painter(viewport());
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Theme::accent.toQColor());
  // The mark takes 2 of the gap's 4 pixels: above a card at 100 it covers 97 and 98, leaving one
  // clear on each side.
  painter.drawRoundedRect(QRectF(l.card.left(), l.card.top() - 3, l.card.width(), 2), 1, 1);
}

bool SidebarList::viewportEvent(QEvent* event) {
  if (event->type() != QEvent::ToolTip) return QListView::viewportEvent(event);
  auto* help = static_cast<QHelpEvent*>(event);
  const QModelIndex at = indexAt(help->pos());
  QString tip;
  if (at.isValid()) {
    const auto& row = _model.row(at.row());
    const QRect item = visualRect(at);
    const QPoint pos = help->pos();
    if (row.kind == SidebarRowKind::workspace) {
      const auto l = layoutWorkspace(row, item);
      if (l.pin.contains(pos))
        tip = "Pinned";
      else if (l.title.contains(pos))
        tip = "Double-click to rename";
      else if (l.unread.contains(pos))
        tip = "Unread";
      else if (!l.strip.isNull() && l.strip.adjusted(0, -3, 0, 3).contains(pos)) {
        // Each mark of 14 and its gap of 3 make steps of 17: 20 into the strip is the second mark,
        // and 15, in the gap, still counts as the first.
        const auto mark = static_cast<std::size_t>((pos.x() - l.strip.left()) / 17);
        // Past the last pane's mark the strip is empty and gives no tip.
        if (mark < row.panes.size())
          tip = qLine(row.panes[mark].title) + " \u2014 " +
                qText(statusLabel(row.panes[mark].status));
      }
    } else if (row.kind == SidebarRowKind::folder) {
      const auto l = layoutFolder(row, item);
      // A badge that is not shown has a null rectangle, which contains no point, so no separate
      // test is needed.
      if (l.badge.contains(pos))
        tip = QString("%1 need you").arg(row.needYou);
      else if (l.unread.contains(pos))
        tip = "Unread inside";
    }
  }
  if (tip.isEmpty()) {
    // Takes down a tip left from another part of the list when there is nothing to say here.
    QToolTip::hideText();
    event->ignore();
  } else {
    QToolTip::showText(help->globalPos(), tip, viewport());
  }
  // The tooltip event is settled here with or without a tip, so the base class never looks for one
  // of its own.
  return true;
}

} // namespace tavrin::window
