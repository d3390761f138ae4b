// One child program on a new pseudo-terminal, connected to a delegate: start, input with
// back-pressure, output through the I/O pipeline, window size, stop, reaping and the exit
// report after the last output. All mutable state sits in one locked record, and every
// asynchronous step carries the generation of the child it belongs to, so a late step of an
// earlier child never disturbs a later one.
#pragma once

#include "Vantrel/core/process/LocalProcessDelegate.hpp"
#include "Vantrel/core/process/LocalProcessError.hpp"
#include "Vantrel/core/process/TerminalIOPipeline.hpp"
#include "Vantrel/core/sync/Executor.hpp"
#include "Vantrel/core/sync/Locked.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <vector>

namespace vantrel {

class LocalProcessChildReaper;
class SerialQueue;
class StreamWriteChannel;

enum class LocalProcessPhase : std::uint8_t {
  idle,
  starting,
  running,
  terminating,
  exited,
  windingDown
};

struct LocalProcessChildMonitor;

struct LocalProcessSessionState {
  std::uint64_t generation = 0;
  LocalProcessPhase phase = LocalProcessPhase::idle;
  std::int32_t childfd = -1;
  std::int32_t shellPid = 0;
  bool terminateRequestedDuringStart = false;
  // A background start whose child the launcher thread has not started yet.
  bool spawnPending = false;
  std::shared_ptr<LocalProcessChildReaper> reaper;
  std::shared_ptr<TerminalIOPipeline> pipeline;
  std::shared_ptr<StreamWriteChannel> writeChannel;
  std::shared_ptr<LocalProcessChildMonitor> childMonitor;
  double drainTimeout = 0.5;
  double killEscalationDelay = 0.5;
  std::optional<std::string> loggingDirectory;
  std::int64_t logFileCounter = 0;
  // The signal that ended the last child, when one did.
  std::optional<int> terminationSignal;
  // The running child was hung up on (hangUp).
  bool hungUp = false;
  // When the child must have ended once the process object goes (setEndDeadline).
  std::optional<std::chrono::steady_clock::time_point> endDeadline;
};

// Bytes queued for the child and not yet written (each write also counts a fixed overhead for
// its bookkeeping), with the state of the episodes in which writes are refused. Shared with
// the writes' completions, which can outlive the process object.
struct LocalProcessWriteBacklog {
  std::atomic<std::int64_t> pending{0};
  std::atomic<std::uint64_t> droppedReplies{0};
  std::atomic<std::int64_t> lastDropMilliseconds{0}; // steady clock; 0: never
  std::atomic<bool> reportingWriteErrors{true};
};

class LocalProcess : public TerminalIOPipelineDelegate,
                     public std::enable_shared_from_this<LocalProcess> {
  struct Token {};

public:
  // Makes the descriptor the write channel owns; by default a close-on-exec duplicate.
  using DuplicateDescriptor = std::function<int(int)>;
  using SendCompletion = std::function<void(const LocalProcessSendResult&)>;

  // The delegate is not kept alive. Without a delivery queue a serial queue labelled
  // "vantrel-delivery" is made. With direct delivery, output is handed to
  // the delegate on the pipeline's delivery thread.
  static std::shared_ptr<LocalProcess> create(std::weak_ptr<LocalProcessDelegate> delegate,
                                              std::shared_ptr<Executor> dispatchQueue = nullptr,
                                              bool directDelivery = false,
                                              DuplicateDescriptor duplicateDescriptor = nullptr);

  LocalProcess(Token, std::weak_ptr<LocalProcessDelegate> delegate,
               std::shared_ptr<Executor> dispatchQueue, bool directDelivery,
               DuplicateDescriptor duplicateDescriptor);
  // Stops the pipeline, sends the stop signal to a live child, kills its process group after
  // killEscalationDelay if it has not exited by then, and reaps it, off the calling thread. A
  // child that was hung up on gets no stop signal, is hung up on again once it rests past
  // hangUpWake, keeps its terminal until it ends or rests past that too, and is killed (with its
  // process group and the job in its foreground) only when it rests past hangUpGrace: a shell
  // saves its history then. Its other jobs are the user's and are left alone.
  ~LocalProcess() override;
  LocalProcess(const LocalProcess&) = delete;
  LocalProcess& operator=(const LocalProcess&) = delete;

  virtual std::int32_t childfd() const;
  virtual std::int32_t shellPid() const;
  virtual double drainTimeout() const;
  virtual void setDrainTimeout(double seconds);
  virtual double killEscalationDelay() const;
  virtual void setKillEscalationDelay(double seconds);

  // The control bytes configured on the child's terminal, while a child runs.
  virtual std::optional<std::set<std::uint8_t>> terminalControlBytesForPaste() const;

  // Looks at the child's terminal through the master, while a child runs (absent otherwise):
  // the terminal's foreground process group (tcgetpgrp), and its local modes (c_lflag of
  // tcgetattr: ICANON, ECHO, ...) as the child last set them.
  std::optional<pid_t> terminalForegroundGroup() const;
  std::optional<tcflag_t> terminalLocalModes() const;
  // Whether everything the child wrote so far has been read and handed to the delegate: no
  // byte waits unread on the master, and the output pipeline holds none it read (the
  // delegate's call for the last batch has returned). False when no child runs.
  bool outputDelivered() const;

  // What may wait to be written to a child that does not read: replies the terminal makes are
  // dropped beyond replyBacklogLimit, and the host's input is refused beyond inputBacklogLimit.
  static constexpr std::int64_t replyBacklogLimit = 1 << 20;
  static constexpr std::int64_t inputBacklogLimit = 16 << 20;
  // What one queued write costs beyond its bytes, counted against the limits.
  static constexpr std::int64_t writeOverhead = 256;
  static constexpr std::int64_t replyDropEpisodeGap = 5000;

  // Writes to the child; prints the first of a run of write errors on standard output. False
  // when nothing was queued: no child runs, or the backlog would pass inputBacklogLimit.
  virtual bool send(std::span<const std::uint8_t> data);
  // Writes to the child in submission order. The completion runs on the "vantrel-writer"
  // queue, or at once on the caller's thread for an empty slice, when no child runs, or when
  // the backlog would pass inputBacklogLimit (writeFailed with ENOBUFS, nothing written).
  virtual void send(std::span<const std::uint8_t> data, SendCompletion completion);
  // A reply of the terminal: dropped (false) when the backlog would pass replyBacklogLimit.
  // Drops are counted; one line on standard output marks the start of each episode of drops
  // (an episode ends after replyDropEpisodeGap milliseconds without a drop).
  virtual bool sendReply(std::span<const std::uint8_t> data);
  // Gives up the input queued for the child and not yet written: those sends complete with a
  // writeFailed(ECANCELED) error carrying the bytes they did write.
  void discardPendingInput();
  // Bytes (with overheads) waiting to be written, and replies dropped so far.
  std::int64_t pendingInputBytes() const { return _backlog->pending.load(); }
  std::uint64_t droppedReplyCount() const { return _backlog->droppedReplies.load(); }
  // The signal that ended the last child; absent while it runs or when it exited.
  std::optional<int> terminationSignal() const;

  // Phase running, terminating or exited.
  virtual bool running() const;
  // Phase windingDown.
  virtual bool windingDown() const;
  // A background start whose child has not been started yet (see startProcessInBackground).
  bool childStarting() const;

  // Starts the child; failures are reported to the delegate (alreadyRunning never is).
  virtual void
  startProcess(const std::string& executable, const std::vector<std::string>& args = {},
               const std::optional<std::vector<std::string>>& environment = std::nullopt,
               const std::optional<std::string>& execName = std::nullopt,
               const std::optional<std::string>& currentDirectory = std::nullopt);
  // Starts the child; returns the failure (absent on success) and reports nothing.
  virtual std::optional<LocalProcessError>
  startProcessChecked(const std::string& executable, const std::vector<std::string>& args = {},
                      const std::optional<std::vector<std::string>>& environment = std::nullopt,
                      const std::optional<std::string>& execName = std::nullopt,
                      const std::optional<std::string>& currentDirectory = std::nullopt);

  // As startProcessChecked, but the calling thread never waits for the child's exec: the
  // terminal, its reader and the write channel are set up at once (input waits in the terminal
  // until the child reads it) and the child is started on the shared "vantrel-launcher"
  // thread, in the order of the calls. Returns only the failures found at once; a start that
  // fails on the launcher is reported to the delegate (processFailedToStart). Until the child
  // is started (the delegate hears processStarted), shellPid is 0; a stop asked for meanwhile
  // means it never starts (its end is reported as that signal's), and a process released
  // meanwhile starts nothing.
  virtual std::optional<LocalProcessError> startProcessInBackground(
      const std::string& executable, const std::vector<std::string>& args = {},
      const std::optional<std::vector<std::string>>& environment = std::nullopt,
      const std::optional<std::string>& execName = std::nullopt,
      const std::optional<std::string>& currentDirectory = std::nullopt);

  // The thread background starts run on, in order (a test may hold it to act before a child
  // has started).
  static Executor& launcher();

  // Opens up to `count` pseudo-terminals on a thread of their own for background starts the
  // caller knows are coming (a restored start's panes): opening one costs the kernel most of a
  // millisecond, which the starting thread then does not pay. A background start takes one when
  // one is ready and opens its own otherwise. At most `maximumTerminalsAhead` wait at a time;
  // those never taken stay open until the process ends.
  static void openTerminalsAhead(std::size_t count);
  // How many opened ahead wait to be taken.
  static std::size_t terminalsWaitingAhead();
  static constexpr std::size_t maximumTerminalsAhead = 64;

  // Sends the stop signal. Never escalates: a child that ignores it keeps running.
  virtual void terminate();
  // The same with SIGHUP, as a terminal hangs up when its window closes: an interactive shell
  // ignores SIGTERM, but on a hang-up it saves its history and ends its jobs. A child that is
  // running gets it once it waits again, within hangUpSettle.
  void hangUp();
  // How long a child that was hung up on may take to end once the process object goes before
  // it is killed, if it no longer works by then: a shell on a busy machine may need seconds to
  // write a long history.
  static constexpr std::chrono::milliseconds hangUpGrace{5000};
  // How long such a child keeps its terminal before it is closed on it, if it no longer works
  // by then (see the destructor).
  static constexpr std::chrono::milliseconds hangUpWake{2500};
  // How long a hang-up waits for a child that is running to wait again (see hangUp).
  static constexpr std::chrono::milliseconds hangUpSettle{1000};
  // How long it may go on working before each of those steps is taken all the same.
  static constexpr std::chrono::milliseconds hangUpLimit{30000};
  // Bounds the end that starts when the process object goes: past `deadline`, what is still
  // waited for is cut short and the child is killed as above (an application that quits cannot
  // wait as long as a closed pane can). Absent (the default): no bound but the steps' own.
  void setEndDeadline(std::optional<std::chrono::steady_clock::time_point> deadline);

  // Writes every batch of raw output to <directory>/log-<n> (off when absent). The folder is
  // created private (0700) if missing and must be private and ours; files are created 0600
  // without following symbolic links.
  virtual void setHostLogging(const std::optional<std::string>& directory);

  // TIOCSWINSZ on the master while a child runs; true when that succeeded.
  virtual bool updateWindowSize(const winsize& size);

  // How the running child's session shares the processors with other sessions, where the
  // kernel schedules each session as one group (Linux's autogroups): a higher `nice` gives
  // the whole session a smaller share. Raising it, and setting it back down to 0, needs no
  // privilege. False when no child runs or the kernel has no such groups or refused.
  bool setSessionNice(int nice);
  // Children started in the background from now on begin so, from their first instruction:
  // set later by the caller's thread, a busy machine would run them at the usual share
  // meanwhile.
  void setStartingSessionNice(std::optional<int> nice) { _startingSessionNice = nice; }

  // Pipeline delegate: called on the pipeline's delivery thread.
  void pipelineDataRead(TerminalIOPipeline& pipeline, std::span<const std::uint8_t> bytes) override;
  void pipelineFinished(TerminalIOPipeline& pipeline) override;

private:
  // A signal asked for while the child still starts is sent as SIGTERM once it runs.
  void requestStop(int signal);
  std::optional<LocalProcessError> start(const std::string& executable,
                                         const std::vector<std::string>& args,
                                         const std::optional<std::vector<std::string>>& environment,
                                         const std::optional<std::string>& execName,
                                         const std::optional<std::string>& currentDirectory,
                                         bool report);
  LocalProcessError failStart(LocalProcessError error, bool report);
  // Moves an idle process to starting; false when it already runs or starts.
  bool claimStart();
  winsize delegateWindowSize();
  static std::vector<std::string> argumentVector(const std::string& executable,
                                                 const std::vector<std::string>& args,
                                                 const std::optional<std::string>& execName);
  static std::vector<std::string>
  environmentOrDefault(const std::optional<std::vector<std::string>>& environment);
  struct Spawn;
  // On the launcher thread: starts the child of a background start of `generation`.
  void spawnInBackground(std::uint64_t generation, Spawn& spawn);
  // Ends a background start of `generation` whose child never started: the terminal's reader
  // and write channel are let go and the delegate hears `notify`.
  void abandonSpawn(std::uint64_t generation,
                    std::function<void(LocalProcessDelegate&, LocalProcess&)> notify);
  // Watches the started child of `generation` for its exit.
  void watchChild(std::uint64_t generation, const std::shared_ptr<LocalProcessChildReaper>& reaper);
  // Queues a write; false (after completing with the reason) when it was not queued.
  bool enqueue(std::span<const std::uint8_t> data, SendCompletion completion);
  void exitSequence(std::uint64_t generation, std::optional<int> waitStatus);
  // On the dispatch queue: when `generation` is still winding down, settles to idle and tells the
  // delegate through `notify`; a newer start or a released process hears nothing.
  void finishWindDown(std::uint64_t generation,
                      std::function<void(LocalProcessDelegate&, LocalProcess&)> notify);
  std::shared_ptr<LocalProcessDelegate> delegate() const;

  Locked<LocalProcessSessionState> _session;
  DuplicateDescriptor _duplicateDescriptor;
  Locked<std::weak_ptr<LocalProcessDelegate>> _delegateReference;
  std::shared_ptr<Executor> _dispatchQueue;
  bool _directDelivery;
  std::shared_ptr<SerialQueue> _writeQueue;
  std::shared_ptr<LocalProcessWriteBacklog> _backlog = std::make_shared<LocalProcessWriteBacklog>();
  // Read by the starting thread only.
  std::optional<int> _startingSessionNice;
};

} // namespace vantrel
