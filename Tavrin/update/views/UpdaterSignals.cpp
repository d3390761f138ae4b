// UpdaterSignals: one observer of the updater per view.
#include "Tavrin/update/views/UpdaterSignals.hpp"

namespace tavrin::update {

UpdaterSignals::UpdaterSignals(Updater& updater, QObject* parent)
    : QObject(parent), _updater(updater), _id(updater.addObserver([this] { emit changed(); })) {}

UpdaterSignals::~UpdaterSignals() {
  _updater.removeObserver(_id);
}

} // namespace tavrin::update
