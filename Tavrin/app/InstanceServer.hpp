// InstanceServer: the running instance's end of "instance.sock". A later launch of the
// application forwards its request here instead of starting a second instance. Each connection
// carries one JSON request line (at most 64 KiB) from a process of the same user and gets one
// JSON answer line. Main thread.
#pragma once

#include "Tavrin/app/InstanceClient.hpp"

#include <QObject>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <system_error>

class QLocalServer;
class QLocalSocket;

namespace tavrin::app {

class InstanceServer : public QObject {
public:
  static constexpr const char* fileName = instanceSocketFileName;
  static constexpr std::size_t maxRequestBytes = maxInstanceLineBytes;
  static constexpr int readTimeoutMilliseconds = 5000;

  // Answers one request object; the answer is sent as one line.
  using Handler = std::function<nlohmann::json(const nlohmann::json& request)>;

  InstanceServer(Handler handler, QObject* parent = nullptr);
  ~InstanceServer() override;

  // Listens on `path` (0600 from the start). Only the holder of the instance lock may call it:
  // it removes whatever file is at the path first.
  std::error_code listen(const std::filesystem::path& path);
  // Stops listening and removes the socket file; later calls do nothing.
  void close();

  // The standard answers.
  static nlohmann::json okAnswer() { return {{"ok", true}}; }
  static nlohmann::json errorAnswer(std::string text) {
    return {{"ok", false}, {"error", std::move(text)}};
  }

private:
  void accept();
  void serve(QLocalSocket* socket);

  Handler _handler;
  QLocalServer* _server = nullptr;
  std::filesystem::path _path;
};

} // namespace tavrin::app
