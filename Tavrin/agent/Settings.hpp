// The user's small preferences, read and written by key (QSettings in the application; an
// in-memory store in tests). Model code depends only on this interface.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

class Settings {
public:
  virtual ~Settings() = default;
  virtual std::optional<std::string> string(std::string_view key) const = 0;
  virtual void setString(std::string_view key, std::string value) = 0;
  virtual void remove(std::string_view key) = 0;
};

class MemorySettings final : public Settings {
public:
  std::optional<std::string> string(std::string_view key) const override {
    auto it = _values.find(std::string(key));
    if (it == _values.end()) return std::nullopt;
    return it->second;
  }
  void setString(std::string_view key, std::string value) override {
    _values[std::string(key)] = std::move(value);
  }
  void remove(std::string_view key) override { _values.erase(std::string(key)); }

private:
  std::map<std::string, std::string> _values;
};

} // namespace tavrin
