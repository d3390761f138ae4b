// OpenFolders: the open-folder rules and the forwarded request.
#include "Tavrin/commands/OpenFolders.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

namespace tavrin::commands {

namespace fs = std::filesystem;

// Turns paths into folders to open, and carries a launch's request to the running instance as
// JSON. On the sending side, earlyRequest looks for help, version or unknown arguments,
// parseOpenArguments builds the request with absolute paths, and encodeOpenRequest writes it;
// decodeOpenRequest reads it back. openSelection reduces paths to distinct folders and passes them
// to a callback, or returns a text to show. The set named taken carries the folders already seen
// from one folderForPath call to the next.
std::optional<std::string> folderForPath(const std::string& path, std::set<std::string>& taken) {
  std::error_code error;
  // The error_code form reports failure without throwing, so a path that cannot be examined is
  // skipped like a missing one. Links are followed, so a link to a folder counts as a folder.
  const auto status = fs::status(path, error);
  if (error || !fs::exists(status)) return std::nullopt;
  std::string folder = fs::is_directory(status) ? path : fs::path(path).parent_path().string();
  // Folders are compared as text: /a/x.txt followed by /a yields /a once, but /a and /a/ count as
  // two.
  if (!taken.insert(folder).second) return std::nullopt;
  return folder;
}

std::vector<std::string> selectedFolders(const std::vector<std::string>& paths) {
  std::set<std::string> taken;
  std::vector<std::string> folders;
  for (const auto& path : paths) {
    if (auto folder = folderForPath(path, taken)) folders.push_back(std::move(*folder));
  }
  return folders;
}

std::vector<std::string> missingPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> missing;
  for (const auto& path : paths) {
    std::error_code error;
    // A failed check also returns false, so a path that cannot be examined is listed as missing.
    if (!fs::exists(path, error)) missing.push_back(path);
  }
  return missing;
}

std::string missingFoldersText(const std::vector<std::string>& missing) {
  std::string text = missing.size() == 1 ? "No such folder: " : "No such folders: ";
  for (std::size_t i = 0; i < missing.size(); ++i) text += (i ? ", " : "") + missing[i];
  return text;
}

std::optional<std::string> openSelection(const std::vector<std::string>& paths,
                                         ossel::AgentKind kind, const OpenFolder& open) {
  auto folders = selectedFolders(paths);
  // Cut after duplicates and missing paths are gone, so those use up no place. Of seven distinct
  // folders, the first five open and the other two are dropped without a message.
  if (folders.size() > maxOpenFolders) folders.resize(maxOpenFolders);
  if (folders.empty()) {
    const auto missing = missingPaths(paths);
    // Missing paths are named only when no folder is left; with /a present and /b missing, /a
    // opens and /b goes unmentioned. An empty selection gets noFolderText.
    return missing.empty() ? std::string(noFolderText) : missingFoldersText(missing);
  }
  for (const auto& folder : folders) open(folder, kind);
  return std::nullopt;
}

// Works on the text alone, without looking at the disk or resolving links. From /home/a, ../b/
// becomes /home/b, and an empty path becomes the working folder. The size test in the loop keeps
// the root from shrinking to nothing.
std::string absolutePath(std::string_view path, const fs::path& cwd) {
  fs::path result = fs::path(path).is_absolute() ? fs::path(path) : cwd / fs::path(path);
  result = result.lexically_normal();
  std::string text = result.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

namespace {

// The first argument before --new-agent or --new-shell that is neither of those nor help or
// version.
std::optional<std::string> firstUnknown(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    if (argument == newAgentOption || argument == newShellOption) break;
    if (argument != "--help" && argument != "-h" && argument != "--version") return argument;
  }
  return std::nullopt;
}

} // namespace

// Each pass leaves the loop, so the first argument alone decides. An option after --new-agent is
// not seen here: parseOpenArguments takes --help there as a path.
EarlyRequest earlyRequest(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    if (argument == newAgentOption || argument == newShellOption) break;
    if (argument == "--help" || argument == "-h") return EarlyRequest::help;
    if (argument == "--version") return EarlyRequest::version;
    return EarlyRequest::unknown;
  }
  return EarlyRequest::none;
}

std::string unknownArgumentText(const std::vector<std::string>& arguments) {
  const std::string argument = firstUnknown(arguments).value_or("");
  // A lone dash is reported as an unexpected argument, not as an option.
  const bool option = argument.size() > 1 && argument.front() == '-';
  return std::string("pellmoor: ") + (option ? "unknown option '" : "unexpected argument '") +
         argument + "'\n" + usageText();
}

// The limit of five is written out in the text and has to follow maxOpenFolders.
std::string usageText() {
  return R"(Usage: pellmoor [--new-agent [FOLDER...] | --new-shell [FOLDER...]]

Runs coding agents and shells in terminal panes grouped into workspaces. One instance runs
per user: a later launch hands its request to it and exits.

Options:
  --new-agent [FOLDER...]  open each folder (at most five) in a new workspace with a Claude
                           agent; without folders, open the new-agent sheet
  --new-shell [FOLDER...]  the same with a shell
  -h, --help               show this text and exit
  --version                show the version and exit

The agent is started as `claude` by your login shell: it must be on the PATH that a login
shell sets (for example in ~/.profile).

Workspaces, hook settings and the hook socket live in $XDG_DATA_HOME/Pellmoor
(~/.local/share/Pellmoor); settings in $XDG_CONFIG_HOME/Pellmoor (~/.config/Pellmoor).
Logs go to the systemd journal (standard error without one):
  journalctl _UID=$(id -u) SUBSYSTEM=pellmoor
)";
}

// One request covers the whole line, and the last option sets its kind: --new-agent /a --new-shell
// /b gives a shell request with both paths. Arguments before the first option are ignored.
std::optional<OpenRequest> parseOpenArguments(const std::vector<std::string>& arguments,
                                              const fs::path& cwd) {
  std::optional<OpenRequest> request;
  for (const auto& argument : arguments) {
    if (argument == newAgentOption || argument == newShellOption) {
      if (!request) request.emplace();
      request->kind =
          argument == newAgentOption ? ossel::AgentKind::claude : ossel::AgentKind::shell;
    } else if (request) {
      request->paths.push_back(absolutePath(argument, cwd));
    }
  }
  return request;
}

std::string encodeOpenRequest(const OpenRequest& request) {
  nlohmann::json paths = nlohmann::json::array();
  // JSON strings must be UTF-8 and dump throws on other bytes, which a Linux file name may
  // contain. As numbers, /a travels as [47,97].
  for (const auto& path : request.paths)
    paths.push_back(std::vector<unsigned char>(path.begin(), path.end()));
  nlohmann::json json = {
      {"request", openRequestName},
      {"kind", request.kind == ossel::AgentKind::claude ? "claude" : "shell"},
      {"paths", std::move(paths)},
  };
  return json.dump();
}

std::optional<OpenRequest> decodeOpenRequest(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which the object test
  // below rejects. That test must come first, since value() throws on anything but an object.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object() || json.value("request", std::string()) != openRequestName)
    return std::nullopt;
  OpenRequest request;
  const auto kind = json.value("kind", std::string());
  if (kind == "claude") {
    request.kind = ossel::AgentKind::claude;
  } else if (kind == "shell") {
    request.kind = ossel::AgentKind::shell;
  } else {
    return std::nullopt;
  }
  auto paths = json.find("paths");
  // The list must be present but may be empty, which asks for the new-agent or new-shell command.
  // One malformed path rejects the whole request.
  if (paths == json.end() || !paths->is_array()) return std::nullopt;
  for (const auto& path : *paths) {
    if (!path.is_array()) return std::nullopt;
    std::string bytes;
    for (const auto& byte : path) {
      // The type test refuses -1, 1.5 and strings before the number is read; 256 is refused
      // because it does not fit a byte.
      if (!byte.is_number_unsigned() || byte.get<unsigned>() > 255) return std::nullopt;
      bytes.push_back(static_cast<char>(byte.get<unsigned>()));
    }
    request.paths.push_back(std::move(bytes));
  }
  return request;
}

} // namespace tavrin::commands
