// Qt event-loop executor. Queued invocations on one receiver are delivered in posting order,
// which gives the serial order the interface promises.
#include "Vantrel/mainloop/QtExecutor.hpp"

#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>

namespace vantrel {

QtExecutor::QtExecutor(QObject* context) : _context(context) {}

void QtExecutor::async(Task task) {
  QObject* context = _context.data();
  if (context == nullptr) {
    return;
  }
  QMetaObject::invokeMethod(context, std::move(task), Qt::QueuedConnection);
}

void QtExecutor::sync(Task task) {
  if (isCurrent()) {
    std::abort(); // would wait for itself
  }
  std::mutex doneMutex;
  std::condition_variable doneCondition;
  bool done = false;
  std::exception_ptr failure;
  // A context destroyed before the task runs drops the task unrun, so completion is signalled
  // when the posted closure is destroyed, run or not.
  class Signal {
  public:
    Signal(std::mutex& mutex, std::condition_variable& condition, bool& done)
        : _mutex(mutex), _condition(condition), _done(done) {}
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    ~Signal() {
      std::lock_guard guard(_mutex);
      _done = true;
      _condition.notify_one();
    }

  private:
    std::mutex& _mutex;
    std::condition_variable& _condition;
    bool& _done;
  };
  auto signal = std::make_shared<Signal>(doneMutex, doneCondition, done);
  async([signal, &task, &failure] {
    try {
      task();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  signal.reset();
  std::unique_lock guard(doneMutex);
  doneCondition.wait(guard, [&] { return done; });
  if (failure) {
    std::rethrow_exception(failure);
  }
}

bool QtExecutor::isCurrent() const {
  QObject* context = _context.data();
  return context != nullptr && context->thread() == QThread::currentThread();
}

DelayedWork QtExecutor::asyncAfter(std::chrono::nanoseconds delay, Task task) {
  auto [handle, guarded] = makeCancellable(std::move(task));
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(
      std::max(delay, std::chrono::nanoseconds::zero()));
  // The timer must be started on the context's thread.
  async([context = _context, milliseconds, guarded = std::move(guarded)]() mutable {
    if (context) {
      QTimer::singleShot(milliseconds, Qt::PreciseTimer, context.data(), std::move(guarded));
    }
  });
  return handle;
}

} // namespace vantrel
