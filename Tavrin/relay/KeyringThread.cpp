// KeyringThread: a detached thread that takes calls from a queue until it is released.
#include "Tavrin/relay/KeyringThread.hpp"

#include "Log/Log.hpp"
#include "Vantrel/core/sync/ThreadName.hpp"

#include <exception>
#include <string>
#include <utility>

namespace tavrin {

void KeyringThread::async(Call call) {
  std::lock_guard lock(_state->mutex);
  if (_state->released) return;
  _state->calls.push_back(std::move(call));
  if (!_state->threadUp) {
    _state->threadUp = true;
    // Detached: the thread holds the state and ends once released and idle.
    std::thread(&KeyringThread::run, _state).detach();
  }
  _state->changed.notify_all();
}

bool KeyringThread::waitIdle(Clock::time_point deadline) {
  std::unique_lock lock(_state->mutex);
  return _state->changed.wait_until(lock, deadline,
                                    [&] { return _state->calls.empty() && !_state->running; });
}

bool KeyringThread::release(Clock::time_point deadline) {
  std::deque<Call> dropped;
  std::unique_lock lock(_state->mutex);
  dropped.swap(_state->calls);
  const bool idle = _state->changed.wait_until(lock, deadline, [&] { return !_state->running; });
  _state->released = true;
  _state->changed.notify_all();
  return idle;
}

void KeyringThread::run(std::shared_ptr<State> state) {
  vantrel::setCurrentThreadName(state->label);
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->changed.wait(lock, [&] { return state->released || !state->calls.empty(); });
    if (state->calls.empty()) return;
    Call call = std::move(state->calls.front());
    state->calls.pop_front();
    state->running = true;
    lock.unlock();
    std::function<void()> handOff;
    try {
      handOff = call();
    } catch (const std::exception& error) {
      pellmoor::log::write("pellmoor", "relay", pellmoor::log::Level::error,
                           "a keyring call threw: " + std::string(error.what()));
    }
    call = nullptr;
    lock.lock();
    // Under the lock, so a release that returned has seen the last hand-off.
    if (handOff && !state->released) handOff();
    state->running = false;
    state->changed.notify_all();
    lock.unlock();
    handOff = nullptr; // its captures go outside the lock
    lock.lock();
  }
}

} // namespace tavrin
