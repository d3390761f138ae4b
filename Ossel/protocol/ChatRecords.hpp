// The chat records: an agent's conversation as the phone reads it (ChatItem with its ChatBlock,
// pages of ChatItems), the phone's subscription to a stream and its own chat messages (ChatSend).
// Blocks keep whatever they are built or read with; the transcript parser applies clipped().
#pragma once

#include "Ossel/protocol/AgentRun.hpp"
#include "Ossel/protocol/MediaRecords.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Ossel/protocol/WireDate.hpp"
#include "Ossel/protocol/WireJson.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ossel {

enum class ChatRole : std::uint8_t { user, assistant, system };
constexpr std::array<std::string_view, 3> wireNames(WireTag<ChatRole>) {
  return {"user", "assistant", "system"};
}

// The content of one chat item: {"<case>": {...}} on the wire.
class ChatBlock {
public:
  static constexpr std::size_t maxSummaryLength = 200; // characters
  static constexpr std::size_t maxInputBytes = 4096;
  static constexpr std::size_t maxResultBytes = 8192;
  static constexpr std::size_t maxThinkingBytes = 8192;

  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct Thinking {
    std::string text;
    bool operator==(const Thinking&) const = default;
  };
  struct ToolUse {
    std::string id;
    std::string name;
    std::string summary;
    std::string input;
    bool operator==(const ToolUse&) const = default;
  };
  struct ToolResult {
    std::string toolUseId;
    std::string text;
    bool isError = false;
    bool operator==(const ToolResult&) const = default;
  };
  struct Media {
    MediaRef ref;
    bool operator==(const Media&) const = default;
  };
  using Value = std::variant<Text, Thinking, ToolUse, ToolResult, Media>;

  ChatBlock() = default;
  // The case constructors; strings are repaired to valid UTF-8, never shortened.
  static ChatBlock text(std::string_view text);
  static ChatBlock thinking(std::string_view text);
  static ChatBlock toolUse(std::string_view id, std::string_view name, std::string_view summary,
                           std::string_view input);
  static ChatBlock toolResult(std::string_view toolUseId, std::string_view text, bool isError);
  static ChatBlock media(MediaRef ref);

  const Value& value() const { return _value; }

  // The block with its limits applied: thinking, tool input and tool result cut to their byte
  // budgets, a tool summary to its first line within maxSummaryLength characters.
  ChatBlock clipped() const;

  // At most `bytes` UTF-8 bytes cut at a scalar boundary, followed by "…" when anything was cut.
  static std::string clip(std::string_view text, std::size_t bytes);
  // The first non-empty line; cut to `max` characters (the last one "…") when longer.
  static std::string oneLine(std::string_view text, std::size_t max);

  bool operator==(const ChatBlock&) const = default;

private:
  explicit ChatBlock(Value v) : _value(std::move(v)) {}
  friend ChatBlock readWire(WireReader& r, WireTag<ChatBlock>);

  Value _value;
};
constexpr std::string_view wireRecordName(WireTag<ChatBlock>) {
  return "ChatBlock";
}
void writeWire(WireWriter& w, const ChatBlock& v);
ChatBlock readWire(WireReader& r, WireTag<ChatBlock>);

struct ChatItem {
  std::string id;
  std::int64_t seq = 0;
  ChatRole role = ChatRole::user;
  WireDate at{};
  ChatBlock block;
  bool operator==(const ChatItem&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<ChatItem>) {
  return "ChatItem";
}
constexpr auto wireFields(WireTag<ChatItem>) {
  return std::tuple{wireField("id", &ChatItem::id), wireField("seq", &ChatItem::seq),
                    wireField("role", &ChatItem::role), wireField("at", &ChatItem::at),
                    wireField("block", &ChatItem::block)};
}

// "chat.subscribe", phone to desktop.
struct ChatSubscribe {
  std::optional<std::int64_t> beforeSeq;
  std::optional<std::string> agentId;
  bool operator==(const ChatSubscribe&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<ChatSubscribe>) {
  return "ChatSubscribe";
}
constexpr auto wireFields(WireTag<ChatSubscribe>) {
  return std::tuple{wireField("beforeSeq", &ChatSubscribe::beforeSeq),
                    wireField("agentId", &ChatSubscribe::agentId)};
}

// "chat.items", desktop to phone.
struct ChatItems {
  std::vector<ChatItem> items;
  bool reset = false;
  bool hasMore = false;
  std::optional<std::string> agentId;
  std::optional<std::vector<AgentRun>> agents;
  bool operator==(const ChatItems&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<ChatItems>) {
  return "ChatItems";
}
constexpr auto wireFields(WireTag<ChatItems>) {
  return std::tuple{wireField("items", &ChatItems::items), wireField("reset", &ChatItems::reset),
                    wireField("hasMore", &ChatItems::hasMore),
                    wireField("agentId", &ChatItems::agentId),
                    wireField("agents", &ChatItems::agents)};
}

// "chat.send", phone to desktop. The receiver checks isValid() before typing the text.
struct ChatSend {
  static constexpr std::size_t maxBytes = 16'384;
  static constexpr std::size_t maxAttachments = 4;

  std::string text;
  std::vector<Uuid> attachments;

  bool isValid() const;
  bool operator==(const ChatSend&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<ChatSend>) {
  return "ChatSend";
}
void writeWire(WireWriter& w, const ChatSend& v);
ChatSend readWire(WireReader& r, WireTag<ChatSend>);

} // namespace ossel
