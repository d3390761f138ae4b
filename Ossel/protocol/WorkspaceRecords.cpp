// The workspace records: wire forms.
#include "Ossel/protocol/WorkspaceRecords.hpp"

#include "Ossel/protocol/TextUtil.hpp"
#include "Ossel/protocol/WireCases.hpp"

namespace ossel {

namespace {

// The position of each name is the case number that readWire switches on, so the order here and
// the cases there must change together. The names must also equal those passed to putCase in
// writeWire.
constexpr std::array<std::string_view, 6> kCommandCases{"pin",   "color",      "move",
                                                        "close", "markUnread", "moveToFolder"};

} // namespace

// Only this constructor repairs the title; code that assigns the field directly has to pass valid
// UTF-8 itself.
WorkspaceInfo::WorkspaceInfo(Uuid id_, std::string_view title_, bool isPinned_,
                             std::optional<WorkspaceColor> color_, bool isUnread_,
                             std::vector<Uuid> sessionIds_, std::optional<Uuid> folderId_)
    : id(id_), title(text::repairUtf8(title_)), isPinned(isPinned_), color(color_),
      isUnread(isUnread_), sessionIds(std::move(sessionIds_)), folderId(folderId_) {}

void writeWire(WireWriter& w, const WorkspaceCommand& v) {
  using C = WorkspaceCommand;
  // std::visit needs an overload for each alternative, so a new command without one here does not
  // compile.
  struct Writer {
    WireWriter& w;
    void operator()(const C::Pin& c) const {
      w.putCase("pin", [&](WireWriter& b) { b.put("_0", c.pinned); });
    }
    void operator()(const C::Color& c) const {
      w.putCase("color", [&](WireWriter& b) { b.put("_0", c.color); });
    }
    void operator()(const C::Move& c) const {
      w.putCase("move", [&](WireWriter& b) { b.put("_0", c.direction); });
    }
    void operator()(const C::Close& c) const {
      w.putCase("close", [&](WireWriter& b) { b.put("_0", c.scope); });
    }
    void operator()(const C::MarkUnread& c) const {
      w.putCase("markUnread", [&](WireWriter& b) { b.put("_0", c.unread); });
    }
    void operator()(const C::MoveToFolder& c) const {
      w.putCase("moveToFolder", [&](WireWriter& b) { b.put("_0", c.folderId); });
    }
  };
  std::visit(Writer{w}, v.value);
}

WorkspaceCommand readWire(WireReader& r, WireTag<WorkspaceCommand>) {
  using C = WorkspaceCommand;
  auto index = readCaseIndex(r, kCommandCases);
  // The value returned here is a Pin with pinned false, which looks the same as a real unpin
  // command, so the result alone does not show that reading failed.
  if (!index) return {};
  WireReader body = r.caseBody(kCommandCases[*index]);
  switch (*index) {
  case 0:
    return {C::Pin{body.required<bool>("_0")}};
  case 1:
    // Read as optional because no colour is a valid command: it clears the colour. The folder id
    // below works the same way.
    return {C::Color{body.optional<WorkspaceColor>("_0")}};
  case 2:
    return {C::Move{body.required<WorkspaceMove>("_0")}};
  case 3:
    return {C::Close{body.required<WorkspaceCloseScope>("_0")}};
  case 4:
    return {C::MarkUnread{body.required<bool>("_0")}};
  // Catches index 5 and anything above, so a seventh name in the table would be read as
  // moveToFolder until it gets its own case.
  default:
    return {C::MoveToFolder{body.optional<Uuid>("_0")}};
  }
}

} // namespace ossel
