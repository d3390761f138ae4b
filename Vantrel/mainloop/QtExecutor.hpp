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
  ~QtExecutor() override;
  QtExecutor(const QtExecutor&) = delete;
  QtExecutor& operator=(const QtExecutor&) = delete;

  void async(Task task) override;
  void sync(Task task) override;
  bool isCurrent() const override;
  DelayedWork asyncAfter(std::chrono::nanoseconds delay, Task task) override;
  TimePoint now() const override { return Clock::now(); }

private:
  // Checked only on the context's thread.
  QPointer<QObject> _context;
  // What tasks are posted to: an object of the context's thread that lives as long as this
  // executor. Posted to the context itself, a task sent from another thread while the context
  // was being deleted could be left aimed at freed memory.
  QObject* _anchor;
};

} // namespace vantrel
