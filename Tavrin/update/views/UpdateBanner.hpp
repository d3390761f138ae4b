// UpdateBanner: the sidebar's row that offers an available or required release, between the
// workspace list and the attention footer. It shows only while a release is offered (and then
// takes no space otherwise); its fill brightens while the pointer is over it; a click opens the
// update sheet.
#pragma once

#include "Tavrin/update/Updater.hpp"

#include <QAbstractButton>
#include <QWidget>

class QLabel;

namespace tavrin::update {

class UpdaterSignals;

class UpdateBanner : public QWidget {
public:
  static constexpr double fillOpacity = 0.10;
  static constexpr double hoveredFillOpacity = 0.16;
  static constexpr double borderOpacity = 0.35;

  explicit UpdateBanner(Updater& updater, QWidget* parent = nullptr);

  bool isHovered() const;
  QAbstractButton* button() const { return _button; }

protected:
  bool event(QEvent* event) override;

private:
  void refresh();

  Updater& _updater;
  UpdaterSignals* _signals;
  QAbstractButton* _button;
  QLabel* _version;
};

} // namespace tavrin::update
