// RelayBridge: the link to paired phones as the application model sees it. This build pairs no
// phone: there are no devices, and connecting, disconnecting and sending do nothing.
#pragma once

#include "Ossel/protocol/Message.hpp"
#include "Ossel/protocol/SessionPayloads.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/app/DesktopController.hpp"
#include "Tavrin/sessions/SessionObserver.hpp"

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavrin::app {

class RelayBridge : public SessionObserver {
public:
  RelayBridge(std::string keychainService, std::string keychainAccount)
      : _keychainService(std::move(keychainService)), _keychainAccount(std::move(keychainAccount)) {
  }

  const std::vector<std::string>& devices() const { return _devices; }
  const std::set<std::string>& onlineDevices() const { return _onlineDevices; }
  const std::string& keychainService() const { return _keychainService; }
  const std::string& keychainAccount() const { return _keychainAccount; }

  void start() {}
  void disconnect() {}
  void attachDesktop(const std::shared_ptr<DesktopController>& desktop) { _desktop = desktop; }
  // Sends to every paired phone with a secure channel: none here.
  virtual void broadcast(const ossel::Message& message, std::optional<ossel::Uuid> sessionId) {
    (void)message;
    (void)sessionId;
  }
  std::vector<ossel::ClaudeAccountSummary> accountSummaries() const { return {}; }

  void sessionDidUpdate(const ossel::AgentSession&,
                        const std::optional<ossel::AgentSession>&) override {}
  void sessionDidClose(const ossel::Uuid&) override {}

protected:
  std::vector<std::string> _devices;
  std::set<std::string> _onlineDevices;

private:
  std::string _keychainService;
  std::string _keychainAccount;
  std::weak_ptr<DesktopController> _desktop;
};

} // namespace tavrin::app
