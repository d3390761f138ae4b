// Callback holder: the callback lives in an immutable shared box so invoke() can run it unlocked.
#include "Vantrel/core/sync/LockedVoidCallback.hpp"

#include <utility>

namespace vantrel {

LockedVoidCallback::LockedVoidCallback(Callback initial) {
  set(std::move(initial));
}

void LockedVoidCallback::set(Callback callback) {
  std::shared_ptr<const Callback> box;
  if (callback) {
    box = std::make_shared<const Callback>(std::move(callback));
  }
  std::shared_ptr<const Callback> previous;
  {
    std::lock_guard guard(_lock);
    previous = std::exchange(_callback, std::move(box));
  }
  // The previous box is dropped here, outside the lock: its captures may own anything.
}

LockedVoidCallback::Callback LockedVoidCallback::callback() const {
  std::shared_ptr<const Callback> box;
  {
    std::lock_guard guard(_lock);
    box = _callback;
  }
  return box ? *box : Callback();
}

void LockedVoidCallback::invoke() const {
  std::shared_ptr<const Callback> box;
  {
    std::lock_guard guard(_lock);
    box = _callback;
  }
  if (box) {
    (*box)();
  }
}

} // namespace vantrel
