// ChangedFile: one entry of a working tree's status, keyed by its path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tavrin {

struct ChangedFile {
  enum class Kind : std::uint8_t { modified, added, deleted, renamed, untracked, conflicted };

  std::string path; // relative to the repository root, as git printed it (the new path)
  Kind kind = Kind::modified;
  std::optional<std::string> oldPath; // renamed entries only

  bool operator==(const ChangedFile&) const = default;
};

} // namespace tavrin
