/*
 * Turns a file path or a shared memory name into the bytes of an image transfer. For files,
 * resolveKittyMediaPath first canonicalises the path and judges its location; readKittyMediaFile
 * then expects that canonical path, opens its directory without passing a link, and opens the file
 * relative to that directory. Type and size are checked on the open descriptor rather than on the
 * name. readKittySharedMemory needs no such first step and does its checks and its read in one
 * call. No state is kept between calls, and a failed read gives nullopt without a reason.
 */
#include "Vantrel/graphics/KittyMedia.hpp"

#include "Vantrel/graphics/KittyDecoding.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vantrel {

namespace {

// A resolved path may have at most 1023 bytes.
constexpr std::size_t pathLimit = 1024;
constexpr std::size_t readPiece = 4096;

// Sole owner of a descriptor, with -1 meaning none. Copying is deleted because two owners would
// close the same number twice, and by then it could belong to another open file.
class FileDescriptor {
public:
  explicit FileDescriptor(int fd = -1) : _fd(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& other) noexcept : _fd(other._fd) { other._fd = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      // The descriptor held so far is closed only here, after the right-hand side was evaluated,
      // so openDirectoryNoLinks can open a child relative to the directory it is about to replace.
      if (_fd >= 0) ::close(_fd);
      _fd = other._fd;
      other._fd = -1;
    }
    return *this;
  }
  ~FileDescriptor() {
    if (_fd >= 0) ::close(_fd);
  }
  int get() const { return _fd; }
  explicit operator bool() const { return _fd >= 0; }

private:
  int _fd;
};

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::optional<std::string> canonicalPath(const std::string& path) {
  // With a null buffer realpath allocates the result, which must be freed with free. It fails when
  // the path does not exist.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  std::string result(resolved);
  std::free(resolved);
  if (result.size() >= pathLimit) return std::nullopt;
  return result;
}

// "/tmp//./x/" becomes "/tmp/x", and an empty text becomes "/". A ".." component is kept as it is.
std::string standardisedDirectory(std::string directory) {
  // Collapse repeated slashes and drop "." components; realpath does the rest when it can.
  std::string out;
  std::size_t i = 0;
  while (i < directory.size()) {
    std::size_t next = directory.find('/', i);
    if (next == std::string::npos) next = directory.size();
    std::string_view part(directory.data() + i, next - i);
    if (!part.empty() && part != ".") {
      out += '/';
      out += part;
    }
    i = next + 1;
  }
  return out.empty() ? "/" : out;
}

// Opens a directory of a canonical path with no symbolic link anywhere on the way.
FileDescriptor openDirectoryNoLinks(const std::string& directory) {
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  // The kernel refuses the lookup if any component is a link, the last one included.
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, directory.c_str(), &how, sizeof how);
  if (fd >= 0) return FileDescriptor(static_cast<int>(fd));
  // Only a missing system call leads to the walk below. Any other error, such as ELOOP for a link,
  // is the final answer.
  if (errno != ENOSYS) return FileDescriptor();
  // Kernels without openat2: walk the components, refusing a link at each step.
  FileDescriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Starts after the leading slash. For "/" the loop does not run and the root itself is returned;
  // a failed open leaves `current` empty and ends the loop.
  std::size_t i = 1;
  while (current && i < directory.size()) {
    std::size_t next = directory.find('/', i);
    if (next == std::string::npos) next = directory.size();
    std::string part = directory.substr(i, next - i);
    i = next + 1;
    if (part.empty()) continue;
    // O_PATH with O_NOFOLLOW alone would open the link itself; O_DIRECTORY makes that fail, since
    // a link is not a directory.
    current = FileDescriptor(
        ::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return current;
}

// Short reads are continued, but an end of file before `count` bytes is a failure, so the caller
// gets the whole range or nothing.
bool readExactly(int fd, std::uint8_t* out, std::size_t count, std::int64_t offset,
                 std::size_t piece) {
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::pread(fd, out + done, std::min(piece, count - done),
                        static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace

KittyResolvedPath resolveKittyMediaPath(const std::string& path,
                                        const std::optional<std::string>& temporaryDirectory,
                                        bool temporary) {
  KittyResolvedPath result;
  std::optional<std::string> resolved = canonicalPath(path);
  // The prefixes are tested on the resolved path, so a link elsewhere that leads into /proc is
  // judged by its target.
  if (!resolved || startsWith(*resolved, "/proc/") || startsWith(*resolved, "/sys/") ||
      (startsWith(*resolved, "/dev/") && !startsWith(*resolved, "/dev/shm/"))) {
    result.error = KittyMediaPathError::badPath;
    return result;
  }
  result.path = *resolved;
  if (temporary) {
    if (!temporaryDirectory) {
      result.error = KittyMediaPathError::notInTemporaryDirectory;
      return result;
    }
    std::string directory = standardisedDirectory(*temporaryDirectory);
    // The file's path is already canonical, so the directory must be too: if it were reached
    // through a link, the prefix test below would never match. When realpath fails, the tidied
    // text is used.
    if (char* real = ::realpath(directory.c_str(), nullptr)) {
      directory = real;
      std::free(real);
    }
    // The closing slash ends the comparison at a component, so "/tmp/" does not match "/tmpfoo/a".
    if (directory.empty() || directory.back() != '/') directory += '/';
    const std::string name = result.path.substr(result.path.rfind('/') + 1);
    if (!startsWith(result.path, directory) || !startsWith(name, "tty-graphics-protocol"))
      result.error = KittyMediaPathError::notInTemporaryDirectory;
  }
  return result;
}

std::optional<std::vector<std::uint8_t>> readKittyMediaFile(const std::string& resolvedPath,
                                                            std::int64_t offset, std::int64_t size,
                                                            bool temporary) {
  const std::size_t slash = resolvedPath.rfind('/');
  if (slash == std::string::npos || slash + 1 >= resolvedPath.size()) return std::nullopt;
  const std::string name = resolvedPath.substr(slash + 1);
  FileDescriptor directory = openDirectoryNoLinks(slash == 0 ? "/" : resolvedPath.substr(0, slash));
  if (!directory) return std::nullopt;
  // Non-blocking so a FIFO or device answers at once instead of hanging the parser.
  FileDescriptor file(::openat(directory.get(), name.c_str(),
                               O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  if (!file) return std::nullopt;
  struct stat info {};
  // The result is kept rather than acted on at once, because a temporary file is removed before
  // its type and size are judged.
  const bool statted = ::fstat(file.get(), &info) == 0;
  if (temporary && statted) {
    // Remove the name only while it still names the inode we opened.
    struct stat named {};
    if (::fstatat(directory.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_dev == info.st_dev && named.st_ino == info.st_ino)
      ::unlinkat(directory.get(), name.c_str(), 0);
  }
  if (!statted || !S_ISREG(info.st_mode)) return std::nullopt;
  const std::int64_t length = info.st_size;
  if (length > kittyMaximumDataBytes || offset < 0 || size < 0 || length < offset)
    return std::nullopt;
  // A range that runs past the end is refused, not shortened: with 100 bytes, offset 40 and size
  // 80, only 60 remain. Size 0 takes those 60.
  if (size > 0 && length - offset < size) return std::nullopt;
  const std::int64_t count = std::min(length - offset, size > 0 ? size : kittyMaximumDataBytes);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(count));
  // A file that shrank since fstat ends the read early.
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pread(file.get(), data.data() + done, std::min(readPiece, data.size() - done),
                        static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Keeps only the bytes really read, so the result can be shorter than the size asked for.
  data.resize(done);
  return data;
}

bool isValidSharedMemoryName(const std::string& name) {
  return name.size() >= 2 && name.size() <= 31 && name[0] == '/' &&
         name.find('/', 1) == std::string::npos;
}

std::optional<std::vector<std::uint8_t>>
readKittySharedMemory(const std::string& name, const KittySharedMemoryRequest& request) {
  if (!isValidSharedMemoryName(name)) return std::nullopt;
  // The open descriptor keeps the object alive after its name is unlinked, so the checks and the
  // read below still work.
  FileDescriptor object(::shm_open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY, 0));
  if (!object) return std::nullopt;
  ::shm_unlink(name.c_str());
  struct stat info {};
  if (::fstat(object.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  const std::int64_t objectSize = info.st_size;
  if (objectSize < 1 || objectSize > kittyMaximumDataBytes) return std::nullopt;
  // Raw pixels need a known size that the object can hold. Compressed or PNG data has no length
  // that could be told in advance.
  if (!request.compressedOrPng &&
      (!request.expectedRawSize || objectSize < *request.expectedRawSize))
    return std::nullopt;
  const std::int64_t offset = request.offset;
  // An explicit size is cut at the object's end: 4096 bytes, offset 96 and size 8000 give end
  // 4096, thus 4000 bytes. A raw size is not cut: offset 96 with 4096 expected bytes gives end
  // 4192, which the range check refuses.
  std::int64_t end = 0;
  if (request.size > 0)
    end = std::min(objectSize, offset + request.size);
  else if (request.compressedOrPng)
    end = objectSize;
  else
    end = offset + *request.expectedRawSize;
  if (offset < 0 || offset >= end || end > objectSize) return std::nullopt;
  std::vector<std::uint8_t> data(static_cast<std::size_t>(end - offset));
  // pread, not a mapping: an object shrunk by its owner gives a short read, not SIGBUS.
  if (!readExactly(object.get(), data.data(), data.size(), offset, std::size_t{1} << 20))
    return std::nullopt;
  return data;
}

} // namespace vantrel
