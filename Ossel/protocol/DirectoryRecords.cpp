// The directory browsing records: wire forms with the listing's lenient reading.
#include "Ossel/protocol/DirectoryRecords.hpp"

#include "Ossel/protocol/TextUtil.hpp"

namespace ossel {

// Shapes a directory listing for sending and reads one back. Repair to valid UTF-8 happens only in
// the constructors: a listing moves its entries in untouched, relying on each DirectoryEntry to
// have repaired its own texts, and readWire fills a default-built listing directly, bypassing that
// step. The two wire functions name the keys by hand, so a key changed in one must change in the
// other.
DirectoryEntry::DirectoryEntry(std::string_view name_, std::string_view path_, bool isGitRepo_)
    : name(text::repairUtf8(name_)), path(text::repairUtf8(path_)), isGitRepo(isGitRepo_) {}

DirectoryListing::DirectoryListing(std::optional<std::string_view> requested_,
                                   std::optional<std::string_view> path_,
                                   std::string_view displayPath_,
                                   std::optional<std::string_view> parent_,
                                   std::vector<DirectoryEntry> entries_, bool truncated_,
                                   std::optional<std::string_view> error_)
    : requested(text::repairUtf8IfPresent(requested_)), path(text::repairUtf8IfPresent(path_)),
      displayPath(text::repairUtf8(displayPath_)), parent(text::repairUtf8IfPresent(parent_)),
      entries(std::move(entries_)), truncated(truncated_),
      error(text::repairUtf8IfPresent(error_)) {}

DirectoryListing DirectoryListing::denied(std::optional<std::string_view> requested,
                                          std::string_view message) {
  // A refusal goes through the same constructor, so the echoed request and the message are
  // repaired as well.
  return DirectoryListing(requested, std::nullopt, "", std::nullopt, {}, false, message);
}

void writeWire(WireWriter& w, const DirectoryListing& v) {
  w.put("requested", v.requested);
  w.put("path", v.path);
  w.put("displayPath", v.displayPath);
  w.put("parent", v.parent);
  w.put("entries", v.entries);
  w.put("truncated", v.truncated);
  w.put("error", v.error);
}

// Three keys fall back to a plain value and the other four to none, so an object with no keys
// gives a listing equal to a default-built one.
DirectoryListing readWire(WireReader& r, WireTag<DirectoryListing>) {
  DirectoryListing v;
  v.requested = r.optional<std::string>("requested");
  v.path = r.optional<std::string>("path");
  v.displayPath = r.optionalOr<std::string>("displayPath", "");
  v.parent = r.optional<std::string>("parent");
  v.entries = r.optionalOr<std::vector<DirectoryEntry>>("entries", {});
  v.truncated = r.optionalOr<bool>("truncated", false);
  v.error = r.optional<std::string>("error");
  return v;
}

} // namespace ossel
