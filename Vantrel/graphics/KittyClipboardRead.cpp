// Clipboard reads: checks on the parser thread, then authorisation and the conversation with the
// host on the completion queue. A read that a reset or teardown made stale ends silently.
#include "Vantrel/graphics/KittyClipboardInternal.hpp"

#include <unordered_map>

namespace vantrel {

namespace {

// The MIME types of a read payload, or the list request "."; false when the request is invalid.
bool splitReadRequest(const std::vector<std::uint8_t>& text, std::vector<std::string>& requested,
                      bool& listRequest) {
  // Holds the lowercased types seen so far. Duplicates are dropped without regard to case, while
  // the first spelling is what goes into requested: "text/plain Text/Plain" yields just
  // "text/plain".
  std::vector<std::string> seen;
  for (const std::string& token : kittyClipboardWords(text)) {
    // The dot counts as a list request only while no type precedes it. "text/plain ." and ".
    // text/plain" both fail on the check below.
    if (token == "." && requested.empty()) {
      listRequest = true;
      continue;
    }
    if (listRequest || token == "." || !isValidKittyClipboardMimeType(token)) return false;
    std::string lower = asciiLowercased(token);
    if (std::find(seen.begin(), seen.end(), lower) != seen.end()) continue;
    seen.push_back(std::move(lower));
    requested.push_back(token);
  }
  return true;
}

} // namespace

// The generation is copied into the work when the read is queued; once the session's value moves
// on, the two differ and the read is stale. The completion queue must ask this under the terminal
// lock.
bool KittyClipboardProtocol::readIsCurrent(const ReadWork& work) const {
  return _sessionGeneration == work.generation;
}

// Validates the request, redeems any paste token and queues the rest. Malformed requests are
// dropped without a reply; unsupported locations and a full queue are answered.
void KittyClipboardProtocol::handleRead(const KittyClipboardMetadata& metadata,
                                        std::span<const std::uint8_t> payload, bool hasPayload) {
  if (!hasPayload || payload.empty()) return;
  KittyClipboardBase64Decoder decoder;
  // A nonzero quartetCount after the whole payload means the base64 stopped in the middle of a
  // group of four.
  if (decoder.append(payload, 65536) != KittyClipboardBase64Decoder::Outcome::accepted ||
      decoder.quartetCount != 0)
    return;
  auto work = std::make_shared<ReadWork>();
  if (!splitReadRequest(decoder.decoded, work->requested, work->listRequest)) return;
  // A payload with no words parses successfully but asks for nothing, so it ends here.
  if (!work->listRequest && work->requested.empty()) return;
  if (!_terminal || !_terminal->delegate()) return;
  if (!supports(KittyClipboardPermissionDirection::read, metadata.location)) {
    send(kittyClipboardReply("read", KittyClipboardStatus::enosys, metadata.id));
    return;
  }
  // Every pending read may hold a prompt open on the host; output must not pile them up.
  if (_pendingReads.size() >= maximumPendingReads) {
    send(kittyClipboardReply("read", KittyClipboardStatus::ebusy, metadata.id));
    return;
  }
  work->location = metadata.location;
  work->id = metadata.id;
  work->password = metadata.password;
  work->name = metadata.name;
  // The token is redeemed only after the busy check, so a read turned away with ebusy does not use
  // it up. List requests do not redeem one either. When no token matches, a remembered grant for
  // the same password and location can still skip the prompt.
  if (!work->listRequest && !metadata.password.empty() && !metadata.name.empty()) {
    work->snapshot = takePasteToken(metadata.password, metadata.name, metadata.location);
    work->preauthorized =
        work->snapshot.has_value() ||
        _grants.contains(metadata.password, KittyClipboardPermissionDirection::read,
                         metadata.location);
  }
  // The ticket identifies this read in _pendingReads, since the id comes from the program and may
  // repeat. The entry holds a place until sendReadAnswer removes it.
  work->ticket = ++_nextReadTicket;
  work->generation = _sessionGeneration;
  _pendingReads.push_back({work->ticket, work->id});
  // The captured shared pointers keep the protocol and the work alive until the task has run.
  kittyClipboardQueue().async([self = shared_from_this(), work] { self->startRead(work); });
}

// Finds out which types are available. A redeemed snapshot already carries its list, so the host
// is asked only when there is none.
void KittyClipboardProtocol::startRead(std::shared_ptr<ReadWork> work) {
  if (work->snapshot) {
    // Stays false unless the callback runs and finds the read current, so a read without a
    // terminal to check against goes no further.
    bool current = false;
    withLockedTerminal([&](Terminal&) { current = readIsCurrent(*work); });
    if (current) continueRead(work, work->snapshot->mimeTypes);
    return;
  }
  auto self = shared_from_this();
  auto once = std::make_shared<KittyClipboardOnce>();
  const std::optional<bool> accepted =
      askHost([&] { return readIsCurrent(*work); },
              [&](Terminal& terminal, TerminalDelegate* delegate) {
                if (!delegate) return false;
                return once->accepted = delegate->kittyClipboardAvailableMimeTypes(
                           terminal, work->location,
                           kittyClipboardCompletion<std::optional<std::vector<std::string>>>(
                               once, [self, work](std::optional<std::vector<std::string>> types) {
                                 if (!types)
                                   self->finishRead(work, KittyClipboardStatus::enosys);
                                 else
                                   self->continueRead(work, std::move(*types));
                               }));
              });
  // An empty optional does not compare equal to false, so only an explicit refusal is answered
  // here; when askHost gives no result, the read ends without a reply.
  if (accepted == false) finishRead(work, KittyClipboardStatus::enosys);
}

// Answers a list request directly, without a permission prompt. Otherwise it matches the requested
// types against the available ones and either starts reading or asks for permission first.
void KittyClipboardProtocol::continueRead(std::shared_ptr<ReadWork> work,
                                          std::vector<std::string> available) {
  if (work->listRequest) {
    sendReadAnswer(*work, kittyClipboardListReply(available, std::nullopt, work->id, {}));
    return;
  }
  // Matching ignores case but passes on the host's spelling, in the order of the request. If
  // "Text/Plain" is available and "text/plain" was requested, "Text/Plain" is read. Where
  // available types differ only in case, try_emplace keeps the first.
  std::unordered_map<std::string, std::string> byLowercase;
  for (const std::string& type : available) byLowercase.try_emplace(asciiLowercased(type), type);
  for (const std::string& type : work->requested)
    if (auto found = byLowercase.find(asciiLowercased(type)); found != byLowercase.end())
      work->matched.push_back(found->second);
  if (work->matched.empty()) {
    finishRead(work, KittyClipboardStatus::enosys);
    return;
  }
  // A redeemed token or a remembered grant stands in for the prompt.
  if (work->preauthorized) {
    readMatchedType(work, 0);
    return;
  }
  auto self = shared_from_this();
  auto once = std::make_shared<KittyClipboardOnce>();
  const std::optional<bool> accepted =
      askHost([&] { return readIsCurrent(*work); },
              [&](Terminal& terminal, TerminalDelegate* delegate) {
                if (!delegate) return false;
                // The prompt names only types that are both requested and available. The last
                // field tells the host whether there is a password and name for which a grant
                // could be remembered.
                const KittyClipboardPermissionRequest request{
                    KittyClipboardPermissionDirection::read, work->location, work->name,
                    work->matched, !work->password.empty() && !work->name.empty()};
                return once->accepted = delegate->kittyClipboardRequestPermission(
                           terminal, request,
                           kittyClipboardCompletion<KittyClipboardPermissionResult>(
                               once, [self, work](KittyClipboardPermissionResult result) {
                                 self->handleReadPermission(work, result);
                               }));
              });
  if (accepted == false) finishRead(work, KittyClipboardStatus::eperm);
}

// Continues after the user's decision. The read may have gone stale while the prompt was open, so
// it is checked again before a grant is stored or any data is read.
void KittyClipboardProtocol::handleReadPermission(std::shared_ptr<ReadWork> work,
                                                  KittyClipboardPermissionResult result) {
  if (result.kind == KittyClipboardPermissionResult::Kind::deny) {
    finishRead(work, KittyClipboardStatus::eperm);
    return;
  }
  bool current = false;
  withLockedTerminal([&](Terminal&) {
    current = readIsCurrent(*work);
    if (current && result.rememberPassword && !work->password.empty() && !work->name.empty())
      _grants.insert(work->password, KittyClipboardPermissionDirection::read, work->location);
  });
  // Runs after the locked block has ended; readMatchedType goes to the terminal again through
  // askHost.
  if (current) readMatchedType(work, 0);
}

// Reads one type, and its completion starts the next, so the types are read one after another and
// results keep the order of matched. index must be below matched.size(); callers start at 0 only
// once matched is known not to be empty.
void KittyClipboardProtocol::readMatchedType(std::shared_ptr<ReadWork> work, std::size_t index) {
  auto self = shared_from_this();
  auto once = std::make_shared<KittyClipboardOnce>();
  auto completion = kittyClipboardCompletion<KittyClipboardReadResult>(
      once, [self, work, index](KittyClipboardReadResult result) {
        self->handleReadResult(work, index, std::move(result));
      });
  const std::optional<bool> accepted =
      askHost([&] { return readIsCurrent(*work); },
              [&](Terminal& terminal, TerminalDelegate* delegate) {
                const std::string& type = work->matched[index];
                // A token read gets its data from the snapshot, not from the clipboard as it is
                // now. A snapshot without a read function counts as a refusal.
                if (work->snapshot)
                  return once->accepted =
                             work->snapshot->read && work->snapshot->read(type, completion);
                if (!delegate) return false;
                return once->accepted =
                           delegate->kittyClipboardRead(terminal, work->location, type, completion);
              });
  // A refusal at any index ends the whole read, including types already collected.
  if (accepted == false) finishRead(work, KittyClipboardStatus::enosys);
}

// Busy and denied end the read and discard earlier results. Any other kind without data just skips
// its type: if the second of three types yields nothing, the reply carries the first and third.
// Only when no type gave data is the answer enosys.
void KittyClipboardProtocol::handleReadResult(std::shared_ptr<ReadWork> work, std::size_t index,
                                              KittyClipboardReadResult result) {
  using Kind = KittyClipboardReadResult::Kind;
  if (result.kind == Kind::busy) return finishRead(work, KittyClipboardStatus::ebusy);
  if (result.kind == Kind::denied) return finishRead(work, KittyClipboardStatus::eperm);
  if (result.kind == Kind::data)
    work->results.emplace_back(work->matched[index], std::move(result.data));
  if (index + 1 < work->matched.size()) return readMatchedType(work, index + 1);
  if (work->results.empty()) return finishRead(work, KittyClipboardStatus::enosys);
  sendReadAnswer(*work, kittyClipboardDataReply(work->id, work->results));
}

void KittyClipboardProtocol::finishRead(std::shared_ptr<ReadWork> work,
                                        KittyClipboardStatus status) {
  sendReadAnswer(*work, kittyClipboardReply("read", status, work->id));
}

// Every answer from the completion queue passes through here. The check, the removal from
// _pendingReads and the send share one lock, so a reset cannot fall between them. A stale read
// sends nothing and leaves the list alone.
void KittyClipboardProtocol::sendReadAnswer(const ReadWork& work, const std::string& reply) {
  withLockedTerminal([&](Terminal&) {
    if (!readIsCurrent(work)) return;
    std::erase_if(_pendingReads,
                  [&](const PendingRead& read) { return read.ticket == work.ticket; });
    send(reply);
  });
}

} // namespace vantrel
