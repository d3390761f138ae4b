// FileSettings: the user's small preferences kept by QSettings (an INI file in the XDG
// config folder, organisation and application "Pellmoor"). Main thread.
#pragma once

#include "Tavrin/agent/Settings.hpp"

#include <QSettings>

namespace tavrin::app {

class FileSettings final : public Settings {
public:
  FileSettings();
  std::optional<std::string> string(std::string_view key) const override;

protected:
  void store(std::string_view key, std::string value) override;
  void erase(std::string_view key) override;

private:
  mutable QSettings _settings;
};

} // namespace tavrin::app
