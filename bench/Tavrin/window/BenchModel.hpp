// What both window benchmarks stand on: the offscreen application with the test fonts and the
// application's theme, and a window model that holds nothing and presents nothing.
#pragma once

#include "Tavrin/window/Theme.hpp"
#include "Tavrin/window/WindowModel.hpp"

#include <QApplication>
#include <cstdlib>

namespace pellmoor::bench {

inline QApplication& application() {
  static QApplication* made = [] {
    static int argc = 1;
    static char name[] = "window_bench";
    static char* argv[] = {name, nullptr};
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("FONTCONFIG_FILE", PELLMOOR_TEST_DATA_DIR "/view/fonts.conf", 1);
    auto* application = new QApplication(argc, argv);
    // The style and palette the application paints with.
    tavrin::window::Theme::applyToApplication();
    return application;
  }();
  return *made;
}

class Model final : public tavrin::window::WindowModel {
public:
  explicit Model(tavrin::SessionManager& manager) : _manager(manager) {}
  tavrin::SessionManager& manager() override { return _manager; }
  const tavrin::AccountStore* accounts() const override { return nullptr; }
  std::optional<std::string> errorMessage() const override { return std::nullopt; }
  void setErrorMessage(std::optional<std::string>) override {}
  bool isPairingPresented() const override { return false; }
  void setIsPairingPresented(bool) override {}
  std::optional<ossel::AgentKind> newSessionAgent() const override { return std::nullopt; }
  void setNewSessionAgent(std::optional<ossel::AgentKind>) override {}
  std::optional<ossel::Uuid> changesWorkspaceId() const override { return std::nullopt; }
  void setChangesWorkspaceId(std::optional<ossel::Uuid>) override {}
  bool isBroadcastPresented() const override { return false; }
  void setIsBroadcastPresented(bool) override {}
  bool isUpdateSheetPresented() const override { return false; }
  void setIsUpdateSheetPresented(bool) override {}
  void showMainWindow() override {}

private:
  tavrin::SessionManager& _manager;
};

} // namespace pellmoor::bench
