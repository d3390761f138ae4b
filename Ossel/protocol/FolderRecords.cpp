// The folder records: name sanitising and wire forms.
#include "Ossel/protocol/FolderRecords.hpp"

#include "Ossel/protocol/TextUtil.hpp"
#include "Ossel/protocol/WireCases.hpp"

namespace ossel {

namespace {

// Sanitises folder names and converts folder commands to and from their one-case wire objects. The
// order of these names is a contract: readWire switches on the index found here, while writeWire
// spells the same names itself, so a new command has to be added in all three places.
constexpr std::array<std::string_view, 5> kCommandCases{"create", "rename", "color", "move",
                                                        "delete"};

} // namespace

WorkspaceFolder::WorkspaceFolder(Uuid id_, std::string_view name_,
                                 std::optional<WorkspaceColor> color_)
    : id(id_), name(text::repairUtf8(name_)), color(color_) {}

WorkspaceFolder WorkspaceFolder::with(std::optional<std::string_view> newName,
                                      std::optional<std::optional<WorkspaceColor>> newColor) const {
  WorkspaceFolder copy = *this;
  // Only repaired here; trimming and the length limit apply only if the caller ran sanitizedName
  // first.
  if (newName) copy.name = text::repairUtf8(*newName);
  if (newColor) copy.color = *newColor;
  return copy;
}

std::optional<std::string> WorkspaceFolder::sanitizedName(std::string_view raw) {
  std::string repaired = text::repairUtf8(raw);
  // Trimming comes before cutting, so outer white space does not use up the limit: 3 spaces and 45
  // letters give the first 40 letters. The view points into `repaired`, which must outlive it.
  std::string_view trimmed = text::trimWhitespaceAndNewlines(repaired);
  if (trimmed.empty()) return std::nullopt;
  return std::string(text::cutGraphemes(trimmed, maxNameLength).kept);
}

void writeWire(WireWriter& w, const FolderCommand& v) {
  using C = FolderCommand;
  // One overload per alternative, so a command type added to the variant without one fails to
  // compile.
  struct Writer {
    WireWriter& w;
    void operator()(const C::Create& c) const {
      w.putCase("create", [&](WireWriter& b) {
        b.put("name", c.name);
        b.put("workspaceIds", c.workspaceIds);
      });
    }
    void operator()(const C::Rename& c) const {
      w.putCase("rename", [&](WireWriter& b) { b.put("_0", c.name); });
    }
    void operator()(const C::Color& c) const {
      w.putCase("color", [&](WireWriter& b) { b.put("_0", c.color); });
    }
    void operator()(const C::Move& c) const {
      w.putCase("move", [&](WireWriter& b) { b.put("_0", c.direction); });
    }
    void operator()(const C::Delete& c) const {
      w.putCase("delete", [&](WireWriter& b) { b.put("closeWorkspaces", c.closeWorkspaces); });
    }
  };
  std::visit(Writer{w}, v.value);
}

FolderCommand readWire(WireReader& r, WireTag<FolderCommand>) {
  using C = FolderCommand;
  auto index = readCaseIndex(r, kCommandCases);
  // The empty value holds the first alternative, a Create with no name and no workspaces, so the
  // value alone does not show that reading failed.
  if (!index) return {};
  WireReader body = r.caseBody(kCommandCases[*index]);
  switch (*index) {
  case 0: {
    C::Create c;
    c.name = body.required<std::string>("name");
    c.workspaceIds = body.required<std::vector<Uuid>>("workspaceIds");
    return {std::move(c)};
  }
  case 1:
    return {C::Rename{body.required<std::string>("_0")}};
  case 2:
    // Read as optional because a missing colour is meaningful: it is the command that clears the
    // colour.
    return {C::Color{body.optional<WorkspaceColor>("_0")}};
  case 3:
    return {C::Move{body.required<WorkspaceMove>("_0")}};
  // Stands for index 4, "delete". A sixth name without its own case would also be read as a
  // deletion.
  default:
    return {C::Delete{body.required<bool>("closeWorkspaces")}};
  }
}

} // namespace ossel
