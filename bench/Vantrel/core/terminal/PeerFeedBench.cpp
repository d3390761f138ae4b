// Feed throughput of Vantrel beside libvterm and libtsm on the same generated workloads, in one
// run: each engine gets an 80x24 screen with 10,000 lines of scrollback (libvterm keeps none of
// its own, so its scrolled-off lines are copied into a ring as a host would) and the whole
// stream in 64 KiB batches, pass after pass (each pass on a fresh engine where the colours must
// all be new to it). After the timing each engine's final screen is checked, so that no engine
// can be fast by dropping work: ASCII screens must agree between the engines, the coloured row
// must show the workload's colour changes, and the last mixed-Unicode line must be on the
// screen. A table of MB/s per engine and Vantrel's ratio to the best peer follows.
// With --instructions it prints instead each engine's instructions per byte of one pass, counted
// by callgrind (the machine's instruction counter is often not open to a process, and callgrind
// counts alike on a busy machine), with the ratio and a fingerprint of Vantrel's final screen.
#include "bench/Vantrel/support/TerminalInputs.hpp"

#include <benchmark/benchmark.h>

extern "C" {
#include <libtsm.h>
#include <vterm.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace vantrel::bench;

constexpr int cols = 80;
constexpr int rows = 24;
constexpr int scrollbackLines = 10'000;

// ----- workloads ---------------------------------------------------------------------------

struct Workload {
  std::string name;
  std::string stream;
  // The colours (any engine-neutral value) of the last full line, on screen row rows - 2.
  std::vector<std::uint32_t> lastLineColours;
  // For text whose width the engines may judge differently: the last line's characters.
  std::u32string lastLineText;
  // Each pass feeds a fresh engine: a second pass would meet colours the engine has seen.
  bool freshEngineEachPass = false;
  // Which colours of a cell lastLineColours follows.
  enum class Channel { background, foreground, both } channel = Channel::background;
};

// By workload name, the foreground of every cell in stream order, for a workload whose lines
// (scrollback first) must all show theirs in Vantrel: lines of 80 cells, few enough that the
// scrollback keeps every one.
std::map<std::string, std::vector<std::uint32_t>> everyForeground;

std::string rgbParameters(std::uint32_t rgb) {
  return std::to_string(rgb >> 16) + ";" + std::to_string((rgb >> 8) & 0xff) + ";" +
         std::to_string(rgb & 0xff);
}

// A foreground and a background colour as one value for lastLineColours.
std::uint32_t pairValue(std::uint32_t fg, std::uint32_t bg) {
  return (fg * 2654435761u) ^ bg;
}

Workload plainText() {
  return {"PlainText",
          buildStream(1,
                      [](std::string& out, std::mt19937& random) {
                        appendPrintable(out, random, 20 + static_cast<int>(random() % 60));
                        out += "\r\n";
                      }),
          {},
          {}};
}

Workload colour256() {
  std::vector<std::uint32_t> line;
  std::string stream = buildStream(2, [&](std::string& out, std::mt19937& random) {
    line.clear();
    for (int col = 0; col < cols; ++col) {
      line.push_back(random() % 256);
      out += "\x1b[38;5;" + std::to_string(line.back()) + "m";
      out += static_cast<char>('A' + col % 26);
    }
    out += "\r\n";
  });
  return {"Colour256Cells", std::move(stream), line, {}, false, Workload::Channel::foreground};
}

// A 256-colour foreground and background with bold, italic and underline on every cell, as
// themed listings and status bars send them.
Workload colour256Styled() {
  std::vector<std::uint32_t> line;
  std::string stream = buildStream(8, [&](std::string& out, std::mt19937& random) {
    line.clear();
    for (int col = 0; col < cols; ++col) {
      const std::uint32_t fg = random() % 256;
      const std::uint32_t bg = random() % 256;
      line.push_back(pairValue(fg, bg));
      out += "\x1b[1;3;4;38;5;" + std::to_string(fg) + ";48;5;" + std::to_string(bg) + "m";
      out += static_cast<char>('A' + col % 26);
    }
    out += "\x1b[m\r\n";
  });
  return {"Colour256StyledPairs", std::move(stream), line, {}, false, Workload::Channel::both};
}

// True-colour backgrounds drawn from `palette` distinct colours (0: any of 2^24).
Workload trueColour(const char* name, unsigned seed, std::uint32_t palette) {
  std::vector<std::uint32_t> line;
  std::string stream = buildStream(seed, [&](std::string& out, std::mt19937& random) {
    line.clear();
    for (int col = 0; col < cols; ++col) {
      std::uint32_t rgb = random() & 0xffffff;
      if (palette != 0) rgb = (rgb % palette) * 2654435761u & 0xffffff;
      line.push_back(rgb);
      out += "\x1b[48;2;" + std::to_string(rgb >> 16) + ";" + std::to_string((rgb >> 8) & 0xff) +
             ";" + std::to_string(rgb & 0xff) + "m";
      out += static_cast<char>('a' + col % 26);
    }
    out += "\x1b[m\r\n";
  });
  return {name, std::move(stream), line, {}};
}

// A bijection on 24 bits that scatters consecutive indices over the whole colour space.
std::uint32_t scatteredColour(std::uint32_t index) {
  std::uint32_t x = index & 0xffffff;
  x ^= x >> 13;
  x = (x * 0x5bd1e9u) & 0xffffff;
  x ^= x >> 11;
  x = (x * 0x2c1b3du) & 0xffffff;
  x ^= x >> 12;
  return x;
}

// Every cell a colour the engine has never seen: about 2.4 million distinct true-colour
// backgrounds, far more than the screen and scrollback hold, so interning meets a new colour
// on every cell, with old ones falling out of scrollback all the time.
Workload trueColourAllNew() {
  constexpr std::size_t bytes = std::size_t{48} << 20;
  std::vector<std::uint32_t> line;
  std::string stream;
  stream.reserve(bytes + 2048);
  std::uint32_t index = 0;
  while (stream.size() < bytes) {
    line.clear();
    for (int col = 0; col < cols; ++col) {
      const std::uint32_t rgb = scatteredColour(index++);
      line.push_back(rgb);
      stream += "\x1b[48;2;" + std::to_string(rgb >> 16) + ";" + std::to_string((rgb >> 8) & 0xff) +
                ";" + std::to_string(rgb & 0xff) + "m";
      stream += static_cast<char>('a' + col % 26);
    }
    stream += "\x1b[m\r\n";
  }
  return {"TrueColourAllNew", std::move(stream), line, {}, true};
}

// A true-colour foreground and background on every cell, as prompts, themes and dashboards send
// them: the pairs drawn from `palette` distinct ones, or (0) every cell a pair never seen
// before, about 1.2 million of them, more than the screen and scrollback hold.
Workload trueColourPairs(const char* name, unsigned seed, std::uint32_t palette) {
  const std::size_t bytes = palette == 0 ? std::size_t{48} << 20 : streamBytes;
  std::vector<std::uint32_t> line;
  std::string stream;
  stream.reserve(bytes + 4096);
  std::mt19937 random(seed);
  std::uint32_t index = 0;
  while (stream.size() < bytes) {
    line.clear();
    for (int col = 0; col < cols; ++col) {
      const std::uint32_t pair = palette == 0 ? index++ : random() % palette;
      const std::uint32_t fg = scatteredColour(pair ^ 0x5a5a5a);
      const std::uint32_t bg = scatteredColour(pair);
      line.push_back(pairValue(fg, bg));
      stream += "\x1b[38;2;" + rgbParameters(fg) + ";48;2;" + rgbParameters(bg) + "m";
      stream += static_cast<char>('a' + col % 26);
    }
    stream += "\x1b[m\r\n";
  }
  return {name, std::move(stream), line, {}, palette == 0, Workload::Channel::both};
}

// True-colour foregrounds drawn from 40,000, on every cell of as many lines as the scrollback
// keeps: far more colours than any cache of recent ones holds, so a colour that comes back must
// be found among those its earlier cells still hold. Every cell's colour is checked.
Workload trueColourScrollback() {
  constexpr std::uint32_t palette = 40'000;
  constexpr int lines = scrollbackLines - rows - 1;
  std::vector<std::uint32_t> colours;
  colours.reserve(static_cast<std::size_t>(lines) * cols);
  std::string stream;
  stream.reserve(static_cast<std::size_t>(lines) * cols * 22);
  std::mt19937 random(12);
  std::vector<std::uint32_t> line;
  for (int row = 0; row < lines; ++row) {
    line.clear();
    for (int col = 0; col < cols; ++col) {
      const std::uint32_t rgb = scatteredColour(random() % palette);
      line.push_back(rgb);
      colours.push_back(rgb);
      stream += "\x1b[38;2;" + rgbParameters(rgb) + "m";
      stream += static_cast<char>('A' + col % 26);
    }
    stream += "\x1b[m\r\n";
  }
  everyForeground["TrueColourScrollback"] = std::move(colours);
  return {"TrueColourScrollback", std::move(stream), line, {}, true, Workload::Channel::foreground};
}

Workload mixedUnicode() {
  // CJK, emoji (with a skin tone, a ZWJ family and a flag), accented Latin with combining
  // marks, Greek, Devanagari and plain ASCII.
  static const char* const pieces[] = {"中文字符",
                                       "日本語",
                                       "한국어",
                                       "👍🏽",
                                       "👨‍👩‍👧",
                                       "🇯🇵",
                                       "e\xcc\x81",
                                       "a\xcc\x88\xcc\x81",
                                       "αβγδ",
                                       "plain ",
                                       "क्षि",
                                       "❤️"};
  std::string last;
  std::string stream = buildStream(4, [&](std::string& out, std::mt19937& random) {
    last.clear();
    for (int width = 0; width < 70; width += 6) last += pieces[random() % std::size(pieces)];
    out += last + "\r\n";
  });
  std::u32string text;
  for (std::size_t i = 0; i < last.size();) {
    const auto byte = static_cast<unsigned char>(last[i]);
    const int length = byte < 0x80 ? 1 : byte < 0xe0 ? 2 : byte < 0xf0 ? 3 : 4;
    char32_t code = length == 1 ? byte : byte & (0x3f >> (length - 1));
    for (int k = 1; k < length; ++k)
      code = (code << 6) | (static_cast<unsigned char>(last[i + k]) & 0x3f);
    text += code;
    i += static_cast<std::size_t>(length);
  }
  return {"MixedUnicode", std::move(stream), {}, text};
}

// A cursor position and a run of 1 to `longestRun` letters, over and over: one letter is how a
// full-screen program repaints scattered cells.
Workload cursorMotion(const char* name, unsigned seed, int longestRun) {
  return {name,
          buildStream(seed,
                      [longestRun](std::string& out, std::mt19937& random) {
                        out += "\x1b[" + std::to_string(1 + random() % rows) + ";" +
                               std::to_string(1 + random() % cols) + "H";
                        const int length =
                            longestRun == 1 ? 1 : 1 + static_cast<int>(random() % longestRun);
                        for (int i = 0; i < length; ++i)
                          out += static_cast<char>('a' + random() % 26);
                      }),
          {},
          {}};
}

Workload regionScrolling() {
  return {"RegionScrolling",
          buildStream(
              6,
              [](std::string& out, std::mt19937& random) {
                appendPrintable(out, random, 10 + static_cast<int>(random() % 70));
                out += "\r\n";
              },
              "\x1b[5;20r\x1b[20;1H"),
          {},
          {}};
}

// One woman and 100,000 more joined to her by zero-width joiners: a cluster without end, which
// every engine caps. The text after it must still land on the line below.
Workload joinerFlood() {
  std::string stream = "\x1b[20;1H\xf0\x9f\x91\xa9";
  for (int unit = 0; unit < 100'000; ++unit) stream += "\xe2\x80\x8d\xf0\x9f\x91\xa9";
  stream += "\r\nthe joiners end here\r\n";
  return {"JoinerFlood", std::move(stream), {}, U"the joiners end here"};
}

// By name, so that a counting run builds only the workload it feeds.
struct WorkloadMaker {
  const char* name;
  Workload (*make)();
};
constexpr WorkloadMaker workloadMakers[] = {
    {"PlainText", plainText},
    {"Colour256Cells", colour256},
    {"Colour256StyledPairs", colour256Styled},
    {"TrueColour4096", [] { return trueColour("TrueColour4096", 3, 4096); }},
    {"TrueColourOver65535", [] { return trueColour("TrueColourOver65535", 7, 0); }},
    {"TrueColourAllNew", trueColourAllNew},
    {"TrueColourPairs4096", [] { return trueColourPairs("TrueColourPairs4096", 10, 4096); }},
    {"TrueColourPairsAllNew", [] { return trueColourPairs("TrueColourPairsAllNew", 11, 0); }},
    {"TrueColourScrollback", trueColourScrollback},
    {"MixedUnicode", mixedUnicode},
    {"CursorMotion", [] { return cursorMotion("CursorMotion", 5, 8); }},
    {"CursorMotionLetter", [] { return cursorMotion("CursorMotionLetter", 9, 1); }},
    {"RegionScrolling", regionScrolling},
    {"JoinerFlood", joinerFlood}};

const std::vector<Workload>& workloads() {
  static const std::vector<Workload> all = [] {
    std::vector<Workload> made;
    for (const WorkloadMaker& maker : workloadMakers) made.push_back(maker.make());
    return made;
  }();
  return all;
}

// ----- engines -----------------------------------------------------------------------------

// A cell as the checks see it: its characters and a colour key (0 for the default colour).
struct Cell {
  std::u32string text;
  std::uint64_t fg = 0;
  std::uint64_t bg = 0;
};
using Screen = std::vector<std::vector<Cell>>;

std::u32string decodeUtf8(const std::string& text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    const int length = byte < 0x80 ? 1 : byte < 0xe0 ? 2 : byte < 0xf0 ? 3 : 4;
    char32_t code = length == 1 ? byte : byte & (0x3f >> (length - 1));
    for (int k = 1; k < length && i + static_cast<std::size_t>(k) < text.size(); ++k)
      code =
          (code << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3f);
    out += code;
    i += static_cast<std::size_t>(length);
  }
  return out;
}

class Engine {
public:
  virtual ~Engine() = default;
  virtual void feed(const char* bytes, std::size_t length) = 0;
  virtual Screen screen() = 0;
  // Empty when every cell of the scrollback and screen shows the workload's foreground (only
  // Vantrel is asked: the peers keep their scrollback each in their own form).
  virtual std::string checkEveryForeground(const Workload&) { return {}; }
};

class VantrelEngine final : public Engine {
public:
  VantrelEngine() {
    vantrel::TerminalOptions options;
    options.cols = cols;
    options.rows = rows;
    options.scrollback = scrollbackLines;
    _terminal = std::make_unique<vantrel::Terminal>(_delegate, options);
  }
  void feed(const char* bytes, std::size_t length) override {
    _terminal->terminalLock().with([&] {
      _terminal->feed(
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes), length));
    });
  }
  Screen screen() override {
    return _terminal->terminalLock().with([&] {
      Screen out(rows, std::vector<Cell>(cols));
      auto& buffer = _terminal->buffer();
      for (int row = 0; row < rows; ++row) {
        const auto& line = buffer.lines()[buffer.yBase() + row];
        for (int col = 0; col < cols && col < line.count(); ++col) {
          const vantrel::CharData cell = line[col];
          Cell& into = out[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)];
          if (!(cell.isSimpleRune() && cell.code == 0)) into.text = decodeUtf8(cell.getText());
          into.fg = key(cell.attribute.fg);
          into.bg = key(cell.attribute.bg);
        }
      }
      return out;
    });
  }

  std::string checkEveryForeground(const Workload& workload) override {
    return _terminal->terminalLock().with([&]() -> std::string {
      auto& buffer = _terminal->buffer();
      const auto found = everyForeground.find(workload.name);
      if (found == everyForeground.end()) return {};
      const std::vector<std::uint32_t>& colours = found->second;
      std::size_t wrong = 0;
      for (std::size_t at = 0; at < colours.size(); ++at) {
        const auto row = static_cast<std::int64_t>(at / cols);
        const auto col = static_cast<std::int64_t>(at % cols);
        if (row >= buffer.lines().count()) return "the scrollback lost lines";
        const vantrel::CharData cell = buffer.lines()[row][col];
        if (key(cell.attribute.fg) != 0x2000000u + colours[at] ||
            cell.code != 'A' + static_cast<int>(col % 26))
          ++wrong;
      }
      if (wrong == 0) return {};
      return std::to_string(wrong) + " cells of the scrollback and screen lost their colour";
    });
  }

private:
  static std::uint64_t key(const vantrel::Attribute::Color& color) {
    using Kind = vantrel::Attribute::Color::Kind;
    if (color.kind == Kind::ansi256) return 0x1000000u + color.code;
    if (color.kind == Kind::trueColor)
      return 0x2000000u +
             (std::uint64_t{color.red} << 16 | std::uint64_t{color.green} << 8 | color.blue);
    return 0;
  }

  std::shared_ptr<SwallowingDelegate> _delegate = std::make_shared<SwallowingDelegate>();
  std::unique_ptr<vantrel::Terminal> _terminal;
};

class LibvtermEngine final : public Engine {
public:
  LibvtermEngine() : _ring(static_cast<std::size_t>(scrollbackLines) * cols) {
    _vt = vterm_new(rows, cols);
    vterm_set_utf8(_vt, 1);
    vterm_output_set_callback(
        _vt, [](const char*, std::size_t, void*) {}, nullptr);
    _screen = vterm_obtain_screen(_vt);
    _callbacks.sb_pushline = [](int width, const VTermScreenCell* cells, void* user) {
      auto& self = *static_cast<LibvtermEngine*>(user);
      VTermScreenCell* slot = &self._ring[self._next * cols];
      std::copy_n(cells, std::min(width, cols), slot);
      self._next = (self._next + 1) % scrollbackLines;
      return 1;
    };
    vterm_screen_set_callbacks(_screen, &_callbacks, this);
    vterm_screen_reset(_screen, 1);
  }
  ~LibvtermEngine() override { vterm_free(_vt); }
  void feed(const char* bytes, std::size_t length) override {
    vterm_input_write(_vt, bytes, length);
  }
  Screen screen() override {
    Screen out(rows, std::vector<Cell>(cols));
    for (int row = 0; row < rows; ++row) {
      for (int col = 0; col < cols; ++col) {
        VTermScreenCell cell{};
        vterm_screen_get_cell(_screen, VTermPos{row, col}, &cell);
        Cell& into = out[static_cast<std::size_t>(row)][static_cast<std::size_t>(col)];
        for (int k = 0; k < VTERM_MAX_CHARS_PER_CELL && cell.chars[k] != 0; ++k)
          into.text += static_cast<char32_t>(cell.chars[k]);
        into.fg = key(cell.fg);
        into.bg = key(cell.bg);
      }
    }
    return out;
  }

private:
  static std::uint64_t key(const VTermColor& color) {
    if (VTERM_COLOR_IS_DEFAULT_FG(&color) || VTERM_COLOR_IS_DEFAULT_BG(&color)) return 0;
    if (VTERM_COLOR_IS_INDEXED(&color)) return 0x1000000u + color.indexed.idx;
    return 0x2000000u + (std::uint64_t{color.rgb.red} << 16 | std::uint64_t{color.rgb.green} << 8 |
                         color.rgb.blue);
  }

  VTerm* _vt = nullptr;
  VTermScreen* _screen = nullptr;
  VTermScreenCallbacks _callbacks{};
  std::vector<VTermScreenCell> _ring;
  std::size_t _next = 0;
};

class LibtsmEngine final : public Engine {
public:
  LibtsmEngine() {
    tsm_screen_new(&_screen, nullptr, nullptr);
    tsm_screen_set_max_sb(_screen, scrollbackLines);
    tsm_screen_resize(_screen, cols, rows);
    tsm_vte_new(
        &_vte, _screen, [](tsm_vte*, const char*, std::size_t, void*) {}, nullptr, nullptr,
        nullptr);
  }
  ~LibtsmEngine() override {
    tsm_vte_unref(_vte);
    tsm_screen_unref(_screen);
  }
  void feed(const char* bytes, std::size_t length) override { tsm_vte_input(_vte, bytes, length); }
  Screen screen() override {
    Screen out(rows, std::vector<Cell>(cols));
    tsm_screen_draw(
        _screen,
        [](tsm_screen*, std::uint64_t, const std::uint32_t* ch, std::size_t length, unsigned int,
           unsigned int x, unsigned int y, const tsm_screen_attr* attr, tsm_age_t, void* data) {
          auto& screen = *static_cast<Screen*>(data);
          if (y >= static_cast<unsigned>(rows) || x >= static_cast<unsigned>(cols)) return 0;
          Cell& into = screen[y][x];
          for (std::size_t k = 0; k < length; ++k)
            if (ch[k] != 0) into.text += static_cast<char32_t>(ch[k]);
          into.fg = key(attr->fccode, attr->fr, attr->fg, attr->fb, true);
          into.bg = key(attr->bccode, attr->br, attr->bg, attr->bb, false);
          return 0;
        },
        &out);
    return out;
  }

private:
  static std::uint64_t key(int code, std::uint8_t r, std::uint8_t g, std::uint8_t b,
                           bool foreground) {
    // Codes 16 and 17 (TSM_COLOR_FOREGROUND, TSM_COLOR_BACKGROUND) are the defaults.
    if (code == (foreground ? 16 : 17)) return 0;
    if (code >= 0) return 0x1000000u + static_cast<std::uint32_t>(code);
    return 0x2000000u + (std::uint64_t{r} << 16 | std::uint64_t{g} << 8 | b);
  }

  tsm_screen* _screen = nullptr;
  tsm_vte* _vte = nullptr;
};

// ----- checks ------------------------------------------------------------------------------

std::string rowText(const std::vector<Cell>& row) {
  std::string out;
  for (const Cell& cell : row) {
    const std::u32string shown = cell.text.empty() ? U" " : cell.text;
    for (char32_t code : shown) out += code < 0x80 ? static_cast<char>(code) : '?';
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string screenText(const Screen& screen) {
  std::string out;
  for (const auto& row : screen) out += rowText(row) + "\n";
  return out;
}

// Characters every engine places alike: ASCII letters, Greek and the CJK scripts.
bool isPlainlyPlaced(char32_t code) {
  return (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z') ||
         (code >= 0x3b1 && code <= 0x3c9) || (code >= 0x3040 && code <= 0x30ff) ||
         (code >= 0x4e00 && code <= 0x9fff) || (code >= 0xac00 && code <= 0xd7a3);
}

std::u32string plainlyPlaced(const std::u32string& text) {
  std::u32string out;
  for (char32_t code : text)
    if (isPlainlyPlaced(code)) out += code;
  return out;
}

// Empty when the screen shows the workload's end; else what is wrong.
std::string checkScreen(const Workload& workload, const Screen& screen) {
  if (!workload.lastLineText.empty()) {
    std::u32string shown;
    for (int row = rows - 4; row < rows; ++row)
      for (const Cell& cell : screen[static_cast<std::size_t>(row)]) shown += cell.text;
    const std::u32string expected = plainlyPlaced(workload.lastLineText);
    const std::u32string got = plainlyPlaced(shown);
    if (got.size() < expected.size() ||
        got.compare(got.size() - expected.size(), expected.size(), expected) != 0)
      return "the last line is not on the screen";
    return {};
  }
  if (!workload.lastLineColours.empty()) {
    const auto& row = screen[rows - 2];
    const auto& colours = workload.lastLineColours;
    // Engine colour keys are below 2^26, so a pair of them fits one value.
    auto colourOf = [&](const Cell& cell) -> std::uint64_t {
      switch (workload.channel) {
      case Workload::Channel::foreground:
        return cell.fg;
      case Workload::Channel::background:
        return cell.bg;
      case Workload::Channel::both:
        return cell.fg == 0 || cell.bg == 0 ? 0 : cell.fg << 26 | cell.bg;
      }
      return 0;
    };
    for (int col = 0; col < cols; ++col) {
      const Cell& cell = row[static_cast<std::size_t>(col)];
      const std::uint64_t colour = colourOf(cell);
      if (colour == 0)
        return "cell " + std::to_string(col) + " of the last line has the default colour";
      if (col > 0) {
        const Cell& before = row[static_cast<std::size_t>(col - 1)];
        const std::uint64_t previous = colourOf(before);
        const bool sameInStream =
            colours[static_cast<std::size_t>(col)] == colours[static_cast<std::size_t>(col - 1)];
        if ((colour == previous) != sameInStream)
          return "the colours of the last line differ from the stream at column " +
                 std::to_string(col);
      }
    }
  }
  return {};
}

// ----- running and the table ---------------------------------------------------------------

const char* const engineNames[] = {"vantrel", "libvterm", "libtsm"};

std::unique_ptr<Engine> makeEngine(int engine) {
  if (engine == 0) return std::make_unique<VantrelEngine>();
  if (engine == 1) return std::make_unique<LibvtermEngine>();
  return std::make_unique<LibtsmEngine>();
}

struct Result {
  double megabytesPerSecond = 0;
  std::string problem;
  std::string text; // the final screen's text, for the agreement check
};
std::map<std::string, std::map<int, Result>> results;

// One pass of the whole stream; the instruction count is taken over this function alone.
[[gnu::noinline]] void feedPass(Engine& engine, const std::string& stream) {
  for (std::size_t at = 0; at < stream.size(); at += batchBytes)
    engine.feed(stream.data() + at, std::min(batchBytes, stream.size() - at));
}

void feedWorkload(benchmark::State& state, const Workload& workload, int engineIndex) {
  auto engine = makeEngine(engineIndex);
  const std::string& stream = workload.stream;
  bool fed = false;
  for (auto _ : state) {
    if (workload.freshEngineEachPass && fed) {
      state.PauseTiming();
      engine = makeEngine(engineIndex);
      state.ResumeTiming();
    }
    fed = true;
    feedPass(*engine, stream);
    benchmark::ClobberMemory();
  }
  const double total = static_cast<double>(stream.size()) * static_cast<double>(state.iterations());
  state.counters["MB"] = benchmark::Counter(total / 1e6, benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(total));

  const Screen screen = engine->screen();
  Result& result = results[workload.name][engineIndex];
  result.problem = checkScreen(workload, screen);
  if (result.problem.empty()) result.problem = engine->checkEveryForeground(workload);
  result.text = screenText(screen);
  if (!result.problem.empty()) state.SkipWithError(result.problem.c_str());
}

// Keeps the console report and notes each run's rate (the median of repetitions) for the table.
class TableReporter final : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      const auto slash = name.find('/');
      if (slash == std::string::npos || run.error_occurred) continue;
      // With repetitions the table shows the median; the other aggregates are not rates.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      const auto counter = run.counters.find("MB");
      if (counter == run.counters.end()) continue;
      const std::string workload = name.substr(0, slash);
      const std::string engine = name.substr(slash + 1);
      for (int i = 0; i < 3; ++i)
        if (engine.rfind(engineNames[i], 0) == 0)
          results[workload][i].megabytesPerSecond = counter->second.value;
    }
  }
};

void printTable() {
  std::printf("\n%-22s %10s %10s %10s %8s  %s\n", "workload (80x24)", "vantrel", "libvterm",
              "libtsm", "ratio", "screens");
  for (const Workload& workload : workloads()) {
    auto& row = results[workload.name];
    const double best = std::max(row[1].megabytesPerSecond, row[2].megabytesPerSecond);
    std::string screens = "checked";
    for (int i = 0; i < 3; ++i)
      if (!row[i].problem.empty()) screens = std::string(engineNames[i]) + ": " + row[i].problem;
    // ASCII-only workloads leave the same text on every engine's screen.
    if (workload.lastLineText.empty() && screens == "checked")
      for (int i = 1; i < 3; ++i)
        if (row[i].text != row[0].text)
          screens = std::string(engineNames[i]) + " shows other text than vantrel";
    std::printf("%-22s %10.1f %10.1f %10.1f %7.2fx  %s\n", workload.name.c_str(),
                row[0].megabytesPerSecond, row[1].megabytesPerSecond, row[2].megabytesPerSecond,
                best > 0 ? row[0].megabytesPerSecond / best : 0.0, screens.c_str());
  }
  std::printf("MB/s in 10^6 bytes per second; ratio = vantrel / best peer.\n");
}

// ----- instruction counts ------------------------------------------------------------------

// The child of a counting run: one pass of one workload on a fresh engine, then the screen
// check. Prints the problem, if any, and fails with it.
int countOne(const std::string& which) {
  const auto slash = which.find('/');
  if (slash == std::string::npos) return 2;
  const std::string name = which.substr(0, slash);
  const std::string engineName = which.substr(slash + 1);
  for (const WorkloadMaker& maker : workloadMakers) {
    if (name != maker.name) continue;
    const Workload workload = maker.make();
    for (int index = 0; index < 3; ++index) {
      if (engineName != engineNames[index]) continue;
      auto engine = makeEngine(index);
      feedPass(*engine, workload.stream);
      const Screen screen = engine->screen();
      std::string problem = checkScreen(workload, screen);
      if (problem.empty()) problem = engine->checkEveryForeground(workload);
      // Text and colours of every cell, to compare one build's final screen with another's.
      std::string cells;
      for (const auto& row : screen)
        for (const Cell& cell : row)
          cells += std::string(cell.text.begin(), cell.text.end()) + '\0' +
                   std::to_string(cell.fg) + ',' + std::to_string(cell.bg) + ';';
      std::printf("screen-text-hash %016zx\n", std::hash<std::string>{}(cells));
      std::printf("stream-bytes %zu\n", workload.stream.size());
      if (!problem.empty()) {
        std::printf("screen-problem %s\n", problem.c_str());
        return 1;
      }
      return 0;
    }
  }
  return 2;
}

struct Count {
  double instructions = 0; // per byte of the stream
  std::string problem;
  std::string textHash; // of the final screen's text and colours
};

// Runs countOne under callgrind, counting only inside feedPass.
Count countUnderCallgrind(const std::string& which, std::size_t streamSize) {
  const std::string command =
      "valgrind --tool=callgrind --callgrind-out-file=/dev/null --collect-atstart=no "
      "'--toggle-collect=*feedPass*' /proc/" +
      std::to_string(getpid()) + "/exe --count-one=" + which + " 2>&1";
  Count count;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    count.problem = "cannot start valgrind";
    return count;
  }
  char line[4096];
  bool collected = false;
  while (std::fgets(line, sizeof line, pipe)) {
    const std::string text = line;
    if (const auto at = text.find("Collected :"); at != std::string::npos) {
      count.instructions =
          std::strtod(text.c_str() + at + 11, nullptr) / static_cast<double>(streamSize);
      collected = true;
    } else if (text.rfind("screen-problem ", 0) == 0) {
      count.problem = text.substr(15, text.size() - 16);
    } else if (text.rfind("screen-text-hash ", 0) == 0) {
      count.textHash = text.substr(17, text.size() - 18);
    }
  }
  const int status = pclose(pipe);
  if (!collected && count.problem.empty())
    count.problem = status == 0 ? "no count (is valgrind installed?)" : "the run failed";
  return count;
}

// Instructions per byte of each engine on each workload, three runs at a time, and the ratio
// best peer / Vantrel (higher is better for Vantrel).
int printInstructionTable() {
  std::map<std::string, std::map<int, Count>> counts;
  std::vector<std::pair<std::string, int>> jobs;
  for (const WorkloadMaker& maker : workloadMakers)
    for (int engine = 0; engine < 3; ++engine) jobs.emplace_back(maker.name, engine);
  std::map<std::string, std::size_t> sizes;
  for (const Workload& workload : workloads()) sizes[workload.name] = workload.stream.size();
  std::mutex lock;
  std::size_t next = 0;
  std::vector<std::thread> workers;
  for (int worker = 0; worker < 3; ++worker)
    workers.emplace_back([&] {
      for (;;) {
        std::pair<std::string, int> job;
        {
          std::lock_guard guard(lock);
          if (next == jobs.size()) return;
          job = jobs[next++];
        }
        Count count =
            countUnderCallgrind(job.first + "/" + engineNames[job.second], sizes[job.first]);
        std::lock_guard guard(lock);
        counts[job.first][job.second] = std::move(count);
      }
    });
  for (std::thread& worker : workers) worker.join();

  std::printf("\n%-22s %10s %10s %10s %8s  %s\n", "workload (80x24)", "vantrel", "libvterm",
              "libtsm", "ratio", "screens");
  int status = 0;
  for (const WorkloadMaker& maker : workloadMakers) {
    auto& row = counts[maker.name];
    double best = 0;
    for (int i = 1; i < 3; ++i)
      if (row[i].instructions > 0 && (best == 0 || row[i].instructions < best))
        best = row[i].instructions;
    std::string screens = "checked";
    for (int i = 0; i < 3; ++i)
      if (!row[i].problem.empty()) {
        screens = std::string(engineNames[i]) + ": " + row[i].problem;
        status = 1;
      }
    if (screens == "checked") screens += ", vantrel's " + row[0].textHash;
    std::printf("%-22s %10.1f %10.1f %10.1f %7.2fx  %s\n", maker.name, row[0].instructions,
                row[1].instructions, row[2].instructions,
                row[0].instructions > 0 ? best / row[0].instructions : 0.0, screens.c_str());
  }
  std::printf("Instructions per byte of input (callgrind, one pass on a fresh engine); "
              "ratio = best peer / vantrel.\n");
  return status;
}

} // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument.rfind("--count-one=", 0) == 0) return countOne(argument.substr(12));
    if (argument == "--instructions") return printInstructionTable();
  }
  // Workloads are made on first use: listing the cases must not build megabytes of streams.
  for (std::size_t index = 0; index < std::size(workloadMakers); ++index)
    for (int engine = 0; engine < 3; ++engine)
      benchmark::RegisterBenchmark(
          (std::string(workloadMakers[index].name) + "/" + engineNames[engine]).c_str(),
          [index, engine](benchmark::State& state) {
            feedWorkload(state, workloads()[index], engine);
          })
          ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (!results.empty()) printTable();
  return 0;
}
