// RemoteFolderStore: the folders a paired phone may browse and start sessions in. The user's list
// lives in the user defaults; everything else is pure path work on the resolved text, so a
// FolderScope computed on the main thread can be used unchanged on another thread.
//
// Every path a phone names goes through normalize: trimmed, "~" and "~/" expanded (no other
// "~" form, no percent-decoding), absolute, no NUL and no ".." component (phones go up through a
// listing's parent), then resolved by realpath. Refused roots (where secrets and the system
// live) are compared case-folded too, since a case-insensitive mount would otherwise let
// ~/.SSH through; allowed folders are compared exactly.
#pragma once

#include "Ossel/protocol/DirectoryRecords.hpp"
#include "Tavrin/agent/Settings.hpp"

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// The resolved rules of one request.
struct FolderScope {
  std::vector<std::string> allowed; // normalised, without duplicates, in the stored order
  std::string home;                 // the home folder, resolved where it can be
  std::vector<std::string> refused; // the refused roots, resolved where they exist
  bool operator==(const FolderScope&) const = default;
};

class RemoteFolderStore {
public:
  static constexpr std::string_view allowedFoldersKey = "remote.allowedFolders";
  static constexpr std::size_t listingLimit = 500;
  static constexpr std::size_t maxRequestedPath = 4096; // characters
  static constexpr std::string_view notAllowedText =
      "This folder isn't one this computer lets phones open.";
  static constexpr std::string_view unreadableText = "This computer couldn't read this folder.";

  // `home` replaces the user's home folder (tests); absent: $HOME, else the password database.
  explicit RemoteFolderStore(Settings& defaults, std::optional<std::string> home = {});

  // Stored as a JSON array of strings, later duplicates dropped; entries are kept as typed.
  void setAllowedFolders(const std::vector<std::string>& folders);
  // The stored list; ["~"] when nothing (or no list) is stored. A stored empty list stays empty.
  std::vector<std::string> allowedFolders() const;
  FolderScope scope() const;
  std::string home() const;

  static std::string userHome();
  static FolderScope scope(const std::vector<std::string>& stored, const std::string& home);
  static std::vector<std::string> refusedHomePaths(const std::string& home);
  static const std::vector<std::string>& refusedSystemRoots();

  static std::optional<std::string> normalize(std::string_view path, const std::string& home);
  static bool isWithin(std::string_view path, std::string_view folder);
  static bool isRefused(std::string_view path, const FolderScope& scope);
  static bool isAllowed(std::string_view path, const FolderScope& scope);
  // The resolved folder when the request names an existing, allowed folder.
  static std::optional<std::string> resolve(std::string_view requested, const FolderScope& scope);
  static std::string displayPath(std::string_view path, std::string_view home);

  // One level of an allowed folder (reads the disk: call it off the main thread), or the
  // allowed folders themselves when no path is given.
  static ossel::DirectoryListing listing(const std::optional<std::string>& requested,
                                         std::size_t limit, const FolderScope& scope);
  static ossel::DirectoryListing rootListing(const FolderScope& scope);

private:
  Settings& _defaults;
  std::optional<std::string> _home;
};

// A sliding-window rate limit per key: at most `limit` allowed requests in any `window`. A
// refused request is not recorded. Only the asking key is pruned.
struct RequestThrottle {
  using Clock = std::chrono::steady_clock;
  int limit = 10;
  Clock::duration window = std::chrono::seconds(1);
  std::map<std::string, std::vector<Clock::time_point>> hits;

  bool allow(const std::string& key, Clock::time_point now);
};

} // namespace tavrin
