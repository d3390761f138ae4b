// SystemDesktop: QDesktopServices and QClipboard.
#include "Tavrin/app/SystemDesktop.hpp"

#include "Log/Log.hpp"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QStringDecoder>
#include <QThreadPool>
#include <QUrl>

namespace tavrin::app {

void SystemDesktop::openURL(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  if (!parsed.isValid() || !QDesktopServices::openUrl(parsed))
    pellmoor::log::write("pellmoor", "app", pellmoor::log::Level::error,
                         "the desktop could not open a link");
}

void SystemDesktop::copyText(std::string text) {
  copyLater(std::move(text), QClipboard::Clipboard);
}

void SystemDesktop::copyPrimaryText(std::string text) {
  copyLater(std::move(text), QClipboard::Selection);
}

// A program's copy may be megabytes: the UTF-8 check and the conversion to UTF-16, one pass
// that makes the one copy the clipboard keeps, run on the pool; the window only hands the
// result over.
void SystemDesktop::copyLater(std::string text, QClipboard::Mode mode) {
  const std::size_t slot = mode == QClipboard::Clipboard ? 0 : 1;
  const std::uint64_t copy = ++_copies->asked[slot];
  std::weak_ptr<Copies> copies = _copies;
  QThreadPool::globalInstance()->start([text = std::move(text), copies, slot, copy, mode] {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless |
                                                     QStringConverter::Flag::ConvertInitialBom);
    QString converted = decoder.decode(QByteArrayView(text.data(), std::ssize(text)));
    if (decoder.hasError()) return; // not text: the clipboard keeps what it has
    QMetaObject::invokeMethod(
        qApp,
        [converted = std::move(converted), copies, slot, copy, mode] {
          const auto current = copies.lock();
          if (!current || current->shown[slot] > copy) return;
          current->shown[slot] = copy;
          QGuiApplication::clipboard()->setText(converted, mode);
        },
        Qt::QueuedConnection);
  });
}

} // namespace tavrin::app
