// The generated shell start-up files and their installation.
//
// The directory in OSC 7 is percent-encoded where a file URL's path needs it: every ASCII byte
// that is neither unreserved, a sub-delimiter, ":", "@" nor "/" (blanks, "%", "?", "#" and
// control characters among them); bytes from 0x80 up stay as they are, UTF-8 text as common
// shells send it. Control characters of the host name are dropped, so that no folder name can
// end the sequence early or smuggle other sequences into the pane's output; a reader decodes
// everything after "file://host" as the path.
#include "Tavrin/sessions/ShellIntegration.hpp"

#include <pwd.h>
#include <unistd.h>

namespace tavrin {

namespace {

constexpr std::string_view kBashRc =
    R"(# Pellmoor shell integration (generated). The login shell starts with --noprofile and runs
# this at its first prompt: the login startup files are sourced here first, unchanged.
unset PROMPT_COMMAND
[ -f /etc/profile ] && . /etc/profile
if [ -f "$HOME/.bash_profile" ]; then . "$HOME/.bash_profile"
elif [ -f "$HOME/.bash_login" ]; then . "$HOME/.bash_login"
elif [ -f "$HOME/.profile" ]; then . "$HOME/.profile"; fi
# History as the startup files set it up.
if [[ -o history && -n "${HISTFILE-}" ]]; then builtin history -c; builtin history -r; fi
# The profile may set PATH anew: the folder of skerrit stays on it.
if [ -n "${PELLMOOR_SKERRIT-}" ]; then
  case ":$PATH:" in *":${PELLMOOR_SKERRIT%/*}:"*) ;; *) PATH="${PELLMOOR_SKERRIT%/*}${PATH:+:$PATH}"; export PATH ;; esac
fi
__pellmoor_ran=""
__pellmoor_at_prompt=""
__pellmoor_preexec() {
  [ -n "$COMP_LINE" ] && return
  [ -z "$__pellmoor_at_prompt" ] && return
  __pellmoor_at_prompt=""
  __pellmoor_ran=1
  builtin printf '\033]133;C;%s\007' "${BASH_COMMAND//[[:cntrl:]]/ }"
}
__pellmoor_urlencode() {
  local LC_ALL=C __s="$1" __out="" __c __i __n
  for (( __i = 0; __i < ${#__s}; __i++ )); do
    __c="${__s:__i:1}"
    case "$__c" in
      [A-Za-z0-9/._~\!\$\&\'\(\)\*+,\;=:@-]) __out+="$__c" ;;
      *) builtin printf -v __n '%d' "'$__c"
         if (( __n < 0 || __n > 127 )); then __out+="$__c"
         else builtin printf -v __c '%%%02X' "$__n"; __out+="$__c"; fi ;;
    esac
  done
  __pellmoor_encoded="$__out"
}
__pellmoor_precmd() {
  local code=$?
  if [ -n "$__pellmoor_ran" ]; then builtin printf '\033]133;D;%s\007' "$code"; __pellmoor_ran=""; fi
  __pellmoor_urlencode "$PWD"
  builtin printf '\033]7;file://%s%s\007' "${HOSTNAME//[[:cntrl:]]/}" "$__pellmoor_encoded"
  builtin printf '\033]133;A\007'
}
__pellmoor_ready() { __pellmoor_at_prompt=1; }
trap '__pellmoor_preexec' DEBUG
PROMPT_COMMAND="__pellmoor_precmd${PROMPT_COMMAND:+; $PROMPT_COMMAND}; __pellmoor_ready"
# This first prompt gets its markers too.
if [ -n "${PELLMOOR_BASH_INTEGRATION-}" ]; then
  unset PELLMOOR_BASH_INTEGRATION
  eval "$PROMPT_COMMAND"
fi
)";

constexpr std::string_view kZshRc =
    R"(# Pellmoor shell integration (generated). Your own ~/.zshrc is sourced first, unchanged.
[[ -f "${PELLMOOR_USER_ZDOTDIR:-$HOME}/.zshrc" ]] && builtin source "${PELLMOOR_USER_ZDOTDIR:-$HOME}/.zshrc"
export ZDOTDIR="${PELLMOOR_USER_ZDOTDIR:-$HOME}"
unset PELLMOOR_USER_ZDOTDIR
# The startup files may set PATH anew: the folder of skerrit stays on it.
if [[ -n ${PELLMOOR_SKERRIT-} && ":$PATH:" != *":${PELLMOOR_SKERRIT:h}:"* ]]; then
  export PATH="${PELLMOOR_SKERRIT:h}${PATH:+:$PATH}"
fi

autoload -Uz add-zsh-hook
__pellmoor_preexec() {
  __pellmoor_running=1
  builtin printf '\e]133;C;%s\a' "${1//[[:cntrl:]]/ }"
}
__pellmoor_urlencode() {
  emulate -L zsh
  setopt no_multibyte
  local __s=$1 __out= __c __i __n
  for (( __i = 1; __i <= ${#__s}; __i++ )); do
    __c=${__s[__i]}
    if [[ $__c == [A-Za-z0-9/._~\!\$\&\'\(\)\*+,\;=:@-] ]]; then __out+=$__c; continue; fi
    builtin printf -v __n '%d' "'$__c"
    if (( __n < 0 || __n > 127 )); then __out+=$__c; else builtin printf -v __c '%%%02X' $__n; __out+=$__c; fi
  done
  typeset -g __pellmoor_encoded=$__out
}
__pellmoor_precmd() {
  local code=$?
  if [[ -n $__pellmoor_running ]]; then
    builtin printf '\e]133;D;%s\a' "$code"
    unset __pellmoor_running
  fi
  __pellmoor_urlencode "$PWD"
  builtin printf '\e]7;file://%s%s\a' "${HOST//[[:cntrl:]]/}" "$__pellmoor_encoded"
  builtin printf '\e]133;A\a'
}
add-zsh-hook preexec __pellmoor_preexec
add-zsh-hook precmd __pellmoor_precmd
)";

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
  return kBashRc;
}
std::string_view ShellIntegration::zshRcText() {
  return kZshRc;
}

std::string ShellIntegration::zshForwardingText(std::string_view fileName) {
  std::string name(fileName);
  return "# Pellmoor shell integration (generated)\n"
         "[[ -f \"${PELLMOOR_USER_ZDOTDIR:-$HOME}/" +
         name + "\" ]] && builtin source \"${PELLMOOR_USER_ZDOTDIR:-$HOME}/" + name + "\"\n";
}

ossel::Result<std::filesystem::path, FileError>
ShellIntegration::installBash(const std::filesystem::path& supportFolder) {
  auto folder = supportFolder / "shell-integration" / "bash";
  auto file = folder / "pellmoor.bashrc";
  if (readText(file) == std::optional<std::string>(kBashRc)) return file;
  if (auto error = createFolder(folder)) return ossel::failure(*error);
  if (auto error = writeFileAtomically(file, kBashRc)) return ossel::failure(*error);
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
  if (auto error = writeFileAtomically(folder / ".zshrc", kZshRc)) return ossel::failure(*error);
  if (auto error = writeFileAtomically(version, zshVersion)) return ossel::failure(*error);
  return folder;
}

std::vector<std::string>
ShellIntegration::bashArguments(std::string_view loginShell,
                                const std::optional<std::filesystem::path>& rcFile) {
  if (lastComponent(loginShell) == "bash" && rcFile) return {"--noprofile", "-i"};
  return {"-l"};
}

Environment ShellIntegration::bashEnvironment(std::string_view loginShell,
                                              const std::optional<std::filesystem::path>& rcFile) {
  if (lastComponent(loginShell) != "bash" || !rcFile) return {};
  // Unset first: a missing rc file then fails once, not at every prompt.
  return {{"PROMPT_COMMAND", "unset PROMPT_COMMAND; . \"$PELLMOOR_BASH_INTEGRATION\""},
          {"PELLMOOR_BASH_INTEGRATION", rcFile->string()}};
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
