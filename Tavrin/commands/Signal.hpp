// Signal: a process-local notification without widgets: receivers connect, a sender posts.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace tavrin::commands {

template <class... Args> class Signal {
public:
  using Slot = std::function<void(Args...)>;
  void connect(Slot slot) { _slots.push_back(std::move(slot)); }
  // Receivers connected while it runs hear the next post.
  void post(Args... arguments) const {
    auto connected = _slots;
    for (const auto& slot : connected) slot(arguments...);
  }
  bool isConnected() const { return !_slots.empty(); }

private:
  std::vector<Slot> _slots;
};

} // namespace tavrin::commands
