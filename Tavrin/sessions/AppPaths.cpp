// AppPaths: resolving the application's folders from the environment.
#include "Tavrin/sessions/AppPaths.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tavrin {

namespace fs = std::filesystem;

namespace {

// Works out where the application's files live and which helper and shell it uses, from
// environment variables, the user database and the path of the running executable. The process
// entry point only passes its real environment and executable folder to a resolver that takes both
// as parameters, so other callers can supply their own; the user database is read directly. The
// resolver chooses paths and creates nothing, and making the support folder is a separate call.
// The lookups answer absent when they find nothing usable, and the resolver then falls back to the
// next choice.
constexpr std::string_view kProductFolder = "Pellmoor";

// Follows symbolic links, as stat does, so a link to a program counts. The regular-file test is
// needed because access with X_OK also succeeds on a folder that may be searched.
bool isExecutableFile(const fs::path& path) {
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

struct UserRecord {
  std::optional<std::string> home;
  std::optional<std::string> shell;
};

// Looks up the real user id with the reentrant call, which stores its strings in `buffer`; they
// are copied into the record before the buffer goes away. Without an entry both fields stay
// absent.
UserRecord userDatabaseRecord() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // ERANGE means the strings did not fit. The buffer doubles until they do or it has reached 1
  // MiB; from 16384 bytes that takes at most six doublings.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  UserRecord record;
  if (!found) return record;
  if (found->pw_dir && *found->pw_dir) record.home = found->pw_dir;
  if (found->pw_shell && *found->pw_shell) record.shell = found->pw_shell;
  return record;
}

// XDG base folders must be absolute; a relative value is ignored.
std::optional<fs::path> absoluteVariable(const AppPaths::Environment& environment,
                                         std::string_view name) {
  auto value = environment(name);
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return fs::path(*value);
}

std::optional<fs::path> executableDirectoryOfThisProcess() {
  std::error_code error;
  // Without a readable /proc the folder is absent, and resolve then names no helper.
  fs::path exe = fs::read_symlink("/proc/self/exe", error);
  if (error || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

} // namespace

std::string SupportDirectoryError::description() const {
  switch (kind) {
  case Kind::notADirectory:
    return "The application support folder is not a folder.";
  case Kind::createFailed:
    return std::string("The application support folder could not be created (") +
           std::strerror(code) + ").";
  }
  return "The application support folder could not be created.";
}

AppPaths::AppPaths(Locations locations) : _locations(std::move(locations)) {}

AppPaths AppPaths::fromProcessEnvironment() {
  return resolve(
      [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise. The value is
        // copied at once, since a later change of the environment may invalidate the pointer.
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
      },
      executableDirectoryOfThisProcess());
}

AppPaths AppPaths::resolve(const Environment& environment,
                           const std::optional<fs::path>& executableDirectory) {
  Locations locations;
  const UserRecord user = userDatabaseRecord();

  // The helper and the login shell are settled before the test override can return, so that
  // override moves folders only.
  std::optional<fs::path> helper;
  if (executableDirectory) {
    fs::path candidate = *executableDirectory / "skerrit";
    if (isExecutableFile(candidate)) helper = candidate;
  }
  locations.helperTool = helper;
  locations.loginShell = resolveLoginShell(environment("SHELL"), user.shell);

  if (auto testFolder = environment(testSupportVariable); testFolder && !testFolder->empty()) {
    locations.supportDirectory = fs::path(*testFolder);
    locations.cachesDirectory = locations.supportDirectory / "caches";
    locations.uploadsDirectory = locations.supportDirectory / "uploads";
    locations.worktreesDirectory = locations.supportDirectory / "worktrees";
    return AppPaths(std::move(locations));
  }

  fs::path home;
  // An empty HOME counts as unset. The root folder as last resort keeps `home` from ever being
  // empty.
  if (auto variable = environment("HOME"); variable && !variable->empty())
    home = *variable;
  else if (user.home)
    home = *user.home;
  else
    home = "/";

  // With HOME=/home/user and no XDG variables, uploads land in /home/user/.cache/Pellmoor/uploads.
  // The worktrees hang off `home` directly and ignore the XDG folders.
  const fs::path data =
      absoluteVariable(environment, "XDG_DATA_HOME").value_or(home / ".local" / "share");
  const fs::path caches = absoluteVariable(environment, "XDG_CACHE_HOME").value_or(home / ".cache");
  locations.supportDirectory = data / kProductFolder;
  locations.cachesDirectory = caches / kProductFolder;
  locations.uploadsDirectory = locations.cachesDirectory / "uploads";
  locations.worktreesDirectory = home / ".pellmoor" / "worktrees";
  return AppPaths(std::move(locations));
}

std::optional<SupportDirectoryError> AppPaths::createSupportDirectory() const {
  const fs::path& folder = supportDirectory();
  std::error_code error;
  if (fs::exists(folder, error)) {
    if (fs::is_directory(folder, error)) return std::nullopt;
    return SupportDirectoryError{SupportDirectoryError::Kind::notADirectory, 0};
  }
  if (folder.has_parent_path()) {
    fs::create_directories(folder.parent_path(), error);
    if (error)
      return SupportDirectoryError{SupportDirectoryError::Kind::createFailed, error.value()};
  }
  // mkdir sets the mode in the same step that creates the folder, so it never exists with wider
  // permissions; the parents above get the default mode. EEXIST passes because another process may
  // have created the name since the first check, and the test below decides whether it is a
  // folder.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return SupportDirectoryError{SupportDirectoryError::Kind::createFailed, errno};
  }
  if (!fs::is_directory(folder, error)) {
    return SupportDirectoryError{SupportDirectoryError::Kind::notADirectory, 0};
  }
  return std::nullopt;
}

fs::path AppPaths::resolveLoginShell(const std::optional<std::string>& shellVariable,
                                     const std::optional<std::string>& userDatabaseShell) {
  if (shellVariable && isExecutableFile(*shellVariable)) return *shellVariable;
  if (userDatabaseShell && isExecutableFile(*userDatabaseShell)) return *userDatabaseShell;
  if (isExecutableFile("/bin/bash")) return "/bin/bash";
  // Returned without a check, so the result is never empty.
  return "/bin/sh";
}

} // namespace tavrin
