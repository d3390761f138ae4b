// DeviceChannels: this computer's per-phone security state for one pairing: its key and pair id,
// the pairing window in which one new phone may join, the pinned key of every approved phone,
// the revoked keys, one open secure channel per phone that completed a handshake, and the
// handshakes of new phones waiting for the user's approval. A plain value: the bridge changes a
// copy with one operation and stores it back.
#pragma once

#include "Ossel/protocol/Envelope.hpp"
#include "Ossel/protocol/Result.hpp"
#include "Ossel/transport/Crypto.hpp"
#include "Ossel/transport/SealedFrame.hpp"
#include "Ossel/transport/SecureChannel.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

namespace tavrin {

// The time-limited secret of the pairing code on offer.
struct PairingWindow {
  ossel::SecretBytes secret;
  std::chrono::system_clock::time_point expiresAt;

  bool operator==(const PairingWindow&) const = default;
};

enum class DeviceChannelError : std::uint8_t {
  badPairingTag,
  keyMismatch,
  noChannel,
  unexpectedFrame,
  pairingClosed,
  revoked,
  needsApproval, // not a failure: the phone now waits for the user
  noPendingApproval,
  badNonce,
};
std::string_view describe(DeviceChannelError error);

// Every refusal: this value's own, or the layer below passed on unchanged.
using DeviceChannelFailure =
    std::variant<DeviceChannelError, ossel::SecureChannelError, ossel::CryptoError,
                 ossel::WireError, ossel::BadSealedFrame>;
std::string describe(const DeviceChannelFailure& failure);
bool isError(const DeviceChannelFailure& failure, DeviceChannelError error);

class DeviceChannels {
public:
  // The acknowledgement to queue for the phone, and its key when it was just pinned.
  struct Accepted {
    std::string ack;
    std::optional<ossel::Bytes> pinnedKey;
  };
  template <class T> using Outcome = ossel::Result<T, DeviceChannelFailure>;

  DeviceChannels(ossel::PrivateKey desktopKey, std::string pairId,
                 std::optional<PairingWindow> pairingWindow,
                 std::map<std::string, ossel::Bytes> pinned, std::set<ossel::Bytes> revoked)
      : _desktopKey(std::move(desktopKey)), _pairId(std::move(pairId)),
        _pairingWindow(std::move(pairingWindow)), _pinned(std::move(pinned)),
        _revoked(std::move(revoked)) {}

  const ossel::PrivateKey& desktopKey() const { return _desktopKey; }
  const std::string& pairId() const { return _pairId; }
  const std::optional<PairingWindow>& pairingWindow() const { return _pairingWindow; }
  void setPairingWindow(std::optional<PairingWindow> window) { _pairingWindow = std::move(window); }
  const std::map<std::string, ossel::Bytes>& pinned() const { return _pinned; }
  const std::set<ossel::Bytes>& revoked() const { return _revoked; }
  const std::map<std::string, ossel::SecureChannel>& channels() const { return _channels; }
  const std::map<std::string, ossel::Handshake>& pending() const { return _pending; }
  bool hasChannel(const std::string& deviceId) const { return _channels.contains(deviceId); }
  void dropChannel(const std::string& deviceId) { _channels.erase(deviceId); }
  void dropAllChannels() { _channels.clear(); }

  // The handshake rules: revoked key, nonce length, pinned, pending, then a new phone through
  // the open window. needsApproval when a new phone now waits.
  Outcome<Accepted> accept(const ossel::Handshake& handshake, const std::string& deviceId,
                           std::chrono::system_clock::time_point now);
  Outcome<Accepted> approve(const std::string& deviceId);
  void rejectPending(const std::string& deviceId);
  void revoke(const std::string& deviceId);

  // The box frame's JSON for one envelope.
  Outcome<std::string> seal(const ossel::Envelope& envelope, const std::string& deviceId);
  // The same for an envelope already encoded.
  Outcome<std::string> sealEncoded(ossel::ByteView plaintext, const std::string& deviceId);
  // The box frame's JSON for an envelope already encoded, in memory of this thread's (valid
  // until its next frame here), and the counter it took; the stored channel moves past that
  // counter only with commitSend, so a frame not sent costs none.
  struct Sealed {
    std::string_view frame;
    std::uint64_t counter = 0;
  };
  Outcome<Sealed> sealReused(ossel::ByteView plaintext, const std::string& deviceId) const;
  void commitSend(const std::string& deviceId, std::uint64_t counter);
  // A copy of the phone's channel that seals the next box, the stored one moved past it: the
  // box may be sealed on another thread while every counter is still used once, in order.
  Outcome<ossel::SecureChannel> reserveSend(const std::string& deviceId);
  Outcome<ossel::Envelope> open(std::string_view frame, const std::string& deviceId);

private:
  static bool constantTimeEqualKey(const ossel::Bytes& a, const ossel::Bytes& b);
  Outcome<Accepted> establish(const ossel::Handshake& handshake, const std::string& deviceId,
                              std::optional<ossel::Bytes> pinnedKey);

  ossel::PrivateKey _desktopKey;
  std::string _pairId;
  std::optional<PairingWindow> _pairingWindow;
  std::map<std::string, ossel::Bytes> _pinned;
  std::set<ossel::Bytes> _revoked;
  std::map<std::string, ossel::SecureChannel> _channels;
  std::map<std::string, ossel::Handshake> _pending;
};

} // namespace tavrin
