// Two ends of one handshake, derived from fresh or fixed keys, for the channel and frame tests.
#pragma once

#include "Ossel/transport/SecureChannel.hpp"
#include "TransportTestSupport.hpp"

#include <gtest/gtest.h>
#include <string>

namespace ossel::testing {

// Holds both ends of one secure channel, so that a test can seal on one side and open on the other
// without running a handshake.
struct ChannelPair {
  SecureChannel desktop;
  SecureChannel device;
};

inline ChannelPair derivePair(const PrivateKey& desktopKey, const PrivateKey& deviceKey,
                              const std::string& pairId, const Bytes& transcript) {
  // Each end combines its own private key with the other's public key. The pair id and transcript
  // must be the same for both; only the role differs.
  auto desktop = SecureChannel::derive(desktopKey, deviceKey.publicKey(), pairId, transcript,
                                       ChannelRole::desktop);
  auto device = SecureChannel::derive(deviceKey, desktopKey.publicKey(), pairId, transcript,
                                      ChannelRole::device);
  if (!desktop || !device) ADD_FAILURE() << "derivation failed";
  return {std::move(*desktop), std::move(*device)};
}

// New keys and nonces on each call, so two pairs share no key material even under the same pair
// id.
inline ChannelPair freshPair(const std::string& pairId = "pair-1") {
  return derivePair(
      PrivateKey::generate(), PrivateKey::generate(), pairId,
      SecureChannel::transcript(SecureChannel::makeNonce(), SecureChannel::makeNonce()));
}

} // namespace ossel::testing
