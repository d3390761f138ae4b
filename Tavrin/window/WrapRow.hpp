// WrapRow: a banner's row that puts its buttons under its texts when the width runs short.
#pragma once

#include <QLayout>

namespace tavrin::window {

// A banner's row: its lead (icon and texts) and its trail (buttons) side by side when the width
// allows the lead its least width beside the trail's natural one; otherwise the trail goes on a
// second line under the lead, at the trailing edge. Its height follows the width.
class WrapRow final : public QLayout {
public:
  WrapRow(QLayout* lead, QLayout* trail, QWidget* parent = nullptr);
  ~WrapRow() override;
  void addItem(QLayoutItem* item) override;
  int count() const override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  QSize sizeHint() const override;
  QSize minimumSize() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  void setGeometry(const QRect& rect) override;
  Qt::Orientations expandingDirections() const override { return Qt::Horizontal; }
  // Whether the trail sits beside the lead at this outer width.
  bool fitsOneLine(int width) const;

private:
  int layOut(const QRect& rect, bool apply) const;
  int widestTrailItem() const;
  QLayoutItem* _lead = nullptr;
  QLayoutItem* _trail = nullptr;
};

} // namespace tavrin::window
