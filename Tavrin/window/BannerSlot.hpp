// BannerSlot: the place of a pane's bottom banner. A banner that arrives rises from the pane's
// bottom edge while it fades in; one that goes sinks and fades out as a picture (the banner
// itself, with its keys, is gone at once). The slot takes the banner's full height from the
// start and gives it back at the end, so the terminal above changes size once each way. A slot
// given less than the banner's height gives the banner what it has: the terminal above gives up
// its rows first, then a permission banner takes its tighter forms. The motion is a critically
// damped spring with a 0.3 s response.
#pragma once

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

namespace tavrin::window {

class BannerSlot final : public QWidget {
public:
  static constexpr double springResponse = 0.3;
  // Long enough for the spring to come within 0.05 % of rest.
  static constexpr int motionMs = 500;

  explicit BannerSlot(QWidget* parent = nullptr);

  // Shows `banner` (a child of the slot), in motion or at once; a banner still going leaves
  // at once.
  void present(QWidget* banner, bool animate);
  // Deletes the shown banner, leaving a picture of it in motion when `animate` is set.
  void dismiss(bool animate);

  // The running motion, for tests that step it by hand; none while still.
  QVariantAnimation* motion() const;
  bool isMoving() const;
  // What the slot shows: the banner, its leaving picture, or nothing.
  QWidget* shown() const { return _shown; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // The spring's position at `progress` (0 ... 1) of the motion, 0 at rest before, 1 at rest
  // after.
  static double springAt(double progress);

protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void start(bool leaving);
  void setProgress(double progress);
  void finish();
  void place();
  int shownHeight() const;

  QPointer<QWidget> _shown;
  QVariantAnimation* _motion;
  bool _leaving = false;
  double _progress = 1;
};

} // namespace tavrin::window
