// RelayBridge: the play-test controller's link to the phones: its hooks, the desktop and
// play-test state phones are told, the messages handed to it, and the phones it hears are gone.
#include "Ossel/transport/PairingFingerprint.hpp"
#include "Tavrin/relay/RelayBridge.hpp"

#include <algorithm>

namespace tavrin {

using namespace ossel;

void RelayBridge::attachDesktop(std::shared_ptr<DesktopController> controller) {
  _desktop = std::move(controller);
  if (!_desktop) return;
  const Weak weak(_self);
  _desktop->send = [weak](const Message& message, const std::string& deviceId) {
    if (auto self = weak.lock()) (*self)->send(message, std::nullopt, deviceId);
  };
  _desktop->broadcastState = [weak] {
    auto self = weak.lock();
    if (!self) return;
    (*self)->post([](RelayBridge& bridge) {
      if (auto desktop = bridge._desktop) bridge.sendDesktopState(*desktop, std::nullopt);
    });
  };
  _desktop->broadcast = [weak](const Message& message) {
    if (auto self = weak.lock()) (*self)->broadcast(message, std::nullopt);
  };
  _desktop->deviceName = [weak](const std::string& deviceId) -> std::optional<std::string> {
    auto self = weak.lock();
    return self ? (*self)->deviceName(deviceId) : std::nullopt;
  };
  _desktop->isCongested = [weak] {
    auto self = weak.lock();
    return self && (*self)->isOutboxCongested();
  };
}

void RelayBridge::sendDesktopState(DesktopController& controller,
                                   const std::optional<std::string>& deviceId) {
  DesktopState state;
  state.viewEnabled = controller.unityRemoteEnabled();
  state.controlEnabled = state.viewEnabled;
  const auto desktop = Message::make<MessageKind::desktopState>(std::move(state));
  const auto unity = Message::make<MessageKind::unityState>(controller.currentUnityState());
  for (const auto* message : {&desktop, &unity}) {
    if (deviceId)
      send(*message, std::nullopt, *deviceId);
    else
      broadcast(*message, std::nullopt);
  }
}

void RelayBridge::forwardToDesktop(std::shared_ptr<DesktopController> controller, Message message,
                                   std::string deviceId) {
  // One task per message; the main thread runs them in the order they came.
  _mainThread.async(
      [controller = std::move(controller), message = std::move(message),
       deviceId = std::move(deviceId)] { controller->handleDeviceMessage(message, deviceId); });
}

std::optional<std::string> RelayBridge::deviceName(const std::string& deviceId) const {
  const auto found = std::ranges::find_if(
      _devices, [&](const RelayDevice& device) { return device.deviceId == deviceId; });
  if (found == _devices.end()) return std::nullopt;
  // The name comes from the phone through the relay.
  return PairingFingerprint::displayName(found->deviceName);
}

void RelayBridge::desktopDeviceGone(const std::string& deviceId) {
  if (_desktop) _desktop->deviceDisconnected(deviceId);
}

} // namespace tavrin
