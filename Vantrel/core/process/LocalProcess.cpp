// Local process: start, input, output hand-off, exit sequence and destruction.
#include "Vantrel/core/process/LocalProcess.hpp"

#include "Log/Log.hpp"
#include "Vantrel/core/process/ChildExitWatcher.hpp"
#include "Vantrel/core/process/LocalProcessChildReaper.hpp"
#include "Vantrel/core/process/PseudoTerminalHelpers.hpp"
#include "Vantrel/core/process/StreamWriteChannel.hpp"
#include "Vantrel/core/sync/SerialQueue.hpp"
#include "Vantrel/core/sync/ThreadName.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace vantrel {

// The exit notification of one child; cancelling it keeps the exit from running the exit
// sequence.
struct LocalProcessChildMonitor {
  std::atomic<bool> cancelled{false};
};

namespace {

bool phaseAcceptsWrites(LocalProcessPhase phase) {
  return phase == LocalProcessPhase::running || phase == LocalProcessPhase::terminating;
}

int defaultDuplicate(int fd) {
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

// Linux keeps a scheduling group per session and shows its nice in /proc/PID/autogroup.
bool writeSessionNice(pid_t pid, int nice) {
  const std::string path = "/proc/" + std::to_string(pid) + "/autogroup";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = std::to_string(nice);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Writes one host log file inside a private folder; an error text on failure.
std::optional<std::string> writeHostLog(const std::string& directory, const std::string& name,
                                        std::span<const std::uint8_t> bytes) {
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::string(std::strerror(errno));
  }
  const int folder = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) {
    return std::string(std::strerror(errno));
  }
  struct stat info {};
  if (::fstat(folder, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    ::close(folder);
    return std::string("the folder is not private to this user");
  }
  const int file =
      ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int openError = errno;
  ::close(folder);
  if (file < 0) {
    return std::string(std::strerror(openError));
  }
  std::optional<std::string> failure;
  if (::fchmod(file, 0600) != 0) {
    failure = std::strerror(errno);
  }
  std::size_t offset = 0;
  while (!failure && offset < bytes.size()) {
    const ssize_t n = ::write(file, bytes.data() + offset, bytes.size() - offset);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      failure = std::strerror(n < 0 ? errno : EIO);
      break;
    }
    offset += static_cast<std::size_t>(n);
  }
  ::close(file);
  return failure;
}

// The time an ending child is given after its process object went: each step is bounded by
// hangUpLimit and, where there is one, by the deadline.
struct EndBudget {
  std::optional<std::chrono::steady_clock::time_point> deadline;

  std::chrono::milliseconds cut(std::chrono::milliseconds most) const {
    if (!deadline) return most;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::milliseconds(0), most);
  }
  bool spent() const { return deadline && std::chrono::steady_clock::now() >= *deadline; }
  // True once the child has exited; false once it rests past `minimum`, or at the bound.
  bool waitWhileWorking(LocalProcessChildReaper& child, std::chrono::milliseconds minimum) const {
    const auto most = cut(LocalProcess::hangUpLimit);
    return child.waitForExitWhileWorking(std::min(minimum, most), most);
  }
};

} // namespace

std::shared_ptr<LocalProcess> LocalProcess::create(std::weak_ptr<LocalProcessDelegate> delegate,
                                                   std::shared_ptr<Executor> dispatchQueue,
                                                   bool directDelivery,
                                                   DuplicateDescriptor duplicateDescriptor) {
  return std::make_shared<LocalProcess>(Token{}, std::move(delegate), std::move(dispatchQueue),
                                        directDelivery, std::move(duplicateDescriptor));
}

LocalProcess::LocalProcess(Token, std::weak_ptr<LocalProcessDelegate> delegate,
                           std::shared_ptr<Executor> dispatchQueue, bool directDelivery,
                           DuplicateDescriptor duplicateDescriptor)
    : _duplicateDescriptor(duplicateDescriptor ? std::move(duplicateDescriptor)
                                               : DuplicateDescriptor(defaultDuplicate)),
      _delegateReference(std::move(delegate)),
      _dispatchQueue(dispatchQueue ? std::move(dispatchQueue)
                                   : std::make_shared<SerialQueue>("vantrel-delivery")),
      _directDelivery(directDelivery),
      _writeQueue(std::make_shared<SerialQueue>("vantrel-writer")) {}

LocalProcess::~LocalProcess() {
  LocalProcessSessionState old = _session.with([](LocalProcessSessionState& state) {
    return std::exchange(state, LocalProcessSessionState{});
  });

  // A child hung up on keeps its terminal until it ends, or until it rests after being hung up
  // on twice (see the reaper below): the last close of the terminal hangs it up once more, and
  // bash ends at once, without saving its history, on a hang-up that comes while it handles
  // the first. Its output is still read meanwhile, so it cannot block on a full terminal.
  const std::shared_ptr<LocalProcessChildReaper> hungUpChild = old.hungUp ? old.reaper : nullptr;
  const EndBudget budget{old.endDeadline};
  if (old.pipeline) {
    // Stopped off this thread: waiting here could wait for the very thread destroying us.
    std::thread([pipeline = std::move(old.pipeline), hungUpChild, budget]() mutable {
      setCurrentThreadName("vantrel-io-cleanup");
      if (hungUpChild) budget.waitWhileWorking(*hungUpChild, 2 * hangUpWake);
      if (pipeline->stop()) {
        pipeline->waitForThreads();
      }
      pipeline->detach();
      pipeline.reset();
    }).detach();
  }
  if (old.childMonitor) {
    old.childMonitor->cancelled.store(true);
  }
  if (old.reaper) {
    auto reaper = old.reaper;
    const auto escalation = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(std::max(0.0, old.killEscalationDelay)));
    if (!old.hungUp) {
      reaper->sendSignal(SIGTERM);
      // What the child's own group still holds goes with it; the job in its foreground, if
      // any, is hung up on as the child's end leaves the terminal.
      sharedTimerQueue().asyncAfter(budget.cut(escalation), [reaper] { reaper->killGroup(); });
    }
    std::thread([reaper, hungUpChild, escalation, budget, channel = std::move(old.writeChannel)] {
      setCurrentThreadName("vantrel-child-reaper");
      if (hungUpChild) {
        // A shell may take the hang-up between its last look for signals and its wait for a
        // key, and then sleeps on it: once it rests past hangUpWake it is hung up on again,
        // which wakes it. One that still rests loses its terminal, as when a window closes, and
        // reads the end of input. The kill comes only when it rests after that too: a shell
        // still writing its history is never killed for being slow, short of the deadline.
        // The job in its foreground goes with it; the terminal's hang-up takes the record of
        // which job that is, so it is noted before.
        if (!budget.waitWhileWorking(*hungUpChild, hangUpWake)) {
          if (!budget.spent()) hungUpChild->sendSignal(SIGHUP);
          std::optional<pid_t> job;
          if (!budget.waitWhileWorking(*hungUpChild, hangUpWake) && channel && !budget.spent()) {
            job = hungUpChild->foregroundJob();
            channel->close();
          }
          const auto grace = std::max(escalation, hangUpGrace - hangUpWake);
          if (!budget.waitWhileWorking(*hungUpChild, grace))
            hungUpChild->killGroup(job ? job : hungUpChild->foregroundJob());
        }
      }
      reaper->reap();
      if (channel) {
        channel->close();
      }
    }).detach();
  } else if (old.writeChannel) {
    old.writeChannel->close();
  }
}

std::shared_ptr<LocalProcessDelegate> LocalProcess::delegate() const {
  return _delegateReference.with(
      [](const std::weak_ptr<LocalProcessDelegate>& d) { return d.lock(); });
}

std::int32_t LocalProcess::childfd() const {
  return _session.with([](const LocalProcessSessionState& s) { return s.childfd; });
}

std::int32_t LocalProcess::shellPid() const {
  return _session.with([](const LocalProcessSessionState& s) { return s.shellPid; });
}

double LocalProcess::drainTimeout() const {
  return _session.with([](const LocalProcessSessionState& s) { return s.drainTimeout; });
}

void LocalProcess::setDrainTimeout(double seconds) {
  _session.with([&](LocalProcessSessionState& s) { s.drainTimeout = seconds; });
}

double LocalProcess::killEscalationDelay() const {
  return _session.with([](const LocalProcessSessionState& s) { return s.killEscalationDelay; });
}

void LocalProcess::setKillEscalationDelay(double seconds) {
  _session.with([&](LocalProcessSessionState& s) { s.killEscalationDelay = seconds; });
}

std::optional<std::set<std::uint8_t>> LocalProcess::terminalControlBytesForPaste() const {
  // Under the state lock: while childfd is set, the pipeline has not closed the master.
  return _session.with(
      [](const LocalProcessSessionState& s) -> std::optional<std::set<std::uint8_t>> {
        if (!phaseAcceptsWrites(s.phase) || s.childfd < 0) {
          return std::nullopt;
        }
        return PseudoTerminalHelpers::terminalControlBytesForPaste(s.childfd);
      });
}

std::optional<pid_t> LocalProcess::terminalForegroundGroup() const {
  // Under the state lock, as above.
  return _session.with([](const LocalProcessSessionState& s) -> std::optional<pid_t> {
    if (!phaseAcceptsWrites(s.phase) || s.childfd < 0) {
      return std::nullopt;
    }
    const pid_t group = ::tcgetpgrp(s.childfd);
    if (group < 0) {
      return std::nullopt;
    }
    return group;
  });
}

std::optional<tcflag_t> LocalProcess::terminalLocalModes() const {
  return _session.with([](const LocalProcessSessionState& s) -> std::optional<tcflag_t> {
    termios modes{};
    if (!phaseAcceptsWrites(s.phase) || s.childfd < 0 || ::tcgetattr(s.childfd, &modes) != 0) {
      return std::nullopt;
    }
    return modes.c_lflag;
  });
}

bool LocalProcess::outputDelivered() const {
  std::shared_ptr<TerminalIOPipeline> pipeline;
  const bool nothingUnread = _session.with([&](const LocalProcessSessionState& s) {
    if (!phaseAcceptsWrites(s.phase) || s.childfd < 0) {
      return false;
    }
    // Not FIONREAD: what the child wrote may still wait in the terminal's flip buffer for the
    // kernel's worker, unseen by it; a poll of the master finishes that push before it answers.
    pollfd master{s.childfd, POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&master, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready != 0) {
      return false;
    }
    pipeline = s.pipeline;
    return true;
  });
  // Asked only after the master showed nothing unread: whatever was read before that is
  // either still in a batch or has been delivered.
  return nothingUnread && pipeline && pipeline->delivered();
}

bool LocalProcess::send(std::span<const std::uint8_t> data) {
  return enqueue(data, [backlog = _backlog](const LocalProcessSendResult& result) {
    const auto* error = std::get_if<LocalProcessError>(&result);
    if (error == nullptr) {
      backlog->reportingWriteErrors.store(true);
      return;
    }
    // Writes abandoned when the child's input closes are not errors of their own.
    if (error->kind != LocalProcessError::Kind::writeFailed || error->code == ECANCELED ||
        error->code == ENOBUFS)
      return;
    if (backlog->reportingWriteErrors.exchange(false)) {
      pellmoor::log::write("vantrel", "process", pellmoor::log::Level::error,
                           "Error writing data to the child, errno=" + std::to_string(error->code));
    }
  });
}

bool LocalProcess::sendReply(std::span<const std::uint8_t> data) {
  const auto cost = static_cast<std::int64_t>(data.size()) + writeOverhead;
  if (!data.empty() && _backlog->pending.load() + cost > replyBacklogLimit) {
    _backlog->droppedReplies.fetch_add(1);
    // An episode of drops ends after a quiet spell without any; each one is logged once.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    const std::int64_t last = _backlog->lastDropMilliseconds.exchange(now);
    if (last == 0 || now - last > replyDropEpisodeGap) {
      pellmoor::log::write("vantrel", "process", pellmoor::log::Level::notice,
                           "The child is not reading its input: dropping the terminal's replies "
                           "while more than " +
                               std::to_string(replyBacklogLimit) + " bytes wait");
    }
    return false;
  }
  send(data);
  return true;
}

void LocalProcess::discardPendingInput() {
  auto channel = _session.with([](LocalProcessSessionState& s) { return s.writeChannel; });
  if (channel) channel->discardQueued();
}

std::optional<int> LocalProcess::terminationSignal() const {
  return _session.with([](const LocalProcessSessionState& s) { return s.terminationSignal; });
}

void LocalProcess::send(std::span<const std::uint8_t> data, SendCompletion completion) {
  enqueue(data, std::move(completion));
}

bool LocalProcess::enqueue(std::span<const std::uint8_t> data, SendCompletion completion) {
  auto channel = _session.with([](LocalProcessSessionState& s) {
    return phaseAcceptsWrites(s.phase) ? s.writeChannel : std::shared_ptr<StreamWriteChannel>();
  });
  if (!channel) {
    if (completion) {
      completion(LocalProcessError::notRunning());
    }
    return false;
  }
  if (data.empty()) {
    if (completion) {
      completion(std::int64_t{0});
    }
    return true;
  }
  const auto queued = static_cast<std::int64_t>(data.size());
  const std::int64_t cost = queued + writeOverhead;
  if (_backlog->pending.fetch_add(cost) + cost > inputBacklogLimit) {
    _backlog->pending.fetch_sub(cost);
    if (completion) {
      completion(LocalProcessError::writeFailed(ENOBUFS, 0));
    }
    return false;
  }
  channel->write(std::vector<std::uint8_t>(data.begin(), data.end()),
                 [completion = std::move(completion), queued, cost,
                  backlog = _backlog](int error, std::size_t unwritten) {
                   backlog->pending.fetch_sub(cost);
                   if (!completion) {
                     return;
                   }
                   if (error == 0) {
                     completion(queued);
                     return;
                   }
                   const std::int64_t written =
                       std::max<std::int64_t>(0, queued - static_cast<std::int64_t>(unwritten));
                   completion(LocalProcessError::writeFailed(error, written));
                 });
  return true;
}

bool LocalProcess::running() const {
  return _session.with([](const LocalProcessSessionState& s) {
    return s.phase == LocalProcessPhase::running || s.phase == LocalProcessPhase::terminating ||
           s.phase == LocalProcessPhase::exited;
  });
}

bool LocalProcess::windingDown() const {
  return _session.with(
      [](const LocalProcessSessionState& s) { return s.phase == LocalProcessPhase::windingDown; });
}

bool LocalProcess::childStarting() const {
  return _session.with([](const LocalProcessSessionState& s) { return s.spawnPending; });
}

void LocalProcess::startProcess(const std::string& executable, const std::vector<std::string>& args,
                                const std::optional<std::vector<std::string>>& environment,
                                const std::optional<std::string>& execName,
                                const std::optional<std::string>& currentDirectory) {
  start(executable, args, environment, execName, currentDirectory, true);
}

std::optional<LocalProcessError>
LocalProcess::startProcessChecked(const std::string& executable,
                                  const std::vector<std::string>& args,
                                  const std::optional<std::vector<std::string>>& environment,
                                  const std::optional<std::string>& execName,
                                  const std::optional<std::string>& currentDirectory) {
  return start(executable, args, environment, execName, currentDirectory, false);
}

bool LocalProcess::claimStart() {
  return _session.with([](LocalProcessSessionState& s) {
    if (s.phase != LocalProcessPhase::idle) {
      return false;
    }
    s.phase = LocalProcessPhase::starting;
    s.terminationSignal.reset();
    return true;
  });
}

winsize LocalProcess::delegateWindowSize() {
  winsize size{};
  if (auto d = delegate()) {
    size = d->getWindowSize();
  }
  return size;
}

std::vector<std::string> LocalProcess::argumentVector(const std::string& executable,
                                                      const std::vector<std::string>& args,
                                                      const std::optional<std::string>& execName) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(execName.value_or(executable));
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string>
LocalProcess::environmentOrDefault(const std::optional<std::vector<std::string>>& environment) {
  return environment ? *environment
                     : PseudoTerminalHelpers::getEnvironmentVariables("xterm-256color", true);
}

std::optional<LocalProcessError>
LocalProcess::start(const std::string& executable, const std::vector<std::string>& args,
                    const std::optional<std::vector<std::string>>& environment,
                    const std::optional<std::string>& execName,
                    const std::optional<std::string>& currentDirectory, bool report) {
  if (!claimStart()) {
    return LocalProcessError::alreadyRunning();
  }
  const winsize size = delegateWindowSize();
  const std::vector<std::string> argv = argumentVector(executable, args, execName);
  const std::vector<std::string> env = environmentOrDefault(environment);

  const auto child =
      PseudoTerminalHelpers::forkAndExec(executable, argv, env, currentDirectory, size);
  if (!child) {
    return failStart(LocalProcessError::forkFailed(errno), report);
  }

  const int duplicate = _duplicateDescriptor(child->masterDescriptor);
  if (duplicate < 0) {
    const int error = errno;
    ::close(child->masterDescriptor);
    auto reaper = std::make_shared<LocalProcessChildReaper>(child->pid);
    reaper->sendSignal(SIGKILL);
    std::thread([reaper] {
      setCurrentThreadName("vantrel-child-reaper");
      reaper->reap();
    }).detach();
    return failStart(LocalProcessError::writeChannelFailed(error), report);
  }
  auto channel = std::make_shared<StreamWriteChannel>(duplicate, _writeQueue);
  auto reaper = std::make_shared<LocalProcessChildReaper>(child->pid);

  std::uint64_t generation = 0;
  bool terminateRequested = false;
  _session.with([&](LocalProcessSessionState& s) {
    s.generation += 1;
    generation = s.generation;
    s.hungUp = false;
    terminateRequested = s.terminateRequestedDuringStart;
    s.phase = terminateRequested ? LocalProcessPhase::terminating : LocalProcessPhase::running;
    s.terminateRequestedDuringStart = false;
    s.shellPid = child->pid;
    s.childfd = child->masterDescriptor;
    s.writeChannel = channel;
    s.reaper = reaper;
  });

  auto pipeline = TerminalIOPipeline::create(
      child->masterDescriptor, std::weak_ptr<TerminalIOPipelineDelegate>(shared_from_this()));
  _session.with([&](LocalProcessSessionState& s) { s.pipeline = pipeline; });
  pipeline->start();

  watchChild(generation, reaper);

  if (terminateRequested) {
    reaper->sendSignal(SIGTERM);
  }
  return std::nullopt;
}

void LocalProcess::watchChild(std::uint64_t generation,
                              const std::shared_ptr<LocalProcessChildReaper>& reaper) {
  auto monitor = std::make_shared<LocalProcessChildMonitor>();
  _session.with([&](LocalProcessSessionState& s) { s.childMonitor = monitor; });
  auto exited = [weakSelf = weak_from_this(), generation, reaper, monitor] {
    setCurrentThreadName("vantrel-child-reaper");
    reaper->waitForExit();
    if (monitor->cancelled.load()) {
      return;
    }
    const auto status = reaper->reap();
    if (auto self = weakSelf.lock()) {
      self->exitSequence(generation, status);
    }
  };
  // The exit sequence waits for the last output, so it gets a thread of its own once the child
  // has exited; until then one shared thread watches every child.
  const bool watched = ChildExitWatcher::shared().watch(reaper->descriptor(), [exited] {
    try {
      std::thread(exited).detach();
    } catch (const std::system_error&) {
      exited();
    }
  });
  if (!watched) {
    std::thread(exited).detach();
  }
}

Executor& LocalProcess::launcher() {
  // One thread starts every background child, one after another; never destroyed, as a start
  // may be queued until the process ends.
  static SerialQueue* queue = new SerialQueue("vantrel-launcher");
  return *queue;
}

namespace {

struct TerminalsAhead {
  std::mutex mutex;
  std::deque<OpenedTerminal> ready;
  std::size_t promised = 0;
};

// Never destroyed: the opening thread may outlive every other user.
TerminalsAhead& terminalsAhead() {
  static auto* pool = new TerminalsAhead;
  return *pool;
}

// One opened ahead, sized for its child; none when none is ready or sizing failed.
std::optional<OpenedTerminal> takeTerminalOpenedAhead(const winsize& size) {
  TerminalsAhead& pool = terminalsAhead();
  std::optional<OpenedTerminal> taken;
  {
    std::lock_guard guard(pool.mutex);
    if (pool.ready.empty()) return std::nullopt;
    taken = pool.ready.front();
    pool.ready.pop_front();
  }
  if (PseudoTerminalHelpers::setWinSize(taken->master, size) != 0) {
    ::close(taken->master);
    ::close(taken->slave);
    return std::nullopt;
  }
  return taken;
}

} // namespace

void LocalProcess::openTerminalsAhead(std::size_t count) {
  TerminalsAhead& pool = terminalsAhead();
  {
    std::lock_guard guard(pool.mutex);
    const std::size_t held = pool.ready.size() + pool.promised;
    count = held >= maximumTerminalsAhead ? 0 : std::min(count, maximumTerminalsAhead - held);
    pool.promised += count;
  }
  if (count == 0) return;
  auto open = [count, &pool] {
    setCurrentThreadName("vantrel-pty-ahead");
    for (std::size_t i = 0; i < count; ++i) {
      auto terminal = PseudoTerminalHelpers::openTerminal(winsize{});
      std::lock_guard guard(pool.mutex);
      pool.promised -= 1;
      if (terminal) pool.ready.push_back(*terminal);
    }
  };
  try {
    std::thread(open).detach();
  } catch (const std::system_error&) {
    std::lock_guard guard(pool.mutex);
    pool.promised -= count;
  }
}

std::size_t LocalProcess::terminalsWaitingAhead() {
  TerminalsAhead& pool = terminalsAhead();
  std::lock_guard guard(pool.mutex);
  return pool.ready.size();
}

struct LocalProcess::Spawn {
  std::string executable;
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  std::optional<std::string> currentDirectory;
  std::optional<int> sessionNice;
  int slave = -1;

  Spawn() = default;
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;
  ~Spawn() {
    if (slave >= 0) ::close(slave);
  }
};

std::optional<LocalProcessError>
LocalProcess::startProcessInBackground(const std::string& executable,
                                       const std::vector<std::string>& args,
                                       const std::optional<std::vector<std::string>>& environment,
                                       const std::optional<std::string>& execName,
                                       const std::optional<std::string>& currentDirectory) {
  if (!claimStart()) {
    return LocalProcessError::alreadyRunning();
  }
  const winsize size = delegateWindowSize();
  auto spawn = std::make_shared<Spawn>();
  spawn->executable = executable;
  spawn->argv = argumentVector(executable, args, execName);
  spawn->environment = environmentOrDefault(environment);
  spawn->currentDirectory = currentDirectory;
  spawn->sessionNice = _startingSessionNice;

  auto terminal = takeTerminalOpenedAhead(size);
  if (!terminal) terminal = PseudoTerminalHelpers::openTerminal(size);
  if (!terminal) {
    return failStart(LocalProcessError::forkFailed(errno), false);
  }
  spawn->slave = terminal->slave;
  const int duplicate = _duplicateDescriptor(terminal->master);
  if (duplicate < 0) {
    const int error = errno;
    ::close(terminal->master);
    return failStart(LocalProcessError::writeChannelFailed(error), false);
  }
  auto channel = std::make_shared<StreamWriteChannel>(duplicate, _writeQueue);

  // Running from here on for the host: it may write, resize and stop; only the pid waits.
  std::uint64_t generation = 0;
  bool stopRequested = false;
  _session.with([&](LocalProcessSessionState& s) {
    s.generation += 1;
    generation = s.generation;
    s.hungUp = false;
    stopRequested = std::exchange(s.terminateRequestedDuringStart, false);
    s.phase = LocalProcessPhase::running;
    s.spawnPending = !stopRequested;
    s.shellPid = 0;
    s.childfd = terminal->master;
    s.writeChannel = channel;
  });
  auto pipeline = TerminalIOPipeline::create(
      terminal->master, std::weak_ptr<TerminalIOPipelineDelegate>(shared_from_this()));
  // Its threads start on the launcher once the child runs: starting them here cost the host's
  // thread milliseconds per pane in a restored start.
  _session.with([&](LocalProcessSessionState& s) { s.pipeline = pipeline; });

  if (stopRequested) {
    abandonSpawn(generation, [](LocalProcessDelegate& d, LocalProcess& process) {
      d.processTerminated(process, std::nullopt);
    });
    return std::nullopt;
  }
  launcher().async([weakSelf = weak_from_this(), generation, spawn] {
    // A process released meanwhile starts nothing; the slave closes with the spawn record.
    if (auto self = weakSelf.lock()) {
      self->spawnInBackground(generation, *spawn);
    }
  });
  return std::nullopt;
}

void LocalProcess::spawnInBackground(std::uint64_t generation, Spawn& spawn) {
  const bool wanted = _session.with([&](const LocalProcessSessionState& s) {
    return s.generation == generation && s.spawnPending;
  });
  if (!wanted) {
    return;
  }
  const pid_t pid = PseudoTerminalHelpers::spawnOnTerminal(
      spawn.slave, spawn.executable, spawn.argv, spawn.environment, spawn.currentDirectory);
  const int error = errno;
  ::close(std::exchange(spawn.slave, -1));
  if (pid < 0) {
    const bool current = _session.with([&](LocalProcessSessionState& s) {
      return s.generation == generation && std::exchange(s.spawnPending, false);
    });
    if (current) {
      abandonSpawn(generation, [failure = LocalProcessError::forkFailed(error)](
                                   LocalProcessDelegate& d, LocalProcess& process) {
        d.processFailedToStart(process, failure);
      });
    }
    return;
  }

  auto reaper = std::make_shared<LocalProcessChildReaper>(pid);
  std::shared_ptr<TerminalIOPipeline> pipeline;
  const bool adopted = _session.with([&](LocalProcessSessionState& s) {
    if (s.generation != generation || !std::exchange(s.spawnPending, false)) {
      return false;
    }
    s.shellPid = pid;
    s.reaper = reaper;
    pipeline = s.pipeline;
    return true;
  });
  if (!adopted) {
    // Stopped while it started: it never gets to run the host's session.
    reaper->sendSignal(SIGKILL);
    reaper->reap();
    return;
  }
  // Not watched yet, so not reaped: the pid is still this child's.
  if (spawn.sessionNice) writeSessionNice(pid, *spawn.sessionNice);
  _dispatchQueue->async([weakSelf = weak_from_this(), generation] {
    auto self = weakSelf.lock();
    if (!self) return;
    const bool current = self->_session.with(
        [&](const LocalProcessSessionState& s) { return s.generation == generation; });
    if (!current) return;
    if (auto d = self->delegate()) d->processStarted(*self);
  });
  // Reading starts before the exit is watched: a child that ends at once is drained, not cut
  // off. A pipeline stopped meanwhile does not start.
  if (pipeline) pipeline->start();
  watchChild(generation, reaper);
}

void LocalProcess::abandonSpawn(std::uint64_t generation,
                                std::function<void(LocalProcessDelegate&, LocalProcess&)> notify) {
  struct Taken {
    bool proceed = false;
    std::shared_ptr<TerminalIOPipeline> pipeline;
    std::shared_ptr<StreamWriteChannel> writeChannel;
  };
  Taken taken = _session.with([&](LocalProcessSessionState& s) {
    if (s.generation != generation || !phaseAcceptsWrites(s.phase)) {
      return Taken{};
    }
    s.phase = LocalProcessPhase::windingDown;
    s.childfd = -1;
    return Taken{true, std::exchange(s.pipeline, nullptr), std::exchange(s.writeChannel, nullptr)};
  });
  if (!taken.proceed) {
    return;
  }
  // The reader is stopped off this thread, as on release: it never read anything.
  std::thread([pipeline = std::move(taken.pipeline), channel = std::move(taken.writeChannel)] {
    setCurrentThreadName("vantrel-io-cleanup");
    if (pipeline) {
      if (pipeline->stop()) {
        pipeline->waitForThreads();
      }
      pipeline->detach();
    }
    if (channel) {
      channel->close();
    }
  }).detach();
  finishWindDown(generation, std::move(notify));
}

LocalProcessError LocalProcess::failStart(LocalProcessError error, bool report) {
  const std::uint64_t generation = _session.with([&](LocalProcessSessionState& s) {
    s.terminateRequestedDuringStart = false;
    s.generation += 1;
    s.phase = report ? LocalProcessPhase::windingDown : LocalProcessPhase::idle;
    return s.generation;
  });
  if (report) {
    finishWindDown(generation, [error](LocalProcessDelegate& d, LocalProcess& process) {
      d.processFailedToStart(process, error);
    });
  }
  return error;
}

void LocalProcess::finishWindDown(
    std::uint64_t generation, std::function<void(LocalProcessDelegate&, LocalProcess&)> notify) {
  _dispatchQueue->async([weakSelf = weak_from_this(), generation, notify = std::move(notify)] {
    auto self = weakSelf.lock();
    if (!self) {
      return;
    }
    const bool current = self->_session.with([&](LocalProcessSessionState& s) {
      if (s.generation != generation || s.phase != LocalProcessPhase::windingDown) {
        return false;
      }
      s.phase = LocalProcessPhase::idle;
      return true;
    });
    if (current) {
      if (auto d = self->delegate()) {
        notify(*d, *self);
      }
    }
  });
}

void LocalProcess::exitSequence(std::uint64_t generation, std::optional<int> waitStatus) {
  auto monitor = _session.with([&](LocalProcessSessionState& s) {
    return s.generation == generation ? std::exchange(s.childMonitor, nullptr) : nullptr;
  });
  if (monitor) {
    monitor->cancelled.store(true);
  }

  // Wind down: read what the child left behind until the drain deadline.
  struct WindDown {
    bool proceed = false;
    double drainTimeout = 0;
    std::shared_ptr<TerminalIOPipeline> pipeline;
  };
  const WindDown windDown = _session.with([&](LocalProcessSessionState& s) {
    if (s.generation != generation || !phaseAcceptsWrites(s.phase)) {
      return WindDown{};
    }
    s.phase = LocalProcessPhase::exited;
    s.childfd = -1;
    s.shellPid = 0;
    s.terminationSignal = waitStatus && WIFSIGNALED(*waitStatus)
                              ? std::optional<int>(WTERMSIG(*waitStatus))
                              : std::nullopt;
    return WindDown{true, s.drainTimeout, s.pipeline};
  });
  if (!windDown.proceed) {
    return;
  }
  if (windDown.pipeline) {
    const std::uint64_t deadline = TerminalIOPipeline::deadline(windDown.drainTimeout);
    // Reading stops at the deadline; the batches already read are parsed before detaching.
    if (windDown.pipeline->drain(deadline)) {
      windDown.pipeline->waitForThreads();
    }
    windDown.pipeline->detach();
  }

  const auto exitCode = LocalProcessChildReaper::exitCode(waitStatus);

  struct Taken {
    bool proceed = false;
    std::shared_ptr<TerminalIOPipeline> pipeline;
    std::shared_ptr<LocalProcessChildReaper> reaper;
    std::shared_ptr<StreamWriteChannel> writeChannel;
  };
  Taken taken = _session.with([&](LocalProcessSessionState& s) {
    if (s.generation != generation || s.phase != LocalProcessPhase::exited) {
      return Taken{};
    }
    s.phase = LocalProcessPhase::windingDown;
    return Taken{true, std::exchange(s.pipeline, nullptr), std::exchange(s.reaper, nullptr),
                 std::exchange(s.writeChannel, nullptr)};
  });
  if (!taken.proceed) {
    return;
  }
  if (taken.writeChannel) {
    taken.writeChannel->close();
  }

  finishWindDown(generation, [exitCode](LocalProcessDelegate& d, LocalProcess& process) {
    d.processTerminated(process, exitCode);
  });
}

void LocalProcess::terminate() {
  requestStop(SIGTERM);
}

bool LocalProcess::setSessionNice(int nice) {
  // Under the lock, while the child is known to run: it is not reaped yet, so its pid names
  // no other process.
  return _session.with([&](const LocalProcessSessionState& s) {
    return s.phase == LocalProcessPhase::running && s.shellPid > 0 &&
           writeSessionNice(s.shellPid, nice);
  });
}

void LocalProcess::hangUp() {
  requestStop(SIGHUP);
}

void LocalProcess::setEndDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  _session.with([&](LocalProcessSessionState& s) { s.endDeadline = deadline; });
}

void LocalProcess::requestStop(int signal) {
  std::optional<std::uint64_t> abandoned;
  auto reaper =
      _session.with([&](LocalProcessSessionState& s) -> std::shared_ptr<LocalProcessChildReaper> {
        switch (s.phase) {
        case LocalProcessPhase::running:
        case LocalProcessPhase::terminating:
          s.phase = LocalProcessPhase::terminating;
          // A child not started yet never starts.
          if (std::exchange(s.spawnPending, false)) {
            s.terminationSignal = signal;
            abandoned = s.generation;
            return nullptr;
          }
          if (signal == SIGHUP) s.hungUp = true;
          return s.reaper;
        case LocalProcessPhase::starting:
          s.terminateRequestedDuringStart = true;
          return nullptr;
        default:
          return nullptr;
        }
      });
  if (abandoned) {
    abandonSpawn(*abandoned, [](LocalProcessDelegate& d, LocalProcess& process) {
      d.processTerminated(process, std::nullopt);
    });
  }
  if (!reaper) return;
  if (signal != SIGHUP) {
    reaper->sendSignal(signal);
    return;
  }
  // A shell takes a hang-up that comes while it runs its own work (a prompt command, a trap) as
  // one that leaves no time to save its history: it is hung up on once it waits again, which an
  // idle shell does within moments of drawing its prompt.
  std::thread([reaper] {
    setCurrentThreadName("vantrel-hang-up");
    reaper->waitWhileRunning(hangUpSettle);
    reaper->sendSignal(SIGHUP);
  }).detach();
}

void LocalProcess::setHostLogging(const std::optional<std::string>& directory) {
  _session.with([&](LocalProcessSessionState& s) {
    s.loggingDirectory = directory;
    s.logFileCounter = 0;
  });
}

bool LocalProcess::updateWindowSize(const winsize& size) {
  return _session.with([&](LocalProcessSessionState& s) {
    if (!phaseAcceptsWrites(s.phase) || s.childfd < 0) {
      return false;
    }
    return PseudoTerminalHelpers::setWinSize(s.childfd, size) == 0;
  });
}

void LocalProcess::pipelineDataRead(TerminalIOPipeline& pipeline,
                                    std::span<const std::uint8_t> bytes) {
  struct Batch {
    bool current = false;
    std::optional<std::string> directory;
    std::string name;
  };
  const Batch batch = _session.with([&](LocalProcessSessionState& s) {
    Batch b;
    if (s.pipeline.get() != &pipeline) {
      return b;
    }
    b.current = true;
    if (s.loggingDirectory) {
      b.directory = s.loggingDirectory;
      b.name = "log-" + std::to_string(s.logFileCounter);
      s.logFileCounter += 1;
    }
    return b;
  });
  if (!batch.current) {
    return;
  }
  if (batch.directory) {
    if (auto failure = writeHostLog(*batch.directory, batch.name, bytes)) {
      pellmoor::log::write("vantrel", "process", pellmoor::log::Level::error,
                           "Got error while logging data dump to " + *batch.directory + "/" +
                               batch.name + ": " + *failure);
    }
  }

  if (_directDelivery) {
    auto d = delegate();
    if (!d) {
      return;
    }
    if (auto* borrowed = dynamic_cast<LocalProcessBorrowedDataDelegate*>(d.get())) {
      borrowed->dataReceivedBorrowed(bytes);
      return;
    }
    d->dataReceived(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    return;
  }
  std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
  _dispatchQueue->sync([&] {
    if (auto d = delegate()) {
      d->dataReceived(std::move(copy));
    }
  });
}

void LocalProcess::pipelineFinished(TerminalIOPipeline& pipeline) {
  _session.with([&](LocalProcessSessionState& s) {
    if (s.pipeline.get() == &pipeline) {
      s.childfd = -1;
    }
  });
}

} // namespace vantrel
