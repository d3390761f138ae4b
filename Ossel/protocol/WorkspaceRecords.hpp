// The workspace records: the sidebar's colour, move and close enumerations, a workspace as the
// phone sees it (WorkspaceInfo, listed in WorkspacesPayload), and the commands the phone and
// the sidebar menu address to one workspace (WorkspaceCommand inside WorkspaceAction).
#pragma once

#include "Ossel/protocol/Uuid.hpp"
#include "Ossel/protocol/WireJson.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ossel {

enum class WorkspaceColor : std::uint8_t { red, orange, yellow, green, teal, blue, purple, pink };
constexpr std::array<std::string_view, 8> wireNames(WireTag<WorkspaceColor>) {
  return {"red", "orange", "yellow", "green", "teal", "blue", "purple", "pink"};
}
inline constexpr std::array kWorkspaceColors{
    WorkspaceColor::red,  WorkspaceColor::orange, WorkspaceColor::yellow, WorkspaceColor::green,
    WorkspaceColor::teal, WorkspaceColor::blue,   WorkspaceColor::purple, WorkspaceColor::pink};

enum class WorkspaceMove : std::uint8_t { up, down, top };
constexpr std::array<std::string_view, 3> wireNames(WireTag<WorkspaceMove>) {
  return {"up", "down", "top"};
}
inline constexpr std::array kWorkspaceMoves{WorkspaceMove::up, WorkspaceMove::down,
                                            WorkspaceMove::top};

enum class WorkspaceCloseScope : std::uint8_t { thisOne, others, below, above, finished };
constexpr std::array<std::string_view, 5> wireNames(WireTag<WorkspaceCloseScope>) {
  return {"this", "others", "below", "above", "finished"};
}
inline constexpr std::array kWorkspaceCloseScopes{
    WorkspaceCloseScope::thisOne, WorkspaceCloseScope::others, WorkspaceCloseScope::below,
    WorkspaceCloseScope::above, WorkspaceCloseScope::finished};

struct WorkspaceInfo {
  Uuid id;
  std::string title;
  bool isPinned = false;
  std::optional<WorkspaceColor> color;
  bool isUnread = false;
  std::vector<Uuid> sessionIds;
  std::optional<Uuid> folderId;

  WorkspaceInfo() = default;
  // The title may come from a folder name on disk: repaired to valid UTF-8.
  WorkspaceInfo(Uuid id, std::string_view title, bool isPinned, std::optional<WorkspaceColor> color,
                bool isUnread, std::vector<Uuid> sessionIds, std::optional<Uuid> folderId);
  bool operator==(const WorkspaceInfo&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<WorkspaceInfo>) {
  return "WorkspaceInfo";
}
constexpr auto wireFields(WireTag<WorkspaceInfo>) {
  return std::tuple{wireField("id", &WorkspaceInfo::id),
                    wireField("title", &WorkspaceInfo::title),
                    wireField("isPinned", &WorkspaceInfo::isPinned),
                    wireField("color", &WorkspaceInfo::color),
                    wireField("isUnread", &WorkspaceInfo::isUnread),
                    wireField("sessionIds", &WorkspaceInfo::sessionIds),
                    wireField("folderId", &WorkspaceInfo::folderId)};
}

// "workspace.list", desktop to phone: every workspace in the stored sidebar order.
struct WorkspacesPayload {
  std::vector<WorkspaceInfo> workspaces;
  bool operator==(const WorkspacesPayload&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<WorkspacesPayload>) {
  return "WorkspacesPayload";
}
constexpr auto wireFields(WireTag<WorkspacesPayload>) {
  return std::tuple{wireField("workspaces", &WorkspacesPayload::workspaces)};
}

// One command for a workspace: {"<case>": {"_0": …}} on the wire.
struct WorkspaceCommand {
  // No member initialisers here: the variant needs the cases default-constructible while this
  // record is still incomplete; value-initialisation zeroes them.
  struct Pin {
    bool pinned;
    bool operator==(const Pin&) const = default;
  };
  struct Color {
    std::optional<WorkspaceColor> color; // none clears it
    bool operator==(const Color&) const = default;
  };
  struct Move {
    WorkspaceMove direction;
    bool operator==(const Move&) const = default;
  };
  struct Close {
    WorkspaceCloseScope scope;
    bool operator==(const Close&) const = default;
  };
  struct MarkUnread {
    bool unread;
    bool operator==(const MarkUnread&) const = default;
  };
  struct MoveToFolder {
    std::optional<Uuid> folderId; // none makes the workspace loose
    bool operator==(const MoveToFolder&) const = default;
  };
  using Value = std::variant<Pin, Color, Move, Close, MarkUnread, MoveToFolder>;

  Value value;
  bool operator==(const WorkspaceCommand&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<WorkspaceCommand>) {
  return "WorkspaceCommand";
}
void writeWire(WireWriter& w, const WorkspaceCommand& v);
WorkspaceCommand readWire(WireReader& r, WireTag<WorkspaceCommand>);

// "workspace.action", phone to desktop.
struct WorkspaceAction {
  Uuid workspaceId;
  WorkspaceCommand command;
  bool operator==(const WorkspaceAction&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<WorkspaceAction>) {
  return "WorkspaceAction";
}
constexpr auto wireFields(WireTag<WorkspaceAction>) {
  return std::tuple{wireField("workspaceId", &WorkspaceAction::workspaceId),
                    wireField("command", &WorkspaceAction::command)};
}

} // namespace ossel
