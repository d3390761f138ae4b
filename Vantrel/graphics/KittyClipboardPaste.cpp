// Pastes: a paste event with a one-time token when the program asked for them (mode 5522) and
// the clipboard protocol is allowed and supported, otherwise filtered text for the host to type
// into the pane.
#include "Vantrel/graphics/KittyClipboardInternal.hpp"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <sys/random.h>

namespace vantrel {

namespace {

// Constant time in the bytes compared, so a program cannot guess a token byte by byte.
bool sameBytes(std::string_view a, std::string_view b) {
  // A length mismatch returns at once; for equal lengths the loop has no early exit, and OR-ing
  // each XOR keeps a difference found at any position.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

// CLOCK_MONOTONIC does not jump when the wall clock is set, so token deadlines keep their length.
std::uint64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

} // namespace

// Draws random bytes in batches until 22 characters are accepted. The result is empty when
// getrandom fails, and callers must handle that.
std::optional<std::string> makeKittyClipboardPasteToken() {
  constexpr std::string_view alphabet = "23456789abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ";
  static_assert(alphabet.size() == 57);
  constexpr std::size_t length = 22;
  std::string token;
  while (token.size() < length) {
    std::uint8_t batch[32];
    ssize_t got = -1;
    // A signal can interrupt getrandom before it delivers anything, so EINTR is retried; other
    // errors fall through to the check below.
    do got = getrandom(batch, sizeof batch, 0);
    while (got < 0 && errno == EINTR);
    if (got <= 0) return std::nullopt;
    // Bytes from 228 up are skipped, since 256 is not a multiple of 57 and the first 28 characters
    // would come up more often. Byte 60 gives index 3, the character '5'. A batch with too many
    // skips just leads to another round of the outer loop.
    for (ssize_t i = 0; i < got && token.size() < length; ++i)
      if (batch[i] < 228) token += alphabet[batch[i] % 57]; // 228 = 57 * 4: no bias
  }
  return token;
}

// The terminal's own clock, if set, replaces the monotonic one. Registering and expiring tokens
// both go through here, so their times stay comparable.
std::uint64_t KittyClipboardProtocol::now() {
  if (_terminal && _terminal->kittyClipboardClock) return _terminal->kittyClipboardClock();
  return monotonicNanoseconds();
}

std::optional<std::string> KittyClipboardProtocol::nextToken() {
  if (_terminal && _terminal->kittyClipboardTokenGenerator)
    return _terminal->kittyClipboardTokenGenerator();
  return makeKittyClipboardPasteToken();
}

// Tries the paste event first and falls back to text when the event is not permitted or the host
// does not take it. On the text path request.text is filtered in place, so after textSent the
// caller's request holds the text to type.
TerminalPasteResult KittyClipboardProtocol::paste(TerminalPasteRequest& request, bool allowUnsafe) {
  if (!_terminal) return TerminalPasteResult::failed;
  if (request.snapshot && canSendPasteEvent(request.snapshot->location) &&
      sendPasteEvent(*request.snapshot))
    return TerminalPasteResult::eventSent;
  if (!request.text) return TerminalPasteResult::failed;
  // Without a delegate to name the control bytes, the built-in approximate list is used for
  // filtering.
  const std::shared_ptr<TerminalDelegate> delegate = _terminal->delegate();
  const std::vector<std::uint8_t> controls =
      delegate ? delegate->terminalControlBytesForPaste(*_terminal)
               : std::vector<std::uint8_t>(
                     TerminalPasteControls::approximateTerminalControlBytes.begin(),
                     TerminalPasteControls::approximateTerminalControlBytes.end());
  if (!TerminalPasteControls::preparePasteInPlace(
          *request.text, _terminal->modes().bracketedPasteMode, controls, allowUnsafe))
    return TerminalPasteResult::rejected;
  // The user's input, not a reply: the host sends the filtered text on its input road.
  return TerminalPasteResult::textSent;
}

bool KittyClipboardProtocol::canSendPasteEvent(KittyClipboardLocation location) {
  if (!_terminal || !_terminal->kittyPasteEventsEnabled()) return false;
  if (!_terminal->options().kittyClipboardPolicy.contains(KittyClipboardPolicy::all)) return false;
  // _lastCapabilities is read on the next line, so it has to be refreshed first.
  refreshCapabilities();
  if (!_lastCapabilities.contains(KittyClipboardCapabilities::standard)) return false;
  return supports(KittyClipboardPermissionDirection::read, location);
}

bool KittyClipboardProtocol::sendPasteEvent(const TerminalClipboardSnapshot& snapshot) {
  // Without a token the event still goes out, only without a password.
  const std::optional<std::string> token = nextToken();
  const std::string event =
      kittyClipboardListReply(snapshot.mimeTypes, snapshot.location, {}, token.value_or(""));
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(event.data()),
                                            event.size());
  const std::shared_ptr<TerminalDelegate> delegate = _terminal->delegate();
  // A false return here makes paste() fall back to text. The token has not been registered at this
  // point, so an event that was not delivered leaves no usable token behind.
  if (!delegate || !delegate->kittyClipboardSendPasteEvent(*_terminal, bytes)) return false;
  _terminal->noteUserInput(bytes);
  if (token) registerPasteToken(*token, snapshot.location, snapshot);
  return true;
}

void KittyClipboardProtocol::dropExpiredTokens(std::uint64_t time) {
  std::erase_if(_tokens, [&](const PasteToken& token) { return token.deadline <= time; });
}

// Stores the snapshot under its token until a read redeems it or the deadline passes. Expired
// entries go first, so that they do not cost a live token its place.
void KittyClipboardProtocol::registerPasteToken(const std::string& token,
                                                KittyClipboardLocation location,
                                                const TerminalClipboardSnapshot& snapshot) {
  const std::uint64_t time = now();
  dropExpiredTokens(time);
  // Tokens are appended at the back, so the front one is the oldest and gives way when the list is
  // full.
  if (_tokens.size() >= maximumPasteTokens) _tokens.erase(_tokens.begin());
  std::uint64_t lifetime = tokenLifetimeNanoseconds;
  // A missing or NaN expiry keeps the default lifetime. Otherwise it is capped at 30 seconds: 5
  // gives 5e9 ns, infinity gives 30e9, and zero or less gives 0, which the next expiry pass
  // removes because a deadline equal to the current time counts as expired. The cap also keeps the
  // cast to an integer in range.
  if (snapshot.expiresAfter && !std::isnan(*snapshot.expiresAfter)) {
    const double seconds = *snapshot.expiresAfter;
    lifetime = seconds <= 0 ? 0 : static_cast<std::uint64_t>(std::min(seconds, 30.0) * 1e9);
  }
  // Saturates instead of wrapping, because a wrapped deadline would lie in the past and expire the
  // token at once.
  const std::uint64_t deadline = time > std::numeric_limits<std::uint64_t>::max() - lifetime
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : time + lifetime;
  _tokens.push_back({token, location, snapshot, deadline});
}

// Redeems a token: a match is erased, so a second read with the same password finds nothing. Both
// password and name must be present, and a token presented for another location stays in the list.
std::optional<TerminalClipboardSnapshot>
KittyClipboardProtocol::takePasteToken(const std::string& password, const std::string& name,
                                       KittyClipboardLocation location) {
  if (password.empty() || name.empty()) return std::nullopt;
  dropExpiredTokens(now());
  for (auto token = _tokens.begin(); token != _tokens.end(); ++token) {
    if (token->location != location || !sameBytes(token->token, password)) continue;
    // The snapshot is moved out before the erase destroys its entry; the loop ends here, so the
    // invalidated iterator is not used again.
    TerminalClipboardSnapshot snapshot = std::move(token->snapshot);
    _tokens.erase(token);
    return snapshot;
  }
  return std::nullopt;
}

} // namespace vantrel
