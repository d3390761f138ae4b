// The git records: a session folder's changed files (GitStatusReply with GitFileChange values)
// and the diff of one file (GitDiffRequest, GitDiffReply). The constructors bound what one reply
// may carry; decoding keeps what arrived.
#pragma once

#include "Ossel/protocol/WireJson.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ossel {

struct GitFileChange {
  std::string path;   // relative to the repository
  std::string symbol; // git's status symbol, one character when built here

  GitFileChange() = default;
  // Repairs both to valid UTF-8 and keeps only the first character of the symbol.
  GitFileChange(std::string_view path, std::string_view symbol);
  bool operator==(const GitFileChange&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<GitFileChange>) {
  return "GitFileChange";
}
constexpr auto wireFields(WireTag<GitFileChange>) {
  return std::tuple{wireField("path", &GitFileChange::path),
                    wireField("symbol", &GitFileChange::symbol)};
}

// "git.status", desktop to phone. A failure is a reply with no branch, no files and an error.
struct GitStatusReply {
  static constexpr std::size_t maxFiles = 500;

  std::optional<std::string> branch;
  std::vector<GitFileChange> files;
  std::optional<std::string> error;

  GitStatusReply() = default;
  // Keeps the first maxFiles files; the texts are repaired to valid UTF-8.
  GitStatusReply(std::optional<std::string_view> branch, std::vector<GitFileChange> files,
                 std::optional<std::string_view> error);
  bool operator==(const GitStatusReply&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<GitStatusReply>) {
  return "GitStatusReply";
}
constexpr auto wireFields(WireTag<GitStatusReply>) {
  return std::tuple{wireField("branch", &GitStatusReply::branch),
                    wireField("files", &GitStatusReply::files),
                    wireField("error", &GitStatusReply::error)};
}

// "git.diff.request", phone to desktop.
struct GitDiffRequest {
  std::string path;
  bool operator==(const GitDiffRequest&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<GitDiffRequest>) {
  return "GitDiffRequest";
}
constexpr auto wireFields(WireTag<GitDiffRequest>) {
  return std::tuple{wireField("path", &GitDiffRequest::path)};
}

// "git.diff", desktop to phone.
struct GitDiffReply {
  static constexpr std::size_t maxTextBytes = 122'880;

  std::string path;
  std::string text;
  bool isTruncated = false;

  GitDiffReply() = default;
  // A text longer than maxTextBytes keeps its first maxTextBytes bytes, with a character cut
  // at the limit (and any other invalid sequence) replaced by U+FFFD, and sets isTruncated.
  GitDiffReply(std::string_view path, std::string_view text);
  bool operator==(const GitDiffReply&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<GitDiffReply>) {
  return "GitDiffReply";
}
constexpr auto wireFields(WireTag<GitDiffReply>) {
  return std::tuple{wireField("path", &GitDiffReply::path), wireField("text", &GitDiffReply::text),
                    wireField("isTruncated", &GitDiffReply::isTruncated)};
}

} // namespace ossel
