// RelayOutbox: the bounded queue of relay frames and its one-at-a-time sending.
#include "Tavrin/relay/RelayOutbox.hpp"

namespace tavrin {

void RelayOutbox::open() {
  close();
  _open = true;
}

void RelayOutbox::close() {
  _open = false;
  _waiting.clear();
  _sending = false;
  ++_generation; // a completion of the old link changes nothing
  _depth.store(0, std::memory_order_relaxed);
}

bool RelayOutbox::enqueue(ossel::RelayOutbound frame) {
  if (!_open) return false;
  _depth.fetch_add(1, std::memory_order_relaxed);
  _waiting.push_back(std::move(frame));
  if (_waiting.size() > capacity) {
    _waiting.pop_front();
    decrement();
  }
  pump();
  return true;
}

void RelayOutbox::decrement() {
  int current = _depth.load(std::memory_order_relaxed);
  while (current > 0 && !_depth.compare_exchange_weak(current, current - 1)) {
  }
}

void RelayOutbox::pump() {
  if (_sending || _waiting.empty() || !_open) return;
  _sending = true;
  ossel::RelayOutbound frame = std::move(_waiting.front());
  _waiting.pop_front();
  const std::uint64_t generation = _generation;
  _sender(std::move(frame), [this, generation] {
    if (generation != _generation) return;
    _sending = false;
    decrement();
    pump();
  });
}

} // namespace tavrin
