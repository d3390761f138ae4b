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
  _lanes.clear();
  _turns.clear();
  _waitingCount = 0;
  _inFlight = 0;
  ++_generation; // a completion of the old link changes nothing
  _depth.store(0, std::memory_order_relaxed);
}

std::string RelayOutbox::laneOf(const ossel::RelayOutbound& frame) {
  const auto* msg = std::get_if<ossel::RelayOutbound::Msg>(&frame.value());
  return msg ? "d" + msg->to : std::string();
}

bool RelayOutbox::enqueue(ossel::RelayOutbound frame) {
  if (!_open) return false;
  // Named first: an argument list may move the frame before reading its lane.
  const std::string lane = laneOf(frame);
  push(lane, Entry{++_nextId, std::move(frame)});
  pump();
  return true;
}

bool RelayOutbox::enqueueMade(Maker make, std::function<void(const ossel::RelayOutbound&)> ready) {
  return enqueueMade(std::string(), std::move(make), std::move(ready));
}

bool RelayOutbox::enqueueMade(std::string lane, Maker make,
                              std::function<void(const ossel::RelayOutbound&)> ready) {
  if (!_open) return false;
  if (!_post) {
    auto frame = make();
    if (!frame) return true;
    if (ready) ready(*frame);
    return enqueue(std::move(*frame));
  }
  if (!lane.empty()) lane.insert(0, "d");
  const std::uint64_t id = ++_nextId;
  push(lane, Entry{id, std::nullopt});
  if (!_workers) _workers = std::make_unique<Workers>();
  _workers->run([weak = std::weak_ptr<RelayOutbox*>(_self), post = _post, generation = _generation,
                 lane, id, make = std::move(make), ready = std::move(ready)]() mutable {
    auto frame = make();
    post([weak, generation, lane = std::move(lane), id, frame = std::move(frame),
          ready = std::move(ready)]() mutable {
      if (auto self = weak.lock()) (*self)->made(generation, lane, id, std::move(frame), ready);
    });
  });
  return true;
}

void RelayOutbox::push(const std::string& lane, Entry entry) {
  _depth.fetch_add(1, std::memory_order_relaxed);
  auto& queue = _lanes[lane];
  if (queue.empty()) _turns.push_back(lane);
  queue.push_back(std::move(entry));
  if (++_waitingCount <= capacity) return;
  // The oldest waiting frame is at the front of some lane; a frame still being made is
  // forgotten with its place.
  auto oldest = _lanes.begin();
  for (auto it = _lanes.begin(); it != _lanes.end(); ++it)
    if (it->second.front().id < oldest->second.front().id) oldest = it;
  oldest->second.pop_front();
  --_waitingCount;
  if (oldest->second.empty()) {
    _turns.erase(std::find(_turns.begin(), _turns.end(), oldest->first));
    _lanes.erase(oldest);
  }
  decrement();
}

void RelayOutbox::made(std::uint64_t generation, const std::string& lane, std::uint64_t id,
                       std::optional<ossel::RelayOutbound> frame,
                       const std::function<void(const ossel::RelayOutbound&)>& ready) {
  if (generation != _generation) return;
  auto queue = _lanes.find(lane);
  if (queue == _lanes.end()) return;
  auto entry = std::find_if(queue->second.begin(), queue->second.end(),
                            [&](const Entry& waiting) { return waiting.id == id; });
  if (entry == queue->second.end()) return; // pushed out meanwhile
  if (!frame) {
    queue->second.erase(entry);
    --_waitingCount;
    if (queue->second.empty()) {
      _turns.erase(std::find(_turns.begin(), _turns.end(), lane));
      _lanes.erase(queue);
    }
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
  while (_open && _inFlight < maxInFlight) {
    // The first lane in turn whose next frame is made; it goes to the back of the turns.
    auto turn = std::find_if(_turns.begin(), _turns.end(),
                             [&](const std::string& lane) { return _lanes[lane].front().frame; });
    if (turn == _turns.end()) return;
    const std::string lane = std::move(*turn);
    _turns.erase(turn);
    auto queue = _lanes.find(lane);
    ossel::RelayOutbound frame = std::move(*queue->second.front().frame);
    queue->second.pop_front();
    --_waitingCount;
    if (queue->second.empty())
      _lanes.erase(queue);
    else
      _turns.push_back(lane);
    ++_inFlight;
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
