// Opening links from terminal output: the request a view hands its host, the policy (check and
// open) it carries, the view's check (explicit-link setting, the shell's directory, the decision
// and its alerts) and the standard check used without a view. Everything runs on the main
// thread; terminal state is read under the terminal lock, never while an alert is up.
#pragma once

#include "Vantrel/view/links/LinkAlerts.hpp"
#include "Vantrel/view/links/UntrustedTerminalLink.hpp"

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <functional>
#include <map>
#include <optional>
#include <string>

class QWidget;

namespace vantrel {

class Terminal;

using LinkApproval = std::function<void(const QUrl&)>;
using LinkOpener = std::function<void(const QUrl&)>;

// Opens an approved URL with the desktop's handler (QDesktopServices, so xdg-open).
void openLinkURL(const QUrl& url);
// Replaces how approved URLs open, process-wide; an empty opener restores the desktop's.
void setLinkOpener(LinkOpener opener);

struct TerminalLinkPolicy {
  std::function<void(const std::string& link, LinkApproval approved)> check;
  LinkOpener open;
};

class TerminalLinkRequest {
public:
  TerminalLinkRequest(std::string link, std::map<std::string, std::string> params, bool isExplicit)
      : link(std::move(link)), params(std::move(params)), isExplicit(isExplicit) {}
  // A request carrying the check and open of the view that made it.
  static TerminalLinkRequest withPolicy(std::string link, std::map<std::string, std::string> params,
                                        bool isExplicit, TerminalLinkPolicy policy);

  // Checks the given string (else the link) with the request's policy, or the standard check,
  // and opens what is approved. The host's delegate is not involved.
  void openDefault(const std::optional<std::string>& other = std::nullopt) const;

  const std::optional<TerminalLinkPolicy>& policy() const { return _policy; }

  std::string link;
  std::map<std::string, std::string> params; // the OSC 8 parameters; empty for implicit links
  bool isExplicit = false;

private:
  std::optional<TerminalLinkPolicy> _policy;
};

// The standard check: the decision on the link (an implicit one resolved as a file relative to
// the process's directory), alerts run modally. Calls `approved` at most once.
void checkLinkText(const std::string& link, bool isExplicit, LinkApproval approved,
                   const LinkAlertPresenter& presentAlert = presentLinkAlert);
// The standard check of an implicit link, then the opener.
void openDefaultLink(const std::string& link);

// The view's check. It lives as long as its view; alerts answered after it is gone approve
// nothing.
class TerminalLinkChecker : public QObject {
public:
  // `window` gives the view's window at the time of a check (none: alerts run modally).
  TerminalLinkChecker(Terminal& terminal, std::function<QWidget*()> window,
                      QObject* parent = nullptr);

  // Classifies the link and calls `approved` zero or one time, possibly later (after an
  // alert). A caller holding the terminal lock gets the check re-posted to the event loop.
  void checkLink(const std::string& link, bool isExplicit, LinkAlertPresenter presentAlert,
                 LinkApproval approved);
  // check: checkLink with the standard presenter; open: openLinkURL.
  TerminalLinkPolicy policy(bool isExplicit);

  // Whether relative implicit file links resolve against the shell's reported directory.
  bool resolvesLinksAgainstShellDirectory = false;
  // The application named in the confirmation; replaceable for tests.
  std::function<std::optional<QString>(const QUrl&)> applicationName = defaultApplicationName;

private:
  bool explicitLinksEnabled();
  void approve(bool isExplicit, const LinkApproval& approved, const QUrl& url);

  Terminal& _terminal;
  std::function<QWidget*()> _window;
};

// The string the decision sees: an implicit link that is not a URL becomes the file URL it
// resolves to, when it resolves.
QString linkStringToCheck(const QString& link, bool isExplicit, const ShellDirectory& directory);

// The view's side of handing an approved link to its host: the link being handed over is kept
// for the duration of the host's call, so a host that asks for the default opening opens it
// without a second check.
struct ApprovedLink {
  QUrl url;
  LinkOpener open;
};

class LinkHandOff {
public:
  // Runs the request's check (or the standard one); an approved link goes to `deliver` (the
  // host's older requirement) unless `stillCurrent` says the host has since been replaced.
  // `lifetime` is the view: once it is gone an approval does nothing.
  void requestOpenLink(
      const TerminalLinkRequest& request, QObject* lifetime, std::function<bool()> stillCurrent,
      std::function<void(const std::string& link, const std::map<std::string, std::string>& params)>
          deliver);
  // The default of the older requirement: the link just approved opens as approved; any other
  // link goes through a fresh modal check.
  void openRequestedLink(const std::string& link);

  const std::optional<ApprovedLink>& approvedLinkForDelegate() const { return _approved; }

private:
  std::optional<ApprovedLink> _approved;
};

} // namespace vantrel
