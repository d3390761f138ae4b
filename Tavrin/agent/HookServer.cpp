// The hook socket server: accept and reading thread, parsing workers, the main-thread hand-over,
// the held replies and the watcher that notices when a waiting client hangs up.
#include "Tavrin/agent/HookServer.hpp"

#include "Common/HookDeadline.hpp"
#include "Common/JsonCut.hpp"
#include "Common/JsonTextRepair.hpp"
#include "Common/ProcessInfo.hpp"
#include "Log/Log.hpp"
#include "Tavrin/agent/HookSettings.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <limits>
#include <map>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavrin::agent {

namespace {

constexpr std::string_view kSubsystem = "pellmoor";
constexpr std::string_view kCategory = "hooks";
constexpr int kAcceptBackoffMilliseconds = 100;

void logHooks(pellmoor::log::Level level, std::string_view message,
              std::vector<pellmoor::log::Field> fields = {}) {
  pellmoor::log::write(kSubsystem, kCategory, level, message, std::move(fields));
}

std::error_code posixError(int value) {
  // Zero would read as success.
  return std::error_code(value != 0 ? value : EIO, std::generic_category());
}

void closeQuietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// A zeroed address with the path and its terminating zero; the caller checked the length.
sockaddr_un socketAddress(const std::string& path) {
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Whether a server already answers on the path (a second instance must not take it over).
bool someoneListens(const std::string& path) {
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  auto address = socketAddress(path);
  bool answered =
      ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(probe);
  return answered;
}

// Errors after which accepting can go on: out of descriptors or memory for a moment, a
// connection aborted while queued, and the pending network errors accept(2) hands on.
bool isTransientAcceptError(int error) {
  constexpr std::array kTransient{EMFILE, ENFILE,       ENOBUFS,    ENOMEM,      ECONNABORTED,
                                  EPROTO, EPERM,        ENETDOWN,   ENOPROTOOPT, EHOSTDOWN,
                                  ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH};
  return std::find(kTransient.begin(), kTransient.end(), error) != kTransient.end();
}

// The peer's credentials, its process id as this application's pid namespace sees it.
std::optional<ucred> peerCredentials(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
      length != sizeof credentials)
    return std::nullopt;
  return credentials;
}

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

// A handle on the process that connected: from the socket itself, so it can be no later
// process given the same id; by id on kernels without that (the tool is still waiting in
// connect's wake, so its id is seldom anyone else's yet). -1 when it has gone.
int peerProcessHandle(int fd, pid_t pid) {
  int handle = -1;
  socklen_t length = sizeof handle;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &handle, &length) == 0) return handle;
  if (errno != ENOPROTOOPT || pid <= 0) return -1;
  return ::pidfd_open(pid, 0);
}

// The hook tool at the other end of `fd` and the processes above it, read now, while its
// connection is open and before its request is read: the tool may give up waiting (and its
// agent go on) before the request is decoded. None when the tool had already gone, or went
// while it was read, so that what was read may be another process's.
std::optional<pellmoor::HookToolAncestry> readLivePeer(int fd, pid_t pid) {
  const int handle = peerProcessHandle(fd, pid);
  if (handle < 0) return std::nullopt;
  auto ancestry = pellmoor::readHookToolAncestry(pid);
  // Readable once the process has ended.
  pollfd ended{handle, POLLIN, 0};
  const bool alive = ::poll(&ended, 1, 0) == 0;
  ::close(handle);
  if (!alive) return std::nullopt;
  return ancestry;
}

} // namespace

// The replies waiting for a decision, watched for hang-ups. Registration is by a unique id
// (never by descriptor number, which the system reuses); closing a descriptor drops it from
// the epoll set on its own.
class HeldConnections : public std::enable_shared_from_this<HeldConnections> {
public:
  explicit HeldConnections(vantrel::Executor& mainThread)
      : _mainThread(mainThread), _epollFD(::epoll_create1(EPOLL_CLOEXEC)),
        _stopFD(::eventfd(0, EFD_CLOEXEC)) {}
  ~HeldConnections() {
    // Deliveries still waiting for their tool end now, undelivered.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(_stopFD, &one, sizeof one);
    std::vector<Delivery> deliveries;
    {
      std::lock_guard lock(_mutex);
      deliveries.swap(_deliveries);
    }
    for (auto& delivery : deliveries) delivery.thread.join();
    closeQuietly(_epollFD);
    closeQuietly(_stopFD);
  }

  int fd() const { return _epollFD; }

  // Main thread, before the handler sees the reply.
  void watch(const std::shared_ptr<HookReply>& reply) {
    std::lock_guard replyLock(reply->_mutex);
    if (reply->_sent || reply->_fd < 0 || _epollFD < 0) return;
    std::uint64_t id;
    {
      std::lock_guard lock(_mutex);
      id = _nextId++;
      _replies.emplace(id, reply);
    }
    // No events asked for: only a hang-up or an error is reported, so a client that merely
    // half-closes its sending side still gets its decision.
    epoll_event event{};
    event.events = 0;
    event.data.u64 = id;
    if (::epoll_ctl(_epollFD, EPOLL_CTL_ADD, reply->_fd, &event) != 0) {
      forget(id);
      return;
    }
    reply->_watcher = weak_from_this();
    reply->_watchId = id;
  }

  void forget(std::uint64_t id) {
    std::lock_guard lock(_mutex);
    _replies.erase(id);
  }

  // Main thread: the exchange on `fd` (now this delivery's alone, and closed by it) runs on a
  // thread of its own, so a tool that is stopped holds up neither the window nor another
  // delivery; `done` runs on the main thread with its outcome.
  void deliver(int fd, std::string line, bool awaitTook, bool confirm,
               std::optional<HookTimeLimit> limit, HookReply::Delivered done) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(_mutex);
    std::erase_if(_deliveries, [](Delivery& delivery) {
      if (!delivery.finished->load()) return false;
      delivery.thread.join();
      return true;
    });
    vantrel::Executor& mainThread = _mainThread;
    _deliveries.push_back(
        {std::thread([fd, line = std::move(line), awaitTook, confirm, limit, done = std::move(done),
                      finished, &mainThread, stopFD = _stopFD]() mutable {
           ::pthread_setname_np(::pthread_self(), "pellmoor.hookans");
           const bool delivered = HookReply::exchange(fd, line, awaitTook, confirm, stopFD, limit);
           ::close(fd);
           if (done) mainThread.async([done = std::move(done), delivered] { done(delivered); });
           finished->store(true);
         }),
         finished});
  }

  // Accept thread, when the epoll descriptor is readable.
  void handleEvents() {
    std::array<epoll_event, 16> events;
    int count = ::epoll_wait(_epollFD, events.data(), static_cast<int>(events.size()), 0);
    for (int i = 0; i < count; ++i) {
      // epoll_event is packed: copy the id out rather than bind a reference to it.
      const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
      std::weak_ptr<HookReply> weak;
      {
        std::lock_guard lock(_mutex);
        auto it = _replies.find(id);
        if (it == _replies.end()) continue;
        weak = it->second;
      }
      auto reply = weak.lock();
      if (!reply || !reply->markPeerGone()) continue;
      logHooks(pellmoor::log::Level::info, "hook client hung up before a decision");
      _mainThread.async([weak] {
        if (auto held = weak.lock()) held->deliverPeerGone();
      });
    }
  }

private:
  struct Delivery {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  vantrel::Executor& _mainThread;
  int _epollFD;
  // Readable once the deliveries are to end.
  int _stopFD;
  std::mutex _mutex;
  std::vector<Delivery> _deliveries;
  std::unordered_map<std::uint64_t, std::weak_ptr<HookReply>> _replies;
  std::uint64_t _nextId = 1;
};

// ---- HookDecision and HookReply ----

std::string HookDecision::payload() const {
  JSONValue object = JSONValue::object();
  if (!decision) {
    object["decision"] = "ask";
  } else if (*decision == ossel::PermissionDecision::allow) {
    object["decision"] = "allow";
    if (updatedInput) {
      if (auto input = parseJSONValue(*updatedInput); input && input->is_object())
        object["updatedInput"] = std::move(*input);
    }
    if (mode) {
      object["updatedPermissions"] =
          JSONValue::array({{{"destination", "session"},
                             {"mode", std::string(ossel::rawValue(*mode))},
                             {"type", "setMode"}}});
    }
  } else {
    object["decision"] = "deny";
    if (message) object["message"] = *message;
  }
  if (confirms && decision) {
    object["confirms"] = true;
    if (hookTimeout) object["timeoutMs"] = hookTimeout->count();
  }
  try {
    return object.dump();
  } catch (...) {
    return R"({"decision":"ask"})";
  }
}

HookReply::HookReply(int fd, bool acknowledges, bool awaitsConfirmation,
                     std::optional<HookTimeLimit> limit)
    : _fd(fd), _acknowledges(acknowledges), _awaitsConfirmation(acknowledges && awaitsConfirmation),
      _limit(limit) {}

HookReply::~HookReply() {
  std::lock_guard lock(_mutex);
  if (!_sent) {
    _sent = true;
    writeAndCloseLocked(HookDecision{}.payload() + "\n");
  }
  closeLocked();
}

bool HookReply::send(std::optional<ossel::PermissionDecision> decision,
                     std::optional<std::string> updatedInput,
                     std::optional<ossel::ClaudePermissionMode> mode,
                     std::optional<std::string> message) {
  return send(HookDecision{decision, std::move(updatedInput), mode, std::move(message)});
}

bool HookReply::send(const HookDecision& decision) {
  std::lock_guard lock(_mutex);
  if (_sent) return false;
  _sent = true;
  if (decision.decision && isTooLate()) {
    // The agent may time the hook out before it acts on the answer: it asks in its own prompt
    // at once instead, and the answer counts as not delivered.
    writeAndCloseLocked(HookDecision{}.payload() + "\n");
    return false;
  }
  // "ask" needs no confirmation: the agent asks in its own prompt whether or not it came.
  return writeAndCloseLocked(decisionLine(decision), _acknowledges && decision.decision);
}

bool HookReply::isTooLate() const {
  return _limit &&
         std::chrono::steady_clock::now() >= _limit->deadline - pellmoor::kHookDeadlineMargin;
}

std::string HookReply::decisionLine(HookDecision decision) const {
  decision.confirms = _awaitsConfirmation && decision.decision;
  if (decision.confirms && _limit) decision.hookTimeout = _limit->timeout;
  return decision.payload() + "\n";
}

void HookReply::deliver(const std::shared_ptr<HookReply>& reply, HookDecision decision,
                        Delivered done) {
  if (!reply) {
    if (done) done(false);
    return;
  }
  std::shared_ptr<HeldConnections> watcher;
  int fd = -1;
  std::string line;
  bool awaitTook = false;
  {
    std::lock_guard lock(reply->_mutex);
    watcher = reply->_watcher.lock();
    const bool tooLate = decision.decision && reply->isTooLate();
    if (!reply->_sent && watcher && reply->_fd >= 0 && !reply->_peerGone && !tooLate) {
      // The delivery takes the connection over; the watcher no longer reports its hang-up,
      // which the exchange sees itself.
      reply->_sent = true;
      fd = std::exchange(reply->_fd, -1);
      watcher->forget(reply->_watchId);
      ::epoll_ctl(watcher->fd(), EPOLL_CTL_DEL, fd, nullptr);
      reply->_watcher.reset();
      line = reply->decisionLine(decision);
      awaitTook = reply->_acknowledges && decision.decision;
    }
  }
  if (fd < 0) {
    const bool delivered = reply->send(decision);
    if (done) done(delivered);
    return;
  }
  watcher->deliver(fd, std::move(line), awaitTook, awaitTook && reply->_awaitsConfirmation,
                   reply->_limit, std::move(done));
}

std::string HookReply::makePayload(std::optional<ossel::PermissionDecision> decision,
                                   std::optional<std::string> updatedInput,
                                   std::optional<ossel::ClaudePermissionMode> mode,
                                   std::optional<std::string> message) {
  return HookDecision{decision, std::move(updatedInput), mode, std::move(message)}.payload();
}

bool HookReply::writeAndCloseLocked(const std::string& line, bool awaitTook) {
  const bool written = _fd >= 0 && !_peerGone &&
                       exchange(_fd, line, awaitTook, awaitTook && _awaitsConfirmation, -1, _limit);
  closeLocked();
  return written;
}

namespace {

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a client that has gone must not raise SIGPIPE in the application.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether the tool wrote `expected` before hanging up: until the deadline when there is one,
// and while `stopFD` (when given) is not readable.
bool awaitLine(int fd, std::string_view expected,
               std::optional<std::chrono::steady_clock::time_point> deadline, int stopFD) {
  std::string received;
  while (received.size() < expected.size()) {
    int wait = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait = static_cast<int>(left.count());
    }
    std::array<pollfd, 2> polled{{{fd, POLLIN, 0}, {stopFD, POLLIN, 0}}};
    const int ready = ::poll(polled.data(), stopFD >= 0 ? 2 : 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || polled[1].revents) return false;
    char buffer[64];
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, expected.size() - received.size()),
                             MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false; // hung up (or failed) without writing it
    received.append(buffer, static_cast<std::size_t>(n));
    if (!expected.starts_with(received)) return false;
  }
  return true;
}

} // namespace

bool HookReply::exchange(int fd, const std::string& line, bool awaitTook, bool confirm, int stopFD,
                         const std::optional<HookTimeLimit>& limit) {
  // A tool stopped with its socket's buffer full must not hold the sender for good.
  timeval timeout{static_cast<time_t>(acknowledgementWait.count() / 1000), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  if (!sendAll(fd, line)) return false;
  if (!awaitTook) return true;
  // A line written into the socket may still never be read: the tool can be killed (its hook
  // timed out) or stopped before it reads. One that did not take it in time is given up on.
  const auto deadline = std::chrono::steady_clock::now() + acknowledgementWait;
  if (!awaitLine(fd, HookServer::kTookLine, deadline, stopFD)) return false;
  if (!confirm) return true;
  // The tool would refuse to print this late too (it keeps the same margin by its own clock);
  // it is told nothing, prints nothing, and the agent asks in its own prompt.
  if (limit && std::chrono::steady_clock::now() >= limit->deadline - pellmoor::kHookDeadlineMargin)
    return false;
  // Told to print, the tool prints and then says so: the decision counts as delivered only
  // then. A tool killed before it printed (at its hook's timeout) never says so, and one
  // stopped in between is waited for, off the main thread, for as long as it lives.
  if (!sendAll(fd, HookServer::kPrintLine)) return false;
  return awaitLine(fd, HookServer::kPrintedLine,
                   stopFD >= 0 ? std::nullopt : std::optional(deadline), stopFD);
}

void HookReply::closeLocked() {
  if (_fd >= 0) {
    ::close(_fd);
    _fd = -1;
  }
  if (auto watcher = _watcher.lock()) watcher->forget(_watchId);
  _watcher.reset();
}

bool HookReply::markPeerGone() {
  std::lock_guard lock(_mutex);
  if (_sent) return false;
  _sent = true;
  _peerGone = true;
  closeLocked();
  return true;
}

void HookReply::deliverPeerGone() {
  if (!_peerGoneHandler) return;
  auto handler = std::move(_peerGoneHandler);
  _peerGoneHandler = nullptr;
  handler();
}

bool HookReply::isSettled() const {
  std::lock_guard lock(_mutex);
  return _sent;
}

bool HookReply::isPeerGone() const {
  std::lock_guard lock(_mutex);
  return _peerGone;
}

void HookReply::setPeerGoneHandler(std::function<void()> handler) {
  _peerGoneHandler = std::move(handler);
  if (isPeerGone()) deliverPeerGone();
}

// ---- HookServer ----

// The hook tool on a connection as it was at accept.
struct HookServer::Peer {
  pid_t pid = 0;
  std::optional<pellmoor::HookToolAncestry> ancestry;
  std::chrono::steady_clock::time_point acceptedAt;
};

// Connections being read, and the few workers that parse what was read and hand it to the
// main thread. Reading is the accept thread's, through poll: a silent or slow client costs a
// descriptor and a buffer, never a thread, so a flood of them holds up no other request. No
// worker ever waits for a decision either (a held reply lives on the main thread and in the
// watcher), so the pool cannot run dry while requests wait for the user.
struct HookServer::Clients {
  struct Reading {
    int fd = -1;
    std::string received;
    std::chrono::steady_clock::time_point deadline;
    Peer peer;
  };
  struct Read {
    int fd = -1;
    std::string received;
    Peer peer;
    // Requests are handed to the main thread in the order their reading ended: an agent's next
    // hook connects only after the last one's request was sent whole, so this is the order it
    // sent them, whichever worker decodes faster.
    std::uint64_t turn = 0;
  };

  // Accept thread only (stop() once it has ended).
  std::vector<Reading> reading;

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Read> ready;
  std::uint64_t nextTurn = 0;
  // The hand-overs decoded ahead of their turn (an empty one for a request dropped), and the
  // turn to go next.
  std::map<std::uint64_t, std::function<void()>> decoded;
  std::uint64_t turnToHandOver = 0;
  int parsing = 0; // requests read and not yet handed over (queued or with a worker)
  bool stopping = false;
  std::vector<std::thread> workers;

  int busy() {
    std::lock_guard lock(mutex);
    return static_cast<int>(reading.size()) + parsing;
  }
};

HookServer::HookServer(std::string path, vantrel::Executor& mainThread, Handler handler,
                       Clock clock)
    : _path(std::move(path)), _mainThread(mainThread), _clock(std::move(clock)),
      _hookTimeout([](HookEventKind event) {
        return std::chrono::milliseconds(std::chrono::seconds(hookTimeoutSeconds(event)));
      }),
      _handler(std::make_shared<Handler>(std::move(handler))),
      _clients(std::make_unique<Clients>()) {}

HookServer::~HookServer() {
  stop();
}

std::error_code HookServer::start() {
  if (isListening() || _thread.joinable()) return posixError(EALREADY);
  if (_path.size() >= kMaxPathBytes) return posixError(ENAMETOOLONG);
  if (someoneListens(_path)) return posixError(EADDRINUSE);
  ::unlink(_path.c_str());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return posixError(errno);
  // The socket inode's mode is what bind gives the file, so it never exists wider than 0600.
  ::fchmod(fd, S_IRUSR | S_IWUSR);
  auto address = socketAddress(_path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(_path.c_str(), S_IRUSR | S_IWUSR) != 0 || ::listen(fd, kListenBacklog) != 0) {
    int error = errno;
    ::close(fd);
    return posixError(error);
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    int error = errno;
    ::close(fd);
    ::unlink(_path.c_str());
    return posixError(error);
  }
  const int room = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (room < 0) {
    int error = errno;
    ::close(fd);
    ::close(wake[0]);
    ::close(wake[1]);
    ::unlink(_path.c_str());
    return posixError(error);
  }
  auto held = std::make_shared<HeldConnections>(_mainThread);
  if (held->fd() < 0) {
    int error = errno;
    ::close(fd);
    ::close(wake[0]);
    ::close(wake[1]);
    ::close(room);
    ::unlink(_path.c_str());
    return posixError(error);
  }
  _roomFD = room;
  _wakeRead = wake[0];
  _wakeWrite = wake[1];
  _held = std::move(held);
  _listenFD = fd;
  _clients->stopping = false;
  for (int i = 0; i < kWorkerThreads; ++i) _clients->workers.emplace_back([this] { workLoop(); });
  _thread = std::thread([this] { acceptLoop(); });
  return {};
}

void HookServer::stop() {
  if (_thread.joinable()) {
    char byte = 1;
    [[maybe_unused]] auto ignored = ::write(_wakeWrite, &byte, 1);
    _thread.join();
  }
  // Connections still being read or waiting for a worker are dropped.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(_clients->mutex);
    for (auto& client : _clients->reading) closeQuietly(client.fd);
    _clients->reading.clear();
    for (auto& read : _clients->ready) closeQuietly(read.fd);
    _clients->parsing -= static_cast<int>(_clients->ready.size());
    _clients->ready.clear();
    _clients->decoded.clear();
    _clients->stopping = true;
    workers.swap(_clients->workers);
  }
  _clients->wake.notify_all();
  for (auto& worker : workers) worker.join();
  int fd = _listenFD.exchange(-1);
  if (fd >= 0) {
    ::close(fd);
    ::unlink(_path.c_str());
  }
  closeQuietly(_wakeRead);
  closeQuietly(_wakeWrite);
  closeQuietly(_roomFD);
  _wakeRead = _wakeWrite = _roomFD = -1;
  _held.reset();
}

bool HookServer::waitForStop(int timeoutMilliseconds) {
  pollfd wake{_wakeRead, POLLIN, 0};
  return ::poll(&wake, 1, timeoutMilliseconds) > 0;
}

void HookServer::acceptLoop() {
  ::pthread_setname_np(::pthread_self(), "pellmoor.hooks");
  const int listenFD = _listenFD;
  std::vector<pollfd> fds;
  for (;;) {
    auto& reading = _clients->reading;
    // At capacity the listening socket is not polled: newcomers wait in its queue, and once
    // that is full their connect waits, until a worker frees a place.
    const bool room = _clients->busy() < kMaxReadingClients;
    fds.assign({{_wakeRead, POLLIN, 0},
                {listenFD, static_cast<short>(room ? POLLIN : 0), 0},
                {_held->fd(), POLLIN, 0},
                {_roomFD, POLLIN, 0}});
    int timeout = -1;
    const auto now = _clock();
    for (const auto& client : reading) {
      fds.push_back({client.fd, POLLIN, 0});
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(client.deadline - now);
      const int wait = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      logHooks(pellmoor::log::Level::error, "hook accept loop ended",
               {{"error", std::strerror(errno)}});
      return;
    }
    if (fds[0].revents) return;
    if (fds[2].revents) _held->handleEvents();
    if (fds[3].revents) {
      std::uint64_t freed = 0;
      [[maybe_unused]] auto ignored = ::read(_roomFD, &freed, sizeof freed);
    }
    readClients(std::span(fds).subspan(4));
    if (!fds[1].revents) continue;
    if (fds[1].revents & (POLLERR | POLLNVAL)) {
      logHooks(pellmoor::log::Level::error, "hook accept loop ended",
               {{"error", "listening socket failed"}});
      return;
    }
    int fd = ::accept4(listenFD, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) continue;
      if (isTransientAcceptError(error)) {
        logHooks(pellmoor::log::Level::warning, "hook accept failed; retrying",
                 {{"error", std::strerror(error)}});
        if (waitForStop(kAcceptBackoffMilliseconds)) return;
        continue;
      }
      logHooks(pellmoor::log::Level::error, "hook accept loop ended",
               {{"error", std::strerror(error)}});
      return;
    }
    const auto peer = peerCredentials(fd);
    if (!peer || peer->uid != ::getuid()) {
      logHooks(pellmoor::log::Level::error, "rejected hook connection from another user");
      ::close(fd);
      continue;
    }
    // The client's time starts now, not when the poll began: the quiet before it came must
    // not count against it.
    const auto acceptedAt = _clock();
    Peer client{peer->pid, readLivePeer(fd, peer->pid), std::chrono::steady_clock::now()};
    std::lock_guard lock(_clients->mutex);
    reading.push_back(
        {fd, {}, acceptedAt + std::chrono::seconds(kReceiveTimeoutSeconds), std::move(client)});
  }
}

void HookServer::readClients(std::span<const pollfd> polled) {
  auto& reading = _clients->reading;
  const auto now = _clock();
  std::array<char, kReadChunkBytes> chunk;
  // `polled` follows `reading` as it was when the poll began; only finished clients leave it,
  // and the accept that may add one comes after.
  std::vector<std::size_t> finished;
  for (std::size_t i = 0; i < polled.size(); ++i) {
    auto& client = reading[i];
    // Reads until a line feed arrives, the peer ends its output, a read fails or the client's
    // time is up, or the request cap is reached.
    bool done = now >= client.deadline;
    while (!done && polled[i].revents && client.received.size() < kMaxReceivedBytes) {
      ssize_t n = ::recv(client.fd, chunk.data(), chunk.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        done = true;
        break;
      }
      client.received.append(chunk.data(), static_cast<std::size_t>(n));
      if (std::memchr(chunk.data(), '\n', static_cast<std::size_t>(n))) done = true;
    }
    if (done || client.received.size() >= kMaxReceivedBytes) finished.push_back(i);
  }
  if (finished.empty()) return;
  {
    std::lock_guard lock(_clients->mutex);
    for (const std::size_t i : finished) {
      auto& client = reading[i];
      _clients->ready.push_back(
          {client.fd, std::move(client.received), std::move(client.peer), _clients->nextTurn++});
      ++_clients->parsing;
    }
    for (auto i = finished.rbegin(); i != finished.rend(); ++i)
      reading.erase(reading.begin() + static_cast<std::ptrdiff_t>(*i));
  }
  _clients->wake.notify_all();
}

void HookServer::workLoop() {
  ::pthread_setname_np(::pthread_self(), "pellmoor.hookrd");
  for (;;) {
    Clients::Read read;
    {
      std::unique_lock lock(_clients->mutex);
      _clients->wake.wait(lock, [&] { return _clients->stopping || !_clients->ready.empty(); });
      if (_clients->stopping) return;
      read = std::move(_clients->ready.front());
      _clients->ready.pop_front();
    }
    auto handOver = serveClient(read.fd, read.received, read.peer);
    {
      std::lock_guard lock(_clients->mutex);
      // Posted under the lock, so no other worker's later turn gets in between.
      _clients->decoded.emplace(read.turn, std::move(handOver));
      for (auto next = _clients->decoded.find(_clients->turnToHandOver);
           next != _clients->decoded.end();
           next = _clients->decoded.find(++_clients->turnToHandOver)) {
        if (next->second) _mainThread.async(std::move(next->second));
        _clients->decoded.erase(next);
      }
      --_clients->parsing;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(_roomFD, &one, sizeof one);
  }
}

std::function<void()> HookServer::serveClient(int fd, std::string_view received, const Peer& peer) {
  auto message = decodeRequest(received);
  std::optional<HookTimeLimit> limit;
  if (message) {
    message->peerPid = peer.pid;
    // Told by what was read of the tool at accept, when it was known to be there; a tool that
    // had gone by then leaves what it reported, which no later look could check either.
    pid_t agent = 0;
    if (message->agentPid && *message->agentPid > 0 && peer.ancestry) {
      agent = pellmoor::hookAgentProcess(static_cast<pid_t>(*message->agentPid), *peer.ancestry)
                  .value_or(0);
      message->agentPid = agent;
    }
    if (isAnswered(message->event)) {
      // The agent started counting the hook's time when it started the hook's process;
      // without a look at that, the accept is the earliest this application knows of.
      const auto timeout = _hookTimeout(message->event.kind);
      std::optional<std::chrono::steady_clock::time_point> started;
      if (peer.ancestry)
        started = pellmoor::processStartedAt(pellmoor::hookStartTime(*peer.ancestry, agent));
      limit = HookTimeLimit{timeout, started.value_or(peer.acceptedAt) + timeout};
    }
  }
  std::shared_ptr<HookReply> reply;
  // An event that needs no answer keeps its connection until the main thread has handled it:
  // the hook tool waits for that, so one agent's events arrive in the order it sent them. The
  // "taken" line goes only to an event a handler saw.
  struct Taken {
    int fd = -1;
    bool handled = false;
    ~Taken() {
      if (handled) ::send(fd, kTakenLine.data(), kTakenLine.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      ::close(fd);
    }
  };
  std::shared_ptr<Taken> taken;
  if (message && isAnswered(message->event)) {
    // The decision line is written with plain blocking sends.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    reply =
        std::make_shared<HookReply>(fd, message->acknowledges, message->awaitsConfirmation, limit);
  } else if (message) {
    taken = std::make_shared<Taken>();
    taken->fd = fd;
  } else {
    ::close(fd);
  }
  if (!message) return {};
  std::weak_ptr<Handler> weakHandler = _handler;
  std::weak_ptr<HeldConnections> weakHeld = _held;
  return [weakHandler, weakHeld, message = std::move(*message), reply,
          taken = std::move(taken)]() mutable {
    auto handler = weakHandler.lock();
    if (!handler) return; // the server is gone; a dropped reply answers "ask"
    if (reply)
      if (auto held = weakHeld.lock()) held->watch(reply);
    if (*handler) (*handler)(std::move(message), std::move(reply));
    if (taken) taken->handled = true;
  };
}

std::optional<HookMessage> HookServer::decodeRequest(std::string_view received) {
  auto end = received.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  return parseRequestLine(received.substr(0, end));
}

std::optional<HookMessage> HookServer::parseRequestLine(std::string_view line) {
  const std::string repaired = pellmoor::repairedJsonText(line);
  auto json = parseJSONValue(repaired);
  if (!json || !json->is_object() || json->empty()) return std::nullopt;
  auto id = json->find("sessionId");
  if (id == json->end() || !id->is_string()) return std::nullopt;
  auto sessionId = ossel::Uuid::parse(id->get_ref<const std::string&>());
  if (!sessionId) return std::nullopt;
  auto payload = json->find("payload");
  if (payload == json->end() || !payload->is_object()) return std::nullopt;
  if (repaired.size() > kMaxRequestBytes && !pellmoor::fitJson(*payload, kMaxRequestBytes))
    return std::nullopt;
  auto event = ClaudeHookEvent::fromJSON(*payload);
  if (!event) return std::nullopt;
  std::optional<std::int64_t> agentPid;
  if (auto agent = json->find("agentPid"); agent != json->end()) {
    const bool valid = agent->is_number_integer() && agent->get<std::int64_t>() > 0 &&
                       agent->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
    agentPid = valid ? agent->get<std::int64_t>() : 0;
  }
  const auto flag = [&](const char* key) {
    const auto value = json->find(key);
    return value != json->end() && value->is_boolean() && value->get<bool>();
  };
  return HookMessage{*sessionId, std::move(event).value(), agentPid, flag("acks"),
                     flag("awaitsConfirmation")};
}

bool HookServer::isAnswered(const ClaudeHookEvent& event) {
  return event.kind == HookEventKind::permissionRequest || event.isQuestion();
}

} // namespace tavrin::agent
