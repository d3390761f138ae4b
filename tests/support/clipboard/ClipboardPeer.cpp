// A second desktop program on the same display that owns and reads the clipboard and the
// primary selection for the view's tests. One command a line on standard input, the text in
// hexadecimal so line breaks survive:
//   own clipboard|primary HEX   take the selection with this text; answers "ok"
//   fill clipboard|primary SIZE [text]
//                               take it with SIZE bytes of 80-column lines, offered as UTF-8
//                               bytes by name too unless "text" asks for the text targets
//                               alone; answers "ok"
//   read clipboard|primary      answers "text HEX" with what the current owner offers
//   quit
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QSocketNotifier>
#include <QWindow>
#include <cstdio>
#include <string>
#include <unistd.h>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  QClipboard* clipboard = QGuiApplication::clipboard();
  std::string pending;
  // Qt stamps a selection request with the last server time this program saw, and an owner
  // that took the selection later refuses a request stamped before that. A property change on
  // a window of ours brings the server's time now.
  QWindow stamp;
  stamp.create();
  int stamps = 0;
  auto takeServerTime = [&] {
    stamp.setTitle(QString::number(++stamps));
    QGuiApplication::sync();
    QCoreApplication::processEvents();
  };
  auto answer = [](const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
  };
  auto handle = [&](const std::string& line) {
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    const auto space2 = rest.find(' ');
    const std::string where = rest.substr(0, space2);
    const QClipboard::Mode mode =
        where == "primary" ? QClipboard::Selection : QClipboard::Clipboard;
    if (command == "own") {
      const std::string hex = space2 == std::string::npos ? "" : rest.substr(space2 + 1);
      clipboard->setText(QString::fromUtf8(QByteArray::fromHex(QByteArray::fromStdString(hex))),
                         mode);
      answer("ok");
    } else if (command == "fill") {
      const std::string sizeAndKind = space2 == std::string::npos ? "" : rest.substr(space2 + 1);
      const qsizetype size = sizeAndKind.empty() ? 0 : std::stoll(sizeAndKind);
      const bool textOnly = sizeAndKind.ends_with(" text");
      const QString line = QString(79, QChar('x')) + QChar('\n');
      QString text;
      text.reserve(size);
      while (text.size() + line.size() <= size) text += line;
      text += QString(size - text.size(), QChar('y'));
      // As most desktop programs offer text: UTF-8 bytes by name, and Qt's text targets.
      auto* mime = new QMimeData;
      if (!textOnly) mime->setData(QStringLiteral("text/plain;charset=utf-8"), text.toUtf8());
      mime->setText(text);
      clipboard->setMimeData(mime, mode);
      answer("ok");
    } else if (command == "read") {
      takeServerTime();
      answer("text " + clipboard->text(mode).toUtf8().toHex().toStdString());
    } else if (command == "quit") {
      app.quit();
    }
  };
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n <= 0) {
      app.quit();
      return;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      handle(line);
    }
  });
  answer("ready");
  return app.exec();
}
