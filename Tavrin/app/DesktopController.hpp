// DesktopController: the Unity Remote session controller for paired phones, as the
// application model sees it. No phone can connect in this build, so there is never a viewer.
#pragma once

#include "Tavrin/unity/UnityController.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tavrin::app {

class DesktopController {
public:
  // The session log file is named here and written only when a session runs.
  explicit DesktopController(std::filesystem::path logFile) : _logFile(std::move(logFile)) {}

  // Learns of the Unity controller (held weakly: the model owns it).
  void attachUnity(const std::shared_ptr<UnityController>& unity) { _unity = unity; }
  // The device using Unity Remote; nobody in this build.
  const std::optional<std::string>& viewerName() const { return _viewerName; }
  const std::filesystem::path& logFile() const { return _logFile; }

private:
  std::filesystem::path _logFile;
  std::weak_ptr<UnityController> _unity;
  std::optional<std::string> _viewerName;
};

} // namespace tavrin::app
