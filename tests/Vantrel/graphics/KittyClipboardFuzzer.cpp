// libFuzzer entry point: streams of OSC 5522 requests (one body per line) into a terminal whose
// policy allows everything, against a host that answers every request from the completion queue.
// Lines beginning with "!" paste with a snapshot, "^" flips the host's standard write support,
// "~" resets the terminal. Every reply must be one framed OSC 5522 string.
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/terminal/TerminalDelegate.hpp"
#include "Vantrel/graphics/GraphicsHooks.hpp"
#include "Vantrel/graphics/KittyClipboard.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace vantrel;

// abort() is what libFuzzer reports as a crash, and unlike assert() it also works in builds with
// NDEBUG.
void check(bool condition) {
  if (!condition) std::abort();
}

// Derives its answers from the lengths and counts in the request, never from chance, so the same
// input gives the same answers. Some requests are refused and still completed, and writes are
// completed twice, to exercise the handling of badly behaved hosts.
class QueueHost : public TerminalDelegate {
public:
  std::atomic<std::uint8_t> capabilities{KittyClipboardCapabilities::all};
  void send(Terminal&, std::span<const std::uint8_t> data) override {
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    // Pasted text and replies to other sequences (a C1 control may cut a request short) are
    // not the clipboard's.
    if (!text.starts_with("\x1b]5522;")) return;
    // One or more replies, each ESC ] 5522;type= … ESC \.
    std::size_t at = 0;
    // Each round checks one reply and moves past its two-byte terminator. Bytes between replies,
    // or a reply without an end, abort.
    while (at < text.size()) {
      check(text.substr(at).starts_with("\x1b]5522;type="));
      const std::size_t end = text.find("\x1b\\", at);
      check(end != std::string_view::npos);
      at = end + 2;
    }
  }
  KittyClipboardCapabilities kittyClipboardCapabilities(Terminal&) override {
    return {capabilities.load()};
  }
  bool kittyClipboardAvailableMimeTypes(
      Terminal&, KittyClipboardLocation,
      std::function<void(std::optional<std::vector<std::string>>)> completion) override {
    kittyClipboardQueue().async([completion] {
      // Two of the entries differ only in case, so the list holds the same type twice.
      completion(std::vector<std::string>{"text/plain", "image/png", "TEXT/PLAIN"});
    });
    return true;
  }
  bool kittyClipboardRead(Terminal&, KittyClipboardLocation, const std::string& mimeType,
                          std::function<void(KittyClipboardReadResult)> completion) override {
    // "text/plain" has 10 characters: 10 % 4 selects kind 2, the data is 7000 bytes long, and 10 %
    // 5 == 0 makes the call return false although its completion is already queued.
    const auto kind = static_cast<KittyClipboardReadResult::Kind>(mimeType.size() % 4);
    kittyClipboardQueue().async([completion, kind, mimeType] {
      completion({kind, std::vector<std::uint8_t>(mimeType.size() * 700, 'x')});
    });
    return mimeType.size() % 5 != 0;
  }
  bool kittyClipboardWrite(Terminal&, KittyClipboardLocation,
                           const KittyClipboardWriteContent& content,
                           std::function<void(KittyClipboardWriteResult)> completion) override {
    const auto result = static_cast<KittyClipboardWriteResult>(content.representations.size() % 7);
    // Completes twice on purpose; the second call must have no effect.
    kittyClipboardQueue().async([completion, result] {
      completion(result);
      completion(result);
    });
    return true;
  }
  bool kittyClipboardRequestPermission(
      Terminal&, const KittyClipboardPermissionRequest& request,
      std::function<void(KittyClipboardPermissionResult)> completion) override {
    // Zero, three or six types are denied, other small counts allowed. A name of one byte makes
    // the request refused as well, with its completion still queued.
    const bool allow = request.mimeTypes.size() % 3 != 0;
    kittyClipboardQueue().async([completion, allow, remember = request.name.size() % 2 == 0] {
      completion({allow ? KittyClipboardPermissionResult::Kind::allow
                        : KittyClipboardPermissionResult::Kind::deny,
                  remember});
    });
    return request.name.size() != 1;
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TerminalOptions options;
  options.cols = 20;
  options.rows = 6;
  options.kittyClipboardPolicy.rawValue = KittyClipboardPolicy::all;
  // Low limits let short inputs reach the code that handles too many representations or aliases.
  options.setKittyClipboardMaximumRepresentations(3);
  options.setKittyClipboardMaximumAliases(3);
  auto host = std::make_shared<QueueHost>();
  auto terminal = std::make_unique<Terminal>(host, options);
  installGraphicsHooks(*terminal);
  std::uint64_t clock = 0;
  // Refers to the local clock, which is destroyed before terminal would be. The explicit
  // terminal.reset() at the end keeps the reference valid.
  terminal->kittyClipboardClock = [&clock] { return clock; };
  std::string_view input(reinterpret_cast<const char*>(data), size);
  int line = 0;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    const std::string_view body = input.substr(0, end);
    // Without a newline end is npos and end + 1 would wrap to 0, giving the same input again
    // forever; the empty view ends the loop.
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    // Three seconds per line, so a few lines are enough for paste tokens to expire.
    clock += 3'000'000'000;
    terminal->terminalLock().with([&] {
      if (body.starts_with("!")) {
        TerminalClipboardSnapshot snapshot;
        snapshot.mimeTypes = {"text/plain"};
        snapshot.location =
            body.size() % 2 ? KittyClipboardLocation::primary : KittyClipboardLocation::standard;
        // The body counts its "!", so a lone "!" gives one second and the token has expired by the
        // next line.
        snapshot.expiresAfter = static_cast<double>(body.size());
        snapshot.read = [](const std::string&, std::function<void(KittyClipboardReadResult)> done) {
          kittyClipboardQueue().async([done] {
            done({KittyClipboardReadResult::Kind::data, {'p'}});
          });
          return true;
        };
        // The token follows from the line number, so an input can contain a read that presents it.
        terminal->kittyClipboardTokenGenerator = [n = line] { return "token" + std::to_string(n); };
        // Sent before every paste, because an earlier reset or a withdrawn capability may have
        // turned paste events off.
        terminal->feed("\x1b[?5522h");
        const TerminalPasteResult result =
            terminal->paste({pasteBytes(body.substr(1)), snapshot}, body.size() % 3 == 0);
        // The request always carries text, so sending it as text remains possible when no event
        // can be sent.
        check(result != TerminalPasteResult::failed);
      } else if (body.starts_with("^")) {
        host->capabilities ^= KittyClipboardCapabilities::standardWrite;
        terminal->refreshKittyClipboardCapabilities();
      } else if (body.starts_with("~")) {
        // The literal is split because "\x1bc" would be read as one hexadecimal escape. ESC c
        // resets the terminal.
        terminal->feed("\x1b"
                       "c");
      } else {
        terminal->feed("\x1b]5522;" + std::string(body) + "\x1b\\");
      }
    });
    if (line++ % 8 == 0) kittyClipboardQueue().sync([] {});
  }
  // A completion can queue further work, and one sync covers only what was queued before it; hence
  // several rounds before and one after the terminal is destroyed.
  for (int i = 0; i < 8; ++i) kittyClipboardQueue().sync([] {});
  terminal.reset();
  kittyClipboardQueue().sync([] {});
  return 0;
}
