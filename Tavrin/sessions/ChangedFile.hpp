// ChangedFile: one entry of a working tree's status, keyed by its path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

struct ChangedFile {
  enum class Kind : std::uint8_t { modified, added, deleted, renamed, untracked, conflicted };

  std::string path; // relative to the repository root, as git printed it (the new path)
  Kind kind = Kind::modified;
  std::optional<std::string> oldPath; // renamed entries only

  bool operator==(const ChangedFile&) const = default;
};

// A kind's one-letter badge, the same on the desktop and on phones.
constexpr std::string_view kindLetter(ChangedFile::Kind kind) {
  switch (kind) {
  case ChangedFile::Kind::modified:
    return "M";
  case ChangedFile::Kind::added:
    return "A";
  case ChangedFile::Kind::deleted:
    return "D";
  case ChangedFile::Kind::renamed:
    return "R";
  case ChangedFile::Kind::untracked:
    return "?";
  case ChangedFile::Kind::conflicted:
    return "!";
  }
  return "M";
}

} // namespace tavrin
