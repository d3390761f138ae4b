// OpenFolders: opening folders from outside the application (the command line, the launcher,
// the file manager's context menu) as new workspaces, and the request a later launch forwards to
// the running instance.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::commands {

inline constexpr std::size_t maxOpenFolders = 5;
inline constexpr std::string_view noFolderText = "Select a folder in Files.";

using OpenFolder = std::function<void(const std::string& path, ossel::AgentKind kind)>;

// The folder a path stands for: a folder itself, a file's parent; nothing for a missing item or
// a folder already in `taken` (which records it otherwise).
std::optional<std::string> folderForPath(const std::string& path, std::set<std::string>& taken);
// Each folder once, in the order of its first occurrence.
std::vector<std::string> selectedFolders(const std::vector<std::string>& paths);
// The paths that name nothing on disk, in order.
std::vector<std::string> missingPaths(const std::vector<std::string>& paths);
// "No such folder: /a" or "No such folders: /a, /b".
std::string missingFoldersText(const std::vector<std::string>& missing);
// Opens the first five folders in order; the error text when none is left (naming the paths
// that do not exist, when there are any).
std::optional<std::string> openSelection(const std::vector<std::string>& paths,
                                         ossel::AgentKind kind, const OpenFolder& open);

// A path as the sender makes it absolute: against `cwd`, "." and ".." steps removed, no
// trailing separator.
std::string absolutePath(std::string_view path, const std::filesystem::path& cwd);

// What a launch asks of the running instance: folders to open with an agent or a shell, or,
// without paths, the new-agent or new-shell command.
struct OpenRequest {
  ossel::AgentKind kind = ossel::AgentKind::claude;
  std::vector<std::string> paths;
  bool operator==(const OpenRequest&) const = default;
};

inline constexpr std::string_view newAgentOption = "--new-agent";
inline constexpr std::string_view newShellOption = "--new-shell";

// What a command line asks before the application starts: "--help" ("-h"), "--version", or
// an argument it does not know, before any --new-agent or --new-shell; the first of them
// decides. Their answers need no display.
enum class EarlyRequest { none, help, version, unknown };
EarlyRequest earlyRequest(const std::vector<std::string>& arguments);
// The text --help prints: usage, options, where data and logs live.
std::string usageText();
// For a command line with an unknown argument: "pellmoor: unknown option '-v'" (or
// "unexpected argument" for one that is not an option), then the usage.
std::string unknownArgumentText(const std::vector<std::string>& arguments);

// The request of a command line (arguments after the program name); nothing when it asks for
// no new agent or shell. Paths are made absolute against `cwd`.
std::optional<OpenRequest> parseOpenArguments(const std::vector<std::string>& arguments,
                                              const std::filesystem::path& cwd);
// One line of JSON; paths travel as byte lists so that any file name arrives unchanged.
std::string encodeOpenRequest(const OpenRequest& request);
// Nothing when the JSON is not such a request.
std::optional<OpenRequest> decodeOpenRequest(std::string_view json);
inline constexpr std::string_view openRequestName = "open";

} // namespace tavrin::commands
