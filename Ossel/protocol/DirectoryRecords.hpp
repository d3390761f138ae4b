// The directory browsing records: the phone's request for one level of the allowed folders
// (DirectoryListRequest) and the desktop's answer (DirectoryListing with DirectoryEntry values, or
// the refusal form with an error sentence). Every key of a listing is optional when read.
#pragma once

#include "Ossel/protocol/WireJson.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ossel {

// "dir.list", phone to desktop; no path asks for the allowed folders themselves.
struct DirectoryListRequest {
  std::optional<std::string> path;
  bool operator==(const DirectoryListRequest&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<DirectoryListRequest>) {
  return "DirectoryListRequest";
}
constexpr auto wireFields(WireTag<DirectoryListRequest>) {
  return std::tuple{wireField("path", &DirectoryListRequest::path)};
}

struct DirectoryEntry {
  std::string name;
  std::string path;
  bool isGitRepo = false;

  DirectoryEntry() = default;
  // Names and paths come from the file system: repaired to valid UTF-8.
  DirectoryEntry(std::string_view name, std::string_view path, bool isGitRepo);
  bool operator==(const DirectoryEntry&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<DirectoryEntry>) {
  return "DirectoryEntry";
}
constexpr auto wireFields(WireTag<DirectoryEntry>) {
  return std::tuple{wireField("name", &DirectoryEntry::name),
                    wireField("path", &DirectoryEntry::path),
                    wireField("isGitRepo", &DirectoryEntry::isGitRepo)};
}

// "dir.listing", desktop to phone.
struct DirectoryListing {
  static constexpr std::size_t maxEntries = 500; // applied by the builder, not here
  static constexpr std::string_view cwdNotAllowedCode = "cwd_not_allowed";

  std::optional<std::string> requested;
  std::optional<std::string> path;
  std::string displayPath;
  std::optional<std::string> parent;
  std::vector<DirectoryEntry> entries;
  bool truncated = false;
  std::optional<std::string> error;

  DirectoryListing() = default;
  // Keeps every value (paths repaired to valid UTF-8); does not cut the entries.
  DirectoryListing(std::optional<std::string_view> requested, std::optional<std::string_view> path,
                   std::string_view displayPath, std::optional<std::string_view> parent,
                   std::vector<DirectoryEntry> entries, bool truncated,
                   std::optional<std::string_view> error);
  // The refusal: nothing listed, the sentence in `error`.
  static DirectoryListing denied(std::optional<std::string_view> requested,
                                 std::string_view message);

  bool operator==(const DirectoryListing&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<DirectoryListing>) {
  return "DirectoryListing";
}
void writeWire(WireWriter& w, const DirectoryListing& v);
DirectoryListing readWire(WireReader& r, WireTag<DirectoryListing>);

} // namespace ossel
