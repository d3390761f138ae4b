/*
 * Sorts the text of a link into allow, confirm or deny, and turns a bare path into a file URL that
 * the same sorting can take. decision() goes through characters, parse and scheme in that order,
 * then for a file URL the disk, where fileDecision resolves symbolic links before isUnsafeFile
 * looks at the result. resolveLinkFileURL needs a ShellDirectory, which shellDirectoryForLinks
 * builds; it tests that a path exists and gives no verdict on it. No state is kept between calls,
 * but answers depend on the disk, the working directory and the host name at that moment.
 */
#include "Vantrel/view/links/UntrustedTerminalLink.hpp"

#include <QDir>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QStringList>
#include <algorithm>
#include <array>
#include <unicode/uregex.h>
#include <unistd.h>

namespace vantrel {

namespace {

// A host with a port, or a file name with a line (and column), under a dotted "scheme".
constexpr char16_t dottedSchemeLocation[] = u"^[^:]+:[0-9]+(?::[0-9]+)?$";
// A name with a line (and column) that would parse with the name as its scheme.
constexpr char16_t nameWithLocation[] = u"^[^:/]+:[0-9]+(?::[0-9]+)?$";
// The ":line[:column]" suffix of a compiler-style location.
constexpr char16_t locationSuffix[] = u":[0-9]+(?::[0-9]+)?$";

constexpr std::array communicationSchemes{"tel",    "sms", "facetime", "facetime-audio",
                                          "callto", "fax"};
// Entries are lower case without a dot, because isUnsafeFile compares them with the lower-cased
// suffix; ".app" or "App" would match nothing.
constexpr std::array unsafeExtensions{
    "action",   "app",  "applescript",  "class",  "command", "desktop",
    "inetloc",  "jar",  "mobileconfig", "mpkg",   "pkg",     "scpt",
    "terminal", "tool", "url",          "webloc", "workflow"};
// Content types that run code: programs, libraries, launchers, installable bundles and scripts.
constexpr std::array unsafeMimeTypes{"application/x-executable",
                                     "application/x-sharedlib",
                                     "application/x-shellscript",
                                     "application/x-desktop",
                                     "application/x-ms-dos-executable",
                                     "application/vnd.appimage",
                                     "application/x-java-archive",
                                     "text/x-python",
                                     "text/x-python3",
                                     "application/x-perl",
                                     "application/x-ruby"};

// The start of the first match of an ICU pattern in the text, or -1.
std::int64_t findPattern(const char16_t* pattern, const QString& text) {
  // ICU calls return at once when the status already holds a failure, so one status runs through
  // them, and a failed open or search ends as -1, which callers read as no match.
  UErrorCode status = U_ZERO_ERROR;
  UParseError parseError{};
  URegularExpression* regex = uregex_open(pattern, -1, 0, &parseError, &status);
  if (U_FAILURE(status)) return -1;
  // ICU keeps a pointer to the text, not a copy, so the text must stay unchanged until
  // uregex_close. Offsets count UTF-16 units, as QString positions do, which lets
  // resolveLinkFileURL truncate at the result.
  uregex_setText(regex, reinterpret_cast<const UChar*>(text.utf16()),
                 static_cast<std::int32_t>(text.size()), &status);
  std::int64_t start = -1;
  if (U_SUCCESS(status) && uregex_find(regex, 0, &status) && U_SUCCESS(status))
    start = uregex_start64(regex, 0, &status);
  uregex_close(regex);
  return start;
}

bool matchesPattern(const char16_t* pattern, const QString& text) {
  return findPattern(pattern, text) >= 0;
}

template <std::size_t N> bool isOneOf(const QString& value, const std::array<const char*, N>& set) {
  for (const char* member : set)
    if (value == QLatin1String(member)) return true;
  return false;
}

// The link as a URL with a scheme, or none. Beyond QUrl's strict parse, a URL holds no space and
// its scheme is not empty.
std::optional<QUrl> parseLinkURL(const QString& text) {
  if (text.isEmpty() || text.contains(QLatin1Char(' '))) return std::nullopt;
  QUrl url(text, QUrl::StrictMode);
  // A bare word such as "README" is a valid relative URL to QUrl, so it takes the scheme test to
  // refuse it.
  if (!url.isValid() || url.scheme().isEmpty()) return std::nullopt;
  return url;
}

// String work only: the text may hold characters no file name can.
QString cleanAbsolutePath(const QString& path) {
  // cleanPath folds "." and ".." by text and follows no symbolic links: "/a/b/../c" becomes
  // "/a/c". A relative path is taken from this process's working directory, not the shell's.
  if (path.startsWith(QLatin1Char('/'))) return QDir::cleanPath(path);
  return QDir::cleanPath(QDir::currentPath() + QLatin1Char('/') + path);
}

} // namespace

QString linkDenialText(LinkDenialReason reason) {
  switch (reason) {
  case LinkDenialReason::malformedURL:
    return QStringLiteral("The target is not an absolute URL with a scheme.");
  case LinkDenialReason::unsafeCharacters:
    return QStringLiteral("The target contains invisible characters or line breaks.");
  case LinkDenialReason::invalidWebURL:
    return QStringLiteral("The web target does not have a valid host.");
  case LinkDenialReason::inaccessibleFile:
    return QStringLiteral("The local target does not exist or is not a regular file or directory.");
  case LinkDenialReason::unsafeFile:
    return QStringLiteral("This local target can run code.");
  }
  return {};
}

// Space (0x20) passes here; parseLinkURL refuses it instead. linkDisplayText escapes by this same
// test, so a new range changes both what is blocked and what is spelled out.
bool isUnsafeLinkScalar(char32_t s) {
  return s < 0x20 || (s >= 0x7F && s <= 0x9F) || (s >= 0x202A && s <= 0x202E) ||
         (s >= 0x2066 && s <= 0x2069) || (s >= 0x200B && s <= 0x200F) || s == 0x061C ||
         s == 0x2060 || s == 0x2028 || s == 0x2029 || s == 0xFEFF;
}

bool containsUnsafeLinkCharacters(const QString& text) {
  for (const char32_t scalar : text.toUcs4())
    if (isUnsafeLinkScalar(scalar)) return true;
  return false;
}

UntrustedTerminalLink::Decision UntrustedTerminalLink::decision() const {
  if (string.isEmpty()) return Decision::deny(LinkDenialReason::malformedURL);
  // Tested before the parse, which may refuse such text too, so that the reason names the hidden
  // characters and not a malformed URL.
  if (containsUnsafeLinkCharacters(string))
    return Decision::deny(LinkDenialReason::unsafeCharacters);
  const std::optional<QUrl> url = parseLinkURL(string);
  if (!url) return Decision::deny(LinkDenialReason::malformedURL);
  const QString scheme = url->scheme().toLower();
  if (scheme.contains(QLatin1Char('.')) && matchesPattern(dottedSchemeLocation, string))
    return Decision::deny(LinkDenialReason::malformedURL);
  if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
    // QUrl accepts "http:page" with a path and no host, so a valid URL is not yet a usable web
    // link.
    if (url->host().isEmpty()) return Decision::deny(LinkDenialReason::invalidWebURL);
    return Decision::allow(*url);
  }
  if (scheme == QLatin1String("mailto")) {
    if (url->path().isEmpty()) return Decision::deny(LinkDenialReason::malformedURL);
    return Decision::allow(*url);
  }
  if (scheme == QLatin1String("file")) return fileDecision(*url);
  return Decision::confirm(*url);
}

UntrustedTerminalLink::Decision UntrustedTerminalLink::fileDecision(const QUrl& url) {
  if (url.scheme().toLower() != QLatin1String("file") || url.hasQuery() || url.hasFragment())
    return Decision::deny(LinkDenialReason::malformedURL);
  const QString host = url.host();
  // Narrower than isLocalHostName: this machine's own name as the host is refused here.
  if (!host.isEmpty() && host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
    return Decision::deny(LinkDenialReason::malformedURL);
  // Decoding comes first so that "%00" shows up as a real NUL, where a system call would end the
  // path and look at another name.
  const QString path = url.path(QUrl::FullyDecoded);
  if (path.isEmpty() || path.contains(QChar(0)))
    return Decision::deny(LinkDenialReason::inaccessibleFile);
  // canonicalFilePath follows symbolic links and is empty when the target is missing. The checks
  // below see the target: a link "notes.txt" to "Tool.app" is judged by the suffix "app".
  const QString canonical = QFileInfo(QDir::cleanPath(path)).canonicalFilePath();
  if (canonical.isEmpty()) return Decision::deny(LinkDenialReason::inaccessibleFile);
  const QFileInfo info(canonical);
  // Devices, sockets and pipes are neither.
  if (!info.isDir() && !info.isFile()) return Decision::deny(LinkDenialReason::inaccessibleFile);
  if (isUnsafeFile(canonical)) return Decision::deny(LinkDenialReason::unsafeFile);
  return Decision::allow(QUrl::fromLocalFile(canonical));
}

bool UntrustedTerminalLink::isUnsafeFile(const QString& canonicalPath) {
  const QFileInfo info(canonicalPath);
  // Directories are tested too, which catches a bundle such as "Tool.app". suffix() is the part
  // after the last dot, so "a.tar.gz" gives "gz".
  if (isOneOf(info.suffix().toLower(), unsafeExtensions)) return true;
  // Content is read only from files that report a size: a kernel file that reports none may
  // never end, or block.
  const QMimeType type = QMimeDatabase().mimeTypeForFile(
      info, info.size() > 0 ? QMimeDatabase::MatchDefault : QMimeDatabase::MatchExtension);
  // inherits() also accepts types derived from a listed one, so subtypes need no entry of their
  // own.
  for (const char* unsafe : unsafeMimeTypes)
    if (type.inherits(QLatin1String(unsafe))) return true;
  // On a directory the executable bit means it can be entered, so without the isDir() test
  // ordinary folders would be refused.
  return !info.isDir() && info.isExecutable();
}

QString linkDisplayText(const QString& link) {
  // A scheme is judged by its syntax alone, so a link the strict parse refuses (hidden
  // characters) still shows as written.
  const qsizetype colon = link.indexOf(QLatin1Char(':'));
  // "main.cpp:12" counts as having the scheme "main.cpp" and shows as written, while "src/a.c:3"
  // has a slash before its colon and shows as a path.
  const QString scheme = colon > 0 ? link.left(colon) : QString();
  const bool hasScheme =
      !scheme.isEmpty() && scheme[0].isLetter() && scheme[0].unicode() < 0x80 &&
      std::all_of(scheme.begin(), scheme.end(), [](QChar c) {
        return c.unicode() < 0x80 && (c.isLetterOrNumber() || c == QLatin1Char('+') ||
                                      c == QLatin1Char('-') || c == QLatin1Char('.'));
      });
  QString display = link;
  if (!hasScheme) {
    display = cleanAbsolutePath(link);
  } else if (scheme.toLower() == QLatin1String("file")) {
    const QString path = QDir::cleanPath(QUrl(link, QUrl::TolerantMode).path(QUrl::FullyDecoded));
    const QString canonical =
        path.contains(QChar(0)) ? QString() : QFileInfo(path).canonicalFilePath();
    display = canonical.isEmpty() ? path : canonical;
  }
  QString out;
  for (const char32_t scalar : display.toUcs4()) {
    if (isUnsafeLinkScalar(scalar))
      out += QStringLiteral("\\u{") + QString::number(static_cast<uint>(scalar), 16).toUpper() +
             QLatin1Char('}');
    else
      out += QString::fromUcs4(&scalar, 1);
  }
  return out;
}

// "main.cpp:12" parses with the scheme "main.cpp" but fits the name-and-line pattern, so it is not
// a URL. "tel:5551234" has the same shape, which is why the communication schemes are tested
// first.
bool looksLikeLinkURL(const QString& text) {
  const std::optional<QUrl> url = parseLinkURL(text);
  if (!url) return false;
  return isOneOf(url->scheme().toLower(), communicationSchemes) ||
         !matchesPattern(nameWithLocation, text);
}

bool isLocalHostName(const QString& host) {
  if (host.isEmpty() || host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
    return true;
  // Zeroed and one byte longer than the length passed, so the name stays terminated even if
  // gethostname fills all 256 bytes.
  char buffer[257] = {};
  if (gethostname(buffer, 256) != 0) return false;
  auto normalized = [](QString name) {
    name = name.toLower();
    if (name.endsWith(QLatin1String(".local"))) name.chop(6);
    return name;
  };
  return normalized(QString::fromLocal8Bit(buffer)) == normalized(host);
}

ShellDirectory shellDirectoryForLinks(const std::optional<std::string>& hostCurrentDirectory,
                                      bool resolvesLinksAgainstShellDirectory) {
  ShellDirectory directory;
  if (!hostCurrentDirectory || hostCurrentDirectory->empty()) return directory;
  const QString text = QString::fromStdString(*hostCurrentDirectory);
  if (text.startsWith(QLatin1Char('/'))) {
    directory = {ShellDirectory::Kind::local, text};
  } else {
    const QUrl url(text, QUrl::TolerantMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.path().isEmpty()) return directory;
    if (!url.host().isEmpty() && !isLocalHostName(url.host()))
      return {ShellDirectory::Kind::remote, {}};
    directory = {ShellDirectory::Kind::local, url.path(QUrl::FullyDecoded)};
  }
  // The setting discards a local directory but not a remote one, which has already been returned,
  // so links on another host stay unresolved either way.
  if (!resolvesLinksAgainstShellDirectory) return {};
  return directory;
}

std::optional<QUrl> resolveLinkFileURL(const QString& text, const ShellDirectory& directory) {
  if (looksLikeLinkURL(text)) return parseLinkURL(text);
  QString path = text;
  // "~/src" keeps its slash through mid(1) and becomes the home path plus "/src"; "~name" is left
  // alone.
  if (path == QLatin1String("~") || path.startsWith(QLatin1String("~/")))
    path = QDir::homePath() + path.mid(1);
  switch (directory.kind) {
  // Even an absolute path is refused here, because it names a file on the other host and a local
  // file of the same name would be the wrong one.
  case ShellDirectory::Kind::remote:
    return std::nullopt;
  case ShellDirectory::Kind::local:
    if (!path.startsWith(QLatin1Char('/'))) path = directory.path + QLatin1Char('/') + path;
    break;
  case ShellDirectory::Kind::none:
    break;
  }
  if (path.isEmpty() || path.contains(QChar(0))) return std::nullopt;
  // The whole name is tried before its suffix is cut, so a file really called "log:12" wins over
  // "log".
  if (QFileInfo::exists(path)) return QUrl::fromLocalFile(cleanAbsolutePath(path));
  const std::int64_t suffix = findPattern(locationSuffix, path);
  // For "/w/a.c:12:5" the match starts at 6 and the path becomes "/w/a.c". A match at 0 would
  // leave no name, and -1 means there is no suffix.
  if (suffix <= 0) return std::nullopt;
  path.truncate(static_cast<qsizetype>(suffix));
  if (QFileInfo::exists(path)) return QUrl::fromLocalFile(cleanAbsolutePath(path));
  return std::nullopt;
}

} // namespace vantrel
