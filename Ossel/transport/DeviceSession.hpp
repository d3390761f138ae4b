// DeviceSession: the phone's end of the secure channel, the exact counterpart of this computer's
// handshake and box handling, so the whole protocol runs end to end from this library. It makes
// the handshake frame, completes the channel on the acknowledgement, and turns frames into
// envelopes and envelopes into frames. A plain value, changed one call at a time by its owner.
#pragma once

#include "Ossel/protocol/Envelope.hpp"
#include "Ossel/transport/SealedFrame.hpp"
#include "Ossel/transport/SecureChannel.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ossel {

enum class DeviceSessionError : std::uint8_t {
  notReady,        // no channel yet
  unexpectedFrame, // a frame the phone never expects at this point
};
std::string_view describe(DeviceSessionError error);

// Every way receive and send can fail; envelope and frame decoding failures keep their own types.
using DeviceSessionFailure =
    std::variant<DeviceSessionError, SecureChannelError, CryptoError, WireError, BadSealedFrame>;
std::string describe(const DeviceSessionFailure& failure);

class DeviceSession {
public:
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  using Event = std::variant<Envelope, Ready>;

  DeviceSession(PrivateKey deviceKey, Bytes desktopKey, std::string pairId, SecretBytes secret)
      : _deviceKey(std::move(deviceKey)), _desktopKey(std::move(desktopKey)),
        _pairId(std::move(pairId)), _secret(std::move(secret)) {}

  bool isReady() const { return _channel.has_value(); }
  const std::optional<SecureChannel>& channel() const { return _channel; }
  const std::optional<Bytes>& pendingNonce() const { return _pendingNonce; }

  // Drops any channel, makes a fresh nonce and returns the handshake frame's JSON.
  std::string start();
  // One frame from this computer. On failure the session is unchanged, except that a box whose
  // plaintext is not an envelope still counts as received.
  Result<Event, DeviceSessionFailure> receive(std::string_view frameJson);
  // The box frame's JSON for one envelope.
  Result<std::string, DeviceSessionFailure> send(const Envelope& envelope);

private:
  Result<Event, DeviceSessionFailure> acknowledge(const HandshakeAck& ack);
  Result<Event, DeviceSessionFailure> openBox(std::uint64_t counter, ByteView ciphertext);

  PrivateKey _deviceKey;
  Bytes _desktopKey;
  std::string _pairId;
  SecretBytes _secret;
  std::optional<SecureChannel> _channel;
  std::optional<Bytes> _pendingNonce;
};

} // namespace ossel
