// DeviceChannels: the handshake rules, approval, revocation, and sealing and opening of boxes.
#include "Tavrin/relay/DeviceChannels.hpp"

#include <array>

namespace tavrin {

using namespace ossel;

namespace {

// describe() indexes this by the enumerator's numeric value, so the names must stay in the enum's
// order and cover all of it.
constexpr std::array<std::string_view, 9> errorNames{
    "badPairingTag", "keyMismatch",   "noChannel",         "unexpectedFrame", "pairingClosed",
    "revoked",       "needsApproval", "noPendingApproval", "badNonce"};

DeviceChannelFailure fromChannel(const ChannelFailure& failure) {
  return std::visit([](auto e) { return DeviceChannelFailure(e); }, failure);
}

DeviceChannelFailure refusal(DeviceChannelError error) {
  return DeviceChannelFailure(error);
}

} // namespace

std::string_view describe(DeviceChannelError error) {
  return errorNames[static_cast<std::size_t>(error)];
}

std::string describe(const DeviceChannelFailure& failure) {
  struct Visitor {
    std::string operator()(DeviceChannelError e) const { return std::string(describe(e)); }
    std::string operator()(SecureChannelError e) const { return std::string(ossel::describe(e)); }
    std::string operator()(CryptoError e) const { return std::string(ossel::describe(e)); }
    std::string operator()(const WireError& e) const { return e.describe(); }
    std::string operator()(const BadSealedFrame&) const {
      return std::string(BadSealedFrame::description);
    }
  };
  return std::visit(Visitor{}, failure);
}

bool isError(const DeviceChannelFailure& failure, DeviceChannelError error) {
  const auto* own = std::get_if<DeviceChannelError>(&failure);
  return own && *own == error;
}

// Only a phone with a pinned key gets a channel here. A new phone that passes the checks is stored
// in _pending and still gets a failure, needsApproval, which tells the caller to wait for
// approve() or rejectPending().
DeviceChannels::Outcome<DeviceChannels::Accepted>
DeviceChannels::accept(const Handshake& handshake, const std::string& deviceId,
                       std::chrono::system_clock::time_point now) {
  // Revocation goes by key and comes first, so a revoked key is refused under another device id
  // too, and while a pairing window is open.
  if (_revoked.contains(handshake.publicKey)) return failure(refusal(DeviceChannelError::revoked));
  // Checked before a handshake can be stored, so the one approve() later takes from _pending has a
  // nonce of the right size.
  if (handshake.nonce.size() != SecureChannel::nonceSize)
    return failure(refusal(DeviceChannelError::badNonce));
  if (auto pinned = _pinned.find(deviceId); pinned != _pinned.end()) {
    // An approved phone comes back at any time with its pinned key; no window, no tag.
    if (!constantTimeEqualKey(pinned->second, handshake.publicKey))
      return failure(refusal(DeviceChannelError::keyMismatch));
    // No key is passed on because it was pinned before; approve() passes the one it has just
    // pinned.
    return establish(handshake, deviceId, std::nullopt);
  }
  // A waiting phone needs no window or tag, since the window was closed when it was first stored;
  // the same key is enough to renew its request.
  if (auto waiting = _pending.find(deviceId); waiting != _pending.end()) {
    if (waiting->second.publicKey != handshake.publicKey)
      return failure(refusal(DeviceChannelError::keyMismatch));
    // The fresh nonce is the one approval derives the channel from.
    waiting->second = handshake;
    return failure(refusal(DeviceChannelError::needsApproval));
  }
  // The expiry instant itself is already outside the window: now equal to expiresAt is refused.
  if (!_pairingWindow || !(now < _pairingWindow->expiresAt))
    return failure(refusal(DeviceChannelError::pairingClosed));
  // A wrong tag returns before the window is reset, so a failed attempt does not use it up.
  if (!handshake.verify(_pairingWindow->secret.view()))
    return failure(refusal(DeviceChannelError::badPairingTag));
  // One new phone per window.
  _pairingWindow.reset();
  _pending.insert_or_assign(deviceId, handshake);
  return failure(refusal(DeviceChannelError::needsApproval));
}

bool DeviceChannels::constantTimeEqualKey(const Bytes& a, const Bytes& b) {
  return crypto::constantTimeEqual(a, b);
}

DeviceChannels::Outcome<DeviceChannels::Accepted>
DeviceChannels::establish(const Handshake& handshake, const std::string& deviceId,
                          std::optional<Bytes> pinnedKey) {
  // A fresh nonce for each handshake makes the transcript, and so the derived channel, differ even
  // when the same phone returns with the same key.
  Bytes desktopNonce = SecureChannel::makeNonce();
  Bytes transcript = SecureChannel::transcript(handshake.nonce, desktopNonce);
  auto channel = SecureChannel::derive(_desktopKey, handshake.publicKey, _pairId, transcript,
                                       ChannelRole::desktop);
  // A failed derivation returns before the map is touched, so a channel the device already had
  // stays in place.
  if (!channel) return failure(DeviceChannelFailure(channel.error()));
  _channels.insert_or_assign(deviceId, std::move(*channel));
  // The acknowledgement carries the desktop's nonce, the half of the transcript the phone did not
  // supply.
  return Accepted{SealedFrame(HandshakeAck{std::move(desktopNonce)}).encode(),
                  std::move(pinnedKey)};
}

DeviceChannels::Outcome<DeviceChannels::Accepted>
DeviceChannels::approve(const std::string& deviceId) {
  auto waiting = _pending.find(deviceId);
  if (waiting == _pending.end()) return failure(refusal(DeviceChannelError::noPendingApproval));
  // The handshake is moved out first, because erasing the entry destroys it.
  Handshake handshake = std::move(waiting->second);
  _pending.erase(waiting);
  // The key is pinned before the channel is derived. If derivation fails, the approval still
  // stands and the phone's next handshake takes the pinned branch of accept().
  _pinned.insert_or_assign(deviceId, handshake.publicKey);
  return establish(handshake, deviceId, handshake.publicKey);
}

void DeviceChannels::rejectPending(const std::string& deviceId) {
  auto waiting = _pending.find(deviceId);
  if (waiting == _pending.end()) return;
  // The refused key joins the revoked ones, so the same phone cannot ask again in a later window.
  _revoked.insert(waiting->second.publicKey);
  _pending.erase(waiting);
}

// Clears whatever state the device has, be it a channel, a pinned key or a waiting handshake; an
// unknown id changes nothing. The keys are remembered as revoked before their entries go.
void DeviceChannels::revoke(const std::string& deviceId) {
  _channels.erase(deviceId);
  if (auto pinned = _pinned.find(deviceId); pinned != _pinned.end()) {
    _revoked.insert(pinned->second);
    _pinned.erase(pinned);
  }
  rejectPending(deviceId);
}

DeviceChannels::Outcome<std::string> DeviceChannels::seal(const Envelope& envelope,
                                                          const std::string& deviceId) {
  // Looked up before encoding, so a device without a channel is reported as noChannel even when
  // the envelope could not be encoded either.
  if (!_channels.contains(deviceId)) return failure(refusal(DeviceChannelError::noChannel));
  auto json = EnvelopeCodec::encode(envelope);
  if (!json) return failure(DeviceChannelFailure(json.error()));
  return sealEncoded(asBytes(*json), deviceId);
}

DeviceChannels::Outcome<std::string> DeviceChannels::sealEncoded(ByteView plaintext,
                                                                 const std::string& deviceId) {
  auto channel = _channels.find(deviceId);
  if (channel == _channels.end()) return failure(refusal(DeviceChannelError::noChannel));
  auto box = channel->second.seal(plaintext);
  if (!box) return failure(fromChannel(box.error()));
  return SealedFrame(std::move(*box)).encode();
}

DeviceChannels::Outcome<DeviceChannels::Sealed>
DeviceChannels::sealReused(ByteView plaintext, const std::string& deviceId) const {
  auto stored = _channels.find(deviceId);
  if (stored == _channels.end()) return failure(refusal(DeviceChannelError::noChannel));
  // Sealing works on a copy, so the stored channel does not advance. The caller must pass the
  // returned counter to commitSend() before sealing again for this device; otherwise the next box
  // starts from the same counter state.
  SecureChannel channel = stored->second;
  // The buffer is kept per thread so its memory can be reused; it is encoded into the result
  // before another call can overwrite it.
  thread_local Bytes ciphertext;
  auto counter = channel.sealInto(plaintext, ciphertext);
  if (!counter) return failure(fromChannel(counter.error()));
  return Sealed{SealedFrame::encodeBox(*counter, ciphertext), *counter};
}

void DeviceChannels::commitSend(const std::string& deviceId, std::uint64_t counter) {
  // The channel may have gone since the box was sealed, for example through revoke(); there is
  // then nothing to advance.
  if (auto channel = _channels.find(deviceId); channel != _channels.end())
    channel->second.skipSendCounterTo(counter);
}

DeviceChannels::Outcome<SecureChannel> DeviceChannels::reserveSend(const std::string& deviceId) {
  auto channel = _channels.find(deviceId);
  if (channel == _channels.end()) return failure(refusal(DeviceChannelError::noChannel));
  SecureChannel reserved = channel->second;
  // Tested before the addition below, so the counter cannot step past its maximum.
  if (reserved.sendCounter() == SecureChannel::maxCounter)
    return failure(DeviceChannelFailure(SecureChannelError::counterExhausted));
  // The stored channel moves one step while the copy stays behind: at 7, the copy keeps 7 and the
  // stored one goes to 8. Only one step is set aside, so the copy is good for one box.
  channel->second.skipSendCounterTo(reserved.sendCounter() + 1);
  return reserved;
}

DeviceChannels::Outcome<Envelope> DeviceChannels::open(std::string_view frameJson,
                                                       const std::string& deviceId) {
  thread_local Bytes ciphertext;
  // The scan reads a box straight into the reused buffer. When it finds none, the full decoder
  // decides whether the frame is malformed, of another kind, or a box after all.
  std::optional<std::uint64_t> counter = SealedFrame::scanBox(frameJson, ciphertext);
  if (!counter) {
    auto frame = SealedFrame::decode(frameJson);
    if (!frame)
      return failure(
          std::visit([](const auto& e) { return DeviceChannelFailure(e); }, frame.error()));
    const SealedBox* box = frame->box();
    // A well-formed frame that is not a box, such as a handshake, is refused here.
    if (!box) return failure(refusal(DeviceChannelError::unexpectedFrame));
    counter = box->counter;
    ciphertext = box->ciphertext;
  }
  auto channel = _channels.find(deviceId);
  if (channel == _channels.end()) return failure(refusal(DeviceChannelError::noChannel));
  thread_local Bytes plaintext;
  // openInto() returns the failure, so a value here is the error case and an empty result means
  // plaintext is filled.
  if (auto failed = channel->second.openInto(*counter, ciphertext, plaintext))
    return failure(fromChannel(*failed));
  // The channel has moved on: the same box cannot be replayed even when it holds no envelope.
  auto envelope = EnvelopeCodec::decode(std::span<const std::uint8_t>(plaintext));
  if (!envelope) return failure(DeviceChannelFailure(envelope.error()));
  return std::move(*envelope);
}

} // namespace tavrin
