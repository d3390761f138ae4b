// UpdateTexts: the sheet's and banner's words.
#include "Tavrin/update/views/UpdateTexts.hpp"

#include <algorithm>
#include <cmath>

namespace tavrin::update {

// Turns the updater's state, a release or a number into finished text for display, keeping nothing
// between calls. The title comes from the state's kind alone, except that sheetTitle asks
// isUnconfiguredFailure, which gives a build with no feed the neutral title instead of the problem
// one.
std::string sheetTitle(const Updater::State& state) {
  using Kind = Updater::State::Kind;
  const std::string version = state.release ? state.release->version.description() : "";
  switch (state.kind) {
  case Kind::required:
    return "Update required — Pellmoor " + version;
  case Kind::restarting:
    return "Restarting into Pellmoor " + version + "…";
  case Kind::available:
  case Kind::downloading:
  case Kind::installing:
    return "Pellmoor " + version + " is available";
  case Kind::failed:
    return isUnconfiguredFailure(state) ? "Updates" : "Update problem";
  case Kind::idle:
    return "Updates";
  case Kind::checking:
    return "Checking for updates…";
  case Kind::upToDate:
    return "You're up to date";
  }
  return "Updates";
}

// Recognised by comparing the text with the updater's own constant, so a failure worded
// differently counts as a problem, as does one that carries a release.
bool isUnconfiguredFailure(const Updater::State& state) {
  return state.kind == Updater::State::Kind::failed && !state.release &&
         state.text == Updater::notConfiguredText;
}

std::string notesCutLine() {
  std::string count = std::to_string(UpdateManifest::maximumNotesLength);
  // Inserting from the right keeps the positions still to visit valid: 1234567 becomes 1234,567,
  // then 1,234,567. Stopping at 3 spares 123456 a leading comma.
  for (auto at = count.size(); at > 3; at -= 3) count.insert(at - 3, ",");
  return "The notes are longer; only their first " + count + " characters are shown.";
}

std::string installedLine(const InstalledApp& installed) {
  return "You have " + installed.version.description() + " (" + std::to_string(installed.build) +
         ")";
}

// NaN and infinity read as 0%; clamping alone would pass NaN on to the integer conversion, which
// is undefined for it.
std::string downloadLine(double progress) {
  // Truncated, so a download that is not complete never reads 100%.
  const double clamped = std::isfinite(progress) ? std::clamp(progress, 0.0, 1.0) : 0.0;
  const int percent = static_cast<int>(clamped * 100);
  return "Downloading… " + std::to_string(percent) + "%";
}

std::string workingAgentsWarning(int working) {
  if (working < 1) return {};
  return std::to_string(working) + " agent" + (working == 1 ? " is" : "s are") +
         " working — updating restarts Pellmoor and stops them.";
}

std::string bannerVersionLine(const Release& release) {
  return "Pellmoor " + release.version.description();
}

std::string addressText(const WebAddress& address) {
  std::string text = address.scheme + "://" + address.host;
  // https on 443 shows no port, while https on 8443 gets ":8443".
  const bool defaultPort = (address.scheme == "https" && address.port == 443) ||
                           (address.scheme == "http" && address.port == 80);
  if (!defaultPort) text += ":" + std::to_string(address.port);
  return text + address.target();
}

} // namespace tavrin::update
