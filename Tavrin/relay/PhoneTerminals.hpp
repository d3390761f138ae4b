// PhoneTerminals: terminals for phones. A phone watches a pane from a snapshot on and gets its
// live output, types into it as its keyboard does with a real Enter, and, while it watches,
// imposes its size on it.
//
// Threads: main thread only; its timers run there and do nothing once it is gone.
#pragma once

#include "Ossel/protocol/Message.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Vantrel/core/sync/Executor.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {

class PhoneLink;
class SessionManager;

class PhoneTerminals {
public:
  static constexpr auto outputInterval = std::chrono::milliseconds(33);
  static constexpr std::size_t maxTermDataBytes = 96 * 1024;
  static constexpr std::size_t maxWaitingOutput = 16 * 1024 * 1024;
  static constexpr std::size_t snapshotBytes = 131'072;
  static constexpr std::size_t lineSearchWindow = 8'192;
  static constexpr std::size_t maxInputBytes = 16'384;
  static constexpr auto enterDelay = std::chrono::milliseconds(60);

  PhoneTerminals(PhoneLink& link, SessionManager& manager, vantrel::Executor& mainThread);
  ~PhoneTerminals();
  PhoneTerminals(const PhoneTerminals&) = delete;
  PhoneTerminals& operator=(const PhoneTerminals&) = delete;

  // term.subscribe, term.unsubscribe, term.input and term.resize.
  void handle(const ossel::Message& message, const std::optional<ossel::Uuid>& sessionId,
              const std::string& deviceId);

  // A phone's channel opened anew: it watches nothing, and panes it sized take their own size.
  void deviceLinked(const std::string& deviceId);
  // A phone went away: the same, and it is forgotten.
  void deviceGone(const std::string& deviceId);
  // Every phone went away (the link dropped, or the pairing ended).
  void allDevicesGone();
  void sessionDidOutput(const ossel::Uuid& sessionId, std::span<const std::uint8_t> bytes);
  void sessionClosed(const ossel::Uuid& sessionId);
  // A frame left the outbox: output held back by congestion may go on.
  void outboxDidSend();

  // Sends what each watched session gathered: each session at most once per outputInterval, in
  // pieces of at most maxTermDataBytes, while the outbox is not congested.
  void flushOutput();

  const std::map<std::string, std::set<ossel::Uuid>>& subscriptions() const {
    return _subscriptions;
  }
  const std::map<ossel::Uuid, std::string>& sizeOwners() const { return _sizeOwners; }

  // The last `limit` bytes, from just after the first line feed of their first
  // lineSearchWindow bytes when there is one.
  static std::vector<std::uint8_t> scrollbackTail(std::span<const std::uint8_t> bytes,
                                                  std::size_t limit);
  // Trailing CR and LF bytes dropped (one byte always stays), and whether any was.
  static std::pair<std::span<const std::uint8_t>, bool>
  trimmingTrailingNewlines(std::span<const std::uint8_t> bytes);

private:
  using Weak = std::weak_ptr<PhoneTerminals*>;

  void subscribe(const std::optional<ossel::Uuid>& sessionId, const std::string& deviceId);
  void unsubscribe(const std::optional<ossel::Uuid>& sessionId, const std::string& deviceId);
  void type(std::span<const std::uint8_t> bytes, const std::optional<ossel::Uuid>& sessionId);
  void resize(const ossel::TermSize& size, const std::optional<ossel::Uuid>& sessionId,
              const std::string& deviceId);
  void sendEnterLater(const ossel::Uuid& sessionId);
  void releaseSizeOwner(const ossel::Uuid& sessionId, const std::string& deviceId);
  // The panes the phone sized take their own view's size back.
  void releaseSizes(const std::string& deviceId);
  void scheduleFlush();
  // Terminal output waits while the outbox holds more than the congestion line per watching
  // phone.
  bool outputCongested() const;
  bool isWatched(const ossel::Uuid& sessionId) const;

  PhoneLink& _link;
  SessionManager& _manager;
  vantrel::Executor& _mainThread;

  std::map<std::string, std::set<ossel::Uuid>> _subscriptions;
  std::map<ossel::Uuid, std::string> _sizeOwners;
  // Terminal output waiting for phones, per watched session.
  struct OutputStream {
    std::vector<std::uint8_t> bytes;
    std::size_t sent = 0; // bytes at the front already sent
    std::optional<vantrel::Executor::TimePoint> lastSent;
    bool resync = false; // output was dropped: the next flush sends a snapshot instead
  };
  std::map<ossel::Uuid, OutputStream> _outputs;
  vantrel::DelayedWork _flushTask;
  std::optional<vantrel::Executor::TimePoint> _flushAt;

  std::shared_ptr<PhoneTerminals*> _self;
};

} // namespace tavrin
