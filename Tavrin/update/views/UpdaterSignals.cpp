// UpdaterSignals: one connection to the updater per view.
#include "Tavrin/update/views/UpdaterSignals.hpp"

namespace tavrin::update {

UpdaterSignals::UpdaterSignals(Updater& updater, QObject* parent)
    : QObject(parent), _updater(updater),
      _connection(updater.changed.connect([this] { emit changed(); })) {}

UpdaterSignals::~UpdaterSignals() = default;

} // namespace tavrin::update
