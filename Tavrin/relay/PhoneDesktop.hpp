// PhoneDesktop: the play-test controller's link to the phones. It fills the controller's hooks
// (send, broadcast, names, congestion) from the phone link, tells phones the desktop and
// play-test state, hands the controller the messages phones send it, and tells it which phones
// went away.
//
// Threads: main thread only; every message reaches the controller on a main-thread task of its
// own, and hooks called once this part is gone do nothing.
#pragma once

#include "Ossel/protocol/Message.hpp"
#include "Tavrin/relay/DesktopController.hpp"
#include "Vantrel/core/sync/Executor.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

class PhoneLink;

class PhoneDesktop {
public:
  PhoneDesktop(PhoneLink& link, vantrel::Executor& mainThread);
  ~PhoneDesktop();
  PhoneDesktop(const PhoneDesktop&) = delete;
  PhoneDesktop& operator=(const PhoneDesktop&) = delete;

  // Keeps the controller and fills its hooks.
  void attach(std::shared_ptr<DesktopController> controller);
  const std::shared_ptr<DesktopController>& controller() const { return _controller; }

  // desktop.state, then unity.state, to one phone or (no id) to every phone.
  void sendState(const std::optional<std::string>& deviceId);
  // The same to a phone that just said hello, on a later turn of the main thread.
  void greet(const std::string& deviceId);
  // Hands one desktop or play-test message to the controller on its own main-thread task.
  void handle(ossel::Message message, std::string deviceId);
  // A phone's link ended.
  void deviceGone(const std::string& deviceId);
  // The link to the phones goes down: a running session ends with the reason.
  void linkDown(std::string_view reason);

private:
  using Weak = std::weak_ptr<PhoneDesktop*>;

  PhoneLink& _link;
  vantrel::Executor& _mainThread;
  std::shared_ptr<DesktopController> _controller;
  std::shared_ptr<PhoneDesktop*> _self;
};

} // namespace tavrin
