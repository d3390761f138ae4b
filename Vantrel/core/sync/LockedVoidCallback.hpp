// A replaceable callback without arguments that may be set, read and invoked from any thread.
// invoke() calls a copy taken under the lock after releasing it, so the callback may replace
// itself; a replacement takes effect from the next invoke().
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace vantrel {

class LockedVoidCallback {
public:
  using Callback = std::function<void()>;

  LockedVoidCallback() = default;
  explicit LockedVoidCallback(Callback initial);
  LockedVoidCallback(const LockedVoidCallback&) = delete;
  LockedVoidCallback& operator=(const LockedVoidCallback&) = delete;

  // An empty callback clears the holder.
  void set(Callback callback);
  // The current callback (empty when none).
  Callback callback() const;
  // Calls the current callback, if any, outside the holder's lock.
  void invoke() const;

private:
  mutable std::mutex _lock;
  std::shared_ptr<const Callback> _callback;
};

} // namespace vantrel
