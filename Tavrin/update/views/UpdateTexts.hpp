// The words the update sheet and banner show for the updater's state: titles, the installed
// version line, the download percentage and the working-agents warning.
#pragma once

#include "Tavrin/update/Updater.hpp"

#include <string>

namespace tavrin::update {

std::string sheetTitle(const Updater::State& state);

// A build made without an update feed: the check "fails" with that news, which is a plain
// state of the build and no problem to show in error red.
bool isUnconfiguredFailure(const Updater::State& state);
// "You have 1.4.1 (37)": always the running version, never the release.
std::string installedLine(const InstalledApp& installed);
// "Downloading… 42%": the fraction truncated to whole percent.
std::string downloadLine(double progress);
// Empty below one working agent.
std::string workingAgentsWarning(int working);
// Under notes the updater cut to their longest shown length.
std::string notesCutLine();
// What the banner's second line says of a release.
std::string bannerVersionLine(const Release& release);

// The release's download address as text, for a browser.
std::string addressText(const WebAddress& address);

} // namespace tavrin::update
