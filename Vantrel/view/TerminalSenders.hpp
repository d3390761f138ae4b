// The lock-protected road into the view: the feed sender carries a child's output into the
// terminal from any thread. It keeps its behaviour as callbacks the view installs once; before
// that, bytes are dropped.
#pragma once

#include "Vantrel/core/sync/Locked.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace vantrel::view {

using ByteArray = std::vector<std::uint8_t>;

class TerminalFeedSender {
public:
  struct Callbacks {
    std::function<void(ByteArray)> feedBytes;
    std::function<void(std::string_view)> feedText;
  };

  void configure(Callbacks callbacks);
  void feed(std::span<const std::uint8_t> bytes);
  void feed(ByteArray bytes);
  void feed(std::string_view text);

private:
  Locked<Callbacks> _state;
};

} // namespace vantrel::view
