// Writes a given number of bytes of terminal output as fast as it can: plain text lines, or
// dense SGR output with a 256-colour foreground on every cell.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

std::string plainText() {
  std::string text;
  for (int line = 0; text.size() < (1 << 20); ++line) {
    for (int col = 0; col < 79; ++col) {
      text += static_cast<char>('!' + (line + col) % 94);
    }
    text += '\n';
  }
  return text;
}

std::string denseSgr() {
  std::string text;
  for (int line = 0; text.size() < (1 << 20); ++line) {
    for (int col = 0; col < 80; ++col) {
      text += "\x1b[38;5;" + std::to_string((line * 80 + col) % 256) + "m";
      text += static_cast<char>('A' + (line + col) % 26);
    }
    text += "\x1b[0m\n";
  }
  return text;
}

} // namespace

int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "plain";
  std::uint64_t remaining = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
  const std::string chunk = kind == "sgr" ? denseSgr() : plainText();
  while (remaining > 0) {
    const std::size_t size =
        remaining < chunk.size() ? static_cast<std::size_t>(remaining) : chunk.size();
    std::size_t offset = 0;
    while (offset < size) {
      const ssize_t n = write(STDOUT_FILENO, chunk.data() + offset, size - offset);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return 1;
      }
      offset += static_cast<std::size_t>(n);
    }
    remaining -= size;
  }
  return 0;
}
