// PhoneDesktop: the controller's hooks, the state phones are told, the messages handed to it,
// and the phones it hears are gone.
#include "Tavrin/relay/PhoneDesktop.hpp"

#include "Tavrin/relay/PhoneLink.hpp"

namespace tavrin {

using namespace ossel;

// _self holds one shared pointer to this object. Hooks and posted tasks keep a weak copy and lock
// it before they touch a member, so once the destructor resets _self they find nothing and return.
PhoneDesktop::PhoneDesktop(PhoneLink& link, vantrel::Executor& mainThread)
    : _link(link), _mainThread(mainThread), _self(std::make_shared<PhoneDesktop*>(this)) {}

PhoneDesktop::~PhoneDesktop() {
  _self.reset();
}

void PhoneDesktop::attach(std::shared_ptr<DesktopController> controller) {
  _controller = std::move(controller);
  if (!_controller) return;
  const Weak weak(_self);
  _controller->send = [weak](const Message& message, const std::string& deviceId) {
    if (auto self = weak.lock()) (*self)->_link.send(message, std::nullopt, deviceId);
  };
  // The state is sent from a posted task, so it is read when that task runs, not inside the
  // controller's call. The controller is tested again there because attach may have replaced it
  // with null meanwhile.
  _controller->broadcastState = [weak] {
    auto self = weak.lock();
    if (!self) return;
    (*self)->_mainThread.async([weak] {
      if (auto later = weak.lock(); later && (*later)->_controller)
        (*later)->sendState(std::nullopt);
    });
  };
  _controller->broadcast = [weak](const Message& message) {
    if (auto self = weak.lock()) (*self)->_link.broadcast(message, std::nullopt);
  };
  _controller->deviceName = [weak](const std::string& deviceId) -> std::optional<std::string> {
    auto self = weak.lock();
    return self ? (*self)->_link.deviceName(deviceId) : std::nullopt;
  };
  _controller->isCongested = [weak] {
    auto self = weak.lock();
    // Reports no congestion once this part is gone.
    return self && (*self)->_link.isCongested();
  };
}

void PhoneDesktop::sendState(const std::optional<std::string>& deviceId) {
  if (!_controller) return;
  DesktopState state;
  state.viewEnabled = _controller->unityRemoteEnabled();
  // Phones are told of view and control separately, but both follow the one remote setting.
  state.controlEnabled = state.viewEnabled;
  const auto desktop = Message::make<MessageKind::desktopState>(std::move(state));
  const auto unity = Message::make<MessageKind::unityState>(_controller->currentUnityState());
  // The order of this list is the order of sending: desktop state first, then unity state.
  for (const auto* message : {&desktop, &unity}) {
    if (deviceId)
      _link.send(*message, std::nullopt, *deviceId);
    else
      _link.broadcast(*message, std::nullopt);
  }
}

void PhoneDesktop::greet(const std::string& deviceId) {
  if (!_controller) return;
  _mainThread.async([weak = Weak(_self), deviceId] {
    if (auto self = weak.lock(); self && (*self)->_controller) (*self)->sendState(deviceId);
  });
}

void PhoneDesktop::handle(Message message, std::string deviceId) {
  if (!_controller) return;
  // One task per message; the main thread runs them in the order they came.
  _mainThread.async(
      [controller = _controller, message = std::move(message), deviceId = std::move(deviceId)] {
        // The task holds its own reference to the controller, so a message already accepted is
        // still delivered after this part is destroyed or another controller is attached.
        controller->handleDeviceMessage(message, deviceId);
      });
}

void PhoneDesktop::deviceGone(const std::string& deviceId) {
  if (_controller) _controller->deviceDisconnected(deviceId);
}

void PhoneDesktop::linkDown(std::string_view reason) {
  if (_controller) _controller->stopActive(reason);
}

} // namespace tavrin
