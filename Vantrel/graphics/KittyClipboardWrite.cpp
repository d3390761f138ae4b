// Clipboard write transactions: write opens, wdata streams each representation's base64 into
// its own decoder, walias declares further names, a bare wdata closes. The permission step and
// the host write continue on the completion queue; `serial` silences every superseded write.
#include "Vantrel/graphics/KittyClipboardInternal.hpp"

namespace vantrel {

namespace {

// Limits one walias payload, which is decoded by its own decoder and does not count towards the
// transaction's byteLimit.
constexpr std::int64_t maximumAliasPayloadBytes = 65536;

// Translates the host's result into the status sent to the program. The return after the switch
// covers a value outside the enumerators.
KittyClipboardStatus statusOf(KittyClipboardWriteResult result) {
  switch (result) {
  case KittyClipboardWriteResult::success:
    return KittyClipboardStatus::done;
  case KittyClipboardWriteResult::denied:
    return KittyClipboardStatus::eperm;
  case KittyClipboardWriteResult::unsupported:
    return KittyClipboardStatus::enosys;
  case KittyClipboardWriteResult::busy:
    return KittyClipboardStatus::ebusy;
  case KittyClipboardWriteResult::invalidData:
    return KittyClipboardStatus::einval;
  case KittyClipboardWriteResult::ioError:
    return KittyClipboardStatus::eio;
  case KittyClipboardWriteResult::tooLarge:
    return KittyClipboardStatus::efbig;
  }
  return KittyClipboardStatus::einval;
}

} // namespace

// --- The transaction -------------------------------------------------------------------------

std::optional<KittyClipboardStatus>
KittyClipboardProtocol::WriteTransaction::appendData(const std::string& mime,
                                                     std::span<const std::uint8_t> payload) {
  // Each representation must arrive as one unbroken run of chunks. A new type closes the previous
  // one: after "text/plain" and then "text/html", more "text/plain" is refused with einval because
  // its name is already indexed.
  if (!isValidKittyClipboardMimeType(mime)) return KittyClipboardStatus::einval;
  std::string lower = asciiLowercased(mime);
  // Chunks of the active type may spell it in another case; the first spelling is the one kept in
  // mimes.
  if (!activeIndex || asciiLowercased(mimes[*activeIndex]) != lower) {
    if (indexByMime.contains(lower) || aliasIndexByName.contains(lower))
      return KittyClipboardStatus::einval;
    if (static_cast<std::int64_t>(mimes.size()) >= representationLimit)
      return KittyClipboardStatus::efbig;
    // Taken before the push, so it equals the index of the new entry. mimes and decoders grow
    // together and share that index.
    activeIndex = mimes.size();
    mimes.push_back(mime);
    decoders.emplace_back();
    indexByMime.emplace(std::move(lower), *activeIndex);
  }
  // Bound only after emplace_back, which may move the vector's elements. The decoder persists
  // between chunks, so a group of four characters may be split across two of them.
  KittyClipboardBase64Decoder& decoder = decoders[*activeIndex];
  const auto before = static_cast<std::int64_t>(decoder.decoded.size());
  // byteLimit covers all representations together, so this decoder gets what the others leave.
  // With a limit of 100, 70 bytes decoded in total and 30 of them here, the limit passed is 100 -
  // (70 - 30) = 60, which counts the 30 already present.
  const KittyClipboardBase64Decoder::Outcome outcome =
      decoder.append(payload, byteLimit - (decodedBytes - before));
  decodedBytes += static_cast<std::int64_t>(decoder.decoded.size()) - before;
  switch (outcome) {
  case KittyClipboardBase64Decoder::Outcome::accepted:
    return std::nullopt;
  case KittyClipboardBase64Decoder::Outcome::overLimit:
    return KittyClipboardStatus::efbig;
  case KittyClipboardBase64Decoder::Outcome::invalid:
    return KittyClipboardStatus::einval;
  }
  return KittyClipboardStatus::einval;
}

// Records a further name for a target type. The target need not have arrived yet; finish() sorts
// out the ones that never do.
std::optional<KittyClipboardStatus>
KittyClipboardProtocol::WriteTransaction::addAlias(const std::string& name,
                                                   const std::string& target) {
  if (!isValidKittyClipboardMimeType(name)) return KittyClipboardStatus::einval;
  std::string lower = asciiLowercased(name);
  // A name equal to its own target adds nothing and is skipped rather than refused.
  if (lower == asciiLowercased(target)) return std::nullopt;
  if (indexByMime.contains(lower)) return KittyClipboardStatus::einval;
  // Declaring a name again replaces its target and takes no new slot, so this works even when the
  // alias limit is reached.
  if (auto found = aliasIndexByName.find(lower); found != aliasIndexByName.end()) {
    aliases[found->second] = {name, target};
    return std::nullopt;
  }
  if (static_cast<std::int64_t>(aliases.size()) >= aliasLimit) return KittyClipboardStatus::efbig;
  // The index is aliases.size() before the push, the position the new alias is about to take.
  aliasIndexByName.emplace(std::move(lower), aliases.size());
  aliases.push_back({name, target});
  return std::nullopt;
}

// Builds the content for the host and moves the decoded bytes out, so it can be used once per
// transaction. A transaction without any data still yields content, only with no representations.
std::optional<KittyClipboardWriteContent> KittyClipboardProtocol::WriteTransaction::finish() {
  // All decoders are checked before any is emptied. A leftover partial group means one stream was
  // cut short, which fails the whole write.
  for (const KittyClipboardBase64Decoder& decoder : decoders)
    if (decoder.quartetCount != 0) return std::nullopt;
  KittyClipboardWriteContent content;
  content.representations.reserve(mimes.size());
  for (std::size_t i = 0; i < mimes.size(); ++i)
    content.representations.push_back({mimes[i], std::move(decoders[i].decoded)});
  // Aliases whose target received no data are dropped silently. An alias of another alias goes
  // too, because indexByMime holds only real representations.
  for (const KittyClipboardAlias& alias : aliases)
    if (indexByMime.contains(asciiLowercased(alias.target))) content.aliases.push_back(alias);
  return content;
}

// --- Commands on the parser thread -------------------------------------------------------------

void KittyClipboardProtocol::failWrite(const WriteTransaction& transaction,
                                       KittyClipboardStatus status) {
  // Moves past the failed transaction's serial, so nothing that still carries it can match again.
  ++_serial;
  sendWriteReply(status, transaction.id);
}

// Opens a transaction and replaces any earlier one. The serial advances before validation, so even
// a malformed write command silences a write still waiting for the host.
void KittyClipboardProtocol::handleWrite(const KittyClipboardMetadata& metadata, bool hasPayload) {
  ++_serial;
  _transaction.reset();
  if (!_terminal) return;
  // The opening command carries neither data nor a type; both belong to the wdata commands that
  // follow.
  if (hasPayload || !metadata.mime.empty()) {
    sendWriteReply(KittyClipboardStatus::einval, metadata.id);
    return;
  }
  if (!supports(KittyClipboardPermissionDirection::write, metadata.location)) {
    sendWriteReply(KittyClipboardStatus::enosys, metadata.id);
    return;
  }
  auto transaction = std::make_unique<WriteTransaction>();
  // Records the serial this write must still match when its answer is ready. Another write command
  // advances _serial and so supersedes it.
  transaction->serial = _serial;
  transaction->location = metadata.location;
  transaction->id = metadata.id;
  transaction->password = metadata.password;
  transaction->name = metadata.name;
  const TerminalOptions& options = _terminal->options();
  // The limits are copied at opening, so the whole transaction is held to the same values.
  transaction->byteLimit = options.kittyClipboardWriteLimitBytes();
  transaction->representationLimit = options.kittyClipboardMaximumRepresentations();
  transaction->aliasLimit = options.kittyClipboardMaximumAliases();
  _transaction = std::move(transaction);
}

// Type and payload together add data, neither of them closes the write, and one without the other
// is an error. Without an open transaction the command is ignored, which also swallows the chunks
// that follow a failure.
void KittyClipboardProtocol::handleWriteData(const KittyClipboardMetadata& metadata,
                                             std::span<const std::uint8_t> payload,
                                             bool hasPayload) {
  if (!_transaction) return;
  // Takes the transaction out of the member; only a successful chunk puts it back. Every failing
  // path therefore closes it without a separate reset.
  std::unique_ptr<WriteTransaction> transaction = std::move(_transaction);
  if (!metadata.mime.empty() && hasPayload) {
    if (std::optional<KittyClipboardStatus> failure =
            transaction->appendData(metadata.mime, payload))
      failWrite(*transaction, *failure);
    else
      _transaction = std::move(transaction);
    return;
  }
  if (!metadata.mime.empty() || hasPayload) {
    failWrite(*transaction, KittyClipboardStatus::einval);
    return;
  }
  std::optional<KittyClipboardWriteContent> content = transaction->finish();
  if (!content) {
    failWrite(*transaction, KittyClipboardStatus::einval);
    return;
  }
  // From here on the write lives in the WriteWork. _transaction is already empty, so later wdata
  // commands cannot change the content.
  finishWrite(std::move(*transaction), std::move(*content));
}

// The metadata's type is the target and the decoded payload lists the new names, separated into
// words. As with data, the transaction returns to the member only if every name is accepted.
void KittyClipboardProtocol::handleWriteAlias(const KittyClipboardMetadata& metadata,
                                              std::span<const std::uint8_t> payload,
                                              bool hasPayload) {
  if (!_transaction) return;
  std::unique_ptr<WriteTransaction> transaction = std::move(_transaction);
  if (!hasPayload || metadata.mime.empty() || !isValidKittyClipboardMimeType(metadata.mime)) {
    failWrite(*transaction, KittyClipboardStatus::einval);
    return;
  }
  KittyClipboardBase64Decoder decoder;
  const KittyClipboardBase64Decoder::Outcome outcome =
      decoder.append(payload, maximumAliasPayloadBytes);
  if (outcome == KittyClipboardBase64Decoder::Outcome::overLimit) {
    failWrite(*transaction, KittyClipboardStatus::efbig);
    return;
  }
  // The payload must be complete in one command: a walias has no continuation, so a partial group
  // of four is invalid.
  if (outcome == KittyClipboardBase64Decoder::Outcome::invalid || decoder.quartetCount != 0) {
    failWrite(*transaction, KittyClipboardStatus::einval);
    return;
  }
  for (const std::string& name : kittyClipboardWords(decoder.decoded)) {
    // Names are added one by one and the first failure ends the whole write, so aliases added
    // before it do not survive.
    if (std::optional<KittyClipboardStatus> failure = transaction->addAlias(name, metadata.mime)) {
      failWrite(*transaction, *failure);
      return;
    }
  }
  _transaction = std::move(transaction);
}

// Packs the transaction into shared work that outlives this call and queues the permission step.
// Without a terminal or delegate the write ends with no reply.
void KittyClipboardProtocol::finishWrite(WriteTransaction transaction,
                                         KittyClipboardWriteContent content) {
  auto work = std::make_shared<WriteWork>();
  // Looked up before password is moved into the work below. An empty password or name does not
  // count as granted.
  work->granted = !transaction.password.empty() && !transaction.name.empty() &&
                  _grants.contains(transaction.password, KittyClipboardPermissionDirection::write,
                                   transaction.location);
  if (!_terminal || !_terminal->delegate()) return;
  work->serial = transaction.serial;
  work->location = transaction.location;
  work->id = std::move(transaction.id);
  work->password = std::move(transaction.password);
  work->name = std::move(transaction.name);
  work->content = std::move(content);
  kittyClipboardQueue().async(
      [self = shared_from_this(), work] { self->requestWritePermission(work); });
}

// --- Continuations on the completion queue -----------------------------------------------------

void KittyClipboardProtocol::answerWrite(const WriteWork& work, KittyClipboardStatus status) {
  withLockedTerminal([&](Terminal&) {
    if (_serial != work.serial) return;
    // Advancing the serial makes this the last answer. With serial 7, the first call sends and
    // sets 8, and a further call for the same work finds 8 != 7 and returns.
    ++_serial;
    sendWriteReply(status, work.id);
  });
}

// Asks the host for permission unless a remembered grant already covers this password and
// location.
void KittyClipboardProtocol::requestWritePermission(std::shared_ptr<WriteWork> work) {
  if (work->granted) return performWrite(work);
  auto self = shared_from_this();
  auto once = std::make_shared<KittyClipboardOnce>();
  const std::optional<bool> accepted = askHost(
      [&] { return _serial == work->serial; },
      [&](Terminal& terminal, TerminalDelegate* delegate) {
        if (!delegate) return false;
        KittyClipboardPermissionRequest request{KittyClipboardPermissionDirection::write,
                                                work->location,
                                                work->name,
                                                {},
                                                !work->password.empty() && !work->name.empty()};
        // Aliases are listed next to the real types, so the prompt covers every name the write
        // would offer.
        for (const KittyClipboardRepresentation& representation : work->content.representations)
          request.mimeTypes.push_back(representation.mimeType);
        for (const KittyClipboardAlias& alias : work->content.aliases)
          request.mimeTypes.push_back(alias.name);
        return once->accepted = delegate->kittyClipboardRequestPermission(
                   terminal, request,
                   kittyClipboardCompletion<KittyClipboardPermissionResult>(
                       once, [self, work](KittyClipboardPermissionResult result) {
                         self->handleWritePermission(work, result);
                       }));
      });
  // Only an explicit refusal is answered, with eperm. An empty result compares unequal to false
  // and stays silent.
  if (accepted == false) answerWrite(*work, KittyClipboardStatus::eperm);
}

// Handles the decision made at the prompt. A newer write may have started meanwhile, so the serial
// is compared again under the lock before a grant is remembered.
void KittyClipboardProtocol::handleWritePermission(std::shared_ptr<WriteWork> work,
                                                   KittyClipboardPermissionResult result) {
  if (result.kind == KittyClipboardPermissionResult::Kind::deny)
    return answerWrite(*work, KittyClipboardStatus::eperm);
  bool current = false;
  withLockedTerminal([&](Terminal&) {
    current = _serial == work->serial;
    if (current && result.rememberPassword && !work->password.empty() && !work->name.empty())
      _grants.insert(work->password, KittyClipboardPermissionDirection::write, work->location);
  });
  // Reached with the lock released; performWrite checks the serial once more through askHost.
  if (current) performWrite(work);
}

// Hands the content to the host and turns its completion into the reply. The work is captured by
// the completion, so the content outlives an asynchronous write.
void KittyClipboardProtocol::performWrite(std::shared_ptr<WriteWork> work) {
  auto self = shared_from_this();
  auto once = std::make_shared<KittyClipboardOnce>();
  const std::optional<bool> accepted =
      askHost([&] { return _serial == work->serial; },
              [&](Terminal& terminal, TerminalDelegate* delegate) {
                if (!delegate) return false;
                return once->accepted = delegate->kittyClipboardWrite(
                           terminal, work->location, work->content,
                           kittyClipboardCompletion<KittyClipboardWriteResult>(
                               once, [self, work](KittyClipboardWriteResult result) {
                                 self->answerWrite(*work, statusOf(result));
                               }));
              });
  // A host that does not take up the write is reported as enosys, unlike a refused permission
  // request, which gives eperm.
  if (accepted == false) answerWrite(*work, KittyClipboardStatus::enosys);
}

} // namespace vantrel
