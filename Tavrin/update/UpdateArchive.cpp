// libarchive reads the stream; every path decision is ours. Entry paths are split into
// components once, and the same check runs in the reading pass and again while unpacking.
#include "Tavrin/update/UpdateArchive.hpp"

#include "Tavrin/update/UpdateManifest.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tavrin::update {
namespace {

using ossel::failure;
using Components = std::vector<std::string>;

// archive_read_free also closes the file that the handle opened, so dropping the pointer is all
// the cleanup an early return needs.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

ArchiveProblem refused(const std::string& path, const std::string& why,
                       ArchiveProblem::Kind kind = ArchiveProblem::Kind::refusedEntry) {
  return {kind, "\"" + path + "\": " + why};
}

// libarchive says "Truncated tar archive", "Truncated input file …" or the like for a stream
// that ends early; that is its only sign of it.
ArchiveProblem unreadable(archive* a) {
  // libarchive may have no text for an error, and openArchive passes null when no handle could be
  // made; both get the general wording.
  const char* text = a != nullptr ? archive_error_string(a) : nullptr;
  std::string detail = text != nullptr ? text : "unreadable archive";
  // Leaving off the first letter matches "Truncated" and "truncated" alike.
  const bool truncated = detail.find("runcated") != std::string::npos ||
                         detail.find("premature end") != std::string::npos;
  return {truncated ? ArchiveProblem::Kind::incomplete : ArchiveProblem::Kind::unreadable,
          std::move(detail)};
}

// Fills `problem` when it returns nothing and leaves it untouched on success.
std::optional<ArchivePtr> openArchive(const std::filesystem::path& path, ArchiveProblem& problem) {
  ArchivePtr a(archive_read_new());
  if (!a) {
    problem = unreadable(nullptr);
    return std::nullopt;
  }
  // With one filter and one format registered, a gzip stream or a zip file is not recognised. A
  // plain uncompressed tar still opens, which is why inspect asks readsAsZstd as well.
  archive_read_support_filter_zstd(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 1024 * 1024) != ARCHIVE_OK) {
    // The error text belongs to the handle, so it is copied into the problem before `a` is
    // destroyed on return.
    problem = unreadable(a.get());
    return std::nullopt;
  }
  return a;
}

// Splits "pellmoor/bin/./x/" into {"pellmoor", "bin", "x"}; absent for "..".
std::optional<Components> splitPath(std::string_view path) {
  Components parts;
  std::size_t start = 0;
  // The bound includes path.size() so that a trailing slash ends in one empty segment, which is
  // dropped. When no slash is left, npos as the length takes the rest of the path.
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment == "..") return std::nullopt;
    // Dropping empty and "." segments gives "pellmoor//bin/./x" and "pellmoor/bin/x" the same
    // parts, so the later comparisons with fixed paths and known links can't be dodged by
    // spelling.
    if (!segment.empty() && segment != ".") parts.emplace_back(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

enum class EntryType { directory, file, symlink };

// An entry after checkEntry: `parts` is never empty and starts with the top folder. Size and
// execute bit are filled in for regular files and stay 0 and false for the rest.
struct CheckedEntry {
  Components parts;
  EntryType type = EntryType::file;
  std::string linkTarget;
  std::uint64_t size = 0;
  bool executable = false;
};

// The one rule for every entry, in both passes.
ossel::Result<CheckedEntry, ArchiveProblem> checkEntry(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  std::string path = name != nullptr ? name : "";
  if (path.empty()) return failure(refused(path, "no path"));
  // Must come before the split, which drops the leading slash and would make "/pellmoor/x" look
  // like a path inside the top folder.
  if (path.front() == '/') return failure(refused(path, "absolute path"));
  auto parts = splitPath(path);
  if (!parts) return failure(refused(path, "\"..\" in the path"));
  // Whole components are compared, so "pellmoorx/a" is refused. A path such as "./" leaves no
  // parts and is refused here too.
  if (parts->empty() || (*parts)[0] != UpdateArchive::topFolder)
    return failure(refused(path, "outside the top folder"));
  // libarchive reports a hard link separately from the file type, so the switch below would not
  // catch it.
  if (archive_entry_hardlink(entry) != nullptr)
    return failure(refused(path, "hard link", ArchiveProblem::Kind::specialFile));

  CheckedEntry checked{std::move(*parts), EntryType::file, {}, 0, false};
  switch (archive_entry_filetype(entry)) {
  case AE_IFDIR:
    checked.type = EntryType::directory;
    break;
  case AE_IFREG:
    checked.type = EntryType::file;
    // A missing or negative size counts as 0; writeEntry then refuses the entry if data follows.
    checked.size =
        archive_entry_size_is_set(entry)
            ? static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)))
            : 0;
    // Any one of the three execute bits is enough. The other mode bits are not kept, since
    // writeEntry picks 0755 or 0644 from this flag.
    checked.executable = (archive_entry_perm(entry) & 0111) != 0;
    break;
  case AE_IFLNK: {
    checked.type = EntryType::symlink;
    const char* target = archive_entry_symlink(entry);
    checked.linkTarget = target != nullptr ? target : "";
    if (checked.linkTarget.empty() || checked.linkTarget.front() == '/')
      return failure(refused(path, "absolute symbolic link", ArchiveProblem::Kind::linkOutside));
    // Resolve the target from the link's own folder; it must stay inside the top folder.
    Components where(checked.parts.begin(), checked.parts.end() - 1);
    // For "pellmoor/bin/a" pointing to "../lib/b", `where` goes from {pellmoor, bin} to {pellmoor}
    // and ends at pellmoor/lib/b. With "../../x" the second ".." finds one component left and is
    // refused. This judges the text alone; links met along the target are followed by
    // checkLinksStayInside once the tree is on disk.
    std::string_view rest = checked.linkTarget;
    std::size_t start = 0;
    while (start <= rest.size()) {
      auto slash = rest.find('/', start);
      auto segment = rest.substr(start, slash == std::string_view::npos ? slash : slash - start);
      if (segment == "..") {
        if (where.size() <= 1)
          return failure(
              refused(path, "symbolic link out of the tree", ArchiveProblem::Kind::linkOutside));
        where.pop_back();
      } else if (!segment.empty() && segment != ".") {
        where.emplace_back(segment);
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    break;
  }
  default:
    return failure(refused(path, "device, FIFO or socket", ArchiveProblem::Kind::specialFile));
  }
  // A file or link named "pellmoor" would take the place of the folder that all other entries lie
  // in.
  if (checked.parts.size() == 1 && checked.type != EntryType::directory)
    return failure(refused(path, "top folder is not a folder"));
  return checked;
}

// Running totals for one pass over an archive. It refers to the caller's limits and contents,
// which must outlive it, and its results land directly in those contents. Each pass needs a fresh
// one, as the links are remembered in archive order.
struct Counter {
  const ArchiveLimits& limits;
  ArchiveContents& contents;
  // The symbolic links met so far: nothing is written through one.
  std::set<std::string> links;

  std::optional<ArchiveProblem> add(const CheckedEntry& entry, const std::string& path) {
    if (++contents.entries > limits.maximumEntries)
      return refused(path, "too many entries", ArchiveProblem::Kind::overLimits);
    // Adds the announced size, before any data is read. Under the default 4 GiB limit the sum
    // can't wrap: the total so far is within the limit and one entry adds less than 2^63.
    contents.totalSize += entry.size;
    if (contents.totalSize > limits.maximumTotalSize)
      return refused(path, "archive too large", ArchiveProblem::Kind::overLimits);
    std::string folder;
    // Tries each leading path in turn: "pellmoor", "pellmoor/lib", "pellmoor/lib/x". Once
    // "pellmoor/lib" is a link, that last entry is refused, and so is a directory entry named
    // "pellmoor/lib". A file or second link of exactly that name passes here, but writeEntry then
    // fails because the name exists.
    for (std::size_t i = 0; i < entry.parts.size(); ++i) {
      folder += (i == 0 ? "" : "/") + entry.parts[i];
      const bool last = i + 1 == entry.parts.size();
      if (links.contains(folder) && (!last || entry.type == EntryType::directory))
        return refused(path, "inside the symbolic link \"" + folder + "\"",
                       ArchiveProblem::Kind::throughLink);
    }
    if (entry.type == EntryType::symlink) links.insert(folder);
    return std::nullopt;
  }
};

// The sizes are compared first, so the iterator can't run past the end of `parts`.
bool isPath(const Components& parts, std::initializer_list<const char*> expected) {
  if (parts.size() != expected.size()) return false;
  auto it = parts.begin();
  for (const char* segment : expected)
    if (*it++ != segment) return false;
  return true;
}

// Filters can be stacked and libarchive lists its pass-through layer too, so the whole chain is
// searched.
bool readsAsZstd(archive* a) {
  int count = archive_filter_count(a);
  for (int i = 0; i < count; ++i)
    if (archive_filter_code(a, i) == ARCHIVE_FILTER_ZSTD) return true;
  return false;
}

// Sole owner of a descriptor, with -1 for none. Declaring the moves removes the copies, so no
// descriptor is closed twice.
class FileDescriptor {
public:
  explicit FileDescriptor(int fd = -1) : _fd(fd) {}
  ~FileDescriptor() {
    if (_fd >= 0) ::close(_fd);
  }
  FileDescriptor(FileDescriptor&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
  // The old descriptor moves into `other` and is closed when that is destroyed. In openParent
  // `other` is a temporary, so the previous folder closes at the end of the statement.
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    std::swap(_fd, other._fd);
    return *this;
  }
  int get() const { return _fd; }
  bool valid() const { return _fd >= 0; }

private:
  int _fd;
};

ArchiveProblem writeFailed(const Components& parts, const char* what) {
  // Copied first, because building the strings below may change errno. Call this right after the
  // failing system call.
  const int error = errno;
  std::string path;
  for (const auto& part : parts) path += (path.empty() ? "" : "/") + part;
  return {ArchiveProblem::Kind::writeFailed,
          std::string(what) + " \"" + path + "\": " + std::strerror(error), error};
}

// Opens (creating when missing) each folder along the path, never following a link.
std::optional<FileDescriptor> openParent(int root, const Components& parts) {
  // Works on a duplicate, so that closing each folder on the way down leaves the caller's root
  // open.
  FileDescriptor current(::dup(root));
  // Stops before the last component, which writeEntry creates itself. Each folder is opened
  // relative to the descriptor of the one above, so no full path is resolved again.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    int fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST is accepted because the folder may have appeared since the failed open; the second
      // open still refuses it if it is a link or not a folder.
      if (::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST) return std::nullopt;
      fd = ::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return std::nullopt;
    current = FileDescriptor(fd);
  }
  return current;
}

// Carries on after short writes and interrupted calls. A return of 0 counts as failure, since
// retrying it could loop forever. The explicit offset lets the blocks of a sparse file land where
// they belong.
bool writeAll(int fd, const char* data, std::size_t size, std::int64_t offset) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}

std::optional<ArchiveProblem> writeEntry(archive* a, int root, const CheckedEntry& entry) {
  auto parent = openParent(root, entry.parts);
  if (!parent) return writeFailed(entry.parts, "could not open the folder of");
  const char* name = entry.parts.back().c_str();
  switch (entry.type) {
  case EntryType::directory: {
    // The folder may already exist, made by openParent for an earlier entry or listed twice. It is
    // then opened without following a link and set to 0755, whatever the umask took away.
    if (::mkdirat(parent->get(), name, 0755) != 0 && errno != EEXIST)
      return writeFailed(entry.parts, "could not create");
    FileDescriptor fd(
        ::openat(parent->get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() || ::fchmod(fd.get(), 0755) != 0)
      return writeFailed(entry.parts, "could not open");
    return std::nullopt;
  }
  case EntryType::symlink:
    // symlinkat never replaces an existing name, so a link can't take the place of a folder or
    // file already unpacked.
    if (::symlinkat(entry.linkTarget.c_str(), parent->get(), name) != 0)
      return writeFailed(entry.parts, "could not create");
    return std::nullopt;
  case EntryType::file:
    break;
  }
  mode_t mode = entry.executable ? 0755 : 0644;
  // O_EXCL makes a repeated path fail instead of overwriting the earlier file, and also refuses a
  // link at that name.
  FileDescriptor fd(
      ::openat(parent->get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd.valid()) return writeFailed(entry.parts, "could not create");
  const void* block = nullptr;
  std::size_t size = 0;
  la_int64_t offset = 0;
  std::uint64_t written = 0;
  while (true) {
    int status = archive_read_data_block(a, &block, &size, &offset);
    if (status == ARCHIVE_EOF) break;
    // libarchive's codes fall as severity rises, so values below ARCHIVE_WARN are failures while a
    // mere warning lets the reading go on.
    if (status < ARCHIVE_WARN) return unreadable(a);
    written += size;
    // entry.size is what Counter charged against the limits, so holding the data to it keeps the
    // written bytes within them.
    if (written > entry.size) return writeFailed(entry.parts, "more data than announced in");
    if (!writeAll(fd.get(), static_cast<const char*>(block), size, offset))
      return writeFailed(entry.parts, "could not write");
  }
  // Stretches the file to its announced size when it ends in a hole, for which no block arrives.
  // The mode is set again because the umask was applied at creation: with 077, 0755 would have
  // become 0700.
  if (::ftruncate(fd.get(), static_cast<off_t>(entry.size)) != 0 || ::fchmod(fd.get(), mode) != 0)
    return writeFailed(entry.parts, "could not finish");
  return std::nullopt;
}

// Where a link leads, judged by walking its target one component at a time from the link's
// folder: ".." leaves a folder, a link met on the way is replaced by its own target. Only
// components that are not links are ever kept, so the walk sees what the kernel would.
bool resolvesInside(const std::filesystem::path& top, Components where, std::string_view target) {
  // The count starts at 1 for the link being judged, so 39 more may be followed. The cap also ends
  // a cycle such as a to b to a.
  constexpr int maximumLinks = 40;
  int links = 1;
  std::vector<std::string> pending;
  // `pending` is a stack, so a link's target goes on top of what is left of the outer path. With
  // "cur/y" and cur pointing to "v1", the stack goes from [y, cur] to [y, v1], and the walk
  // continues through v1 to y. Unlike splitPath, this keeps "..".
  auto push = [&pending](std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
      auto slash = text.find('/', start);
      auto segment = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
      if (!segment.empty() && segment != ".") parts.emplace_back(segment);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    // Read back to front, so the first component ends up last.
    pending.insert(pending.end(), parts.rbegin(), parts.rend());
  };
  if (target.empty() || target.front() == '/') return false;
  push(target);
  while (!pending.empty()) {
    std::string segment = std::move(pending.back());
    pending.pop_back();
    if (segment == "..") {
      // `where` is relative to `top`, so empty means standing at the top itself and a further ".."
      // would leave it. In checkEntry the list includes the top folder's name, hence the limit of
      // 1 there.
      if (where.empty()) return false;
      where.pop_back();
      continue;
    }
    std::filesystem::path candidate = top;
    for (const auto& part : where) candidate /= part;
    candidate /= segment;
    struct stat info {};
    // lstat looks at the component itself rather than what it points to. One that does not exist
    // is kept as an ordinary name, so a dangling link passes as long as its path stays inside.
    if (::lstat(candidate.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      if (++links > maximumLinks) return false;
      std::error_code error;
      const auto next = std::filesystem::read_symlink(candidate, error);
      if (error || next.empty() || next.is_absolute()) return false;
      push(next.native());
      continue;
    }
    where.push_back(std::move(segment));
  }
  return true;
}

} // namespace

namespace UpdateArchive {

std::optional<ArchiveProblem> checkLinksStayInside(const std::filesystem::path& top) {
  std::error_code error;
  // By default the iterator does not descend into linked folders, so a link is judged as an entry
  // and never walked through.
  std::filesystem::recursive_directory_iterator it(top, error), end;
  for (; !error && it != end; it.increment(error)) {
    if (!it->is_symlink(error)) continue;
    // For top/bin/a this is "bin/a", which makes `where` {"bin"}; a link directly in `top` starts
    // with an empty `where`.
    const auto relative = it->path().lexically_relative(top);
    Components where;
    for (const auto& part : relative.parent_path()) where.push_back(part.string());
    const auto target = std::filesystem::read_symlink(it->path(), error);
    if (error || !resolvesInside(top, where, target.native()))
      return refused(std::string(topFolder) + "/" + relative.string(),
                     "symbolic link resolves outside the tree", ArchiveProblem::Kind::linkOutside);
  }
  if (error)
    return ArchiveProblem{ArchiveProblem::Kind::writeFailed,
                          "could not read the unpacked tree: " + error.message()};
  return std::nullopt;
}

// Reads the whole archive without writing anything. The first problem ends it, so contents are
// returned just for an archive whose entries have all passed.
ossel::Result<ArchiveContents, ArchiveProblem> inspect(const std::filesystem::path& path,
                                                       const ArchiveLimits& limits) {
  ArchiveProblem problem;
  auto opened = openArchive(path, problem);
  if (!opened) return failure(problem);
  archive* a = opened->get();
  ArchiveContents contents;
  Counter counter{limits, contents, {}};
  archive_entry* entry = nullptr;
  bool first = true;
  while (true) {
    int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return failure(unreadable(a));
    // Asked once, at the first header. `first` also tells an archive without entries apart after
    // the loop.
    if (first && !readsAsZstd(a))
      return failure(ArchiveProblem{ArchiveProblem::Kind::unreadable, "not zstd-compressed"});
    first = false;
    const char* name = archive_entry_pathname(entry);
    std::string path = name != nullptr ? name : "";
    auto checked = checkEntry(entry);
    if (!checked) return failure(checked.error());
    if (auto over = counter.add(*checked, path)) return failure(*over);

    if (isPath(checked->parts, {topFolder, "version.json"})) {
      // Reset at each occurrence, so if the path is repeated the last one counts, and a link or
      // oversized file in that place leaves the flag false.
      contents.hasVersionJson = false;
      contents.versionJson.clear();
      if (checked->type == EntryType::file &&
          checked->size <= InstalledApp::maximumVersionFileSize) {
        // The size cap just checked bounds this allocation. The string is then cut to the bytes
        // actually read, which may be fewer than announced.
        std::string bytes(static_cast<std::size_t>(checked->size), '\0');
        la_ssize_t n = archive_read_data(a, bytes.data(), bytes.size());
        if (n < 0) return failure(unreadable(a));
        bytes.resize(static_cast<std::size_t>(n));
        contents.versionJson = std::move(bytes);
        contents.hasVersionJson = true;
      }
    } else if (isPath(checked->parts, {topFolder, "bin", "pellmoor"})) {
      contents.hasExecutable = checked->type == EntryType::file && checked->executable;
    }
    // Reading the data through checks the compressed stream for every entry.
    if (archive_read_data_skip(a) < ARCHIVE_WARN) return failure(unreadable(a));
  }
  if (first) return failure(ArchiveProblem{ArchiveProblem::Kind::unreadable, "empty archive"});
  return contents;
}

// Applies the entry checks and limits again instead of relying on an earlier inspect. A failure
// midway leaves the entries written so far in `folder`, so the caller has to discard them. Where
// chains of links lead is not judged here; that takes checkLinksStayInside on the finished tree.
ossel::Result<std::monostate, ArchiveProblem> unpack(const std::filesystem::path& path,
                                                     const std::filesystem::path& folder,
                                                     const ArchiveLimits& limits) {
  ArchiveProblem problem;
  auto opened = openArchive(path, problem);
  if (!opened) return failure(problem);
  archive* a = opened->get();
  // `folder` must already exist and be a real folder, not a link. Everything is then created
  // relative to this descriptor.
  FileDescriptor root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) return failure(writeFailed({folder.string()}, "could not open"));
  ArchiveContents contents;
  Counter counter{limits, contents, {}};
  archive_entry* entry = nullptr;
  while (true) {
    int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return failure(unreadable(a));
    const char* name = archive_entry_pathname(entry);
    auto checked = checkEntry(entry);
    if (!checked) return failure(checked.error());
    // Must run before writeEntry, so that an entry over the limits or beneath a link is refused
    // before it touches the disk.
    if (auto over = counter.add(*checked, name != nullptr ? name : "")) return failure(*over);
    if (auto written = writeEntry(a, root.get(), *checked)) return failure(*written);
  }
  return std::monostate{};
}

} // namespace UpdateArchive
} // namespace tavrin::update
