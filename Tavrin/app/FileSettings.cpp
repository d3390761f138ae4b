// FileSettings: preferences over QSettings.
#include "Tavrin/app/FileSettings.hpp"

namespace tavrin::app {

namespace {
// Keeps string preferences in a per-user INI store, converting keys and values between UTF-8 and
// QString. The key's length is passed along because a string_view need not end in a null. A
// missing key reads as nullopt, not as empty text.
QString keyText(std::string_view key) {
  return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}
} // namespace

FileSettings::FileSettings()
    : _settings(QSettings::IniFormat, QSettings::UserScope, "Pellmoor", "Pellmoor") {}

std::optional<std::string> FileSettings::string(std::string_view key) const {
  const QVariant value = _settings.value(keyText(key));
  if (!value.isValid()) return std::nullopt;
  return value.toString().toStdString();
}

void FileSettings::store(std::string_view key, std::string value) {
  _settings.setValue(keyText(key), QString::fromStdString(value));
}

void FileSettings::erase(std::string_view key) {
  _settings.remove(keyText(key));
}

} // namespace tavrin::app
