// PhoneLink: what the parts of the phone bridge (terminals, folders, git, chat, permissions, the
// play-test controller's link) may ask of the link to the phones: send a message to one phone or
// to every phone with an open channel, and whether the outbox is congested. The bridge is the
// one implementation; the parts never see the relay connection, the outbox or the channels.
//
// Threads: main thread only.
#pragma once

#include "Ossel/protocol/Message.hpp"
#include "Ossel/protocol/Uuid.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

class PhoneLink {
public:
  // What became of one message for one phone. A caller that can shrinks or splits a message
  // refused as tooLarge; nothing is dropped without the caller knowing.
  enum class SendOutcome : std::uint8_t { queued, noChannel, sealFailed, tooLarge, noOutbox };

  // The relay's limit on one sealed frame.
  static constexpr std::size_t maxSealedBytes = 368'640;
  static constexpr std::string_view busyText = "Too many requests. Try again in a moment.";

  virtual ~PhoneLink() = default;

  virtual SendOutcome send(const ossel::Message& message, std::optional<ossel::Uuid> sessionId,
                           const std::string& deviceId) = 0;
  // Like send, for a large message nobody waits on: it takes its place in the outbox now and is
  // encoded and sealed on a worker thread; a message several phones get is shared, not copied.
  // A failure is logged and the message dropped.
  virtual void sendAside(std::shared_ptr<const ossel::Message> message,
                         std::optional<ossel::Uuid> sessionId, const std::string& deviceId) = 0;
  // To every phone with an open channel.
  virtual void broadcast(const ossel::Message& message, std::optional<ossel::Uuid> sessionId) = 0;
  // The phones with an open channel.
  virtual std::vector<std::string> linkedDevices() const = 0;
  // Frames waiting in the outbox (any thread), and whether that is past the congestion line.
  virtual int outboxDepth() const = 0;
  virtual bool isCongested() const = 0;
  // The relay's name of a paired phone, made safe to show; none for an unlisted id.
  virtual std::optional<std::string> deviceName(const std::string& deviceId) const = 0;
};

std::string_view toString(PhoneLink::SendOutcome outcome);

} // namespace tavrin
