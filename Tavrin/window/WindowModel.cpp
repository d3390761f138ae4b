// WindowModel: the relay bridge's announcements forwarded to the window.
#include "Tavrin/window/WindowModel.hpp"

namespace tavrin::window {

RelayPhoneBridge::RelayPhoneBridge(RelayBridge& bridge)
    : _bridge(bridge), _status(bridge.statusChanged.connect([this] { statusChanged.notify(); })),
      _pending(bridge.pairing().pendingDevicesChanged.connect(
          [this] { pendingDevicesChanged.notify(); })) {}

} // namespace tavrin::window
