// The desktop streaming records: target form, request clamping and wire forms.
#include "Ossel/protocol/DesktopRecords.hpp"

#include <algorithm>

namespace ossel {

void writeWire(WireWriter& w, const StreamTarget& v) {
  switch (v.kind) {
  case StreamTarget::Kind::display:
    w.put("kind", "display");
    w.put("id", v.id);
    break;
  case StreamTarget::Kind::window:
    w.put("kind", "window");
    w.put("id", v.id);
    break;
  case StreamTarget::Kind::unity:
    w.put("kind", "unity");
    w.put("id", std::uint32_t{0});
    break;
  }
}

StreamTarget readWire(WireReader& r, WireTag<StreamTarget>) {
  // The id is required for every kind, unity too, and is read first.
  auto id = r.required<std::uint32_t>("id");
  auto kind = r.required<std::string>("kind");
  if (!r.ok()) return {};
  if (kind == "display") return StreamTarget::display(id);
  if (kind == "window") return StreamTarget::window(id);
  if (kind == "unity") return StreamTarget::unity();
  r.fail(WireErrorCode::invalidValue); // unknown stream target
  return {};
}

StreamRequest StreamRequest::clamped() const {
  return StreamRequest{target, std::clamp(maxFPS, minFPS, maxFPSLimit),
                       std::clamp(maxEdge, minEdge, maxEdgeLimit)};
}

} // namespace ossel
