// RelayBridgeOptions: the phone bridge's link settings, which the application and tests fill in.
#pragma once

#include "Ossel/protocol/Uuid.hpp"
#include "Ossel/transport/Backoff.hpp"
#include "Ossel/transport/RelayFrames.hpp"
#include "Ossel/transport/TlsClientContext.hpp"
#include "Tavrin/sessions/GitSupport.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tavrin {

struct RelayBridgeOptions {
  // Extra trust for the relay's TLS (tests); absent: the system's trust store.
  std::optional<ossel::TlsClientContext> tls;
  ossel::Backoff backoff{0.5, 30, 0.2};
  // After a refused upgrade that the REST check did not confirm.
  std::chrono::milliseconds reauthorizeDelay{60'000};
  std::function<std::chrono::system_clock::time_point()> clock;
  // The id of each envelope sent; a fresh random one unless a test fixes it.
  std::function<ossel::Uuid()> envelopeId;
  // Sees every frame the outbox takes (the fuzzer reads the replies here).
  std::function<void(const ossel::RelayOutbound&)> outboxObserver;
  // Where git lives for the phones' git requests, and the home folder phones' paths start
  // from (absent: the user's).
  GitConfiguration git;
  std::optional<std::string> homeFolder;
  // The decoding helper for media (absent: the one installed beside the program).
  std::optional<std::filesystem::path> mediaHelper;
  // Free space where uploads go (tests); absent: the volume's.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> uploadFreeSpace;
  // The name phones are shown for this computer (tests); absent: computerName().
  std::optional<std::string> computerName;
};

} // namespace tavrin
