// UpdaterSignals: the updater's change reports as one Qt signal, for a view that lives shorter
// than the updater (it stops listening when it goes).
#pragma once

#include "Tavrin/update/Updater.hpp"

#include <QObject>

namespace tavrin::update {

class UpdaterSignals final : public QObject {
  Q_OBJECT

public:
  explicit UpdaterSignals(Updater& updater, QObject* parent = nullptr);
  ~UpdaterSignals() override;

  Updater& updater() const { return _updater; }

signals:
  void changed();

private:
  Updater& _updater;
  ScopedConnection _connection;
};

} // namespace tavrin::update
