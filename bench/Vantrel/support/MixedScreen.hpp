// The screen the drawing benchmarks draw, the same on the CPU and the GPU paths: 60 rows of 200
// columns of words in changing colours, bold, italic, underlines and backgrounds.
#pragma once

#include <algorithm>
#include <random>
#include <string>

namespace vantrel::bench {

// One row, from the cursor's move to it.
inline std::string mixedRow(std::mt19937& random, int row) {
  static const char* styles[] = {"0", "1", "3", "4", "7", "1;4", "4:3", "9", "2", "0"};
  std::string out = "\x1b[" + std::to_string(row + 1) + ";1H";
  int col = 0;
  while (col < 200) {
    const int length = std::min(200 - col, 3 + static_cast<int>(random() % 9));
    out += "\x1b[" + std::string(styles[random() % 10]) + ";38;5;" + std::to_string(random() % 256);
    if (random() % 4 == 0) out += ";48;5;" + std::to_string(random() % 256);
    out += "m";
    for (int i = 0; i < length; ++i) out += static_cast<char>('!' + random() % 94);
    out += "\x1b[0m";
    col += length;
  }
  return out;
}

// The whole screen with the caret hidden.
inline std::string mixedScreen(unsigned seed) {
  std::mt19937 random(seed);
  std::string out = "\x1b[H\x1b[?25l";
  for (int row = 0; row < 60; ++row) out += mixedRow(random, row);
  return out;
}

} // namespace vantrel::bench
