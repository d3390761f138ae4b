// SignalPipe: termination signals (SIGTERM, SIGINT, SIGHUP) end the application without asking.
// The handler only writes the signal number into a pipe; the main loop reads it and quits.
#pragma once

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace tavrin::app {

class SignalPipe {
public:
  // Installs the handlers at once (before the application object exists), so a signal during
  // start-up is kept until the main loop runs.
  SignalPipe();
  ~SignalPipe();
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;

  // Main thread, once the application object exists: `handler` runs on the main loop with the
  // signal number.
  void listen(std::function<void(int signal)> handler);
  // Any thread: whether a termination signal arrived, though its handler may not have run yet.
  static bool received();

private:
  int _read = -1;
  QSocketNotifier* _notifier = nullptr;
  std::function<void(int)> _handler;
};

} // namespace tavrin::app
