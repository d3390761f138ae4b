// RelayOutbox: the bounded queue of relay frames, its pipelined sending and the workers
// that make costly frames in their place.
#include "Tavrin/relay/RelayOutbox.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin {

// A few threads taking tasks in order; the destructor waits for the running ones and drops the
// rest.
class RelayOutbox::Workers {
public:
  Workers() {
    const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
    const unsigned count = std::clamp(cores - 1, 2u, 4u);
    for (unsigned i = 0; i < count; ++i) _threads.emplace_back([this] { work(); });
  }
  ~Workers() {
    {
      std::lock_guard lock(_mutex);
      _stopping = true;
    }
    _wake.notify_all();
    for (auto& thread : _threads) thread.join();
  }
  void run(std::function<void()> task) {
    {
      std::lock_guard lock(_mutex);
      _tasks.push_back(std::move(task));
    }
    _wake.notify_one();
  }

private:
  void work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(_mutex);
        _wake.wait(lock, [&] { return _stopping || !_tasks.empty(); });
        if (_stopping) return;
        task = std::move(_tasks.front());
        _tasks.pop_front();
      }
      task();
    }
  }

  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<std::function<void()>> _tasks;
  bool _stopping = false;
  std::vector<std::thread> _threads;
};

RelayOutbox::RelayOutbox(Sender sender, Poster post)
    : _sender(std::move(sender)), _post(std::move(post)) {}

RelayOutbox::~RelayOutbox() {
  _self.reset();
  _workers.reset();
}

void RelayOutbox::open() {
  close();
  _open = true;
}

void RelayOutbox::close() {
  _open = false;
  _waiting.clear();
  _inFlight = 0;
  ++_generation; // a completion of the old link changes nothing
  _depth.store(0, std::memory_order_relaxed);
}

bool RelayOutbox::enqueue(ossel::RelayOutbound frame) {
  if (!_open) return false;
  push(Entry{++_nextId, std::move(frame)});
  pump();
  return true;
}

bool RelayOutbox::enqueueMade(Maker make, std::function<void(const ossel::RelayOutbound&)> ready) {
  if (!_open) return false;
  if (!_post) {
    auto frame = make();
    if (!frame) return true;
    if (ready) ready(*frame);
    return enqueue(std::move(*frame));
  }
  const std::uint64_t id = ++_nextId;
  push(Entry{id, std::nullopt});
  if (!_workers) _workers = std::make_unique<Workers>();
  _workers->run([weak = std::weak_ptr<RelayOutbox*>(_self), post = _post, generation = _generation,
                 id, make = std::move(make), ready = std::move(ready)]() mutable {
    auto frame = make();
    post([weak, generation, id, frame = std::move(frame), ready = std::move(ready)]() mutable {
      if (auto self = weak.lock()) (*self)->made(generation, id, std::move(frame), ready);
    });
  });
  return true;
}

void RelayOutbox::push(Entry entry) {
  _depth.fetch_add(1, std::memory_order_relaxed);
  _waiting.push_back(std::move(entry));
  if (_waiting.size() > capacity) {
    _waiting.pop_front(); // a frame still being made is forgotten with its place
    decrement();
  }
}

void RelayOutbox::made(std::uint64_t generation, std::uint64_t id,
                       std::optional<ossel::RelayOutbound> frame,
                       const std::function<void(const ossel::RelayOutbound&)>& ready) {
  if (generation != _generation) return;
  auto entry = std::find_if(_waiting.begin(), _waiting.end(),
                            [&](const Entry& waiting) { return waiting.id == id; });
  if (entry == _waiting.end()) return; // pushed out meanwhile
  if (!frame) {
    _waiting.erase(entry);
    decrement();
  } else {
    if (ready) ready(*frame);
    entry->frame = std::move(frame);
  }
  pump();
}

void RelayOutbox::decrement() {
  int current = _depth.load(std::memory_order_relaxed);
  while (current > 0 && !_depth.compare_exchange_weak(current, current - 1)) {
  }
}

void RelayOutbox::pump() {
  while (_open && _inFlight < maxInFlight && !_waiting.empty() && _waiting.front().frame) {
    ++_inFlight;
    ossel::RelayOutbound frame = std::move(*_waiting.front().frame);
    _waiting.pop_front();
    const std::uint64_t generation = _generation;
    // The sender may complete at once, re-entering pump; the loop re-reads the state after it.
    _sender(std::move(frame), [this, generation] {
      if (generation != _generation) return;
      --_inFlight;
      decrement();
      pump();
    });
  }
}

} // namespace tavrin
