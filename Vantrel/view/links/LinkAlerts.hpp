// The two alerts of the link policy: "Link blocked" with its reason, and the question before a
// link of an unknown scheme opens. Both show the link in a small read-only box so hidden
// characters are visible. Alerts are window-modal on the view's window, or application-modal
// when there is none.
#pragma once

#include "Vantrel/view/links/UntrustedTerminalLink.hpp"

#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

class QDialog;
class QPlainTextEdit;
class QWidget;

namespace vantrel {

// The response of an alert's first button; the second is one more. Closing an alert any other
// way (Escape) answers 0.
constexpr int alertFirstButtonReturn = 1000;

struct LinkAlert {
  QString messageText;
  QString informativeText;
  QStringList buttons;  // in order, left to right
  int returnButton = 0; // the button Return presses
  QString linkText;     // shown in the link box
};

LinkAlert makeLinkBlockedAlert(LinkDenialReason reason, const QString& link);
// `application` names the program the link would open in; none says "the default application".
LinkAlert makeOpenLinkAlert(const QString& link, const std::optional<QString>& application);

// The desktop found no program to open an approved link.
LinkAlert makeLinkNotOpenedAlert(const QString& link);

// Shows an alert on a window (none: modally) and calls the completion with the response.
using LinkAlertPresenter =
    std::function<void(const LinkAlert& alert, QWidget* window, std::function<void(int)> done)>;
void presentLinkAlert(const LinkAlert& alert, QWidget* window, std::function<void(int)> done);

// The alert as a dialog (not shown); its buttons finish it with their responses.
std::unique_ptr<QDialog> makeLinkAlertDialog(const LinkAlert& alert, QWidget* parent);
// The 480 x 96 read-only box with the link in the fixed-pitch system font.
QPlainTextEdit* makeLinkTextView(const QString& text, QWidget* parent);

// The desktop id of the application that opens the URL's scheme (`xdg-mime query default`),
// without ".desktop"; none when there is none or the query fails.
std::optional<QString> defaultApplicationName(const QUrl& url);

} // namespace vantrel
