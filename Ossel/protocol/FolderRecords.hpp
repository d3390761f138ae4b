// The folder records: a sidebar folder (WorkspaceFolder, also the form kept in the workspaces
// state file), the commands that create, rename, colour, move and delete one (FolderCommand in
// FolderAction), the folder list payload, and WorkspaceSlot, the peer class of a workspace.
#pragma once

#include "Ossel/protocol/Uuid.hpp"
#include "Ossel/protocol/WireJson.hpp"
#include "Ossel/protocol/WorkspaceRecords.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ossel {

struct WorkspaceFolder {
  static constexpr std::size_t maxNameLength = 40; // characters, applied by sanitizedName only

  Uuid id;
  std::string name;
  std::optional<WorkspaceColor> color;

  WorkspaceFolder() = default;
  // Keeps the name as given (repaired to valid UTF-8 only).
  WorkspaceFolder(Uuid id, std::string_view name, std::optional<WorkspaceColor> color);

  // A copy with the same id; an absent argument keeps the old value, and a given colour
  // argument may itself be none, which clears the colour.
  WorkspaceFolder with(std::optional<std::string_view> name,
                       std::optional<std::optional<WorkspaceColor>> color = std::nullopt) const;

  // Trimmed of white space and line breaks and cut to maxNameLength characters; none when
  // nothing is left.
  static std::optional<std::string> sanitizedName(std::string_view name);

  bool operator==(const WorkspaceFolder&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<WorkspaceFolder>) {
  return "WorkspaceFolder";
}
constexpr auto wireFields(WireTag<WorkspaceFolder>) {
  return std::tuple{wireField("id", &WorkspaceFolder::id),
                    wireField("name", &WorkspaceFolder::name),
                    wireField("color", &WorkspaceFolder::color)};
}

// One command for a folder: {"<case>": {...}} on the wire.
struct FolderCommand {
  struct Create {
    std::string name;
    std::vector<Uuid> workspaceIds;
    bool operator==(const Create&) const = default;
  };
  struct Rename {
    std::string name;
    bool operator==(const Rename&) const = default;
  };
  struct Color {
    std::optional<WorkspaceColor> color;
    bool operator==(const Color&) const = default;
  };
  struct Move {
    WorkspaceMove direction = WorkspaceMove::up;
    bool operator==(const Move&) const = default;
  };
  struct Delete {
    bool closeWorkspaces = false;
    bool operator==(const Delete&) const = default;
  };
  using Value = std::variant<Create, Rename, Color, Move, Delete>;

  Value value;
  bool operator==(const FolderCommand&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<FolderCommand>) {
  return "FolderCommand";
}
void writeWire(WireWriter& w, const FolderCommand& v);
FolderCommand readWire(WireReader& r, WireTag<FolderCommand>);

// "folder.action", phone to desktop. For create, folderId is the new folder's id.
struct FolderAction {
  Uuid folderId;
  FolderCommand command;
  bool operator==(const FolderAction&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<FolderAction>) {
  return "FolderAction";
}
constexpr auto wireFields(WireTag<FolderAction>) {
  return std::tuple{wireField("folderId", &FolderAction::folderId),
                    wireField("command", &FolderAction::command)};
}

// "folder.list", desktop to phone: every folder in sidebar order.
struct FoldersPayload {
  std::vector<WorkspaceFolder> folders;
  bool operator==(const FoldersPayload&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<FoldersPayload>) {
  return "FoldersPayload";
}
constexpr auto wireFields(WireTag<FoldersPayload>) {
  return std::tuple{wireField("folders", &FoldersPayload::folders)};
}

// The peer class of a workspace when it moves: same folder, same pinning. Never on the wire.
struct WorkspaceSlot {
  std::optional<Uuid> folderId;
  bool isPinned = false;
  bool operator==(const WorkspaceSlot&) const = default;
};

} // namespace ossel

template <> struct std::hash<ossel::WorkspaceSlot> {
  std::size_t operator()(const ossel::WorkspaceSlot& s) const noexcept {
    std::size_t h = s.folderId ? std::hash<ossel::Uuid>{}(*s.folderId) : 0x51ed27;
    return h * 31 + (s.isPinned ? 1 : 0);
  }
};
