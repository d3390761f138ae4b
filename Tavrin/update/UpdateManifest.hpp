// The update manifest and the values built from it: versions, the installed application's
// version file, a validated release, and the two pure rules that validate a manifest and
// decide what to do about it. No I/O beyond reading one version file.
#pragma once

#include "Ossel/protocol/Result.hpp"
#include "Tavrin/update/WebAddress.hpp"

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::update {

struct AppVersion {
  std::int64_t major = 0;
  std::int64_t minor = 0;
  std::int64_t patch = 0;

  // Exactly three pieces of decimal digits joined by "."; each must fit a signed 64-bit value.
  static std::optional<AppVersion> parse(std::string_view text);
  // "1.4.0": how a version is shown, stored and signed.
  std::string description() const;

  // NOLINTNEXTLINE(modernize-use-nullptr): clang-tidy 14 reads a 0 into the defaulted <=>.
  auto operator<=>(const AppVersion&) const = default;
};

// A whole signed 64-bit decimal integer with an optional leading "+" or "-".
std::optional<std::int64_t> parseDecimalInteger(std::string_view text);

// The version and build of an installed tree, read from its `version.json`
// ({"version": "1.4.0", "build": "52"}).
struct InstalledApp {
  static constexpr std::size_t maximumVersionFileSize = 64 * 1024;

  AppVersion version;
  std::int64_t build = 0;

  // A malformed version reads as 0.0.0 and a malformed build as 0, so any release looks newer.
  static InstalledApp fromVersionJson(std::string_view bytes);
  // Both fields must be present and well formed; used for a downloaded tree, whose version
  // must never be guessed.
  static std::optional<InstalledApp> parseVersionJson(std::string_view bytes);
  // Reads `<root>/version.json`; absent when the root has none (a build tree) or it cannot be
  // read or is larger than the limit.
  static std::optional<InstalledApp> readFromRoot(const std::filesystem::path& root);
  // This build's own version (the project's), build 0: a program that runs outside an installed
  // tree is that version.
  static InstalledApp ofBuild();
  // The installed tree's version when the root has one, else the build's.
  static InstalledApp running(const std::optional<std::filesystem::path>& root);

  // "1.4.0 (52)".
  std::string description() const;
  bool operator==(const InstalledApp&) const = default;
};

// The install root of the running program: the real path of /proc/self/exe without its
// trailing "bin/pellmoor-app"; absent when the program does not sit there.
std::optional<std::filesystem::path> runningInstallRoot();

using ManifestDate = std::chrono::system_clock::time_point;

struct UpdateManifest {
  static constexpr std::size_t maximumSize = 1024 * 1024;
  // The longest release notes shown, in characters: a release carries the first this many of
  // longer notes, and the release maker refuses them.
  static constexpr std::size_t maximumNotesLength = 10'000;

  std::string version;
  std::string build;
  std::string url;
  std::string sha256;
  std::int64_t size = 0;
  std::optional<std::string> notes;
  std::optional<std::string> minimumVersion;
  std::optional<ManifestDate> minimumEffectiveAt;
  std::optional<std::string> minimumSystemVersion;
  // Base64 of the Ed25519 signature over manifestSignedText() of the manifest as served.
  std::optional<std::string> signature;

  // One JSON object; unknown keys ignored, absent or null optional keys absent. The error is
  // a short description of what is wrong.
  static ossel::Result<UpdateManifest, std::string> decode(std::string_view bytes);
  std::string encode() const;

  bool operator==(const UpdateManifest&) const = default;
};

struct Release {
  AppVersion version;
  std::int64_t build = 0;
  WebAddress downloadURL;
  std::string sha256; // lower case
  std::int64_t size = 0;
  std::optional<std::string> notes; // at most UpdateManifest::maximumNotesLength characters
  // The manifest's signed text and its signature, so the installer can check them again.
  std::string signedText;
  std::optional<std::string> signature;
  // The manifest's notes were longer than `notes`, which holds their start.
  bool notesCut = false;

  bool operator==(const Release&) const = default;
};

// The number of characters (code points) of UTF-8 text; absent when it is not UTF-8.
std::optional<std::size_t> utf8Length(std::string_view text);

// The exact bytes a manifest's signature covers: every field the program shows or decides by,
// each with its value exactly as served (strings as their characters, other values as JSON),
// in a fixed order, absent and null ones marked. Absent when the text is not a JSON object.
std::optional<std::string> manifestSignedText(std::string_view manifestJson);
// The present fields of a signed text, by key; absent when the text is not one.
std::optional<std::map<std::string, std::string>> signedManifestFields(std::string_view text);

struct UpdateDecision {
  enum class Kind { available, required, invalid, upToDate };

  Kind kind = Kind::upToDate;
  std::optional<Release> release; // available and required
  std::string message;            // invalid

  static UpdateDecision available(Release r) { return {Kind::available, std::move(r), {}}; }
  static UpdateDecision required(Release r) { return {Kind::required, std::move(r), {}}; }
  static UpdateDecision invalid(std::string m) {
    return {Kind::invalid, std::nullopt, std::move(m)};
  }
  static UpdateDecision upToDate() { return {}; }

  bool operator==(const UpdateDecision&) const = default;
};

namespace UpdatePolicy {

struct Rejection {
  std::string message;
  bool operator==(const Rejection&) const = default;
};

using Validation = ossel::Result<Release, Rejection>;

// The expected host is the manifest address's host ("" when it has none). Messages:
// "bad version", "bad build", "untrusted download URL", "bad checksum".
Validation validate(const UpdateManifest& manifest, std::string_view expectedHost);

UpdateDecision decide(const InstalledApp& installed, const Validation& validation,
                      const UpdateManifest& manifest, ManifestDate now,
                      const std::optional<std::string>& skippedVersion);

} // namespace UpdatePolicy

} // namespace tavrin::update
