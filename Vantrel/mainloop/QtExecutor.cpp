// Qt event-loop executor. Queued invocations on one receiver are delivered in posting order,
// which gives the serial order the interface promises.
#include "Vantrel/mainloop/QtExecutor.hpp"

#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <cstdlib>

namespace vantrel {

QtExecutor::QtExecutor(QObject* context) : _context(context), _anchor(new QObject) {
  if (context != nullptr) _anchor->moveToThread(context->thread());
}

QtExecutor::~QtExecutor() {
  if (_anchor->thread() == QThread::currentThread())
    delete _anchor;
  else
    _anchor->deleteLater();
}

void QtExecutor::async(Task task) {
  QMetaObject::invokeMethod(
      _anchor,
      [context = _context, task = std::move(task)]() mutable {
        if (context) task();
      },
      Qt::QueuedConnection);
}

void QtExecutor::sync(Task task) {
  if (isCurrent()) {
    std::abort(); // would wait for itself
  }
  postAndWait(*this, std::move(task));
}

bool QtExecutor::isCurrent() const {
  // The context may be looked at only on its own thread, which is the anchor's.
  return _anchor->thread() == QThread::currentThread() && !_context.isNull();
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
