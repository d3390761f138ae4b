// Installing the shell integration's files (shell/, embedded at build time), and the arguments
// and environment that put them into effect.
//
// The directory in OSC 7 is percent-encoded where a file URL's path needs it: every ASCII byte
// that is neither unreserved, a sub-delimiter, ":", "@" nor "/" (blanks, "%", "?", "#" and
// control characters among them); bytes from 0x80 up stay as they are, UTF-8 text as common
// shells send it. Control characters of the host name are dropped, so that no folder name can
// end the sequence early or smuggle other sequences into the pane's output; a reader decodes
// everything after "file://host" as the path.
#include "Tavrin/sessions/ShellIntegration.hpp"

#include "Tavrin/sessions/ShellFiles.hpp"

#include <pwd.h>
#include <unistd.h>

namespace tavrin {

namespace {

constexpr std::string_view kZshForwardedFiles[] = {".zshenv", ".zprofile", ".zlogin"};

std::optional<std::string> readText(const std::filesystem::path& path) {
  auto read = readWholeFile(path);
  return read.bytes;
}

std::optional<FileError> createFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return FileError{"could not create " + folder.string() + ": " + ec.message()};
  return std::nullopt;
}

std::string lastComponent(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

const passwd* userEntry() {
  return ::getpwuid(::getuid());
}

} // namespace

std::string_view ShellIntegration::bashRcText() {
  return shell_files::bash();
}
std::string_view ShellIntegration::zshRcText() {
  return shell_files::zsh();
}

std::string ShellIntegration::zshForwardingText(std::string_view fileName) {
  // The user's file runs with the user's ZDOTDIR; when it moves ZDOTDIR (to ~/.config/zsh, say),
  // the later files come from there. Ours stays in effect, so that zsh still reads our .zshrc.
  // ZDOTDIR came in exported; unless the user's environment had it, only the user's own files
  // may export it, as without us (zsh reads .zshenv first).
  std::string name(fileName);
  const std::string unexport =
      name == ".zshenv"
          ? "[[ ${PELLMOOR_USER_ZDOTDIR:-$HOME} == \"$HOME\" ]] && builtin typeset +x ZDOTDIR\n"
          : "";
  return "# Pellmoor shell integration (generated)\n" + unexport +
         "__pellmoor_zdotdir=$ZDOTDIR\n"
         "ZDOTDIR=${PELLMOOR_USER_ZDOTDIR:-$HOME}\n"
         "[[ -f \"$ZDOTDIR/" +
         name + "\" ]] && builtin source \"$ZDOTDIR/" + name +
         "\"\n"
         "builtin export PELLMOOR_USER_ZDOTDIR=$ZDOTDIR\n"
         "ZDOTDIR=$__pellmoor_zdotdir\n"
         "builtin unset __pellmoor_zdotdir\n";
}

ossel::Result<std::filesystem::path, FileError>
ShellIntegration::installBash(const std::filesystem::path& supportFolder) {
  auto folder = supportFolder / "shell-integration" / "bash";
  auto file = folder / "pellmoor.bashrc";
  if (readText(file) == std::optional<std::string>(bashRcText())) return file;
  if (auto error = createFolder(folder)) return ossel::failure(*error);
  if (auto error = writeFileAtomically(file, bashRcText())) return ossel::failure(*error);
  return file;
}

ossel::Result<std::filesystem::path, FileError>
ShellIntegration::installZsh(const std::filesystem::path& supportFolder) {
  auto folder = supportFolder / "shell-integration" / "zsh";
  auto version = folder / ".pellmoor-version";
  std::error_code ec;
  if (readText(version) == std::optional<std::string>(zshVersion) &&
      std::filesystem::exists(folder / ".zshrc", ec))
    return folder;
  if (auto error = createFolder(folder)) return ossel::failure(*error);
  for (auto name : kZshForwardedFiles)
    if (auto error = writeFileAtomically(folder / name, zshForwardingText(name)))
      return ossel::failure(*error);
  if (auto error = writeFileAtomically(folder / ".zshrc", zshRcText()))
    return ossel::failure(*error);
  if (auto error = writeFileAtomically(version, zshVersion)) return ossel::failure(*error);
  return folder;
}

std::vector<std::string>
ShellIntegration::bashArguments(std::string_view loginShell,
                                const std::optional<std::filesystem::path>& rcFile) {
  if (lastComponent(loginShell) == "bash" && rcFile) return {"--posix", "--noprofile", "-i"};
  return {"-l"};
}

Environment ShellIntegration::bashEnvironment(std::string_view loginShell,
                                              const std::optional<std::filesystem::path>& rcFile,
                                              const Environment& applicationEnvironment) {
  if (lastComponent(loginShell) != "bash" || !rcFile) return {};
  Environment entries{{"ENV", rcFile->string()}};
  if (auto own = applicationEnvironment.find("ENV"); own != applicationEnvironment.end())
    entries["PELLMOOR_USER_ENV"] = own->second;
  return entries;
}

Environment ShellIntegration::zshEnvironment(std::string_view loginShell,
                                             const std::optional<std::filesystem::path>& zshFolder,
                                             const Environment& applicationEnvironment) {
  if (lastComponent(loginShell) != "zsh" || !zshFolder) return {};
  std::string userFolder;
  if (auto it = applicationEnvironment.find("ZDOTDIR"); it != applicationEnvironment.end())
    userFolder = it->second;
  else if (auto home = applicationEnvironment.find("HOME"); home != applicationEnvironment.end())
    userFolder = home->second;
  else
    userFolder = userDatabaseHome();
  return {{"ZDOTDIR", zshFolder->string()}, {"PELLMOOR_USER_ZDOTDIR", userFolder}};
}

std::string userDatabaseHome() {
  const passwd* entry = userEntry();
  return entry && entry->pw_dir ? entry->pw_dir : "/";
}

} // namespace tavrin
