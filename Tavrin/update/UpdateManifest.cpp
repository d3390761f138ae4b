/*
 * Reads what the update feed and the installed tree say about versions and decides whether an
 * update is offered. A manifest goes from `decode`, which checks field types, to `validate`, which
 * checks their meaning and builds a Release, and then to `decide`, which weighs that release
 * against the installed app. Separately, `manifestSignedText` turns the manifest's JSON into one
 * exact text for signing and `signedManifestFields` reads such a text back; both walk the same key
 * list. Malformed input is answered with an absent value or a reason, not with an exception from
 * the JSON parser.
 */
#include "Tavrin/update/UpdateManifest.hpp"

#include "Ossel/protocol/WireDate.hpp"
#include "Tavrin/update/UpdateBuildSettings.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fcntl.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <unistd.h>

namespace tavrin::update {
namespace {

using Json = nlohmann::json;

// Takes digits without a sign and gathers them in an unsigned number, so the range can be tested
// before converting. Empty text, or one character that is not a digit, gives no value.
std::optional<std::int64_t> parseDigits(std::string_view digits, bool negative) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Stops while value * 10 + 9 still fits in 64 bits, so the next step cannot wrap round to a
    // small number.
    if (value > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative && value > largest) return std::nullopt;
  // The negative range reaches one further: 9223372036854775808 is accepted only with a minus
  // sign. It is returned directly below because it has no positive signed counterpart to negate.
  if (negative && value > largest + 1) return std::nullopt;
  if (negative)
    return value == largest + 1 ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(value);
  return static_cast<std::int64_t>(value);
}

std::optional<std::string> stringField(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

} // namespace

std::optional<AppVersion> AppVersion::parse(std::string_view text) {
  std::array<std::int64_t, 3> parts{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    auto dot = text.find('.', start);
    std::string_view segment =
        text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Tested before the group is stored, which keeps the write to `parts` within bounds.
    if (count == parts.size()) return std::nullopt;
    auto value = parseDigits(segment, false);
    if (!value) return std::nullopt;
    parts[count++] = *value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != parts.size()) return std::nullopt;
  return AppVersion{parts[0], parts[1], parts[2]};
}

std::string AppVersion::description() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

// Takes one leading sign: "+12" is 12 and "-5" is -5, while a lone "-" leaves no digits and gives
// no value.
std::optional<std::int64_t> parseDecimalInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  return parseDigits(text, negative);
}

// The forgiving reader: a field that is missing or malformed keeps its default while the other is
// still used. With exceptions turned off, broken JSON parses to a discarded value, which is not an
// object and so gives the defaults.
InstalledApp InstalledApp::fromVersionJson(std::string_view bytes) {
  InstalledApp app;
  Json json = Json::parse(bytes, nullptr, false);
  if (!json.is_object()) return app;
  if (auto text = stringField(json, "version"))
    if (auto version = AppVersion::parse(*text)) app.version = *version;
  if (auto text = stringField(json, "build"))
    if (auto build = parseDecimalInteger(*text)) app.build = *build;
  return app;
}

// The strict counterpart of `fromVersionJson`: version and build must both be present and well
// formed, or there is no result.
std::optional<InstalledApp> InstalledApp::parseVersionJson(std::string_view bytes) {
  Json json = Json::parse(bytes, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  auto versionText = stringField(json, "version");
  auto buildText = stringField(json, "build");
  if (!versionText || !buildText) return std::nullopt;
  auto version = AppVersion::parse(*versionText);
  auto build = parseDecimalInteger(*buildText);
  if (!version || !build) return std::nullopt;
  return InstalledApp{*version, *build};
}

// Absent when version.json cannot be opened or read, is itself a symbolic link, or is too large. A
// readable file with bad contents still gives a value, as it goes through the forgiving reader.
std::optional<InstalledApp> InstalledApp::readFromRoot(const std::filesystem::path& root) {
  int fd = ::open((root / "version.json").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[8192];
  bool ok = true;
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // Tested after each block, so a huge file costs at most one buffer more than the maximum.
    if (bytes.size() > maximumVersionFileSize) {
      ok = false;
      break;
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return fromVersionJson(bytes);
}

// The build is 0 here, so a release of the same version with build 1 already counts as newer in
// `decide`.
InstalledApp InstalledApp::ofBuild() {
  return InstalledApp{AppVersion::parse(builtVersion()).value_or(AppVersion{}), 0};
}

InstalledApp InstalledApp::running(const std::optional<std::filesystem::path>& root) {
  if (root)
    if (auto installed = readFromRoot(*root)) return *installed;
  return ofBuild();
}

std::string InstalledApp::description() const {
  return version.description() + " (" + std::to_string(build) + ")";
}

std::optional<std::filesystem::path> runningInstallRoot() {
  std::error_code error;
  // canonical resolves links, so the result is the real tree even when the program was started
  // through a link: "/opt/app/bin/pellmoor-app" gives "/opt/app". An executable with another name
  // or folder, as in a build tree, gives no root.
  auto executable = std::filesystem::canonical("/proc/self/exe", error);
  if (error) return std::nullopt;
  auto bin = executable.parent_path();
  // The application runs as pellmoor-app, beside the launcher bin/pellmoor.
  if (executable.filename() != "pellmoor-app" || bin.filename() != "bin") return std::nullopt;
  return bin.parent_path();
}

// Stops at the first bad field and names it in the reason. Only presence and type are checked
// here; whether a version, URL or digest makes sense is left to `validate`.
ossel::Result<UpdateManifest, std::string> UpdateManifest::decode(std::string_view bytes) {
  using ossel::failure;
  Json json = Json::parse(bytes, nullptr, false);
  if (json.is_discarded()) return failure(std::string("not JSON"));
  if (!json.is_object()) return failure(std::string("not a JSON object"));

  UpdateManifest manifest;
  for (auto [key, field] : {std::pair{"version", &manifest.version},
                            {"build", &manifest.build},
                            {"url", &manifest.url},
                            {"sha256", &manifest.sha256}}) {
    auto text = stringField(json, key);
    if (!text) return failure("missing or non-string \"" + std::string(key) + "\"");
    *field = std::move(*text);
  }
  auto size = json.find("size");
  // A size written as 1.0 is a floating-point number and is refused. One above the signed 64-bit
  // maximum is refused too, since it would change its value in the conversion below.
  if (size == json.end() || !size->is_number_integer() ||
      (size->is_number_unsigned() &&
       size->get<std::uint64_t>() >
           static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
    return failure(std::string("missing or non-integer \"size\""));
  manifest.size = size->get<std::int64_t>();

  for (auto [key, field] : {std::pair{"notes", &manifest.notes},
                            {"minimumVersion", &manifest.minimumVersion},
                            {"minimumSystemVersion", &manifest.minimumSystemVersion},
                            {"signature", &manifest.signature}}) {
    auto found = json.find(key);
    // Null counts as absent for the optional fields, whereas a value of another type fails the
    // whole manifest.
    if (found == json.end() || found->is_null()) continue;
    if (!found->is_string()) return failure("non-string \"" + std::string(key) + "\"");
    *field = found->get<std::string>();
  }
  if (auto found = json.find("minimumEffectiveAt"); found != json.end() && !found->is_null()) {
    std::optional<ossel::WireDate> date;
    if (found->is_string()) date = ossel::parseWireDate(found->get_ref<const std::string&>());
    // A bad date must not be dropped quietly: without a date, `decide` treats the minimum version
    // as in force at once.
    if (!date) return failure(std::string("bad date in \"minimumEffectiveAt\""));
    manifest.minimumEffectiveAt = *date;
  }
  return manifest;
}

// Optional fields without a value are left out instead of written as null; `decode` reads both the
// same way.
std::string UpdateManifest::encode() const {
  Json json = {
      {"version", version}, {"build", build}, {"url", url}, {"sha256", sha256}, {"size", size}};
  if (notes) json["notes"] = *notes;
  if (minimumVersion) json["minimumVersion"] = *minimumVersion;
  if (minimumEffectiveAt)
    if (auto text = ossel::formatWireDate(*minimumEffectiveAt)) json["minimumEffectiveAt"] = *text;
  if (minimumSystemVersion) json["minimumSystemVersion"] = *minimumSystemVersion;
  if (signature) json["signature"] = *signature;
  // The replace handler puts a substitute character where a string holds invalid UTF-8; by default
  // dump would throw.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

constexpr std::string_view signedTextHeader = "pellmoor update manifest 1\n";
// The order here is the order of the signed text, and the writer and the reader both depend on it.
// Adding, removing or moving a key changes the text, so signatures made over the former text no
// longer match. The signature itself is not listed, as it cannot cover itself.
constexpr const char* signedKeys[] = {"version",
                                      "build",
                                      "url",
                                      "size",
                                      "sha256",
                                      "notes",
                                      "minimumVersion",
                                      "minimumEffectiveAt",
                                      "minimumSystemVersion"};

} // namespace

// Each field is "<key> -" when absent or null, else "<key> <length>" and the value on the
// next line, so no value can pass for another field whatever it holds.
std::optional<std::string> manifestSignedText(std::string_view manifestJson) {
  // Works on the JSON as received and not on a decoded UpdateManifest, so each value enters the
  // text as the sender wrote it, before `validate` lowers or cuts anything.
  Json json = Json::parse(manifestJson, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  std::string text(signedTextHeader);
  for (const char* key : signedKeys) {
    auto found = json.find(key);
    if (found == json.end() || found->is_null()) {
      text += std::string(key) + " -\n";
      continue;
    }
    // Strings go in without quotes and other values as compact JSON. The length counts bytes:
    // version "2.1.0" gives "version 5", then "2.1.0" on its own line, and size 1000 gives "size
    // 4", then "1000".
    const std::string value = found->is_string()
                                  ? found->get<std::string>()
                                  : found->dump(-1, ' ', false, Json::error_handler_t::replace);
    text += std::string(key) + " " + std::to_string(value.size()) + "\n" + value + "\n";
  }
  return text;
}

// Reads the text of `manifestSignedText` back and accepts nothing else: each key must appear in
// list order, with its length and line ends exact. Fields marked absent get no entry in the map.
std::optional<std::map<std::string, std::string>> signedManifestFields(std::string_view text) {
  if (!text.starts_with(signedTextHeader)) return std::nullopt;
  text.remove_prefix(signedTextHeader.size());
  std::map<std::string, std::string> fields;
  for (const char* key : signedKeys) {
    const std::string_view name(key);
    // The shortest field is the key, a space, a dash and a newline, hence three characters beyond
    // the name.
    if (!text.starts_with(name) || text.size() < name.size() + 3 || text[name.size()] != ' ')
      return std::nullopt;
    text.remove_prefix(name.size() + 1);
    if (text.starts_with("-\n")) {
      text.remove_prefix(2);
      continue;
    }
    const auto newline = text.find('\n');
    if (newline == std::string_view::npos) return std::nullopt;
    const auto length = parseDigits(text.substr(0, newline), false);
    text.remove_prefix(newline + 1);
    // The length must be smaller than what remains, so that the newline closing the value can be
    // read. As the value is taken by length, it may contain newlines or text that looks like
    // another key.
    if (!length || static_cast<std::uint64_t>(*length) >= text.size() ||
        text[static_cast<std::size_t>(*length)] != '\n')
      return std::nullopt;
    fields.emplace(name, text.substr(0, static_cast<std::size_t>(*length)));
    text.remove_prefix(static_cast<std::size_t>(*length) + 1);
  }
  // Bytes left after the last key mean that the text did not come from this format.
  if (!text.empty()) return std::nullopt;
  return fields;
}

namespace {

// Where the shown part of notes ends: after maximumNotesLength characters, on a character's
// first byte.
std::size_t notesEnd(std::string_view notes) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so only first bytes are counted.
    if ((static_cast<unsigned char>(notes[i]) & 0xC0) == 0x80) continue;
    // Compares before counting, so it stops at the first byte of the character after the last
    // permitted one. The part before that index holds exactly the maximum.
    if (characters++ == UpdateManifest::maximumNotesLength) return i;
  }
  return notes.size();
}

} // namespace

// Counts characters and validates strictly on the way: one malformed sequence makes the whole
// result absent. The first byte gives the length and its top bits, and each further byte adds six:
// C3 A9 gives 3 * 64 + 41 = 233. Empty text counts 0.
std::optional<std::size_t> utf8Length(std::string_view text) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
      length = 1;
      value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      value = lead & 0x07;
    } else {
      return std::nullopt;
    }
    // Tested before the further bytes are read, so a character cut off at the end of the text does
    // not lead past it.
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      value = (value << 6) | (next & 0x3F);
    }
    // The smallest value that needs each length, indexed by length. C0 80 decodes to 0 in two
    // bytes, below 0x80, and is refused, so each character has only one accepted form. Surrogates
    // and values above 0x10FFFF are refused as well.
    constexpr char32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < shortest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
      return std::nullopt;
    i += length;
    ++characters;
  }
  return characters;
}

namespace UpdatePolicy {

// Returns the first reason for rejection, or a Release whose fields are parsed and normalised, so
// later code need not look at the raw strings again.
Validation validate(const UpdateManifest& manifest, std::string_view expectedHost) {
  using ossel::failure;
  auto version = AppVersion::parse(manifest.version);
  if (!version) return failure(Rejection{"bad version"});
  auto build = parseDecimalInteger(manifest.build);
  if (!build || *build < 0) return failure(Rejection{"bad build"});

  auto address = WebAddress::parse(manifest.url);
  // Empty when the URL did not parse; the condition below tests `address` first. The lowered copy
  // is used only for the file extension, so ".TAR.ZST" passes while the release keeps the path as
  // written.
  auto lowerPath = address ? address->path : std::string();
  std::transform(lowerPath.begin(), lowerPath.end(), lowerPath.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  constexpr std::string_view extension = ".tar.zst";
  if (!address || address->scheme != "https" || address->host.empty() ||
      address->host != expectedHost || lowerPath.size() < extension.size() ||
      lowerPath.compare(lowerPath.size() - extension.size(), extension.size(), extension) != 0)
    return failure(Rejection{"untrusted download URL"});

  if (manifest.sha256.size() != 64 ||
      !std::all_of(manifest.sha256.begin(), manifest.sha256.end(),
                   [](unsigned char c) { return std::isxdigit(c) != 0; }))
    return failure(Rejection{"bad checksum"});
  // Lowered because `download` and `install` compare it as plain text with a digest written in
  // lower case; an upper-case checksum would otherwise never match.
  std::string digest = manifest.sha256;
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });

  Release release{*version,       *build, std::move(*address), std::move(digest), manifest.size,
                  manifest.notes, {},     manifest.signature};
  if (release.notes) {
    // Cut on a character boundary, so the shortened notes do not end in half a character.
    // `notesCut` records that something was left out.
    const std::size_t end = notesEnd(*release.notes);
    release.notesCut = end < release.notes->size();
    release.notes->resize(end);
  }
  return release;
}

// The order of the tests is the policy: an invalid manifest first, then a release that is not
// newer, then a required update, and only then the user's wish to skip. A skipped version is thus
// still demanded once it is required.
UpdateDecision decide(const InstalledApp& installed, const Validation& validation,
                      const UpdateManifest& manifest, ManifestDate now,
                      const std::optional<std::string>& skippedVersion) {
  if (!validation) return UpdateDecision::invalid(validation.error().message);
  const Release& release = validation.value();
  if (std::pair(release.version, release.build) <= std::pair(installed.version, installed.build))
    return UpdateDecision::upToDate();
  if (manifest.minimumVersion) {
    auto minimum = AppVersion::parse(*manifest.minimumVersion);
    // A minimum without a date applies at once, and one with a date from that very moment on. With
    // 1.0.0 installed, a minimum of 1.2.0 in force and 2.0.0 on offer, the update is required. A
    // minimum that does not parse is ignored.
    bool inForce = !manifest.minimumEffectiveAt || *manifest.minimumEffectiveAt <= now;
    if (minimum && installed.version < *minimum && inForce)
      return UpdateDecision::required(release);
  }
  // Compared as text with the normalised description, so `skippedVersion` must be in the form
  // "2.1.0". The build plays no part: skipping a version skips each of its builds.
  if (skippedVersion && *skippedVersion == release.version.description())
    return UpdateDecision::upToDate();
  return UpdateDecision::available(release);
}

} // namespace UpdatePolicy
} // namespace tavrin::update
