// The two DCS queries: DECRQSS (request status string, DCS $ q Pt ST) and XTGETTCAP (request
// terminfo capabilities, DCS + q Pt ST). Each query gets its own handler object that collects
// the data bytes, within a byte limit, and answers when the string ends.
#include "Vantrel/control/CapabilityTable.hpp"
#include "Vantrel/control/Terminal.hpp"
#include "Vantrel/core/parser/DcsHandler.hpp"

#include <string_view>

namespace vantrel {

namespace {

// Collected data bytes; once the limit is passed they are gone until the next hook.
class LimitedPayload {
public:
  explicit LimitedPayload(std::size_t limit) : _limit(limit) {}
  void reset() {
    _bytes.clear();
    _overflowed = false;
  }
  // Takes a piece whole or not at all. The piece that would pass the limit also discards what was
  // collected before it, so a handler sees the full string or an overflow, not a cut-off one.
  void append(std::span<const std::uint8_t> data) {
    if (_overflowed) return;
    if (_bytes.size() + data.size() > _limit) {
      _overflowed = true;
      _bytes.clear();
      // Clearing alone may keep the allocated memory, which can be large under the limit
      // CapabilityRequest uses.
      _bytes.shrink_to_fit();
      return;
    }
    _bytes.append(data.begin(), data.end());
  }
  bool overflowed() const { return _overflowed; }
  const std::string& bytes() const { return _bytes; }

private:
  std::size_t _limit;
  std::string _bytes;
  bool _overflowed = false;
};

} // namespace

// Both requests read the terminal's state below its host face.
class StatusStringRequest final : public DcsHandler {
public:
  explicit StatusStringRequest(Terminal& terminal) : _terminal(terminal) {}

  void hook(std::span<const std::uint8_t>, CsiParameters, std::uint8_t) override {
    _payload.reset();
  }
  void put(std::span<const std::uint8_t> data) override { _payload.append(data); }

  // Each path through here sends one reply: 1 with the setting's text when the request is known, 0
  // with no text otherwise.
  void unhook() override {
    Terminal& t = _terminal;
    if (_payload.overflowed()) {
      t.core().logInfo("DECRQSS request is more than 2 bytes");
      answer(false, "");
      return;
    }
    std::string request = _payload.bytes();
    // The cast matters where char is signed, since bytes from 0x80 up would otherwise compare as
    // negative.
    for (char c : request)
      if (static_cast<unsigned char>(c) >= 0x80) {
        request.clear();
        t.core().logInfo("Unknown DCS + ");
        answer(false, "");
        return;
      }
    // The buffer counts rows and columns from zero and the replies count from one, so a scroll
    // region of 0 to 23 is reported as 1;24r.
    const Buffer& buffer = t.buffer();
    std::optional<std::string> text;
    if (request == "\"q")
      text = std::string(t.core().modes.characterProtection ? "1" : "0") + "\"q";
    else if (request == "\"p")
      text = "65;1\"p";
    else if (request == "r")
      text = std::to_string(buffer.scrollTop() + 1) + ";" +
             std::to_string(buffer.scrollBottom() + 1) + "r";
    else if (request == "m")
      text = t.core().currentAttribute().sgrParameters() + "m";
    else if (request == "s")
      text = std::to_string(buffer.marginLeft() + 1) + ";" +
             std::to_string(buffer.marginRight() + 1) + "s";
    else if (request == " q")
      text = std::to_string(static_cast<int>(t.core().options().cursorStyle) + 1) + " q";
    else if (request == "*x")
      text = std::to_string(t.reportedOnly.attributeChangeExtent) + "*x";
    else if (request == "t")
      text = std::to_string(t.rows()) + "t";
    else if (request == "*|")
      text = std::to_string(t.rows()) + "*|";
    else if (request == "$~")
      text = "0$~";
    else if (request == "$}")
      text = "0$}";
    // An empty request also ends here, since it matches no branch.
    if (!text) {
      t.core().logInfo("Unknown DCS + " + request);
      answer(false, "");
      return;
    }
    answer(true, *text);
  }

private:
  void answer(bool recognised, const std::string& text) {
    _terminal.core().sendResponse(_terminal.dcsIntroducer() + (recognised ? "1" : "0") + "$r" +
                                  text + _terminal.stringTerminator());
  }

  Terminal& _terminal;
  // Two bytes hold the longest request matched in unhook, so a longer one cannot be known.
  LimitedPayload _payload{2};
};

// Answers a list of hex-coded names split by semicolons, in the order asked. Unlike
// StatusStringRequest it stays silent when the data overflowed or a piece is malformed, and a bad
// piece does not stop the ones after it.
class CapabilityRequest final : public DcsHandler {
public:
  explicit CapabilityRequest(Terminal& terminal) : _terminal(terminal) {}

  void hook(std::span<const std::uint8_t>, CsiParameters, std::uint8_t) override {
    _payload.reset();
  }
  void put(std::span<const std::uint8_t> data) override { _payload.append(data); }

  void unhook() override {
    if (_payload.overflowed()) return;
    const std::string_view text = _payload.bytes();
    std::size_t start = 0;
    // For the seven characters 544E;62 the pieces start at 0 and 5, then start becomes 8 and the
    // loop ends. The test admits start equal to the size, so an empty last piece is visited too;
    // answerOne drops it.
    while (start <= text.size()) {
      std::size_t end = text.find(';', start);
      if (end == std::string_view::npos) end = text.size();
      answerOne(text.substr(start, end - start));
      start = end + 1;
    }
  }

private:
  void answerOne(std::string_view piece) {
    // Two digits make one byte, so an odd length cannot be a name.
    if (piece.empty() || piece.size() % 2 != 0) return;
    std::string name;
    for (char c : piece) {
      // Names are compared as hex text and not decoded, so 544e has to become 544E to match.
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
      if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return;
      name += c;
    }
    // Always 7-bit, whatever the C1 setting says.
    if (name == "544E") {
      const std::string& termName = _terminal.core().options().termName;
      // An empty or overlong name gets no reply, and the capability table is not tried instead.
      if (!termName.empty() && termName.size() <= 128)
        _terminal.core().sendResponse("\x1bP1+r544E=" + control::hexEncode(termName) + "\x1b\\");
      return;
    }
    if (std::optional<std::string> reply = control::capabilityReply(name))
      _terminal.core().sendResponse(*reply);
  }

  Terminal& _terminal;
  // Much larger than the other limit because one request may list many names. Past it, unhook
  // sends nothing.
  LimitedPayload _payload{1'048'576};
};

std::unique_ptr<DcsHandler> Terminal::makeDecrqssHandler() {
  return std::make_unique<StatusStringRequest>(*this);
}
std::unique_ptr<DcsHandler> Terminal::makeXtgettcapHandler() {
  return std::make_unique<CapabilityRequest>(*this);
}

} // namespace vantrel
