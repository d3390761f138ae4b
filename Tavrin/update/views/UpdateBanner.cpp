// UpdateBanner: the banner's button, drawn here: a rounded accent card with a hairline border.
#include "Tavrin/update/views/UpdateBanner.hpp"

#include "Tavrin/update/views/UpdateTexts.hpp"
#include "Tavrin/update/views/UpdaterSignals.hpp"
#include "Tavrin/window/Style.hpp"
#include "Tavrin/window/Theme.hpp"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace tavrin::update {

namespace {

using window::Theme;

// The clickable card that fills the banner. It keeps its own hover flag, which paintEvent turns
// into the fill's opacity and UpdateBanner::isHovered reads back.
class BannerButton final : public QAbstractButton {
public:
  explicit BannerButton(QWidget* parent) : QAbstractButton(parent) {
    setObjectName("updateBannerButton");
    setFocusPolicy(Qt::NoFocus);
  }

  bool hovered = false;

  // The size comes from the row laid out inside, so longer or wrapped texts make the card grow;
  // without a layout the size is invalid, which Qt reads as no preference.
  QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }
  QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QSize(); }

protected:
  void enterEvent(QEnterEvent* event) override {
    QAbstractButton::enterEvent(event);
    setHovered(true);
  }
  void leaveEvent(QEvent* event) override {
    QAbstractButton::leaveEvent(event);
    setHovered(false);
  }
  void hideEvent(QHideEvent* event) override {
    QAbstractButton::hideEvent(event);
    // The pointer cannot leave what is not shown; the next showing starts plain.
    setHovered(false);
  }
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), 9, 9);
    painter.fillPath(card,
                     window::withOpacity(Theme::accent, hovered ? UpdateBanner::hoveredFillOpacity
                                                                : UpdateBanner::fillOpacity));
    // Stroked inside the edge: a 1-point line centred half a point in.
    QPainterPath border;
    // The radius shrinks with the inset, 9 - 0.5 = 8.5, so the line's corners stay concentric with
    // the fill's.
    border.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8.5, 8.5);
    painter.strokePath(border,
                       QPen(window::withOpacity(Theme::accent, UpdateBanner::borderOpacity), 1));
  }

private:
  void setHovered(bool on) {
    // Repaints only on a real change, so hiding a card that was not hovered costs nothing.
    if (hovered == on) return;
    hovered = on;
    update();
  }
};

// Hands the label back so that a call can wrap its creation.
QLabel* passive(QLabel* label) {
  // Clicks and hover belong to the button under the label.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  return label;
}

} // namespace

UpdateBanner::UpdateBanner(Updater& updater, QWidget* parent) : QWidget(parent), _updater(updater) {
  setObjectName("updateBanner");
  auto* outer = new QVBoxLayout(this);
  // These margins lie outside the button, so the gap around the card neither lights it up nor
  // takes clicks.
  outer->setContentsMargins(8, 0, 8, 8);
  auto* button = new BannerButton(this);
  _button = button;
  auto* row = new QHBoxLayout(button);
  row->setContentsMargins(10, 10, 10, 10);
  row->setSpacing(10);
  row->addWidget(passive(new window::SymbolLabel("arrow.down.circle.fill", Theme::accent.toQColor(),
                                                 16, button)),
                 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  auto* heading = passive(window::plainLabel("Update available", button));
  heading->setObjectName("heading");
  heading->setFont(window::systemFont(12, QFont::DemiBold));
  // Two lines rather than a cut word in a narrow sidebar at a large desktop font.
  heading->setWordWrap(true);
  window::setTextColor(heading, Theme::text.toQColor());
  _version = passive(window::plainLabel({}, button));
  _version->setObjectName("version");
  _version->setFont(Theme::monoFont());
  window::setTextColor(_version, Theme::secondaryText.toQColor());
  texts->addWidget(heading);
  texts->addWidget(_version);
  // The stretch of 1 gives the texts all spare width, which keeps the chevron at the right edge.
  row->addLayout(texts, 1);
  row->addWidget(passive(new window::SymbolLabel("chevron.right", Theme::secondaryText.toQColor(),
                                                 10, button)),
                 0, Qt::AlignVCenter);
  outer->addWidget(button);
  // A click only tells the updater that the sheet is wanted; the banner does not create the sheet
  // itself.
  connect(button, &QAbstractButton::clicked, this, [this] { _updater.setSheetPresented(true); });

  _signals = new UpdaterSignals(updater, this);
  connect(_signals, &UpdaterSignals::changed, this, [this] { refresh(); });
  // The signal reports later changes only, so the present state is read once here. This has to
  // follow the creation of _version, which refresh writes to.
  refresh();
}

bool UpdateBanner::isHovered() const {
  // The cast holds because the constructor stores nothing but a BannerButton in _button; the
  // header knows it only as a QAbstractButton, since the class is local to this file.
  return static_cast<BannerButton*>(_button)->hovered;
}

void UpdateBanner::refresh() {
  const auto& state = _updater.state();
  // The kind alone is not enough: the release is dereferenced below, so a state without one counts
  // as no offer. When an offer ends, the old version text stays in the label, hidden along with
  // the banner.
  const bool offered = (state.kind == Updater::State::Kind::available ||
                        state.kind == Updater::State::Kind::required) &&
                       state.release;
  if (offered) _version->setText(QString::fromStdString(bannerVersionLine(*state.release)));
  // Until the sidebar takes it, showing would make it a window of its own.
  if (parentWidget()) setVisible(offered);
}

bool UpdateBanner::event(QEvent* event) {
  // A banner built without a parent skipped setVisible in refresh, so it is decided again once the
  // banner is placed in one. The event still goes on to QWidget.
  if (event->type() == QEvent::ParentChange) refresh();
  return QWidget::event(event);
}

} // namespace tavrin::update
