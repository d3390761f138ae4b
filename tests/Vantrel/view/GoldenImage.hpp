// Compares a rendering with a committed golden image: each channel may differ by 2, and at most
// 0.1 % of the pixels may differ more. A failure writes the actual image and a diff image next
// to each other; goldens are rewritten only when PELLMOOR_UPDATE_GOLDENS=1.
#pragma once

#include <QImage>
#include <string>

namespace vantrel::testing {

struct GoldenResult {
  bool passed = false;
  std::string message;
};

// name: the file name without extension under tests/data/view/golden.
GoldenResult compareWithGolden(const QImage& actual, const std::string& name);

} // namespace vantrel::testing
