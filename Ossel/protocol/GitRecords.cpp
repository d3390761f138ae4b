// The git records: caps.
#include "Ossel/protocol/GitRecords.hpp"

#include "Ossel/protocol/TextUtil.hpp"

namespace ossel {

// Builds git replies within fixed bounds, repairing their texts to valid UTF-8 on the way.
GitFileChange::GitFileChange(std::string_view path_, std::string_view symbol_)
    : path(text::repairUtf8(path_)), symbol(text::truncated(text::repairUtf8(symbol_), 1)) {}

GitStatusReply::GitStatusReply(std::optional<std::string_view> branch_,
                               std::vector<GitFileChange> files_,
                               std::optional<std::string_view> error_)
    : branch(text::repairUtf8IfPresent(branch_)), files(std::move(files_)),
      error(text::repairUtf8IfPresent(error_)) {
  // With 600 files the last 100 are dropped, and no field records it.
  if (files.size() > maxFiles) files.resize(maxFiles);
}

GitDiffReply::GitDiffReply(std::string_view path_, std::string_view text_)
    : path(text::repairUtf8(path_)) {
  if (text_.size() > maxTextBytes) {
    // Cutting before repairing lets the repair mend a character split by the cut. Exactly 122,880
    // bytes still counts as whole.
    text = text::repairUtf8(text_.substr(0, maxTextBytes));
    isTruncated = true;
  } else {
    text = text::repairUtf8(text_);
  }
}

} // namespace ossel
