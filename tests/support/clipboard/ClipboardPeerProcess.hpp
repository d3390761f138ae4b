// The clipboard test peer (ClipboardPeer.cpp) as a child process, one command a line. While it
// waits for an answer the caller's event loop keeps running, so that a view of the caller can
// serve a selection the peer asks for.
#pragma once

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QString>
#include <string>

namespace pellmoor::testing {

class ClipboardPeerProcess {
public:
  explicit ClipboardPeerProcess(const QString& program) {
    _process.start(program, {});
    _ready = _process.waitForStarted(5000) && line() == "ready";
  }
  ~ClipboardPeerProcess() {
    _process.write("quit\n");
    if (!_process.waitForFinished(3000)) _process.kill();
  }
  ClipboardPeerProcess(const ClipboardPeerProcess&) = delete;
  ClipboardPeerProcess& operator=(const ClipboardPeerProcess&) = delete;

  bool ready() const { return _ready; }
  // Takes the selection ("clipboard" or "primary") with this text.
  bool own(const std::string& where, const std::string& text) {
    return command("own " + where + " " + QByteArray::fromStdString(text).toHex().toStdString()) ==
           "ok";
  }
  // Takes it with `size` bytes of 80-column lines, offered as UTF-8 bytes by name too unless
  // `textOnly`.
  bool fill(const std::string& where, std::size_t size, bool textOnly = false) {
    return command("fill " + where + " " + std::to_string(size) + (textOnly ? " text" : "")) ==
           "ok";
  }
  // What the selection's owner offers as text.
  std::string read(const std::string& where) {
    const std::string answer = command("read " + where);
    if (answer == "text") return {};
    if (answer.rfind("text ", 0) != 0) return "<" + answer + ">";
    return QByteArray::fromHex(QByteArray::fromStdString(answer.substr(5))).toStdString();
  }

private:
  std::string command(const std::string& text) {
    _process.write((text + "\n").c_str());
    return line();
  }
  std::string line() {
    QElapsedTimer waited;
    waited.start();
    while (!_process.canReadLine()) {
      if (waited.elapsed() > 5000) return "<timeout>";
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return _process.readLine().trimmed().toStdString();
  }

  QProcess _process;
  bool _ready = false;
};

} // namespace pellmoor::testing
