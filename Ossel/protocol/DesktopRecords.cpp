// The desktop streaming records: target form, request clamping and wire forms.
#include "Ossel/protocol/DesktopRecords.hpp"

#include <algorithm>

namespace ossel {

void writeWire(WireWriter& w, const DesktopDisplay& v) {
  w.put("id", v.id);
  w.put("width", v.width);
  w.put("height", v.height);
}

DesktopDisplay readWire(WireReader& r, WireTag<DesktopDisplay>) {
  DesktopDisplay v;
  v.id = r.required<std::uint32_t>("id");
  v.width = r.required<std::int64_t>("width");
  v.height = r.required<std::int64_t>("height");
  return v;
}

void writeWire(WireWriter& w, const DesktopState& v) {
  w.put("viewEnabled", v.viewEnabled);
  w.put("controlEnabled", v.controlEnabled);
  w.put("screenPermission", v.screenPermission);
  w.put("accessibilityPermission", v.accessibilityPermission);
  w.put("displays", v.displays);
}

DesktopState readWire(WireReader& r, WireTag<DesktopState>) {
  DesktopState v;
  v.viewEnabled = r.required<bool>("viewEnabled");
  v.controlEnabled = r.required<bool>("controlEnabled");
  v.screenPermission = r.required<bool>("screenPermission");
  v.accessibilityPermission = r.required<bool>("accessibilityPermission");
  v.displays = r.required<std::vector<DesktopDisplay>>("displays");
  return v;
}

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

void writeWire(WireWriter& w, const StreamRequest& v) {
  w.put("target", v.target);
  w.put("maxFPS", v.maxFPS);
  w.put("maxEdge", v.maxEdge);
}

StreamRequest readWire(WireReader& r, WireTag<StreamRequest>) {
  StreamRequest v;
  v.target = r.required<StreamTarget>("target");
  v.maxFPS = r.required<std::int64_t>("maxFPS");
  v.maxEdge = r.required<std::int64_t>("maxEdge");
  return v;
}

void writeWire(WireWriter& w, const StreamConfig& v) {
  w.put("streamId", v.streamId);
  w.put("width", v.width);
  w.put("height", v.height);
  w.put("sps", v.sps);
  w.put("pps", v.pps);
}

StreamConfig readWire(WireReader& r, WireTag<StreamConfig>) {
  StreamConfig v;
  v.streamId = r.required<std::string>("streamId");
  v.width = r.required<std::int64_t>("width");
  v.height = r.required<std::int64_t>("height");
  v.sps = r.required<Bytes>("sps");
  v.pps = r.required<Bytes>("pps");
  return v;
}

void writeWire(WireWriter& w, const StreamFrame& v) {
  w.put("streamId", v.streamId);
  w.put("pts", v.pts);
  w.put("keyframe", v.keyframe);
  w.put("nal", v.nal);
}

StreamFrame readWire(WireReader& r, WireTag<StreamFrame>) {
  StreamFrame v;
  v.streamId = r.required<std::string>("streamId");
  v.pts = r.required<double>("pts");
  v.keyframe = r.required<bool>("keyframe");
  v.nal = r.required<Bytes>("nal");
  return v;
}

void writeWire(WireWriter& w, const StreamAck& v) {
  w.put("streamId", v.streamId);
  w.put("pts", v.pts);
}

StreamAck readWire(WireReader& r, WireTag<StreamAck>) {
  StreamAck v;
  v.streamId = r.required<std::string>("streamId");
  v.pts = r.required<double>("pts");
  return v;
}

void writeWire(WireWriter& w, const DesktopSessionInfo& v) {
  w.put("active", v.active);
  w.put("reason", v.reason);
}

DesktopSessionInfo readWire(WireReader& r, WireTag<DesktopSessionInfo>) {
  DesktopSessionInfo v;
  v.active = r.required<bool>("active");
  v.reason = r.optional<std::string>("reason");
  return v;
}

} // namespace ossel
