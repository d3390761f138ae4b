// ScrollbackBuffer: the trim rule (only past twice the capacity, down to the capacity).
#include "Ossel/protocol/ScrollbackBuffer.hpp"

#include <gtest/gtest.h>

namespace ossel {
namespace {

// Checks a byte buffer whose store may grow to twice its capacity before it is cut back to the
// newest capacity bytes. contents() returns no more than the last capacity bytes even while more
// are stored, so the tests compare storedBytes() and contents() separately.
Bytes bytesOf(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(ScrollbackBufferTest, TrimsOnlyPastTwiceTheCapacity) {
  struct Case {
    const char* name;
    std::vector<std::string> appends;
    std::size_t stored;
    std::string contents;
  };
  // With capacity 4, "abcd" and "efgh" store 8 bytes, which is not past 2 * 4, so nothing is cut;
  // one more byte makes 9 and leaves 4.
  const Case cases[] = {
      {"new buffer", {}, 0, ""},
      {"under capacity", {"abc"}, 3, "abc"},
      {"two appends up to six", {"abc", "def"}, 6, "cdef"},
      {"exactly twice", {"abcd", "efgh"}, 8, "efgh"},
      {"one past twice trims", {"abcd", "efgh", "i"}, 4, "fghi"},
      {"one big chunk", {"123456789"}, 4, "6789"},
      {"empty append", {"ab", ""}, 2, "ab"},
      {"chunk far above", {"x", std::string(100, 'y') + "end!"}, 4, "end!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScrollbackBuffer b(4);
    for (const auto& a : c.appends) b.append(a);
    EXPECT_EQ(b.storedBytes(), c.stored);
    EXPECT_EQ(b.contents(), bytesOf(c.contents));
  }
}

TEST(ScrollbackBufferTest, CutsAtBytesNotCharacters) {
  ScrollbackBuffer b(2);
  // The literal is split because c is a hex digit and would otherwise join the \xA9 escape.
  b.append("ab\xC3\xA9"
           "c"); // "abéc": the cut falls inside é
  EXPECT_EQ(b.contents(), (Bytes{0xA9, 'c'}));
  ScrollbackBuffer c(2);
  c.append("x\xE2\x82\xAC");                    // ends a three-byte character exactly at the end
  EXPECT_EQ(c.contents(), (Bytes{0x82, 0xAC})); // continuation bytes first
}

TEST(ScrollbackBufferTest, PaneSizedBufferStaysBounded) {
  ScrollbackBuffer b(ScrollbackBuffer::paneCapacity);
  std::string chunk(4096, 'z');
  for (int i = 0; i < 300; ++i) {
    b.append(chunk);
    EXPECT_LE(b.storedBytes(), 2u * ScrollbackBuffer::paneCapacity);
  }
  // Equality needs at least paneCapacity bytes appended; the loop supplies 300 * 4096 = 1,228,800.
  EXPECT_EQ(b.contents().size(), static_cast<std::size_t>(ScrollbackBuffer::paneCapacity));
}

} // namespace
} // namespace ossel
