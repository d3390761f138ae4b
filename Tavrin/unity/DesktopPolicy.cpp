// Unity Remote policy.
#include "Tavrin/unity/DesktopPolicy.hpp"

#include "Ossel/protocol/Uuid.hpp"

#include <QSettings>
#include <QVariant>
#include <algorithm>
#include <cmath>
#include <ctime>

namespace tavrin {
namespace {

// Decides whether a phone may start, drive or end the single Unity Remote stream, and keeps the
// settings, refusal texts, touch rate and reply pacing around that decision. Nothing here sends or
// logs. A start fills `stream` and accepted touches refresh its `lastInputAt`; endStream and a
// switch-off both go through removeStream, which hands the old record back so the caller can
// finish the session.
constexpr const char* enabledKey = "unityRemote.enabled";
constexpr const char* idleTimeoutKey = "desktop.idleTimeout";

} // namespace

PolicyTime policyNow() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

DesktopSettings DesktopSettingsStore::load() const {
  DesktopSettings settings;
  const QVariant enabled = _settings.value(enabledKey);
  // A QSettings INI file gives values back as text, so the string "true" counts as well as a real
  // bool. An absent key, "1" or "True" all read as off.
  settings.unityRemoteEnabled = enabled.typeId() == QMetaType::Bool
                                    ? enabled.toBool()
                                    : enabled.toString() == QStringLiteral("true");
  bool isNumber = false;
  const double idle = _settings.value(idleTimeoutKey).toDouble(&isNumber);
  // NaN, infinity and text that is no number give the default too. No other range applies here: a
  // stored 5 loads as 5.
  settings.idleTimeout =
      isNumber && std::isfinite(idle) && idle > 0 ? idle : DesktopSettings::defaultIdleTimeout;
  return settings;
}

void DesktopSettingsStore::save(const DesktopSettings& settings) {
  _settings.setValue(enabledKey, settings.unityRemoteEnabled);
  _settings.setValue(idleTimeoutKey, settings.idleTimeout);
}

std::string_view wireCode(DesktopDenial denial) {
  switch (denial) {
  case DesktopDenial::disabled:
    return "desktop_disabled";
  case DesktopDenial::unsupported:
    return "unsupported";
  case DesktopDenial::notStreamOwner:
    return "not_owner";
  case DesktopDenial::noStream:
    return "no_stream";
  case DesktopDenial::invalidInput:
    return "invalid_input";
  case DesktopDenial::rateLimited:
    return "rate_limited";
  }
  return "unsupported";
}

std::optional<std::string_view> denialText(DesktopDenial denial) {
  switch (denial) {
  case DesktopDenial::disabled:
    return "Unity Remote is turned off on this computer (Pellmoor → Settings → Unity Remote).";
  case DesktopDenial::unsupported:
    return "Remote control of this computer's screen and apps was removed. Use Unity Remote.";
  case DesktopDenial::notStreamOwner:
    return "Another device is using Unity Remote.";
  case DesktopDenial::noStream:
    return "That session has ended.";
  case DesktopDenial::invalidInput:
    return std::nullopt;
  case DesktopDenial::rateLimited:
    return "Too much input — slow down.";
  }
  return std::nullopt;
}

// Refills by elapsed time, then spends one event if a whole one is there. From an empty bucket, 10
// ms adds 0.6 and is refused; 10 ms later it holds 1.2, passes and leaves 0.2.
bool InputRateLimiter::allow(PolicyTime now) {
  if (last) {
    const double elapsed = std::max(0.0, std::chrono::duration<double>(now - *last).count());
    events = std::min(events + elapsed * refillPerSecond, capacity);
  }
  last = now;
  if (events >= 1) {
    events -= 1;
    return true;
  }
  return false;
}

std::optional<ActiveStream> DesktopPolicy::applySettings(const DesktopSettings& next) {
  settings = next;
  return settings.unityRemoteEnabled ? std::nullopt : removeStream();
}

ossel::Result<ActiveStream, DesktopDenial>
DesktopPolicy::authorizeStart(const ossel::StreamRequest& request, std::string_view deviceId,
                              PolicyTime now) {
  if (request.target.kind != ossel::StreamTarget::Kind::unity) {
    return ossel::failure(DesktopDenial::unsupported);
  }
  if (!settings.unityRemoteEnabled) {
    return ossel::failure(DesktopDenial::disabled);
  }
  // Both times start at `now`, so idle time runs from the start even if no touch arrives. The new
  // random id makes touches that name an earlier stream fail in authorizeInput.
  ActiveStream next{ossel::Uuid::random().toString(), std::string(deviceId), request.clamped(), now,
                    now};
  next.request.target = ossel::StreamTarget::unity();
  // The replaced stream is not returned, so a caller that needs the former owner must read
  // `stream` before this call. The refusals above leave it untouched.
  stream = next;
  return next;
}

// The id is checked before the owner, so a phone whose stream was replaced gets noStream;
// notStreamOwner is for a device that names the current stream without owning it. Refused touches
// leave `lastInputAt` alone.
ossel::Result<ossel::UnityTouch, DesktopDenial>
DesktopPolicy::authorizeInput(std::string_view streamId, std::string_view deviceId,
                              const std::vector<ossel::TouchPoint>& touches, PolicyTime now) {
  if (!stream || stream->streamId != streamId) {
    return ossel::failure(DesktopDenial::noStream);
  }
  if (stream->deviceId != deviceId) {
    return ossel::failure(DesktopDenial::notStreamOwner);
  }
  if (!settings.unityRemoteEnabled) {
    return ossel::failure(DesktopDenial::disabled);
  }
  auto sanitized = ossel::UnityTouch::sanitized(streamId, touches);
  if (!sanitized) {
    return ossel::failure(DesktopDenial::invalidInput);
  }
  stream->lastInputAt = now;
  return std::move(*sanitized);
}

std::optional<ActiveStream> DesktopPolicy::endStream(std::string_view deviceId) {
  if (!stream || stream->deviceId != deviceId) {
    return std::nullopt;
  }
  return removeStream();
}

std::optional<ActiveStream> DesktopPolicy::removeStream() {
  return std::exchange(stream, std::nullopt);
}

bool DenialMemory::shouldReply(std::string_view deviceId, DesktopDenial denial, PolicyTime now) {
  std::string key(deviceId);
  key.append("|").append(wireCode(denial));
  const auto it = _lastReply.find(key);
  if (it != _lastReply.end() && now - it->second < quietPeriod) {
    return false;
  }
  // Written only when a reply goes out, so steady refusals cannot extend the silence: at 0, 3 and
  // 6 s they give reply, none, reply.
  _lastReply[key] = now;
  return true;
}

} // namespace tavrin
