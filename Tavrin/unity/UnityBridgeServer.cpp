// Unity bridge server. The client socket is shared: writers and the read loop each hold a
// reference, replacement and stop only shut it down, and the descriptor is closed by its last
// user, so a write never lands on a number the kernel has already handed to a pane's terminal.
#include "Tavrin/unity/UnityBridgeServer.hpp"

#include "Log/Log.hpp"
#include "Vantrel/core/sync/SerialQueue.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <variant>

namespace tavrin {
namespace {

// Accepts local connections from Unity over a Unix socket and carries packets both ways. The
// accept thread makes each new connection the current client and shuts down the one before. Each
// client has a reader thread that decodes, parses and queues, and drain tasks on the main thread
// that call the handlers. send writes through a serial queue to whichever client is current.
// `clientMutex` guards the choice of client, while each Client's own mutex guards its queue,
// counts and flags. start comes first, and stop ends the server for good.
void logUnity(pellmoor::log::Level level, std::string_view message,
              std::vector<pellmoor::log::Field> fields = {}) {
  pellmoor::log::write("pellmoor", "unity", level, message, std::move(fields));
}

// Linux takes at most 15 characters here and fails on longer names, and the result is ignored;
// "pm-unity-accept" is exactly 15.
void nameThread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

bool isTransientAcceptError(int error) {
  return error == ECONNABORTED || error == EMFILE || error == ENFILE || error == ENOBUFS ||
         error == ENOMEM || error == EPROTO;
}

struct ConnectionEvent {
  bool connected;
};
struct Delivery {
  // Connection changes share the queue with packets, so the main thread hears "connected" before a
  // client's first packet and "disconnected" after its last.
  std::variant<UnityBridgeServer::Inbound, ConnectionEvent> content;
  std::size_t jsonBytes = 0; // the size of the JSON a message was parsed from
};

// One accepted connection: its descriptor and the packets waiting for the main thread.
struct Client {
  explicit Client(int descriptor) : fd(descriptor) {}
  ~Client() { ::close(fd); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // `closing` is set under the lock and announced so that a reader waiting for room in enqueue
  // wakes and goes on; the socket shutdown then ends its recv. Without the first step, stop would
  // block the main thread on a reader that is itself waiting for the main thread to make room.
  void shutDown() {
    {
      std::lock_guard guard(mutex);
      closing = true;
    }
    drained.notify_all();
    ::shutdown(fd, SHUT_RDWR);
  }

  const int fd;
  std::mutex mutex;
  std::condition_variable drained;
  std::deque<Delivery> queue;
  std::size_t queuedFrames = 0;
  std::size_t queuedJsonBytes = 0;
  // True from the posting of a drain task until a drain empties the queue, so at most one is
  // pending per client and the order holds.
  bool drainPosted = false;
  bool closing = false;
};

struct Reader {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

} // namespace

struct UnityBridgeServer::State {
  State(vantrel::Executor& executor, PacketHandler packet, ConnectionHandler connection)
      : mainThread(executor), onPacket(std::move(packet)), onConnection(std::move(connection)) {}

  vantrel::Executor& mainThread;
  const PacketHandler onPacket;
  const ConnectionHandler onConnection;

  std::mutex clientMutex;
  std::shared_ptr<Client> client;

  std::mutex readersMutex;
  std::vector<Reader> readers;

  std::unique_ptr<vantrel::SerialQueue> writeQueue;
  int listenFD = -1;
  std::thread acceptThread;
  bool stopped = false; // main thread only

  // Called on a reader thread: queues a delivery and makes sure a drain task is posted.
  static void enqueue(const std::shared_ptr<State>& state, const std::shared_ptr<Client>& client,
                      Delivery delivery) {
    bool post = false;
    {
      std::unique_lock guard(client->mutex);
      if (auto* inbound = std::get_if<Inbound>(&delivery.content)) {
        if (std::holds_alternative<UnityInbound>(*inbound)) {
          // Messages are never dropped; instead reading waits for the main thread to catch up.
          client->drained.wait(guard, [&] {
            // The test comes before the size is added, so a message larger than the room left
            // still gets in and the total can pass the limit by one message.
            return client->closing || client->queuedJsonBytes < maxQueuedJsonBytes;
          });
          client->queuedJsonBytes += delivery.jsonBytes;
        } else if (client->queuedFrames == maxQueuedFrames) {
          // A full queue gives up its oldest frame for the new one, so the count stays at the
          // maximum; messages and connection events keep their places.
          dropOldestFrame(*client);
          ++client->queuedFrames;
        } else {
          ++client->queuedFrames;
        }
      }
      client->queue.push_back(std::move(delivery));
      post = !client->drainPosted;
      client->drainPosted = true;
    }
    if (post) {
      postDrain(state, client);
    }
  }

  static void postDrain(const std::shared_ptr<State>& state,
                        const std::shared_ptr<Client>& client) {
    // The task holds the state weakly, so one that runs after the server is destroyed does
    // nothing. The client is held strongly, so its queue lives until the task is done.
    std::weak_ptr<State> weakState = state;
    state->mainThread.async([weakState, client] {
      if (auto strong = weakState.lock()) {
        strong->drain(strong, client);
      }
    });
  }

  static bool isFrame(const Delivery& delivery) {
    const auto* inbound = std::get_if<Inbound>(&delivery.content);
    return inbound != nullptr && std::holds_alternative<UnityWire::Frame>(*inbound);
  }

  static void dropOldestFrame(Client& client) {
    const auto oldest = std::find_if(client.queue.begin(), client.queue.end(), isFrame);
    if (oldest != client.queue.end()) {
      client.queue.erase(oldest);
      --client.queuedFrames;
    }
  }

  // Reader thread: a JSON packet becomes its message here, so the main thread never parses.
  static void deliverPacket(const std::shared_ptr<State>& state,
                            const std::shared_ptr<Client>& client, UnityWire::Packet packet) {
    if (auto* frame = std::get_if<UnityWire::Frame>(&packet)) {
      enqueue(state, client, Delivery{Inbound{std::move(*frame)}});
      return;
    }
    std::vector<std::uint8_t> payload = std::move(std::get<UnityWire::JsonPacket>(packet).payload);
    const std::size_t size = payload.size();
    // A payload that does not parse yields no message and is dropped without ending the
    // connection.
    std::optional<UnityInbound> message = UnityInbound::parse(payload);
    payload = {}; // the text goes before the message waits
    if (message) {
      enqueue(state, client, Delivery{Inbound{std::move(*message)}, size});
    }
  }

  // Reader thread: one per client.
  static void readLoop(const std::shared_ptr<State>& state, const std::shared_ptr<Client>& client) {
    nameThread("pm-unity-read");
    enqueue(state, client, Delivery{ConnectionEvent{true}});
    std::vector<std::uint8_t> buffer(UnityBridgeServer::readBufferSize);
    UnityWire::Decoder decoder;
    for (;;) {
      const ssize_t count = ::recv(client->fd, buffer.data(), buffer.size(), 0);
      if (count <= 0) {
        break;
      }
      // One recv can bring part of a packet or several, so the decoder is kept across reads and
      // returns a list.
      auto packets = decoder.decode({buffer.data(), static_cast<std::size_t>(count)});
      if (!packets) {
        logUnity(pellmoor::log::Level::error, "bad packet from Unity, dropping connection",
                 {{"error", packets.error().text()}});
        break;
      }
      if (const std::size_t skipped = decoder.takeSkippedJsonPackets()) {
        logUnity(pellmoor::log::Level::warning, "skipped oversized JSON packets from Unity",
                 {{"count", std::to_string(skipped)},
                  {"limit", std::to_string(UnityWire::maxJsonPayload)}});
      }
      for (UnityWire::Packet& packet : *packets) {
        deliverPacket(state, client, std::move(packet));
      }
    }
    bool wasCurrent = false;
    {
      // Only a reader that still finds itself current reports the disconnect. A replaced client,
      // or one taken by stop, ends silently, so its late exit cannot mark the newer connection as
      // gone.
      std::lock_guard guard(state->clientMutex);
      if (state->client == client) {
        state->client.reset();
        wasCurrent = true;
      }
    }
    ::shutdown(client->fd, SHUT_RDWR);
    if (wasCurrent) {
      enqueue(state, client, Delivery{ConnectionEvent{false}});
    }
  }

  // Main thread: delivers what is queued for the client, in order, a few at a time: a burst of
  // small messages leaves the window room between its tasks.
  void drain(const std::shared_ptr<State>& self, const std::shared_ptr<Client>& from) {
    std::vector<Delivery> batch;
    bool more = false;
    {
      std::lock_guard guard(from->mutex);
      while (!from->queue.empty() && batch.size() < maxDeliveriesPerTask) {
        Delivery& next = from->queue.front();
        if (isFrame(next)) {
          --from->queuedFrames;
        }
        from->queuedJsonBytes -= next.jsonBytes;
        batch.push_back(std::move(next));
        from->queue.pop_front();
      }
      more = !from->queue.empty();
      // When deliveries remain the flag stays true, because this method posts the next task itself
      // and enqueue must not post a second.
      from->drainPosted = more;
    }
    from->drained.notify_all();
    if (more) {
      postDrain(self, from);
    }
    // The handlers run with no lock held, and `stopped` is checked before each one: if a handler
    // calls stop, the rest of the batch is discarded.
    for (Delivery& delivery : batch) {
      if (stopped) {
        return;
      }
      if (auto* inbound = std::get_if<Inbound>(&delivery.content)) {
        onPacket(std::move(*inbound));
      } else {
        onConnection(std::get<ConnectionEvent>(delivery.content).connected);
      }
    }
  }
};

UnityBridgeServer::UnityBridgeServer(std::string path, vantrel::Executor& mainThread,
                                     PacketHandler onPacket, ConnectionHandler onConnection)
    : _path(std::move(path)),
      _state(std::make_shared<State>(mainThread, std::move(onPacket), std::move(onConnection))) {}

UnityBridgeServer::~UnityBridgeServer() {
  stop();
}

std::error_code UnityBridgeServer::start() {
  // A server starts once: a second start, or one after stop, gets invalid_argument.
  if (_state->listenFD >= 0 || _state->stopped) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  ::unlink(_path.c_str());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // `>=` leaves room for the final NUL: with Linux's 108-byte field, the longest path is 107
  // bytes.
  if (_path.size() >= sizeof(address.sun_path)) {
    return std::make_error_code(std::errc::filename_too_long);
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return {errno, std::generic_category()};
  }
  std::memcpy(address.sun_path, _path.c_str(), _path.size() + 1);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(_path.c_str(), 0600) != 0 || ::listen(fd, 4) != 0) {
    const std::error_code error(errno, std::generic_category());
    ::close(fd);
    return error;
  }
  _state->listenFD = fd;
  _state->writeQueue = std::make_unique<vantrel::SerialQueue>("pellmoor.unity.write");
  _state->acceptThread = std::thread([state = _state, fd] {
    nameThread("pm-unity-accept");
    for (;;) {
      const int accepted = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted < 0) {
        const int error = errno;
        if (error == EINTR) {
          continue;
        }
        if (isTransientAcceptError(error)) {
          logUnity(pellmoor::log::Level::warning, "Unity bridge accept failed, retrying",
                   {{"error", std::strerror(error)}});
          // A shortage of descriptors would fail again at once, so the pause keeps the loop from
          // spinning.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          continue;
        }
        // EINVAL after stop() shut the socket down is the normal end.
        if (error != EINVAL) {
          logUnity(pellmoor::log::Level::error, "Unity bridge accept loop ended",
                   {{"error", std::strerror(error)}});
        }
        return;
      }
      ucred credentials{};
      socklen_t length = sizeof credentials;
      // The kernel supplies the uid of the peer; a failed lookup is refused like a foreign uid.
      if (::getsockopt(accepted, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
          credentials.uid != ::getuid()) {
        logUnity(pellmoor::log::Level::error, "rejected Unity bridge connection from another user");
        ::close(accepted);
        continue;
      }
      auto client = std::make_shared<Client>(accepted);
      std::shared_ptr<Client> previous;
      {
        std::lock_guard guard(state->clientMutex);
        previous = std::exchange(state->client, client);
      }
      if (previous) {
        previous->shutDown();
      }
      std::lock_guard guard(state->readersMutex);
      // Only finished readers are joined, so a new connection does not wait on one still blocked
      // in recv. The join is needed because destroying an unjoined std::thread terminates the
      // process.
      std::erase_if(state->readers, [](Reader& reader) {
        if (!reader.done->load()) {
          return false;
        }
        reader.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      state->readers.push_back({std::thread([state, client, done] {
                                  State::readLoop(state, client);
                                  done->store(true);
                                }),
                                done});
    }
  });
  return {};
}

void UnityBridgeServer::send(std::vector<std::uint8_t> bytes) {
  // No queue exists before a successful start or after stop, and the bytes are then dropped.
  if (!_state->writeQueue) {
    return;
  }
  _state->writeQueue->async([state = std::weak_ptr<State>(_state), bytes = std::move(bytes)] {
    auto strong = state.lock();
    if (!strong) {
      return;
    }
    std::shared_ptr<Client> client;
    {
      std::lock_guard guard(strong->clientMutex);
      // The client is looked up when the write runs, so bytes queued before a replacement go to
      // the newer one. Holding the pointer keeps the descriptor open through the loop, and
      // releasing the lock first lets a client be replaced while a send to it is blocked.
      client = strong->client;
    }
    if (!client) {
      return;
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it, SIGPIPE would
      // by default end the process.
      const ssize_t result =
          ::send(client->fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
      if (result < 0 && errno == EINTR) {
        continue;
      }
      if (result <= 0) {
        return; // the rest of this packet is dropped
      }
      written += static_cast<std::size_t>(result);
    }
  });
}

// The order matters. The accept thread is joined first, so no client or reader can appear
// afterwards. The current client is then shut down to free its reader from recv or a wait,
// replaced ones having been shut down already, and the readers are joined. The write queue goes
// last, when a send blocked on that client has been released.
void UnityBridgeServer::stop() {
  State& state = *_state;
  if (state.stopped) {
    return;
  }
  state.stopped = true;
  if (state.listenFD >= 0) {
    // Closing alone does not wake accept() on Linux; shutting the socket down does.
    ::shutdown(state.listenFD, SHUT_RDWR);
    state.acceptThread.join();
    ::close(state.listenFD);
    state.listenFD = -1;
    ::unlink(_path.c_str());
  }
  std::shared_ptr<Client> client;
  {
    std::lock_guard guard(state.clientMutex);
    client = std::exchange(state.client, nullptr);
  }
  if (client) {
    client->shutDown();
  }
  std::vector<Reader> readers;
  {
    std::lock_guard guard(state.readersMutex);
    readers.swap(state.readers);
  }
  for (Reader& reader : readers) {
    reader.thread.join();
  }
  state.writeQueue.reset();
}

} // namespace tavrin
