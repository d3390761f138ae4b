// Streams a hostile program might print, with the memory each may cost above an idle terminal:
// endless joiners on one character, OSC field floods, an OSC over the size limit, a picture
// redrawn in place, and floods of the notices a terminal hands its host (colours, replies,
// titles, notifications). The engine's headless terminal and the application's pane both run
// the whole table.
#pragma once

#include "tests/support/PeakMemory.hpp"

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace pellmoor::testing {

inline std::string repeated(std::string_view piece, std::int64_t count) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(count));
  for (std::int64_t n = 0; n < count; ++n) out += piece;
  return out;
}

inline std::string utf8(std::initializer_list<char32_t> scalars) {
  std::string out;
  for (char32_t c : scalars) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// A 400 x 400 picture of one colour, in sixels, drawn at the saved cursor.
inline std::string sixelFrame(int colour) {
  std::string frame = "\x1b"
                      "8\x1bPq#1;2;" +
                      std::to_string(colour % 100) + ";0;0#1";
  for (int band = 0; band < 400 / 6 + 1; ++band) frame += "!400~-";
  return frame + "\x1b\\";
}

// Many short sequences: `count` copies of `before` + number + `after`.
inline std::string numbered(std::string_view before, std::string_view after, std::int64_t count) {
  std::string out;
  for (std::int64_t n = 0; n < count; ++n) {
    out += before;
    out += std::to_string(n);
    out += after;
  }
  return out;
}

// What a pane's child runs for a hostile stream in file $1: waits for "$1.go", prints the
// stream, drops the replies it never read, asks for the cursor position and writes to
// "$1.answer" how many milliseconds after the stream the answer came. Replies still arriving
// are read by one process until a tenth of a second passes without input, not by new
// processes per read, so the child's own reading does not stand for the pane's delay.
inline constexpr const char* paneAnswerScript = R"(exec 2>"$1.log"
stty -echo -icanon min 1
while [ ! -e "$1.go" ]; do sleep 0.02; done
cat "$1"
start=$(date +%s%N)
stty min 0 time 3; cat >/dev/null; stty min 0 time 1
printf '\033[6n'
while :; do got=$(tr -dc R); [ -n "$got" ] && break; done
end=$(date +%s%N)
echo $(( (end - start) / 1000000 )) > "$1.answer.tmp"
mv "$1.answer.tmp" "$1.answer"
exec sleep 120
)";

// Two panes' children for a flood beside a pane in use, both given the folder $1. The flooding
// one waits for "$1/go", cats "$1/osc104", "$1/osc4" and "$1/osc52", notes the time in
// "$1/a.streamed", asks for the cursor position once and notes its answer's time in
// "$1/a.answered". The asking one, until "$1/stop" appears, asks for the cursor position, waits
// for the answer and appends "asked answered" to "$1/b.times", then pauses a fifth of a second;
// an ask still open is the last line's lone time. Times are nanoseconds of the real-time clock;
// reads are raw with a tenth of a second's timeout, so `tr` ends soon after the reply.
inline constexpr const char* floodingPaneScript = R"sh(R="$1"
exec 2>"$R/a.log"
stty -echo -icanon min 1
while [ ! -e "$R/go" ]; do sleep 0.02; done
cat "$R/osc104" "$R/osc4" "$R/osc52"
date +%s%N > "$R/a.streamed"
stty min 0 time 1
printf '\033[6n'
while :; do got=$(tr -dc R); [ -n "$got" ] && break; done
date +%s%N > "$R/a.tmp"; mv "$R/a.tmp" "$R/a.answered"
exec sleep 600
)sh";

inline constexpr const char* askingPaneScript = R"sh(R="$1"
exec 2>"$R/b.log"
stty -echo -icanon min 0 time 1
while [ ! -e "$R/stop" ]; do
  asked=$(date +%s%N)
  printf '%s' "$asked" >> "$R/b.times"
  printf '\033[6n'
  while :; do got=$(tr -dc R); [ -n "$got" ] && break; done
  echo " $(date +%s%N)" >> "$R/b.times"
  sleep 0.2
done
exec sleep 600
)sh";

// Writes `head`, `count` copies of `piece` and `tail` to a file, a mebibyte at a time.
inline void writeRepeated(const std::filesystem::path& path, std::string_view head,
                          std::string_view piece, std::int64_t count, std::string_view tail) {
  std::ofstream file(path, std::ios::binary);
  file << head;
  const std::int64_t perBlock =
      std::max<std::int64_t>(1, mebibyte / static_cast<std::int64_t>(piece.size()));
  const std::string block = repeated(piece, perBlock);
  for (std::int64_t left = count; left > 0; left -= perBlock)
    file.write(block.data(), static_cast<std::streamsize>(std::min(left, perBlock) *
                                                          static_cast<std::int64_t>(piece.size())));
  file << tail;
}

// The flooding pane's streams in `folder`: one OSC 104 of `resetFields` indices, one OSC 4 of
// `setFields` colours and one OSC 52 of `clipboardQuads` groups of base64.
inline void writeFloodStreams(const std::filesystem::path& folder, std::int64_t resetFields,
                              std::int64_t setFields, std::int64_t clipboardQuads) {
  writeRepeated(folder / "osc104", "\x1b]104;", "1;", resetFields, "\x07");
  writeRepeated(folder / "osc4", "\x1b]4;", "1;#102030;", setFields, "\x07");
  writeRepeated(folder / "osc52", "\x1b]52;c;", "QUJD", clipboardQuads, "\x07");
}

struct PaneAsk {
  std::int64_t asked = 0;
  std::optional<std::int64_t> answered;
};

// The asking pane's record so far.
inline std::vector<PaneAsk> paneAsks(const std::filesystem::path& times) {
  std::vector<PaneAsk> found;
  std::ifstream lines(times);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    PaneAsk ask;
    if (!(fields >> ask.asked)) continue;
    if (std::int64_t answered = 0; fields >> answered) ask.answered = answered;
    found.push_back(ask);
  }
  return found;
}

// Nanoseconds of the real-time clock, as `date +%s%N` prints them.
inline std::int64_t realTimeNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

struct HostileStream {
  const char* name;
  std::function<std::string()> stream;
  std::int64_t bound;        // bytes above idle
  std::int64_t oscLimit = 0; // the terminal's OSC size limit, when not the default
  std::uint64_t droppedJoiners = 0;
};

inline std::vector<HostileStream> hostileStreams() {
  return {
      {"combining marks on one letter", [] { return "e" + repeated(utf8({0x301}), 100'000); },
       64 * mebibyte, 0, 100'000 - 31},
      {"emoji joined by zero-width joiners",
       [] {
         return utf8({0x1F44D}) + repeated(utf8({0x200D, 0x1F44D}), 50'000);
       },
       64 * mebibyte, 0, 100'000 - 31},
      {"Hangul leading jamo", [] { return repeated(utf8({0x1100}), 100'000); }, 64 * mebibyte, 0,
       100'000 - 32},
      {"consonants joined by virama",
       [] {
         return utf8({0x915}) + repeated(utf8({0x94D, 0x915}), 50'000);
       },
       64 * mebibyte, 0, 100'000 - 31},
      {"OSC 133 with a flood of separators",
       [] { return "\x1b]133;A" + std::string(16 * mebibyte, ';') + "\x07"; }, 64 * mebibyte},
      {"OSC 104 with a flood of indices",
       [] { return "\x1b]104;" + repeated("1;", 4 * mebibyte) + "\x07"; }, 64 * mebibyte},
      {"OSC 10 with a flood of queries",
       [] { return "\x1b]10;" + repeated("?;", 8 * mebibyte) + "\x07"; }, 64 * mebibyte},
      {"OSC 4 with a flood of unusable colours",
       [] { return "\x1b]4;" + repeated("1;x;", 4 * mebibyte) + "\x07"; }, 64 * mebibyte},
      // Every index and every colour changes the palette; each change is a notice to the host.
      {"OSC 104 fields and OSC 4 colours",
       [] {
         return "\x1b]104;" + repeated("1;", 2 * mebibyte) + "\x07\x1b]4;" +
                repeated("1;#102030;", 4 * mebibyte / 10) + "\x07";
       },
       64 * mebibyte},
      // Each query has a reply, written to a program that reads none of them.
      {"OSC 4 queries", [] { return "\x1b]4;" + repeated("1;?;", 64 * 1024) + "\x07"; },
       64 * mebibyte},
      {"window titles", [] { return numbered("\x1b]2;t", "\x07", 200'000); }, 64 * mebibyte},
      // Each mark is an event for whoever watches the prompt.
      {"OSC 133 prompt marks", [] { return repeated("\x1b]133;A\x07", 200'000); }, 64 * mebibyte},
      {"OSC 777 notifications",
       [] { return numbered("\x1b]777;notify;title;body ", "\x07", 100'000); }, 64 * mebibyte},
      // A clipboard write and a link, each 4 MiB: a small multiple of the payload, no copy per
      // stage.
      {"OSC 52 clipboard write", [] { return "\x1b]52;c;" + repeated("QUJD", mebibyte) + "\x07"; },
       24 * mebibyte},
      {"OSC 8 link",
       [] {
         return "\x1b]8;;https://example.com/" + std::string(4 * mebibyte, 'a') +
                "\x07link\x1b]8;;\x07";
       },
       24 * mebibyte},
      // Held whole while it may still fit, then dropped: never twice the limit.
      {"OSC over its size limit",
       [] { return "\x1b]2;" + std::string(20 * mebibyte, 'x') + "\x07"; }, 32 * mebibyte,
       16 * mebibyte},
      // Each frame is 640,000 bytes of pixels; the frames kept stay within the image limit.
      {"sixel animation redrawn in place",
       [] {
         std::string frames = "\x1b"
                              "7";
         for (int n = 0; n < 150; ++n) frames += sixelFrame(n);
         return frames;
       },
       64 * mebibyte},
  };
}

} // namespace pellmoor::testing
