// The desktop streaming records: what the desktop offers a phone (DesktopState with its displays),
// what the phone asks to see (StreamRequest naming a StreamTarget), the H.264 stream itself
// (StreamConfig, then one StreamFrame per picture), the phone's acknowledgements (StreamAck) and
// the notice that a viewing session began or ended (DesktopSessionInfo).
#pragma once

#include "Ossel/protocol/Base64.hpp"
#include "Ossel/protocol/WireJson.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ossel {

struct DesktopDisplay {
  std::uint32_t id = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const DesktopDisplay&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<DesktopDisplay>) {
  return "DesktopDisplay";
}
constexpr auto wireFields(WireTag<DesktopDisplay>) {
  return std::tuple{wireField("id", &DesktopDisplay::id),
                    wireField("width", &DesktopDisplay::width),
                    wireField("height", &DesktopDisplay::height)};
}

// "desktop.state", desktop to phone.
struct DesktopState {
  bool viewEnabled = false;
  bool controlEnabled = false;
  bool screenPermission = false;
  bool accessibilityPermission = false;
  std::vector<DesktopDisplay> displays;

  bool canView() const { return viewEnabled && screenPermission; }
  bool canControl() const {
    return viewEnabled && controlEnabled && screenPermission && accessibilityPermission;
  }
  bool operator==(const DesktopState&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<DesktopState>) {
  return "DesktopState";
}
constexpr auto wireFields(WireTag<DesktopState>) {
  return std::tuple{wireField("viewEnabled", &DesktopState::viewEnabled),
                    wireField("controlEnabled", &DesktopState::controlEnabled),
                    wireField("screenPermission", &DesktopState::screenPermission),
                    wireField("accessibilityPermission", &DesktopState::accessibilityPermission),
                    wireField("displays", &DesktopState::displays)};
}

// What the phone wants to see: {"kind": "display"|"window"|"unity", "id": n} on the wire.
struct StreamTarget {
  enum class Kind : std::uint8_t { display, window, unity };

  Kind kind = Kind::unity;
  std::uint32_t id = 0; // always 0 for unity

  static StreamTarget display(std::uint32_t id) { return {Kind::display, id}; }
  static StreamTarget window(std::uint32_t id) { return {Kind::window, id}; }
  static StreamTarget unity() { return {Kind::unity, 0}; }
  bool operator==(const StreamTarget&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<StreamTarget>) {
  return "StreamTarget";
}
void writeWire(WireWriter& w, const StreamTarget& v);
StreamTarget readWire(WireReader& r, WireTag<StreamTarget>);

// "desktop.stream.start", phone to desktop. Decoding keeps any rate and edge; the receiver works
// with clamped().
struct StreamRequest {
  static constexpr std::int64_t minFPS = 1;
  static constexpr std::int64_t maxFPSLimit = 15;
  static constexpr std::int64_t minEdge = 320;
  static constexpr std::int64_t maxEdgeLimit = 1600;

  StreamTarget target;
  std::int64_t maxFPS = 0;
  std::int64_t maxEdge = 0;

  // maxFPS into 1...15 and maxEdge into 320...1600; the target unchanged.
  StreamRequest clamped() const;
  bool operator==(const StreamRequest&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<StreamRequest>) {
  return "StreamRequest";
}
constexpr auto wireFields(WireTag<StreamRequest>) {
  return std::tuple{wireField("target", &StreamRequest::target),
                    wireField("maxFPS", &StreamRequest::maxFPS),
                    wireField("maxEdge", &StreamRequest::maxEdge)};
}

// "desktop.stream.config", desktop to phone: the two parameter sets as bare NAL units.
struct StreamConfig {
  std::string streamId;
  std::int64_t width = 0;
  std::int64_t height = 0;
  Bytes sps;
  Bytes pps;
  bool operator==(const StreamConfig&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<StreamConfig>) {
  return "StreamConfig";
}
constexpr auto wireFields(WireTag<StreamConfig>) {
  return std::tuple{wireField("streamId", &StreamConfig::streamId),
                    wireField("width", &StreamConfig::width),
                    wireField("height", &StreamConfig::height),
                    wireField("sps", &StreamConfig::sps), wireField("pps", &StreamConfig::pps)};
}

// "desktop.stream.frame", desktop to phone: NAL units each preceded by a 4-byte big-endian length.
struct StreamFrame {
  std::string streamId;
  double pts = 0; // presentation time in seconds
  bool keyframe = false;
  Bytes nal;
  bool operator==(const StreamFrame&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<StreamFrame>) {
  return "StreamFrame";
}
constexpr auto wireFields(WireTag<StreamFrame>) {
  return std::tuple{
      wireField("streamId", &StreamFrame::streamId), wireField("pts", &StreamFrame::pts),
      wireField("keyframe", &StreamFrame::keyframe), wireField("nal", &StreamFrame::nal)};
}

// "desktop.stream.ack", phone to desktop.
struct StreamAck {
  std::string streamId;
  double pts = 0;
  bool operator==(const StreamAck&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<StreamAck>) {
  return "StreamAck";
}
constexpr auto wireFields(WireTag<StreamAck>) {
  return std::tuple{wireField("streamId", &StreamAck::streamId), wireField("pts", &StreamAck::pts)};
}

// "desktop.session", desktop to phone.
struct DesktopSessionInfo {
  bool active = false;
  std::optional<std::string> reason;
  bool operator==(const DesktopSessionInfo&) const = default;
};
constexpr std::string_view wireRecordName(WireTag<DesktopSessionInfo>) {
  return "DesktopSessionInfo";
}
constexpr auto wireFields(WireTag<DesktopSessionInfo>) {
  return std::tuple{wireField("active", &DesktopSessionInfo::active),
                    wireField("reason", &DesktopSessionInfo::reason)};
}

} // namespace ossel
