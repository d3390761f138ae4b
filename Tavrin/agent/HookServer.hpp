// The application's end of the hook socket: HookServer listens on a Unix-domain socket, reads
// one JSON request line per connection off the main thread and hands every valid request to
// the main thread as a HookMessage, with a HookReply when the connection waits for a decision
// (permission requests and questions). HookDecision is the reply line written on it; any other
// event taken is acknowledged with kTakenLine.
#pragma once

#include "Common/ProcessInfo.hpp"
#include "Ossel/protocol/ClaudeLaunchOptions.hpp"
#include "Ossel/protocol/PermissionPayloads.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/agent/ClaudeHookEvent.hpp"
#include "Vantrel/core/sync/Executor.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <thread>

namespace tavrin::agent {

// One valid hook request: the pane's session id and its event.
struct HookMessage {
  ossel::Uuid sessionId;
  ClaudeHookEvent event;
  // The process id of the agent the hook tool ran for, as this application sees it (the tool
  // reports the id its own pid namespace gives it; see pellmoor::hookAgentProcess), told from
  // what was read of the tool when its connection was accepted; as reported when the tool had
  // gone by then. Absent from tools that do not report it, 0 when the value sent was not a
  // process id or names no process this application can tell.
  std::optional<std::int64_t> agentPid = std::nullopt;
  // The tool said ("acks": true) that it writes HookServer::kTookLine once it has read a
  // decision; older tools close without a word.
  bool acknowledges = false;
  // The tool said ("awaitsConfirmation": true) that, having confirmed a decision, it prints it
  // only once the application writes HookServer::kPrintLine back, and then says it printed.
  bool awaitsConfirmation = false;
  // The hook tool's process as this application sees it (the connection's peer): 0 when this
  // application cannot see it, absent when not asked.
  std::optional<std::int64_t> peerPid = std::nullopt;
  bool operator==(const HookMessage&) const = default;
};

// The decision line sent on a held connection. An absent decision is "ask": the agent then
// asks the user in its own terminal prompt.
struct HookDecision {
  std::optional<ossel::PermissionDecision> decision = std::nullopt;
  // JSON text of replacement tool input; kept only for "allow" when it is an object.
  std::optional<std::string> updatedInput = std::nullopt;
  // A session mode change; kept only for "allow".
  std::optional<ossel::ClaudePermissionMode> mode = std::nullopt;
  // Kept only for "deny".
  std::optional<std::string> message = std::nullopt;
  // Tells a tool that awaits it that kPrintLine follows its confirmation.
  bool confirms = false;
  // With `confirms`: the hook's timeout as the application wrote it into the agent's settings,
  // from which the tool, knowing when its hook started, tells when an answer comes too late.
  std::optional<std::chrono::milliseconds> hookTimeout = std::nullopt;

  // The compact JSON object with sorted keys, without the line feed; never fails.
  std::string payload() const;
};

class HeldConnections;

// A held hook's own time as its agent counts it: the timeout the application wrote into the
// agent's settings, and when it runs out (from the start of the process the agent ran for it).
struct HookTimeLimit {
  std::chrono::milliseconds timeout;
  std::chrono::steady_clock::time_point deadline;
};

// A connection held open for a decision. Shared: whoever holds the last reference owns the
// connection. The first send writes the line and closes it; destroying a reply on which
// nothing was sent answers "ask". A peer that hangs up first (the hook tool gave up, the agent
// went away) cancels the reply: later sends write nothing and report it.
class HookReply {
public:
  // How long a decision waits for the hook tool to say it took it (it does so at once unless
  // it is stopped or gone).
  static constexpr std::chrono::milliseconds acknowledgementWait{2000};

  // Runs on the main thread with whether the decision was delivered.
  using Delivered = std::function<void(bool)>;

  // Takes ownership of a connected stream socket. `acknowledges`: the tool on the other end
  // confirms a decision it read, and only a confirmed one counts as delivered.
  // `awaitsConfirmation`: having confirmed, the tool prints the decision only once told to, and
  // says when it has: the agent never gets an answer the application gave up on, and the
  // application never counts one the tool did not print. `limit`: an allow or deny is not sent
  // within pellmoor::kHookDeadlineMargin of the hook's end (the agent may not act on it); "ask"
  // goes instead and it counts as not delivered.
  explicit HookReply(int fd, bool acknowledges = false, bool awaitsConfirmation = false,
                     std::optional<HookTimeLimit> limit = std::nullopt);
  ~HookReply();
  HookReply(const HookReply&) = delete;
  HookReply& operator=(const HookReply&) = delete;

  // Writes the decision line and closes the connection; any thread. Only the first call (and
  // only before the peer hung up) writes; returns whether this call wrote the whole line and,
  // for an allow or deny to a tool that acknowledges, whether the tool took it (waiting up to
  // acknowledgementWait: a tool that hangs up meanwhile, its hook ended, did not).
  bool send(std::optional<ossel::PermissionDecision> decision,
            std::optional<std::string> updatedInput = std::nullopt,
            std::optional<ossel::ClaudePermissionMode> mode = std::nullopt,
            std::optional<std::string> message = std::nullopt);
  bool send(const HookDecision& decision);
  // As send, but waiting for the tool's confirmation happens off the calling thread when the
  // reply is watched by a server (a stopped tool must not stop the window); `done` then runs on
  // the server's main thread. Unwatched, it sends at once and runs `done` before returning, as
  // it does when the reply was already settled.
  static void deliver(const std::shared_ptr<HookReply>& reply, HookDecision decision,
                      Delivered done);

  // The reply object's bytes for these values (HookDecision::payload).
  static std::string makePayload(std::optional<ossel::PermissionDecision> decision,
                                 std::optional<std::string> updatedInput,
                                 std::optional<ossel::ClaudePermissionMode> mode,
                                 std::optional<std::string> message);

  // A decision was sent or the peer hung up: nothing more will be written.
  bool isSettled() const;
  // The peer hung up before a decision was sent.
  bool isPeerGone() const;
  const std::optional<HookTimeLimit>& timeLimit() const { return _limit; }
  // Too little of the hook's time is left for an answer to reach the agent.
  bool isTooLate() const;
  // Main thread: runs the handler once when the peer hangs up before a decision (at once when
  // that has already happened). The handler must not own this reply.
  void setPeerGoneHandler(std::function<void()> handler);

private:
  friend class HeldConnections;
  // Under _mutex: writes the line (when the peer is still there), with `awaitTook` waits for
  // the tool's kTookLine, and closes the connection.
  bool writeAndCloseLocked(const std::string& line, bool awaitTook = false);
  // The line a decision goes out as, with what this tool is told to await.
  std::string decisionLine(HookDecision decision) const;
  // Writes the line on `fd` and, when `awaitTook`, awaits the tool's kTookLine; to a tool that
  // awaits confirmation (`confirm`) it then writes kPrintLine and awaits kPrintedLine: whether
  // the decision counts as delivered. With `stopFD` the last wait has no deadline but ends
  // once that descriptor is readable; without (-1) it is bounded too. No kPrintLine goes out
  // once `limit` says it is too late. Does not close `fd`.
  static bool exchange(int fd, const std::string& line, bool awaitTook, bool confirm, int stopFD,
                       const std::optional<HookTimeLimit>& limit);
  void closeLocked();
  // Hang-up seen by the server's watcher (its thread).
  bool markPeerGone();
  // Main thread.
  void deliverPeerGone();

  mutable std::mutex _mutex;
  int _fd;
  const bool _acknowledges;
  const bool _awaitsConfirmation;
  const std::optional<HookTimeLimit> _limit;
  bool _sent = false;
  bool _peerGone = false;
  std::weak_ptr<HeldConnections> _watcher;
  std::uint64_t _watchId = 0;
  std::function<void()> _peerGoneHandler; // main thread only; cleared once run
};

class HookServer {
public:
  // Main thread; owns the reply from then on (null when the connection is not held).
  using Handler = std::function<void(HookMessage, std::shared_ptr<HookReply>)>;
  // The time read deadlines are measured in; tests move it on to stand for long quiet spells.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The timeout the agent gives a hook of this event (what its settings say).
  using HookTimeout = std::function<std::chrono::milliseconds(HookEventKind)>;

  static constexpr std::size_t kMaxPathBytes = 104; // exclusive, as the hook tool connects
  static constexpr int kListenBacklog = 32;
  // Connections read and parsed at a time; further ones wait in the listen queue (and their
  // hook tools in connect) until one of these is done, so none is refused for a burst.
  static constexpr int kMaxReadingClients = 64;
  // Written on a connection whose event needs no answer once the main thread has taken it:
  // the hook tool tells a taken event from one the server dropped (invalid, or the server
  // stopping), which it reports rather than passing off as delivered.
  static constexpr std::string_view kTakenLine = "{\"taken\":true}\n";
  // Written back by a hook tool that acknowledges, once it has read a decision.
  static constexpr std::string_view kTookLine = "{\"took\":true}\n";
  // Written to a tool that awaits confirmation once its kTookLine came: the tool prints the
  // decision, and nothing without this.
  static constexpr std::string_view kPrintLine = "{\"print\":true}\n";
  // Written back by that tool once it has printed the decision: only now is it delivered.
  static constexpr std::string_view kPrintedLine = "{\"printed\":true}\n";
  static constexpr std::size_t kReadChunkBytes = 16 * 1024;
  // A request's payload is cut to fit this (the hook tool already sends no more).
  static constexpr std::size_t kMaxRequestBytes = 4 * 1024 * 1024;
  // The most read of one connection: room for a request from an older tool whose text repair
  // grew it past the limit.
  static constexpr std::size_t kMaxReceivedBytes = 4 * kMaxRequestBytes;
  static constexpr int kReceiveTimeoutSeconds = 5;
  // Threads that parse read requests and hand them over; a fixed few, however many connect.
  static constexpr int kWorkerThreads = 2;

  // Touches nothing until start(); the handler runs on `mainThread`.
  HookServer(
      std::string path, vantrel::Executor& mainThread, Handler handler,
      Clock clock = [] { return std::chrono::steady_clock::now(); });
  // Stops the server; replies already handed out stay valid.
  ~HookServer();
  HookServer(const HookServer&) = delete;
  HookServer& operator=(const HookServer&) = delete;

  // Creates the socket and starts the accept thread. Fails with ENAMETOOLONG for a long path,
  // EADDRINUSE when a running server already answers on the path, or the failing call's
  // errno. The server is not restarted after a failure or a stop.
  std::error_code start();
  // Ends the accept thread and the readers, closes the socket and removes the socket file.
  void stop();

  // Before start(); the application's own settings are the default.
  void setHookTimeout(HookTimeout timeout) { _hookTimeout = std::move(timeout); }

  const std::string& path() const { return _path; }
  bool isListening() const { return _listenFD >= 0; }

  // Decoding, exposed for tests and fuzzing. A request is the bytes before the first line feed
  // of what a connection sent (none without a line feed); the line is a JSON object with a
  // UUID "sessionId", an object "payload" that is a valid hook event and optionally the
  // integer "agentPid" and the boolean "acks". A payload longer than kMaxRequestBytes has its
  // longest strings cut.
  static std::optional<HookMessage> decodeRequest(std::string_view received);
  static std::optional<HookMessage> parseRequestLine(std::string_view line);
  // Whether a request keeps its connection open for a decision.
  static bool isAnswered(const ClaudeHookEvent& event);

private:
  struct Clients;
  struct Peer;

  void acceptLoop();
  // Accept thread: reads what the polled clients sent; finished ones go to the workers.
  void readClients(std::span<const pollfd> polled);
  void workLoop();
  // A worker: decodes what a client sent; the hand-over to the main thread, if any.
  std::function<void()> serveClient(int fd, std::string_view received, const Peer& peer);
  // Waits on the wake pipe only; true when stop() asked the loop to end.
  bool waitForStop(int timeoutMilliseconds);

  std::string _path;
  vantrel::Executor& _mainThread;
  Clock _clock;
  HookTimeout _hookTimeout;
  // Tasks posted to the main thread hold this weakly, so nothing runs for a released server.
  std::shared_ptr<Handler> _handler;
  std::atomic<int> _listenFD{-1};
  int _wakeRead = -1;
  int _wakeWrite = -1;
  // Workers signal here when one of kMaxReadingClients places frees up.
  int _roomFD = -1;
  std::shared_ptr<HeldConnections> _held;
  std::unique_ptr<Clients> _clients;
  std::thread _thread;
};

} // namespace tavrin::agent
