// SignalPipe: the self-pipe for termination signals.
#include "Tavrin/app/SignalPipe.hpp"

#include <QSocketNotifier>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace tavrin::app {

namespace {

// Carries a signal as one byte through a non-blocking pipe to a Qt notifier, so the handler given
// to listen runs on the event loop, not in signal context. The write end and the flag are
// file-wide because a signal handler receives no object pointer.
int gWriteEnd = -1;
volatile std::sig_atomic_t gReceived = 0;

void onSignal(int signal) {
  const int saved = errno;
  gReceived = 1;
  const unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] auto ignored = ::write(gWriteEnd, &byte, 1);
  errno = saved;
}

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

} // namespace

SignalPipe::SignalPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  _read = ends[0];
  gWriteEnd = ends[1];
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
}

SignalPipe::~SignalPipe() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  // The default actions return before the pipe closes, so later signals no longer reach onSignal.
  for (int signal : kSignals) ::sigaction(signal, &action, nullptr);
  delete _notifier;
  if (_read >= 0) ::close(_read);
  if (gWriteEnd >= 0) ::close(gWriteEnd);
  gWriteEnd = -1;
}

bool SignalPipe::received() {
  return gReceived != 0;
}

void SignalPipe::listen(std::function<void(int)> handler) {
  if (_read < 0) return;
  _handler = std::move(handler);
  _notifier = new QSocketNotifier(_read, QSocketNotifier::Read);
  QObject::connect(_notifier, &QSocketNotifier::activated, [this] {
    unsigned char byte = 0;
    // Several signals may wait behind one notification; the non-blocking read fails once the pipe
    // is empty, ending the loop.
    while (::read(_read, &byte, 1) == 1) {
      if (_handler) _handler(byte);
    }
  });
}

} // namespace tavrin::app
