// What the clipboard protocol's source files share: the work items that travel through the
// completion queue and the helpers that run them under the terminal lock.
#pragma once

#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"
#include "Vantrel/graphics/KittyClipboard.hpp"

#include <map>
#include <string>
#include <vector>

namespace vantrel {

struct KittyClipboardProtocol::ReadWork {
  KittyClipboardLocation location = KittyClipboardLocation::standard;
  std::string id;
  std::string password;
  std::string name;
  std::vector<std::string> requested;
  bool listRequest = false;
  std::uint64_t generation = 0;
  std::uint64_t ticket = 0;
  std::optional<TerminalClipboardSnapshot> snapshot;
  bool preauthorized = false;
  // While it runs.
  std::vector<std::string> matched;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> results;
};

struct KittyClipboardProtocol::WriteTransaction {
  std::uint64_t serial = 0;
  KittyClipboardLocation location = KittyClipboardLocation::standard;
  std::string id;
  std::string password;
  std::string name;
  std::int64_t byteLimit = 0;
  std::int64_t representationLimit = 0;
  std::int64_t aliasLimit = 0;
  std::vector<std::string> mimes;
  std::vector<KittyClipboardBase64Decoder> decoders;
  std::map<std::string, std::size_t> indexByMime;
  std::vector<KittyClipboardAlias> aliases;
  std::map<std::string, std::size_t> aliasIndexByName;
  std::int64_t decodedBytes = 0;
  std::optional<std::size_t> activeIndex;

  // Success is nullopt.
  std::optional<KittyClipboardStatus> appendData(const std::string& mime,
                                                 std::span<const std::uint8_t> payload);
  std::optional<KittyClipboardStatus> addAlias(const std::string& name, const std::string& target);
  std::optional<KittyClipboardWriteContent> finish();
};

struct KittyClipboardProtocol::WriteWork {
  std::uint64_t serial = 0;
  KittyClipboardLocation location = KittyClipboardLocation::standard;
  std::string id;
  std::string password;
  std::string name;
  KittyClipboardWriteContent content;
  bool granted = false;
};

// The words of a decoded payload (MIME types, alias names) between runs of ASCII white space.
inline std::vector<std::string> kittyClipboardWords(const std::vector<std::uint8_t>& text) {
  const auto isSpace = [](std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    if (start == i) break;
    words.emplace_back(text.begin() + static_cast<std::ptrdiff_t>(start),
                       text.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return words;
}

// A host completion may come on any thread, twice, or for a request the host refused: each is
// moved to the completion queue, and only the first one for an accepted request runs.
struct KittyClipboardOnce {
  bool accepted = false;
  bool fired = false;
};

template <typename Result, typename Then>
std::function<void(Result)> kittyClipboardCompletion(std::shared_ptr<KittyClipboardOnce> once,
                                                     Then then) {
  return [once, then](Result result) {
    kittyClipboardQueue().async([once, then, result = std::move(result)]() mutable {
      if (!once->accepted || once->fired) return;
      once->fired = true;
      then(std::move(result));
    });
  };
}

template <typename Body> void KittyClipboardProtocol::withLockedTerminal(Body&& body) {
  std::lock_guard guard(_anchor->mutex);
  Terminal* terminal = _anchor->terminal;
  if (!terminal) return;
  terminal->terminalLock().with([&] { body(*terminal); });
}

// Returns what the body returned (whether the host accepted the request), or nothing when the
// terminal is gone or the work is no longer current.
template <typename Current, typename Body>
std::optional<bool> KittyClipboardProtocol::askHost(Current&& current, Body&& body) {
  std::lock_guard guard(_anchor->mutex);
  Terminal* terminal = _anchor->terminal;
  if (!terminal) return std::nullopt;
  std::shared_ptr<TerminalDelegate> delegate;
  const bool isCurrent = terminal->terminalLock().with([&] {
    if (!current()) return false;
    delegate = terminal->delegate();
    return true;
  });
  if (!isCurrent) return std::nullopt;
  return body(*terminal, delegate.get());
}

} // namespace vantrel
