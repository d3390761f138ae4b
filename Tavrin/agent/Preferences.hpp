// Preferences: the user's preferences as typed values over the settings store. One table names
// each preference's key and field, one parser reads each type of value, and whoever shows a
// preference (a pane's terminal, a settings control, a command) reads it here, so all of them
// agree on what a stored text means. A new preference is a field and a row of the table; its
// control writes it, and listeners of `subscribe` hear it.
#pragma once

#include "Tavrin/agent/Settings.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace tavrin {

struct Preferences {
  // The terminal text size in points as stored; 0 when never set or unreadable (a pane then
  // shows 12.5). Readers clamp it.
  double terminalFontSize = 0;
  // Whether agents may be switched to bypass mode; on unless the user turned it off.
  bool allowBypassPermissions = true;

  bool operator==(const Preferences&) const = default;

  // Every preference read from the store; a value its parser cannot read keeps its default.
  static Preferences read(const Settings& store);
  // Stores one preference as its parser reads it back.
  template <class T> static void write(Settings& store, T Preferences::*field, T value);
  // Calls `receiver` with the values read again after each change of a preference's key, until
  // the connection ends.
  static Connection subscribe(Settings& store, std::function<void(const Preferences&)> receiver);
};

// A preference's key in the store and its field.
template <class T> struct PreferenceKey {
  std::string_view key;
  T Preferences::*field;
};

// The table: one row per preference.
inline constexpr std::tuple kPreferenceKeys{
    PreferenceKey<double>{"terminalFontSize", &Preferences::terminalFontSize},
    PreferenceKey<bool>{"allowBypassPermissions", &Preferences::allowBypassPermissions},
};

// The key of a field.
template <class T> constexpr std::string_view preferenceKey(T Preferences::*field) {
  std::string_view found;
  std::apply(
      [&](const auto&... row) {
        (
            [&](const auto& entry) {
              if constexpr (std::is_same_v<std::remove_cvref_t<decltype(entry)>, PreferenceKey<T>>)
                if (entry.field == field) found = entry.key;
            }(row),
            ...);
      },
      kPreferenceKeys);
  return found;
}

// The one parser and writer of each type. A number is a decimal number, read the same in every
// locale, with anything after it ignored ("13pt" is 13); it must be finite. A boolean is
// "true" or "false".
std::optional<double> parsePreference(std::string_view text, double*);
std::optional<bool> parsePreference(std::string_view text, bool*);
std::string formatPreference(double value);
std::string formatPreference(bool value);

template <class T> void Preferences::write(Settings& store, T Preferences::*field, T value) {
  store.setString(preferenceKey(field), formatPreference(value));
}

} // namespace tavrin
