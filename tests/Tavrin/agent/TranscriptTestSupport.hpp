// Helpers shared by the transcript tests: one readable line per entry or item, record builders,
// and a scratch folder that is removed afterwards.
#pragma once

#include "Ossel/protocol/ChatRecords.hpp"
#include "Tavrin/agent/TranscriptParser.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>
#include <vector>

namespace tavrin::testing {

// Turns parsed transcript entries and chat items into one-line strings that tests can compare
// directly, and supplies input for the parser. The vector overloads of describe call the one for a
// single element, which joins the id, the role and the text of the block or piece. On the input
// side, messageLine builds a JSON record, ScratchFolder puts text on disk and readFixture loads
// stored text.
inline std::string describe(const ossel::ChatBlock& block) {
  struct Describe {
    std::string operator()(const ossel::ChatBlock::Text& b) const { return "text: " + b.text; }
    std::string operator()(const ossel::ChatBlock::Thinking& b) const {
      return "thinking: " + b.text;
    }
    std::string operator()(const ossel::ChatBlock::ToolUse& b) const {
      return "toolUse: " + b.id + " " + b.name + " [" + b.summary + "] " + b.input;
    }
    std::string operator()(const ossel::ChatBlock::ToolResult& b) const {
      return std::string(b.isError ? "toolError: " : "toolResult: ") + b.toolUseId + " " + b.text;
    }
    std::string operator()(const ossel::ChatBlock::Media& b) const {
      return "media: " + b.ref.name + " " + b.ref.mime;
    }
  };
  // Describe has no catch-all, so a block kind added to the variant stops compiling here until it
  // gets its own text.
  return std::visit(Describe{}, block.value());
}

inline std::string_view roleName(ossel::ChatRole role) {
  switch (role) {
  case ossel::ChatRole::user:
    return "user";
  case ossel::ChatRole::assistant:
    return "assistant";
  case ossel::ChatRole::system:
    return "system";
  }
  // Reached for a value outside the enumerators, such as one made by a cast. Leaving out a default
  // label lets the compiler warn when a new role is missing above.
  return "?";
}

inline std::string describe(const TranscriptEntry& e) {
  struct Describe {
    std::string operator()(const ossel::ChatBlock& b) const { return describe(b); }
    std::string operator()(const TranscriptPiece::InlineImage& p) const {
      return "image: " + p.mime + " " + std::to_string(p.data.size()) + " bytes";
    }
    std::string operator()(const TranscriptPiece::MediaPath& p) const { return "path: " + p.path; }
    std::string operator()(const TranscriptPiece::AgentNotice& p) const {
      // Any status other than done reads as "failed", so tests cannot tell further statuses apart
      // in this text.
      return "notice: " + p.agentId +
             (p.status == ossel::AgentRun::Status::done ? " done " : " failed ") + p.summary;
    }
  };
  return e.id + " " + std::string(roleName(e.role)) + " " + std::visit(Describe{}, e.piece.value);
}

inline std::vector<std::string> describe(const std::vector<TranscriptEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(describe(e));
  return out;
}

inline std::string describe(const ossel::ChatItem& item) {
  // Sequence 7, id "a", role user and the text "hi" give "7 a user text: hi".
  return std::to_string(item.seq) + " " + item.id + " " + std::string(roleName(item.role)) + " " +
         describe(item.block);
}

inline std::vector<std::string> describe(const std::vector<ossel::ChatItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(describe(i));
  return out;
}

// A transcript record of a message: {"type", "uuid", "timestamp", "message": {"content"}}.
inline std::string messageLine(std::string_view type, std::string_view uuid,
                               const nlohmann::json& content,
                               std::string_view timestamp = "2025-03-01T09:30:00.250Z") {
  // The type doubles as the message's role. dump() without an indent escapes newlines inside the
  // content, so the record stays on one line.
  nlohmann::json record{{"type", type},
                        {"uuid", uuid},
                        {"timestamp", timestamp},
                        {"message", {{"role", type}, {"content", content}}}};
  return record.dump();
}

class ScratchFolder {
public:
  ScratchFolder() {
    // mkdtemp replaces the six X's in place, so it needs a writable buffer, and its result points
    // into that buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-agent-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    _path = made ? std::filesystem::path(made) : std::filesystem::path();
  }
  ~ScratchFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(_path, ec);
  }
  // A copy would remove the folder while the other object still uses it.
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const std::filesystem::path& path() const { return _path; }

  std::filesystem::path write(const std::string& name, std::string_view contents) const {
    auto file = _path / name;
    // The name may hold subfolders, as in "a/b.jsonl"; ofstream does not create them.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    return file;
  }

private:
  std::filesystem::path _path;
};

inline std::string readFixture(const std::string& name) {
  // Binary mode keeps the bytes as stored. A fixture that cannot be opened comes back as an empty
  // string.
  std::ifstream in(std::string(PELLMOOR_TEST_DATA_DIR) + "/transcripts/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace tavrin::testing
