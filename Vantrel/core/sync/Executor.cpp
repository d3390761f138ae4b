/*
 * Posts a task to an executor and blocks the caller until it ran or was discarded. The closure
 * signals a shared completion after the task, and its token signals again when destroyed, which
 * covers a closure that never ran. What the task threw is carried back and rethrown in the caller.
 */
#include "Vantrel/core/sync/Executor.hpp"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace vantrel {

namespace {

struct Completion {
  std::mutex mutex;
  std::condition_variable condition;
  bool done = false;

  void finish() {
    std::lock_guard guard(mutex);
    done = true;
    condition.notify_one();
  }
  void wait() {
    std::unique_lock guard(mutex);
    condition.wait(guard, [&] { return done; });
  }
};

// Held only by the posted closure: an executor that destroys the closure unrun (a stopped
// queue, a destroyed context) still wakes the caller.
struct CompletionToken {
  explicit CompletionToken(std::shared_ptr<Completion> completion)
      : completion(std::move(completion)) {}
  CompletionToken(const CompletionToken&) = delete;
  CompletionToken& operator=(const CompletionToken&) = delete;
  ~CompletionToken() { completion->finish(); }

  std::shared_ptr<Completion> completion;
};

} // namespace

void postAndWait(Executor& executor, Executor::Task task) {
  std::exception_ptr failure;
  auto completion = std::make_shared<Completion>();
  auto token = std::make_shared<CompletionToken>(completion);
  executor.async([token, &task, &failure] {
    try {
      task();
    } catch (...) {
      failure = std::current_exception();
    }
    token->completion->finish();
  });
  // The caller's own token must go before the wait: while it lived, an unrun closure's destruction
  // would not reach the token's destructor, and the wait would never end.
  token.reset();
  completion->wait();
  if (failure) std::rethrow_exception(failure);
}

} // namespace vantrel
