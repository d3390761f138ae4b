// The Kitty clipboard protocol (OSC 5522) of one terminal: programs list, read and write the
// host clipboard under the application's policy and the host's permission, and receive pastes
// as events carrying one-time tokens.
//
// Entries from the terminal (the OSC handler, pastes, capability refreshes) run with the
// terminal lock held by their caller. Anything that waits for the host continues on one
// process-wide serial queue; a continuation takes the lock itself, checks that its write or
// read is still current, and asks the host without holding it. Clipboard data and passwords
// are never logged.
#pragma once

#include "Vantrel/core/sync/SerialQueue.hpp"
#include "Vantrel/core/terminal/TerminalOptions.hpp"
#include "Vantrel/core/terminal/TerminalTypes.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vantrel {

class Terminal;

// The strict streaming base64 of the clipboard protocol: standard alphabet, "=" only to close a
// quartet, no white space. An unfinished quartet waits for the next call.
struct KittyClipboardBase64Decoder {
  enum class Outcome : std::uint8_t { invalid, overLimit, accepted };

  std::uint32_t accumulator = 0;
  int quartetCount = 0;
  int padding = 0;
  std::vector<std::uint8_t> decoded;

  // `limit` bounds the total decoded size. Bytes produced by the call are kept whatever the
  // outcome; a caller that gets invalid or overLimit discards the decoder.
  Outcome append(std::span<const std::uint8_t> bytes, std::int64_t limit);
  Outcome append(std::string_view text, std::int64_t limit);
};

std::string encodeKittyClipboardBase64(std::span<const std::uint8_t> bytes);
std::string encodeKittyClipboardBase64(std::string_view text);

// Remembered permissions: (password, direction, location), at most 32, oldest evicted first.
class KittyClipboardGrants {
public:
  static constexpr std::size_t capacity = 32;

  struct Key {
    std::string password;
    KittyClipboardPermissionDirection direction;
    KittyClipboardLocation location;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const;
  };

  void insert(const std::string& password, KittyClipboardPermissionDirection direction,
              KittyClipboardLocation location);
  bool contains(const std::string& password, KittyClipboardPermissionDirection direction,
                KittyClipboardLocation location) const;
  void removeAll();
  std::size_t size() const { return _order.size(); }

private:
  std::deque<Key> _order;
  std::unordered_set<Key, KeyHash> _entries;
};

// A reply's status; on the wire in upper case ("OK", "EPERM", …).
enum class KittyClipboardStatus : std::uint8_t {
  ok,
  data,
  done,
  eperm,
  enosys,
  ebusy,
  einval,
  eio,
  efbig
};
enum class KittyClipboardOperation : std::uint8_t { read, write, wdata, walias };

struct KittyClipboardMetadata {
  KittyClipboardOperation operation = KittyClipboardOperation::read;
  KittyClipboardLocation location = KittyClipboardLocation::standard;
  std::string id;
  std::string mime;
  std::string name;
  std::string password;

  enum class Kind : std::uint8_t { valid, invalidValue, invalidSyntax };
  struct ParseResult;
  static ParseResult parse(std::string_view bytes);
};

struct KittyClipboardMetadata::ParseResult {
  Kind kind = Kind::invalidSyntax;
  // For valid, every field; for invalidValue, the operation and the id.
  KittyClipboardMetadata metadata;
};

bool isValidKittyClipboardMimeType(std::string_view text);
std::string asciiLowercased(std::string_view text);
std::string sanitizeKittyClipboardId(std::string_view value);
std::optional<std::string> decodeKittyClipboardText(std::string_view value);
// "\e]5522;type=<op>:status=<status>[:id=<id>]\e\\".
std::string kittyClipboardReply(std::string_view operation, KittyClipboardStatus status,
                                std::string_view id);
// OK, one DATA with the MIME types (".") and DONE, as one buffer.
std::string kittyClipboardListReply(const std::vector<std::string>& mimeTypes,
                                    std::optional<KittyClipboardLocation> location,
                                    std::string_view id, std::string_view password);
// OK, DATA replies in 4096-byte chunks per result, DONE, as one buffer.
std::string kittyClipboardDataReply(
    std::string_view id,
    const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& results);

// 22 characters from an alphabet without look-alikes, from the system's random source; none
// when that fails.
std::optional<std::string> makeKittyClipboardPasteToken();

// The serial queue every clipboard continuation of every terminal runs on; created on first
// use and kept for the life of the process.
SerialQueue& kittyClipboardQueue();

class KittyClipboardProtocol : public std::enable_shared_from_this<KittyClipboardProtocol> {
public:
  // Reads that may wait for the host at once; one more is answered EBUSY.
  static constexpr std::size_t maximumPendingReads = 16;
  static constexpr std::size_t maximumPasteTokens = 32;
  static constexpr std::uint64_t tokenLifetimeNanoseconds = 30'000'000'000;

  // Call with the terminal lock held.
  static std::shared_ptr<KittyClipboardProtocol> create(Terminal& terminal);

  void handleOsc(std::span<const std::uint8_t> body);
  void reset();
  void detach();
  void refreshCapabilities();
  bool supports(KittyClipboardPermissionDirection direction, KittyClipboardLocation location);

  TerminalPasteResult paste(TerminalPasteRequest& request, bool allowUnsafe);
  bool canSendPasteEvent(KittyClipboardLocation location);

  // Use make_shared through create().
  struct Token {};
  KittyClipboardProtocol(Token, Terminal& terminal);
  ~KittyClipboardProtocol();

private:
  struct ReadWork;
  struct WriteTransaction;
  struct WriteWork;
  struct PasteToken {
    std::string token;
    KittyClipboardLocation location;
    TerminalClipboardSnapshot snapshot;
    std::uint64_t deadline;
  };
  struct PendingRead {
    std::uint64_t ticket;
    std::string id;
  };

  // --- Replies and locking -------------------------------------------------------------------
  void send(std::string_view bytes);
  void sendWriteReply(KittyClipboardStatus status, std::string_view id);
  // Runs body(terminal) with the terminal lock held, unless the terminal is gone. Only from the
  // completion queue.
  template <typename Body> void withLockedTerminal(Body&& body);
  // Runs body(terminal, delegate or null) without the terminal lock but with the terminal kept
  // alive, after `current` (checked under the lock) said the work is still current.
  template <typename Current, typename Body>
  std::optional<bool> askHost(Current&& current, Body&& body);
  std::uint64_t now();
  std::optional<std::string> nextToken();

  // --- Reads ---------------------------------------------------------------------------------
  void handleRead(const KittyClipboardMetadata& metadata, std::span<const std::uint8_t> payload,
                  bool hasPayload);
  void startRead(std::shared_ptr<ReadWork> work);
  void continueRead(std::shared_ptr<ReadWork> work, std::vector<std::string> available);
  void handleReadPermission(std::shared_ptr<ReadWork> work, KittyClipboardPermissionResult result);
  void readMatchedType(std::shared_ptr<ReadWork> work, std::size_t index);
  void handleReadResult(std::shared_ptr<ReadWork> work, std::size_t index,
                        KittyClipboardReadResult result);
  void finishRead(std::shared_ptr<ReadWork> work, KittyClipboardStatus status);
  void sendReadAnswer(const ReadWork& work, const std::string& reply);
  bool readIsCurrent(const ReadWork& work) const;

  // --- Writes --------------------------------------------------------------------------------
  void handleWrite(const KittyClipboardMetadata& metadata, bool hasPayload);
  void handleWriteData(const KittyClipboardMetadata& metadata,
                       std::span<const std::uint8_t> payload, bool hasPayload);
  void handleWriteAlias(const KittyClipboardMetadata& metadata,
                        std::span<const std::uint8_t> payload, bool hasPayload);
  void failWrite(const WriteTransaction& transaction, KittyClipboardStatus status);
  void finishWrite(WriteTransaction transaction, KittyClipboardWriteContent content);
  void requestWritePermission(std::shared_ptr<WriteWork> work);
  void handleWritePermission(std::shared_ptr<WriteWork> work,
                             KittyClipboardPermissionResult result);
  void performWrite(std::shared_ptr<WriteWork> work);
  // Under the terminal lock: when the write is current, ends it with the status.
  void answerWrite(const WriteWork& work, KittyClipboardStatus status);

  // --- Paste tokens --------------------------------------------------------------------------
  bool sendPasteEvent(const TerminalClipboardSnapshot& snapshot);
  void registerPasteToken(const std::string& token, KittyClipboardLocation location,
                          const TerminalClipboardSnapshot& snapshot);
  std::optional<TerminalClipboardSnapshot> takePasteToken(const std::string& password,
                                                          const std::string& name,
                                                          KittyClipboardLocation location);
  void dropExpiredTokens(std::uint64_t now);

  // Guards _terminal: held while a continuation uses the terminal, taken by detach().
  struct Anchor {
    std::mutex mutex;
    Terminal* terminal = nullptr;
  };
  std::shared_ptr<Anchor> _anchor;
  // The terminal for entries that run under its lock (null once detached).
  Terminal* _terminal = nullptr;

  KittyClipboardGrants _grants;
  std::vector<PasteToken> _tokens;
  std::unique_ptr<WriteTransaction> _transaction;
  std::uint64_t _serial = 0;
  std::uint64_t _sessionGeneration = 0;
  std::vector<PendingRead> _pendingReads;
  std::uint64_t _nextReadTicket = 0;
  KittyClipboardCapabilities _lastCapabilities;

  friend struct KittyClipboardProtocolAccess;
};

} // namespace vantrel
