// Preferences: reading the table's values and hearing their changes.
#include "Tavrin/agent/Preferences.hpp"

#include <charconv>
#include <cmath>

namespace tavrin {

// Turns stored preference texts into typed values and back. `read` starts from the field defaults
// and walks the key table, where a null pointer of the field's type does nothing but pick the
// right parser. `subscribe` filters the store's change signal through the same table and passes
// the receiver a complete fresh read.
std::optional<double> parsePreference(std::string_view text, double*) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // from_chars accepts a minus sign but not a plus, so "+14" would be unreadable without this.
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // "inf" and "nan" parse without error, so finiteness needs its own test.
  if (error != std::errc() || end == text.data() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<bool> parsePreference(std::string_view text, bool*) {
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

std::string formatPreference(double value) {
  char buffer[32];
  // The shortest text that reads back as the same double takes at most 24 characters, so the
  // buffer suffices. No terminator is written, hence the length from `result.ptr`.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::string formatPreference(bool value) {
  return value ? "true" : "false";
}

Preferences Preferences::read(const Settings& store) {
  Preferences values;
  std::apply(
      [&](const auto&... row) {
        (
            [&](const auto& entry) {
              using Value = std::remove_cvref_t<decltype(values.*entry.field)>;
              if (auto text = store.string(entry.key))
                if (auto value = parsePreference(*text, static_cast<Value*>(nullptr)))
                  values.*entry.field = *value;
            }(row),
            ...);
      },
      kPreferenceKeys);
  return values;
}

Connection Preferences::subscribe(Settings& store,
                                  std::function<void(const Preferences&)> receiver) {
  return store.changed.connect([&store, receiver = std::move(receiver)](std::string_view key) {
    const bool isPreference =
        std::apply([&](const auto&... row) { return ((row.key == key) || ...); }, kPreferenceKeys);
    // The store announces a key after storing it, so this read already sees the new value.
    if (isPreference) receiver(read(store));
  });
}

} // namespace tavrin
