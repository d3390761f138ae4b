// Who may do what in Unity Remote: the two settings, the single active stream, the rules for
// starting a stream, accepting touches and stopping, the touch-rate limiter and the refusals
// with their wire codes. Plain values and functions of a caller-supplied time.
#pragma once

#include "Ossel/protocol/DesktopRecords.hpp"
#include "Ossel/protocol/Result.hpp"
#include "Ossel/protocol/UnityRecords.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QSettings;

namespace tavrin {

// Times count suspend too (CLOCK_BOOTTIME), so a sleeping laptop does not stretch the limits.
using PolicyTime = std::chrono::nanoseconds;

// Now on CLOCK_BOOTTIME.
PolicyTime policyNow();

struct DesktopSettings {
  static constexpr double defaultIdleTimeout = 600;

  bool unityRemoteEnabled = false;
  double idleTimeout = defaultIdleTimeout; // seconds
  bool operator==(const DesktopSettings&) const = default;
};

// The settings in the user's settings store ("unityRemote.enabled", "desktop.idleTimeout").
class DesktopSettingsStore {
public:
  explicit DesktopSettingsStore(QSettings& settings) : _settings(settings) {}

  // Off when absent; the idle timeout when it is a number greater than 0, else 600.
  DesktopSettings load() const;
  // Both keys, every time.
  void save(const DesktopSettings& settings);

private:
  QSettings& _settings;
};

struct ActiveStream {
  std::string streamId; // upper-case UUID
  std::string deviceId;
  ossel::StreamRequest request;
  PolicyTime startedAt{};
  PolicyTime lastInputAt{};
  bool operator==(const ActiveStream&) const = default;
};

enum class DesktopDenial : std::uint8_t {
  disabled,
  unsupported,
  notStreamOwner,
  noStream,
  invalidInput,
  rateLimited
};

std::string_view wireCode(DesktopDenial denial);
// The text sent to the phone; none for invalidInput, which gets no reply.
std::optional<std::string_view> denialText(DesktopDenial denial);

// A token bucket of 120 touch messages refilled at 60 a second.
struct InputRateLimiter {
  static constexpr double capacity = 120;
  static constexpr double refillPerSecond = 60;

  double events = capacity;
  std::optional<PolicyTime> last;

  bool allow(PolicyTime now);
};

struct DesktopPolicy {
  DesktopSettings settings;
  std::optional<ActiveStream> stream;

  // Stores the settings; turning Unity Remote off removes and returns the active stream.
  std::optional<ActiveStream> applySettings(const DesktopSettings& next);
  // A non-unity target is unsupported (even while off); off is disabled; otherwise a new stream
  // with the request clamped replaces any other.
  ossel::Result<ActiveStream, DesktopDenial>
  authorizeStart(const ossel::StreamRequest& request, std::string_view deviceId, PolicyTime now);
  ossel::Result<ossel::UnityTouch, DesktopDenial>
  authorizeInput(std::string_view streamId, std::string_view deviceId,
                 const std::vector<ossel::TouchPoint>& touches, PolicyTime now);
  // Removes the stream only when the device owns it.
  std::optional<ActiveStream> endStream(std::string_view deviceId);
  // Removes the stream whoever owns it (stop from this computer, editor gone, limits).
  std::optional<ActiveStream> removeStream();
};

// Remembers the last reply of each kind to each device so a refusal repeats at most every 5 s.
class DenialMemory {
public:
  static constexpr std::chrono::seconds quietPeriod{5};

  // Whether the refusal should be sent now (and records it if so).
  bool shouldReply(std::string_view deviceId, DesktopDenial denial, PolicyTime now);

private:
  std::map<std::string, PolicyTime, std::less<>> _lastReply;
};

} // namespace tavrin
