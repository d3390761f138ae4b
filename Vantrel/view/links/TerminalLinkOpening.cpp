/*
 * The checks implemented here turn the link into the string to judge, then decideAndAsk approves
 * it at once, asks the user or shows why it is blocked. Approval is a callback carrying the
 * decision's URL, which usually ends in an opener. TerminalLinkChecker adds the terminal's setting
 * and directory to this path, while LinkHandOff remembers an approved URL just while the host is
 * being told about it. The replaceable opener is process-wide state.
 */
#include "Vantrel/view/links/TerminalLinkOpening.hpp"

#include "Vantrel/control/Terminal.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QTimer>
#include <QWidget>

namespace vantrel {

namespace {

LinkOpener& linkOpener() {
  // The opener starts empty, which openLinkURL takes to mean the desktop's handler.
  static LinkOpener opener;
  return opener;
}

} // namespace

void openLinkURL(const QUrl& url) {
  if (const LinkOpener& opener = linkOpener()) {
    opener(url);
    return;
  }
  // A started opener reports its own failures; one that cannot start at all is said here, so
  // an approved link never silently does nothing.
  if (QDesktopServices::openUrl(url)) return;
  QDialog* dialog =
      makeLinkAlertDialog(makeLinkNotOpenedAlert(url.toString()), QApplication::activeWindow())
          .release();
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->open(); // nothing waits on the answer
}

void setLinkOpener(LinkOpener opener) {
  linkOpener() = std::move(opener);
}

TerminalLinkRequest TerminalLinkRequest::withPolicy(std::string link,
                                                    std::map<std::string, std::string> params,
                                                    bool isExplicit, TerminalLinkPolicy policy) {
  TerminalLinkRequest request(std::move(link), std::move(params), isExplicit);
  request._policy = std::move(policy);
  return request;
}

void TerminalLinkRequest::openDefault(const std::optional<std::string>& other) const {
  const std::string& target = other ? *other : link;
  // A policy without a check falls back to the standard one, and a policy without an opener uses
  // openLinkURL. A replacement string is still judged with this request's isExplicit.
  if (_policy && _policy->check) {
    LinkOpener open = _policy->open ? _policy->open : LinkOpener(openLinkURL);
    _policy->check(target, [open](const QUrl& url) { open(url); });
    return;
  }
  checkLinkText(target, isExplicit, [](const QUrl& url) { openLinkURL(url); });
}

QString linkStringToCheck(const QString& link, bool isExplicit, const ShellDirectory& directory) {
  // The character test has to precede file resolution: the encoded file URL built below would
  // percent-encode such characters, and the decision would no longer see them as they were
  // written.
  if (isExplicit || containsUnsafeLinkCharacters(link) || looksLikeLinkURL(link)) return link;
  if (const std::optional<QUrl> file = resolveLinkFileURL(link, directory);
      file && file->isLocalFile())
    return file->toString(QUrl::FullyEncoded);
  return link;
}

namespace {

// Runs the decision and its alerts; `approve` is called at once on allow and after "Open Link".
void decideAndAsk(const QString& text, QObject* context, QWidget* window,
                  const LinkAlertPresenter& presentAlert,
                  const std::function<std::optional<QString>(const QUrl&)>& applicationName,
                  std::function<void(const QUrl&)> approve) {
  const UntrustedTerminalLink::Decision decision = UntrustedTerminalLink(text).decision();
  using Kind = UntrustedTerminalLink::Decision::Kind;
  if (decision.kind == Kind::allow) {
    approve(decision.url);
    return;
  }
  // The alert may be shown on a later turn of the event loop, when the window could be gone; the
  // guard then yields null and the presenter gets no window. The lambda copies everything else it
  // uses, because this function will have returned by then.
  QPointer<QWidget> windowGuard(window);
  auto show = [=]() {
    QWidget* at = windowGuard.data();
    if (decision.kind == Kind::confirm) {
      const std::optional<QString> application =
          applicationName ? applicationName(decision.url) : std::nullopt;
      presentAlert(makeOpenLinkAlert(text, application), at, [=](int response) {
        // Just the second button, 1001, approves. Cancel (1000) and Escape (0) end the matter
        // without calling anything.
        if (response == alertFirstButtonReturn + 1) approve(decision.url);
      });
    } else {
      presentAlert(makeLinkBlockedAlert(decision.reason, text), at, [](int) {});
    }
  };
  // Alerts are never shown inside the check.
  if (context)
    QTimer::singleShot(0, context, show);
  else
    show();
}

} // namespace

void checkLinkText(const std::string& link, bool isExplicit, LinkApproval approved,
                   const LinkAlertPresenter& presentAlert) {
  const QString text =
      linkStringToCheck(QString::fromStdString(link), isExplicit, ShellDirectory{});
  // With no context the alert is shown within this call, and with no window presentLinkAlert
  // blocks. With that default presenter, the question is therefore settled by the time this
  // returns.
  decideAndAsk(text, nullptr, nullptr, presentAlert, defaultApplicationName,
               [approved = std::move(approved)](const QUrl& url) {
                 if (approved) approved(url);
               });
}

void openDefaultLink(const std::string& link) {
  checkLinkText(link, false, [](const QUrl& url) { openLinkURL(url); });
}

TerminalLinkChecker::TerminalLinkChecker(Terminal& terminal, std::function<QWidget*()> window,
                                         QObject* parent)
    : QObject(parent), _terminal(terminal), _window(std::move(window)) {}

bool TerminalLinkChecker::explicitLinksEnabled() {
  return _terminal.terminalLock().with([&] { return _terminal.enableOsc8Hyperlinks(); });
}

void TerminalLinkChecker::checkLink(const std::string& link, bool isExplicit,
                                    LinkAlertPresenter presentAlert, LinkApproval approved) {
  if (_terminal.terminalLock().isHeldByCurrentThread()) {
    // Waiting for our own lock would never end; check once the caller has let go.
    QTimer::singleShot(0, this, [=, this] { checkLink(link, isExplicit, presentAlert, approved); });
    return;
  }
  // An explicit link is dropped silently while the setting is off: no alert appears and approved
  // is not called.
  if (isExplicit && !explicitLinksEnabled()) return;
  // The directory is copied out and the lock released before the decision, so the terminal is not
  // held while an alert waits for the user.
  const std::optional<std::string> hostDirectory =
      _terminal.terminalLock().with([&] { return _terminal.hostCurrentDirectory(); });
  const ShellDirectory directory =
      shellDirectoryForLinks(hostDirectory, resolvesLinksAgainstShellDirectory);
  const QString text = linkStringToCheck(QString::fromStdString(link), isExplicit, directory);
  // The approval can arrive after the checker is destroyed, so it goes through a guarded pointer
  // instead of this.
  QPointer<TerminalLinkChecker> self(this);
  decideAndAsk(text, this, _window ? _window() : nullptr,
               presentAlert ? presentAlert : LinkAlertPresenter(presentLinkAlert), applicationName,
               [self, isExplicit, approved](const QUrl& url) {
                 if (self) self->approve(isExplicit, approved, url);
               });
}

void TerminalLinkChecker::approve(bool isExplicit, const LinkApproval& approved, const QUrl& url) {
  // The setting may have been switched off while the alert was up.
  if (isExplicit && !explicitLinksEnabled()) return;
  if (approved) approved(url);
}

TerminalLinkPolicy TerminalLinkChecker::policy(bool isExplicit) {
  // The policy travels inside a request that may outlive the checker; its check then does nothing
  // and never calls approved.
  QPointer<TerminalLinkChecker> self(this);
  return {[self, isExplicit](const std::string& link, LinkApproval approved) {
            if (self) self->checkLink(link, isExplicit, presentLinkAlert, std::move(approved));
          },
          openLinkURL};
}

void LinkHandOff::requestOpenLink(
    const TerminalLinkRequest& request, QObject* lifetime, std::function<bool()> stillCurrent,
    std::function<void(const std::string&, const std::map<std::string, std::string>&)> deliver) {
  std::function<void(const std::string&, LinkApproval)> check;
  LinkOpener open = openLinkURL;
  if (request.policy() && request.policy()->check) {
    check = request.policy()->check;
    if (request.policy()->open) open = request.policy()->open;
  } else {
    const bool isExplicit = request.isExplicit;
    check = [isExplicit](const std::string& link, LinkApproval approved) {
      checkLinkText(link, isExplicit, std::move(approved));
    };
  }
  // Approval may come long after this call, so the callback holds copies instead of referring to
  // the request. It also uses this once the guard has passed, so the hand-off must live at least
  // as long as the lifetime object.
  QPointer<QObject> guard(lifetime);
  const auto params = request.params;
  check(request.link, [this, guard, stillCurrent, deliver, open, params](const QUrl& url) {
    if (!guard) return;
    if (stillCurrent && !stillCurrent()) return;
    // The approval is valid just while deliver runs. A host that calls openRequestedLink from
    // inside it opens the URL without a second check; one that calls later, after the reset, goes
    // through a fresh check.
    _approved = ApprovedLink{url, open};
    if (deliver) deliver(url.toString(QUrl::FullyEncoded).toStdString(), params);
    _approved.reset();
  });
}

void LinkHandOff::openRequestedLink(const std::string& link) {
  // The comparison uses the same fully encoded form that deliver received, so the host has to pass
  // the string back unchanged. A decoded variant, with a space in place of "%20", does not match
  // and is checked again as an implicit link.
  if (_approved && _approved->url.toString(QUrl::FullyEncoded).toStdString() == link) {
    _approved->open(_approved->url);
    return;
  }
  openDefaultLink(link);
}

} // namespace vantrel
