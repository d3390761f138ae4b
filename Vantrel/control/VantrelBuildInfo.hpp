// The engine's build constants, read by the XTVERSION reply. The tag comes from the project
// version the build system passes in; the commit is unknown to the build.
#pragma once

#include <optional>
#include <string_view>

namespace vantrel::VantrelBuildInfo {

#ifndef VANTREL_VERSION_TAG
#define VANTREL_VERSION_TAG "v0.1.0"
#endif

inline constexpr std::optional<std::string_view> tag = std::string_view(VANTREL_VERSION_TAG);
inline constexpr std::optional<std::string_view> branch = std::nullopt;
inline constexpr std::optional<std::string_view> commit = std::nullopt;
inline constexpr std::optional<bool> hasUncommittedChanges = false;
inline constexpr std::string_view version = VANTREL_VERSION_TAG;

} // namespace vantrel::VantrelBuildInfo
