// Updater: the self-updater as the application model sees it. This build has no update
// manifest address, so nothing runs: no check starts and no relaunch is ever due.
#pragma once

#include <functional>

namespace tavrin::app {

class Updater {
public:
  // Starts the periodic check once; without a manifest address it does nothing.
  void start() {}
  // At termination: hands over to the new version when one was installed in this run.
  void relaunchIfInstalled() {}
  // Given the model's shutdown so an install can stop the application's services first.
  std::function<void()> shutdown;
};

} // namespace tavrin::app
