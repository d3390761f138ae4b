// The git records: caps and wire forms.
#include "Ossel/protocol/GitRecords.hpp"

#include "Ossel/protocol/TextUtil.hpp"

namespace ossel {

GitFileChange::GitFileChange(std::string_view path_, std::string_view symbol_)
    : path(text::repairUtf8(path_)), symbol(text::truncated(text::repairUtf8(symbol_), 1)) {}

void writeWire(WireWriter& w, const GitFileChange& v) {
  w.put("path", v.path);
  w.put("symbol", v.symbol);
}

GitFileChange readWire(WireReader& r, WireTag<GitFileChange>) {
  GitFileChange v;
  v.path = r.required<std::string>("path");
  v.symbol = r.required<std::string>("symbol");
  return v;
}

GitStatusReply::GitStatusReply(std::optional<std::string_view> branch_,
                               std::vector<GitFileChange> files_,
                               std::optional<std::string_view> error_)
    : branch(text::repairUtf8IfPresent(branch_)), files(std::move(files_)),
      error(text::repairUtf8IfPresent(error_)) {
  if (files.size() > maxFiles) files.resize(maxFiles);
}

void writeWire(WireWriter& w, const GitStatusReply& v) {
  w.put("branch", v.branch);
  w.put("files", v.files);
  w.put("error", v.error);
}

GitStatusReply readWire(WireReader& r, WireTag<GitStatusReply>) {
  GitStatusReply v;
  v.branch = r.optional<std::string>("branch");
  v.files = r.required<std::vector<GitFileChange>>("files");
  v.error = r.optional<std::string>("error");
  return v;
}

void writeWire(WireWriter& w, const GitDiffRequest& v) {
  w.put("path", v.path);
}

GitDiffRequest readWire(WireReader& r, WireTag<GitDiffRequest>) {
  GitDiffRequest v;
  v.path = r.required<std::string>("path");
  return v;
}

GitDiffReply::GitDiffReply(std::string_view path_, std::string_view text_)
    : path(text::repairUtf8(path_)) {
  if (text_.size() > maxTextBytes) {
    text = text::repairUtf8(text_.substr(0, maxTextBytes));
    isTruncated = true;
  } else {
    text = text::repairUtf8(text_);
  }
}

void writeWire(WireWriter& w, const GitDiffReply& v) {
  w.put("path", v.path);
  w.put("text", v.text);
  w.put("isTruncated", v.isTruncated);
}

GitDiffReply readWire(WireReader& r, WireTag<GitDiffReply>) {
  GitDiffReply v;
  v.path = r.required<std::string>("path");
  v.text = r.required<std::string>("text");
  v.isTruncated = r.required<bool>("isTruncated");
  return v;
}

} // namespace ossel
