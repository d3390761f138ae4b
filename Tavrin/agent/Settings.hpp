// The user's small preferences, read and written by key (QSettings in the application; an
// in-memory store in tests). Model code depends only on this interface; Preferences reads it
// as typed values.
#pragma once

#include "Tavrin/base/Signal.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

class Settings {
public:
  virtual ~Settings() = default;
  virtual std::optional<std::string> string(std::string_view key) const = 0;
  void setString(std::string_view key, std::string value) {
    store(key, std::move(value));
    changed.notify(key);
  }
  void remove(std::string_view key) {
    erase(key);
    changed.notify(key);
  }

  // The key of each value written or removed, once it is stored. Main thread.
  Signal<std::string_view> changed;

protected:
  virtual void store(std::string_view key, std::string value) = 0;
  virtual void erase(std::string_view key) = 0;
};

class MemorySettings final : public Settings {
public:
  std::optional<std::string> string(std::string_view key) const override {
    auto it = _values.find(std::string(key));
    if (it == _values.end()) return std::nullopt;
    return it->second;
  }

protected:
  void store(std::string_view key, std::string value) override {
    _values[std::string(key)] = std::move(value);
  }
  void erase(std::string_view key) override { _values.erase(std::string(key)); }

private:
  std::map<std::string, std::string> _values;
};

} // namespace tavrin
