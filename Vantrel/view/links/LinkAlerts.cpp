/*
 * The make functions for alerts only fill in a LinkAlert; makeLinkAlertDialog lays one out as a
 * dialog, and presentLinkAlert shows that dialog and passes its result to the completion. The
 * result is the pressed button's index added to alertFirstButtonReturn, so the order of the button
 * list is part of the contract with callers. Separately, defaultApplicationName asks the desktop
 * for a name that the opening question can show.
 */
#include "Vantrel/view/links/LinkAlerts.hpp"

#include <QDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

namespace vantrel {

LinkAlert makeLinkBlockedAlert(LinkDenialReason reason, const QString& link) {
  return {QStringLiteral("Link blocked"),
          linkDenialText(reason),
          {QStringLiteral("OK")},
          0,
          linkDisplayText(link)};
}

LinkAlert makeOpenLinkAlert(const QString& link, const std::optional<QString>& application) {
  const QString name = application ? *application : QStringLiteral("the default application");
  return {QStringLiteral("Open link from terminal output?"),
          QStringLiteral("This link will open in ") + name +
              QStringLiteral(". Open it only if you trust the destination."),
          {QStringLiteral("Cancel"), QStringLiteral("Open Link")},
          0, // Return cancels
          linkDisplayText(link)};
}

LinkAlert makeLinkNotOpenedAlert(const QString& link) {
  return {QStringLiteral("Link not opened"),
          QStringLiteral("No application on this computer opens this link."),
          {QStringLiteral("OK")},
          0,
          linkDisplayText(link)};
}

QPlainTextEdit* makeLinkTextView(const QString& text, QWidget* parent) {
  auto* view = new QPlainTextEdit(parent);
  view->setObjectName(QStringLiteral("linkText"));
  view->setPlainText(text);
  view->setReadOnly(true);
  view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // The fixed-pitch font takes the general font's point size, so the link is set at the same
  // nominal size as ordinary interface text.
  font.setPointSizeF(QFontDatabase::systemFont(QFontDatabase::GeneralFont).pointSizeF());
  view->setFont(font);
  view->document()->setDocumentMargin(6);
  view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // A long link wraps and then scrolls vertically, so its end cannot run out of sight to the
  // right.
  view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  view->setFixedSize(480, 96);
  // Tab moves between the buttons instead of landing in the box.
  view->setTabChangesFocus(true);
  return view;
}

std::unique_ptr<QDialog> makeLinkAlertDialog(const LinkAlert& alert, QWidget* parent) {
  auto dialog = std::make_unique<QDialog>(parent);
  dialog->setWindowTitle(alert.messageText);
  auto* layout = new QVBoxLayout(dialog.get());
  auto* message = new QLabel(alert.messageText, dialog.get());
  message->setObjectName(QStringLiteral("messageText"));
  QFont bold = message->font();
  bold.setBold(true);
  message->setFont(bold);
  auto* informative = new QLabel(alert.informativeText, dialog.get());
  informative->setObjectName(QStringLiteral("informativeText"));
  informative->setWordWrap(true);
  layout->addWidget(message);
  layout->addWidget(informative);
  layout->addWidget(makeLinkTextView(alert.linkText, dialog.get()));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  QDialog* raw = dialog.get();
  for (int index = 0; index < alert.buttons.size(); ++index) {
    auto* button = new QPushButton(alert.buttons[index], raw);
    // With auto-default on, moving the focus to another button would make Return press that one;
    // off, Return stays with the button chosen by returnButton.
    button->setAutoDefault(false);
    if (index == alert.returnButton) {
      button->setDefault(true);
      button->setFocus();
    }
    // For the opening question, Cancel at index 0 finishes with 1000 and Open Link at index 1 with
    // 1001.
    QObject::connect(button, &QPushButton::clicked, raw,
                     [raw, index] { raw->done(alertFirstButtonReturn + index); });
    buttons->addWidget(button);
  }
  layout->addLayout(buttons);
  return dialog;
}

void presentLinkAlert(const LinkAlert& alert, QWidget* window, std::function<void(int)> done) {
  std::unique_ptr<QDialog> dialog = makeLinkAlertDialog(alert, window);
  // exec blocks until the alert is answered, and the dialog is still owned here, so it is
  // destroyed after the completion has run.
  if (!window) {
    const int response = dialog->exec();
    if (done) done(response);
    return;
  }
  QDialog* raw = dialog.release();
  // Ownership has left the unique_ptr, so the dialog must delete itself on closing. open returns
  // at once; the completion runs later from the finished signal and therefore has to be moved into
  // the connection.
  raw->setAttribute(Qt::WA_DeleteOnClose);
  raw->setWindowModality(Qt::WindowModal);
  QObject::connect(raw, &QDialog::finished, raw, [done = std::move(done)](int response) {
    if (done) done(response);
  });
  raw->open();
}

std::optional<QString> defaultApplicationName(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  if (scheme.isEmpty()) return std::nullopt;
  const QString xdgMime = QStandardPaths::findExecutable(QStringLiteral("xdg-mime"));
  if (xdgMime.isEmpty()) return std::nullopt;
  QProcess query;
  // The scheme passed QUrl's parse (letters, digits, "+", "-", "."), and no shell is involved.
  query.start(xdgMime, {QStringLiteral("query"), QStringLiteral("default"),
                        QStringLiteral("x-scheme-handler/") + scheme});
  // This blocks the calling thread for up to two seconds. A false result also covers a program
  // that failed to start; after a timeout the process is killed and given up to 500 ms to end
  // before its QProcess is destroyed.
  if (!query.waitForFinished(2000)) {
    query.kill();
    query.waitForFinished(500);
    return std::nullopt;
  }
  if (query.exitStatus() != QProcess::NormalExit || query.exitCode() != 0) return std::nullopt;
  QString id = QString::fromUtf8(query.readAllStandardOutput()).trimmed();
  // Just the first line counts: "viewer.desktop" followed by a newline becomes "viewer", as the
  // suffix is 8 characters long. Blank output, or the bare suffix, ends up empty and gives no
  // name.
  id = id.section(QLatin1Char('\n'), 0, 0).trimmed();
  if (id.endsWith(QLatin1String(".desktop"))) id.chop(8);
  if (id.isEmpty()) return std::nullopt;
  return id;
}

} // namespace vantrel
