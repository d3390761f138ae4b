/*
 * Turns the stored folder list into a FolderScope and answers folder requests against it. A
 * requested path goes through normalize, which gives a resolved absolute path, and then through
 * the directory and isAllowed checks; listing puts each child through the same steps before
 * showing it. The static functions work on the scope they are handed and on the disk, so a scope
 * taken earlier does not follow later changes of the setting. RequestThrottle, at the end, shares
 * nothing with the folder code.
 */
#include "Tavrin/relay/RemoteFolderStore.hpp"

#include "Ossel/protocol/TextUtil.hpp"

#include <QCollator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocale>
#include <QString>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin {

using ossel::DirectoryEntry;
using ossel::DirectoryListing;

namespace {

// Follows symlinks and needs the whole path to exist; a missing component gives none. With a null
// buffer realpath allocates the result with malloc, hence free as the deleter.
std::optional<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

bool isDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// lstat looks at the name itself, so a dangling symlink counts as existing.
bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// For comparison only: folding can change a text's length, so offsets in the result don't fit the
// original.
std::string folded(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
      .toCaseFolded()
      .toStdString();
}

void appendUnique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// A .git file counts as well as a folder, since linked worktrees and submodules have one.
bool isGitRepository(const std::string& folder) {
  return exists(folder + "/.git");
}

} // namespace

RemoteFolderStore::RemoteFolderStore(Settings& defaults, std::optional<std::string> home)
    : _defaults(defaults), _home(std::move(home)) {}

// Duplicates are compared as typed: "~" and "~/" are both stored, and scope later merges them
// because they resolve to the same folder.
void RemoteFolderStore::setAllowedFolders(const std::vector<std::string>& folders) {
  std::vector<std::string> unique;
  for (const auto& folder : folders) appendUnique(unique, folder);
  QJsonArray array;
  for (const auto& folder : unique) array.append(QString::fromStdString(folder));
  _defaults.setString(allowedFoldersKey,
                      QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString());
}

std::vector<std::string> RemoteFolderStore::allowedFolders() const {
  const auto stored = _defaults.string(allowedFoldersKey);
  if (!stored) return {"~"};
  const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(*stored));
  if (!document.isArray()) return {"~"};
  std::vector<std::string> folders;
  for (const auto& value : document.array()) {
    // One entry of another type discards the whole list, so ["~/a", 5] reads as ["~"].
    if (!value.isString()) return {"~"};
    folders.push_back(value.toString().toStdString());
  }
  return folders;
}

std::string RemoteFolderStore::userHome() {
  // An empty HOME counts as unset. The password entry lives in storage the C library reuses, so
  // its text is copied into the returned string.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

std::string RemoteFolderStore::home() const {
  return _home ? *_home : userHome();
}

FolderScope RemoteFolderStore::scope() const {
  return scope(allowedFolders(), home());
}

std::vector<std::string> RemoteFolderStore::refusedHomePaths(const std::string& home) {
  static const std::vector<std::string_view> names{
      ".ssh", ".gnupg",   ".aws",    ".kube",  ".docker", ".netrc", ".password-store",
      ".pki", ".mozilla", ".config", ".local", ".cache"};
  std::vector<std::string> paths;
  for (auto name : names) paths.push_back(home + "/" + std::string(name));
  return paths;
}

const std::vector<std::string>& RemoteFolderStore::refusedSystemRoots() {
  static const std::vector<std::string> roots{
      "/proc", "/sys",   "/dev",   "/boot",   "/etc", "/usr", "/bin",  "/sbin",
      "/lib",  "/lib32", "/lib64", "/libx32", "/var", "/run", "/root", "/tmp"};
  return roots;
}

FolderScope RemoteFolderStore::scope(const std::vector<std::string>& stored,
                                     const std::string& home) {
  FolderScope scope;
  // Resolved before the stored folders are handled, because normalize puts this text in place of
  // "~" and displayPath compares resolved paths with it.
  scope.home = realPath(home).value_or(home);
  auto roots = refusedHomePaths(home);
  for (const auto& root : refusedSystemRoots()) roots.push_back(root);
  for (const auto& root : roots) {
    // Both the root as named and where it leads are refused.
    appendUnique(scope.refused, root);
    // Where /bin links to /usr/bin, the entry /bin adds both paths. A root that doesn't exist is
    // kept by name alone.
    if (auto resolved = realPath(root)) appendUnique(scope.refused, *resolved);
  }
  // A folder that doesn't resolve now is left out of this scope but stays in the settings, so a
  // later scope picks it up once it exists. Files are not filtered out here; resolve and
  // rootListing check for a directory.
  for (const auto& folder : stored)
    if (auto normalized = normalize(folder, scope.home))
      appendUnique(scope.allowed, std::move(*normalized));
  return scope;
}

std::optional<std::string> RemoteFolderStore::normalize(std::string_view path,
                                                        const std::string& home) {
  // Comes before realpath, which takes a C string and would stop at the NUL, resolving a shorter
  // path than the one requested.
  if (path.find('\0') != std::string_view::npos) return std::nullopt;
  std::string text(ossel::text::trimWhitespaceAndNewlines(path));
  if (text == "~")
    text = home;
  else if (text.starts_with("~/"))
    text = home + text.substr(1);
  // Relative paths end here, and so do forms such as "~name", which were not expanded above.
  if (!text.starts_with('/')) return std::nullopt;
  std::size_t start = 0;
  // Compares whole components, so "/a/../b" is refused at its third piece while "/a..b" passes.
  // When no slash is left, end is the text's size and start moves one past it, which ends the
  // loop.
  while (start <= text.size()) {
    const auto end = std::min(text.find('/', start), text.size());
    if (std::string_view(text).substr(start, end - start) == "..") return std::nullopt;
    start = end + 1;
  }
  return realPath(text);
}

// Compares text only, so both paths must already be normalised. The slash check keeps "/home/ann2"
// out of "/home/ann". The root needs its own case because the character after its slash is not
// another slash.
bool RemoteFolderStore::isWithin(std::string_view path, std::string_view folder) {
  if (folder == "/") return path.starts_with('/');
  return path == folder ||
         (path.starts_with(folder) && path.size() > folder.size() && path[folder.size()] == '/');
}

bool RemoteFolderStore::isRefused(std::string_view path, const FolderScope& scope) {
  const std::string path_ = folded(path);
  for (const auto& root : scope.refused) {
    const std::string root_ = folded(root);
    if (!isWithin(path_, root_)) continue;
    // An allowed folder lifts a refused root only if it lies in that root and holds the path: with
    // "/var/www" allowed, "/var/www/site" passes and "/var/log" does not. Each matching root must
    // be lifted on its own, so with home and allowed folder "/root", "/root/src" passes but
    // "/root/.ssh" stays refused.
    const bool excepted = std::any_of(scope.allowed.begin(), scope.allowed.end(), [&](auto& a) {
      return isWithin(folded(a), root_) && isWithin(path, a);
    });
    if (!excepted) return true;
  }
  return false;
}

// Expects a resolved path. With no allowed folders any_of is false, so nothing is allowed.
bool RemoteFolderStore::isAllowed(std::string_view path, const FolderScope& scope) {
  const bool inside = std::any_of(scope.allowed.begin(), scope.allowed.end(),
                                  [&](const auto& folder) { return isWithin(path, folder); });
  return inside && !isRefused(path, scope);
}

// The checks see the resolved path, so a link is judged by where it leads. A missing path, a file
// and a forbidden folder all give the same none.
std::optional<std::string> RemoteFolderStore::resolve(std::string_view requested,
                                                      const FolderScope& scope) {
  auto path = normalize(requested, scope.home);
  if (!path || !isDirectory(*path) || !isAllowed(*path, scope)) return std::nullopt;
  return path;
}

std::string RemoteFolderStore::displayPath(std::string_view path, std::string_view home) {
  if (path == home) return "~";
  // With home "/home/ann", "/home/ann/src" becomes "~/src". A home of "/" is excluded because
  // "/srv" would turn into "~srv".
  if (home != "/" && isWithin(path, home)) return "~" + std::string(path.substr(home.size()));
  return std::string(path);
}

DirectoryListing RemoteFolderStore::listing(const std::optional<std::string>& requested,
                                            std::size_t limit, const FolderScope& scope) {
  if (!requested) return rootListing(scope);
  const auto resolved = resolve(*requested, scope);
  if (!resolved) return DirectoryListing::denied(*requested, notAllowedText);

  struct CloseFolder {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseFolder> folder(::opendir(resolved->c_str()));
  if (!folder) return DirectoryListing::denied(*requested, unreadableText);
  std::vector<DirectoryEntry> entries;
  while (const dirent* entry = ::readdir(folder.get())) {
    const std::string name = entry->d_name;
    if (name.empty() || name.starts_with('.')) continue; // hidden, and . and ..
    const std::string base = *resolved == "/" ? std::string() : *resolved;
    const auto real = realPath(base + "/" + name);
    // Skips files, dangling links and links that lead out of the scope. A link that passes is
    // listed under its own name with its target's path.
    if (!real || !isDirectory(*real) || !isAllowed(*real, scope)) continue;
    entries.emplace_back(name, *real, isGitRepository(*real));
  }

  // The user's order; a C locale has no collation of its own (nor numeric ordering), so it
  // takes the language-neutral one.
  QLocale locale = QLocale::system();
  if (locale.language() == QLocale::C) locale = QLocale(QLocale::English);
  QCollator collator(locale);
  // Puts "img2" before "img10".
  collator.setNumericMode(true);
  collator.setCaseSensitivity(Qt::CaseInsensitive);
  // Each name is converted once here instead of at every comparison of the sort.
  std::vector<std::pair<QString, DirectoryEntry>> keyed;
  keyed.reserve(entries.size());
  for (auto& entry : entries) keyed.emplace_back(QString::fromStdString(entry.name), entry);
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    return collator.compare(a.first, b.first) < 0;
  });
  // Cut after sorting, so the limit keeps the first names in the user's order rather than
  // whichever ones readdir gave first.
  const bool truncated = keyed.size() > limit;
  if (truncated) keyed.resize(limit);
  std::vector<DirectoryEntry> sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, entry] : keyed) sorted.push_back(std::move(entry));

  std::optional<std::string> parent;
  const auto slash = resolved->rfind('/');
  // "/srv/a" gives "/srv", and "/srv" gives "/". For "/" the result equals the folder itself, so
  // it gets no parent; neither does a folder whose parent isn't allowed.
  const std::string up = slash == 0 ? "/" : resolved->substr(0, slash);
  if (up != *resolved && isAllowed(up, scope)) parent = up;
  return DirectoryListing(*requested, *resolved, displayPath(*resolved, scope.home), parent,
                          std::move(sorted), truncated, std::nullopt);
}

DirectoryListing RemoteFolderStore::rootListing(const FolderScope& scope) {
  std::vector<DirectoryEntry> entries;
  // Keeps the stored order, without sorting or a limit.
  for (const auto& folder : scope.allowed) {
    if (!isDirectory(folder)) continue;
    const std::string name = folder == scope.home || isWithin(folder, scope.home)
                                 ? displayPath(folder, scope.home)
                                 : folder;
    entries.emplace_back(name, folder, isGitRepository(folder));
  }
  return DirectoryListing(std::nullopt, std::nullopt, "", std::nullopt, std::move(entries), false,
                          std::nullopt);
}

bool RequestThrottle::allow(const std::string& key, Clock::time_point now) {
  auto& recent = hits[key];
  // A hit exactly one window old no longer counts: after ten at 0 s with the default values, a
  // request at 0.999 s is refused and one at 1 s is allowed.
  std::erase_if(recent, [&](Clock::time_point at) { return now - at >= window; });
  if (recent.size() >= static_cast<std::size_t>(limit)) return false;
  recent.push_back(now);
  return true;
}

} // namespace tavrin
