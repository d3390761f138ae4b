// The one decision every link from terminal output passes before it opens: allow, ask the user,
// or block with a reason. Nothing a program prints is trusted: invisible and control characters,
// web links without a host, files that can run code and files on other hosts are refused; any
// scheme we do not know asks first. Also the helpers that turn an implicit link into a file URL
// (the shell's directory, "~", a trailing line and column).
#pragma once

#include <QString>
#include <QUrl>
#include <cstdint>
#include <optional>
#include <string>

namespace vantrel {

enum class LinkDenialReason : std::uint8_t {
  malformedURL,
  unsafeCharacters,
  invalidWebURL,
  inaccessibleFile,
  unsafeFile,
};

// The informative text of the "Link blocked" alert.
QString linkDenialText(LinkDenialReason reason);

class UntrustedTerminalLink {
public:
  struct Decision {
    enum class Kind : std::uint8_t { allow, confirm, deny };
    Kind kind = Kind::deny;
    QUrl url;                                                 // allow and confirm
    LinkDenialReason reason = LinkDenialReason::malformedURL; // deny

    static Decision allow(QUrl url) { return {Kind::allow, std::move(url), {}}; }
    static Decision confirm(QUrl url) { return {Kind::confirm, std::move(url), {}}; }
    static Decision deny(LinkDenialReason reason) { return {Kind::deny, {}, reason}; }
    friend bool operator==(const Decision& a, const Decision& b) {
      if (a.kind != b.kind) return false;
      return a.kind == Kind::deny ? a.reason == b.reason : a.url == b.url;
    }
  };

  explicit UntrustedTerminalLink(QString string) : string(std::move(string)) {}

  Decision decision() const;
  // A file URL: allowed with its resolved path only when it names an existing, local, regular
  // file or directory that cannot run code.
  static Decision fileDecision(const QUrl& url);
  // By extension, content type (name and content) or the executable bit of a regular file.
  static bool isUnsafeFile(const QString& canonicalPath);

  QString string;
};

// C0 and C1 controls, bidirectional embeddings, overrides and isolates, zero-width characters,
// line and paragraph separators and the byte order mark.
bool isUnsafeLinkScalar(char32_t scalar);
bool containsUnsafeLinkCharacters(const QString& text);

// What the alerts show for a link: the resolved path of a file, the text of any other URL, with
// every unsafe character written as "\u{HEX}".
QString linkDisplayText(const QString& link);

// Whether a text with a scheme is meant as a URL rather than a name with a line number.
bool looksLikeLinkURL(const QString& text);
// An empty host, "localhost" or this machine's host name (".local" ignored).
bool isLocalHostName(const QString& host);

struct ShellDirectory {
  enum class Kind : std::uint8_t { none, local, remote };
  Kind kind = Kind::none;
  QString path;
  friend bool operator==(const ShellDirectory&, const ShellDirectory&) = default;
};
// The shell's reported directory (a path or a file URL), for resolving relative file links.
ShellDirectory shellDirectoryForLinks(const std::optional<std::string>& hostCurrentDirectory,
                                      bool resolvesLinksAgainstShellDirectory);
// The file URL an implicit link names: the URL itself when it looks like one, else the path
// ("~" expanded, relative to the shell's directory), with a ":line[:column]" suffix dropped when
// only the rest exists.
std::optional<QUrl> resolveLinkFileURL(const QString& text, const ShellDirectory& directory);

} // namespace vantrel
