// Text extracted from a buffer for selections: a logical line as a list of fragments, each
// naming the row and column its text came from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

struct LineFragment {
  std::optional<std::string> text;
  int64_t line = 0;     // buffer row
  int64_t location = 0; // start column; -1 for a line break
  int64_t length = 0;   // characters of text

  // A line break: a single line feed at location -1.
  static LineFragment lineBreak(int64_t row) { return LineFragment{"\n", row, -1, 1}; }
};

class Line {
public:
  virtual ~Line() = default;
  // "[]" when empty, else "<fragments>/<length>: [" then each text followed by "][", a line
  // break shown as backslash n.
  virtual std::string debugDescription() const;
  // Appends a fragment and returns the new total length.
  virtual int64_t append(LineFragment fragment);

  const std::vector<LineFragment>& fragments() const { return _fragments; }
  int64_t length() const { return _length; }

private:
  std::vector<LineFragment> _fragments;
  int64_t _length = 0;
};

} // namespace vantrel
