// The main-thread executor over the Qt event loop: tasks posted from any thread run on the thread
// that owns the given context object, in submission order; delayed tasks use the steady clock.
#pragma once

#include "Vantrel/core/sync/Executor.hpp"

#include <QObject>
#include <QPointer>

namespace vantrel {

class QtExecutor final : public Executor {
public:
  // Tasks run on the context's thread; once the context is destroyed, tasks no longer run.
  explicit QtExecutor(QObject* context);

  void async(Task task) override;
  void sync(Task task) override;
  bool isCurrent() const override;
  DelayedWork asyncAfter(std::chrono::nanoseconds delay, Task task) override;
  TimePoint now() const override { return Clock::now(); }

private:
  QPointer<QObject> _context;
};

} // namespace vantrel
