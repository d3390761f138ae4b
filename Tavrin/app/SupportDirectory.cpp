// SupportDirectory: the support folder's start-up checks and the private fallback folder.
#include "Tavrin/app/SupportDirectory.hpp"

#include "Log/Log.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace tavrin::app {

namespace fs = std::filesystem;

namespace {

// Decides at start-up which folder holds the run's support files. checkSupportDirectory creates or
// vets the usual one; if it reports a problem, prepareSupportDirectory tries its bases in order
// and takes the first in which makePrivateFolder succeeds. Callers tell the outcomes apart by two
// fields: no problem is a normal start, a problem with isFallback a temporary folder, and a
// problem without it means that no folder could be made.
constexpr mode_t kGroupOtherWrite = S_IWGRP | S_IWOTH;

void logApp(pellmoor::log::Level level, std::string_view message,
            std::vector<pellmoor::log::Field> fields = {}) {
  pellmoor::log::write("pellmoor", "app", level, message, std::move(fields));
}

std::optional<fs::path> makePrivateFolder(const std::optional<std::string>& base) {
  // A relative base is refused, so TMPDIR=tmp cannot put the folder under whatever the working
  // directory happens to be.
  if (!base || base->empty() || (*base)[0] != '/') return std::nullopt;
  struct stat info {};
  // stat follows links, unlike the lstat in checkSupportDirectory, so a base that links to a
  // directory is accepted.
  if (::stat(base->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  std::string pattern = (fs::path(*base) / "pellmoor-XXXXXX").string();
  // mkdtemp creates the folder 0700 under a fresh name, so nobody can have prepared it.
  if (!::mkdtemp(pattern.data())) return std::nullopt;
  // mkdtemp has replaced the six X characters in place, so pattern now holds the real name.
  return fs::path(pattern);
}

} // namespace

std::string SupportDirectoryProblem::description() const {
  switch (kind) {
  case Kind::notADirectory:
    return "The folder is not a folder (it is a file or a link).";
  case Kind::notOwned:
    return "The folder belongs to another user.";
  case Kind::createFailed:
    return std::string("The folder could not be created (") + std::strerror(code) + ").";
  case Kind::fallbackFailed:
    return std::string("No private folder could be made (") + std::strerror(code) + ").";
  }
  return "The folder could not be used.";
}

std::optional<SupportDirectoryProblem> checkSupportDirectory(const fs::path& folder) {
  struct stat info {};
  // lstat describes a link itself, not its target, so a link to a directory fails the S_ISDIR test
  // below.
  if (::lstat(folder.c_str(), &info) != 0) {
    // Only ENOENT means the folder is absent; after another error, such as EACCES, creating it is
    // not attempted.
    if (errno != ENOENT)
      return SupportDirectoryProblem{SupportDirectoryProblem::Kind::createFailed, errno};
    AppPaths::Locations locations;
    locations.supportDirectory = folder;
    AppPaths creator(std::move(locations));
    if (auto error = creator.createSupportDirectory()) {
      // A creation error without a code becomes ENOTDIR, so the description does not quote the
      // text for errno 0.
      return SupportDirectoryProblem{SupportDirectoryProblem::Kind::createFailed,
                                     error->code != 0 ? error->code : ENOTDIR};
    }
    // Whatever was there a moment ago, the folder must now pass the same checks.
    if (::lstat(folder.c_str(), &info) != 0)
      return SupportDirectoryProblem{SupportDirectoryProblem::Kind::createFailed, errno};
  }
  if (!S_ISDIR(info.st_mode))
    return SupportDirectoryProblem{SupportDirectoryProblem::Kind::notADirectory, 0};
  if (info.st_uid != ::geteuid())
    return SupportDirectoryProblem{SupportDirectoryProblem::Kind::notOwned, 0};
  if ((info.st_mode & kGroupOtherWrite) != 0) {
    // Masking with 07777 drops the file type but keeps the special bits: 0775 becomes 0755, and
    // 02777 becomes 02755.
    const mode_t narrowed = info.st_mode & 07777 & ~kGroupOtherWrite;
    if (::chmod(folder.c_str(), narrowed) != 0)
      return SupportDirectoryProblem{SupportDirectoryProblem::Kind::createFailed, errno};
    char modes[16];
    // info was read before the chmod, so the log shows the old mode.
    std::snprintf(modes, sizeof modes, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    logApp(pellmoor::log::Level::warning,
           "support folder was writable by group or others; write access removed",
           {{"path", folder.string(), true}, {"mode", modes}});
  }
  return std::nullopt;
}

// Each location is copied by name, so a field added to Locations must be added here too, or a
// fallback run gets its default value.
AppPaths withSupportDirectory(const AppPaths& paths, const fs::path& folder) {
  return AppPaths(AppPaths::Locations{
      .supportDirectory = folder,
      .cachesDirectory = paths.cachesDirectory(),
      .uploadsDirectory = paths.uploadsDirectory(),
      .worktreesDirectory = paths.worktreesDirectory(),
      .helperTool = paths.helperToolURL(),
      .loginShell = paths.loginShell(),
  });
}

PreparedPaths prepareSupportDirectory(const AppPaths& paths,
                                      const std::optional<std::string>& runtimeDirectory,
                                      const std::optional<std::string>& temporaryDirectory) {
  auto problem = checkSupportDirectory(paths.supportDirectory());
  if (!problem) return PreparedPaths{paths, std::nullopt, false};

  logApp(pellmoor::log::Level::error, "support folder unusable; using a private folder instead",
         {{"path", paths.supportDirectory().string(), true}, {"reason", problem->description()}});
  for (const auto& base :
       {runtimeDirectory, temporaryDirectory, std::optional<std::string>("/tmp")}) {
    if (auto folder = makePrivateFolder(base)) {
      return PreparedPaths{withSupportDirectory(paths, *folder), problem, true};
    }
  }
  // The new problem replaces the first one, which then remains only in the log entry above.
  const int code = errno;
  // Nothing private could be made: keep the usual folder and let the owners report failures.
  return PreparedPaths{
      paths, SupportDirectoryProblem{SupportDirectoryProblem::Kind::fallbackFailed, code}, false};
}

PreparedPaths prepareSupportDirectory(const AppPaths& paths) {
  auto variable = [](const char* name) -> std::optional<std::string> {
    // An unset variable gives nullopt; a set but empty one passes through and is refused by
    // makePrivateFolder.
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  };
  return prepareSupportDirectory(paths, variable("XDG_RUNTIME_DIR"), variable("TMPDIR"));
}

} // namespace tavrin::app
