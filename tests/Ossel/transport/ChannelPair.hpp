// Two ends of one handshake, derived from fresh or fixed keys, for the channel and frame tests.
#pragma once

#include "Ossel/transport/SecureChannel.hpp"
#include "TransportTestSupport.hpp"

#include <gtest/gtest.h>
#include <string>

namespace ossel::testing {

struct ChannelPair {
  SecureChannel mac;
  SecureChannel device;
};

inline ChannelPair derivePair(const PrivateKey& macKey, const PrivateKey& deviceKey,
                              const std::string& pairId, const Bytes& transcript) {
  auto mac =
      SecureChannel::derive(macKey, deviceKey.publicKey(), pairId, transcript, ChannelRole::mac);
  auto device =
      SecureChannel::derive(deviceKey, macKey.publicKey(), pairId, transcript, ChannelRole::device);
  if (!mac || !device) ADD_FAILURE() << "derivation failed";
  return {std::move(*mac), std::move(*device)};
}

inline ChannelPair freshPair(const std::string& pairId = "pair-1") {
  return derivePair(
      PrivateKey::generate(), PrivateKey::generate(), pairId,
      SecureChannel::transcript(SecureChannel::makeNonce(), SecureChannel::makeNonce()));
}

} // namespace ossel::testing
