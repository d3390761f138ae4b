// WindowModel: the relay bridge's signals forwarded to the window.
#include "Tavrin/window/WindowModel.hpp"

namespace tavrin::window {

RelayPhoneBridge::RelayPhoneBridge(RelayBridge& bridge, QObject* parent) : _bridge(bridge) {
  setParent(parent);
  connect(&bridge, &RelayBridge::statusChanged, this, &PhoneBridge::statusChanged);
  connect(&bridge.pairing(), &PhonePairing::pendingDevicesChanged, this,
          &PhoneBridge::pendingDevicesChanged);
}

} // namespace tavrin::window
