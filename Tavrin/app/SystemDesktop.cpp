// SystemDesktop: QDesktopServices and QClipboard.
#include "Tavrin/app/SystemDesktop.hpp"

#include "Log/Log.hpp"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

namespace tavrin::app {

void SystemDesktop::openURL(const std::string& url) {
  const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
  if (!parsed.isValid() || !QDesktopServices::openUrl(parsed))
    pellmoor::log::write("pellmoor", "app", pellmoor::log::Level::error,
                         "the desktop could not open a link");
}

void SystemDesktop::copyText(const std::string& text) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
}

void SystemDesktop::copyPrimaryText(const std::string& text) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Selection);
}

} // namespace tavrin::app
