// InstanceServer: serving the single-instance socket.
#include "Tavrin/app/InstanceServer.hpp"

#include "Log/Log.hpp"

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavrin::app {

namespace {

// Accepts connections on a Unix socket and answers one JSON request line on each. listen() binds
// the socket and passes it to a QLocalServer, accept() turns away other users, and serve() gathers
// the line, calls the handler and writes its answer. All of this runs on the event loop, so a slow
// handler holds up other clients.
void logInstance(pellmoor::log::Level level, std::string_view message,
                 std::vector<pellmoor::log::Field> fields = {}) {
  pellmoor::log::write("pellmoor", "app", level, message, std::move(fields));
}

// Failing to read the credentials counts as a different user.
bool peerIsThisUser(int fd) {
  struct ucred credentials {};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == ::geteuid();
}

} // namespace

InstanceServer::InstanceServer(Handler handler, QObject* parent)
    : QObject(parent), _handler(std::move(handler)) {}

InstanceServer::~InstanceServer() {
  close();
}

// The caller must already hold the instance lock, since an existing socket at this path is removed
// without asking whether it is in use.
std::error_code InstanceServer::listen(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return {ENAMETOOLONG, std::generic_category()};
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {errno, std::generic_category()};
  // The socket file takes the socket's mode, so it never exists wider than 0600.
  ::fchmod(fd, S_IRUSR | S_IWUSR);
  // A socket left by an instance that died; the lock says nobody serves it any more.
  ::unlink(text.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 16) != 0) {
    const int code = errno;
    ::close(fd);
    return {code, std::generic_category()};
  }
  _server = new QLocalServer(this);
  if (!_server->listen(fd)) {
    ::close(fd);
    ::unlink(text.c_str());
    delete _server;
    _server = nullptr;
    return {EIO, std::generic_category()};
  }
  _path = path;
  connect(_server, &QLocalServer::newConnection, this, &InstanceServer::accept);
  return {};
}

void InstanceServer::close() {
  // Makes a repeated call harmless, and keeps the destructor from unlinking anything when listen()
  // never succeeded.
  if (!_server) return;
  _server->close();
  delete _server;
  _server = nullptr;
  ::unlink(_path.c_str());
}

void InstanceServer::accept() {
  // One newConnection signal may stand for several waiting clients, so the queue is drained.
  while (_server && _server->hasPendingConnections()) {
    QLocalSocket* socket = _server->nextPendingConnection();
    if (!peerIsThisUser(static_cast<int>(socket->socketDescriptor()))) {
      logInstance(pellmoor::log::Level::warning, "instance request from another user refused");
      socket->abort();
      socket->deleteLater();
      continue;
    }
    serve(socket);
  }
}

void InstanceServer::serve(QLocalSocket* socket) {
  auto* timer = new QTimer(socket);
  timer->setSingleShot(true);
  // Drops a client that connects but does not finish its line in time. The timer is the socket's
  // child and goes with it.
  connect(timer, &QTimer::timeout, socket, [socket] { socket->abort(); });
  timer->start(readTimeoutMilliseconds);
  connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
  // Shared with the readyRead lambda, which keeps it alive between calls, as a request may arrive
  // in several pieces.
  auto buffer = std::make_shared<QByteArray>();
  connect(socket, &QLocalSocket::readyRead, this, [this, socket, buffer, timer] {
    buffer->append(socket->readAll());
    const auto newline = buffer->indexOf('\n');
    if (newline < 0) {
      if (static_cast<std::size_t>(buffer->size()) > maxRequestBytes) {
        logInstance(pellmoor::log::Level::warning, "instance request too long; dropped");
        socket->abort();
      }
      return;
    }
    // The line feed is not counted: a request of exactly maxRequestBytes passes, one byte more is
    // dropped. This check catches a long line whose end arrived in the same read.
    if (static_cast<std::size_t>(newline) > maxRequestBytes) {
      socket->abort();
      return;
    }
    // The limit covers only the reading, not the handler's work.
    timer->stop();
    nlohmann::json answer;
    // Only the bytes before the line feed are parsed. Malformed text gives a discarded value
    // instead of an exception, so the client still gets an error answer.
    auto request =
        nlohmann::json::parse(buffer->constData(), buffer->constData() + newline, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      answer = errorAnswer("The request is not a JSON object.");
    } else {
      answer = _handler(request);
    }
    const std::string line = answer.dump() + "\n";
    socket->write(line.data(), static_cast<qint64>(line.size()));
    // Closes only after the pending answer is written, unlike abort(), which would throw it away.
    // The disconnected signal then deletes the socket.
    socket->disconnectFromServer();
  });
}

} // namespace tavrin::app
