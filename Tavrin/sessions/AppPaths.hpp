// AppPaths: where the application keeps its files (the support folder with its state files and
// sockets, the caches, the uploads, the git worktrees), where skerrit sits, and which login
// shell panes start. One environment variable moves everything into one folder for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// A failure to create the support folder.
struct SupportDirectoryError {
  enum class Kind : std::uint8_t { notADirectory, createFailed };
  Kind kind = Kind::createFailed;
  int code = 0; // errno of createFailed

  // User-facing text.
  std::string description() const;
};

class AppPaths {
public:
  // Set to a folder, it becomes the support folder and every other folder moves inside it, so a
  // test never touches the user's real home.
  static constexpr std::string_view testSupportVariable = "PELLMOOR_TEST_SUPPORT_DIR";

  // Looks a variable up in an environment; absent when it is not set.
  using Environment = std::function<std::optional<std::string>(std::string_view name)>;

  struct Locations {
    std::filesystem::path supportDirectory;
    std::filesystem::path cachesDirectory;
    std::filesystem::path uploadsDirectory;
    std::filesystem::path worktreesDirectory;
    std::optional<std::filesystem::path> helperTool;
    std::filesystem::path loginShell;
  };

  // Every location given as is (tests and tools that place files themselves).
  explicit AppPaths(Locations locations);

  // The locations of this process: XDG folders, the test override, skerrit next to the running
  // executable, the login shell of $SHELL or the user database.
  static AppPaths fromProcessEnvironment();
  // The same rules over any environment; skerrit is looked up next to `executableDirectory`.
  static AppPaths resolve(const Environment& environment,
                          const std::optional<std::filesystem::path>& executableDirectory);

  // $XDG_DATA_HOME/Pellmoor (default ~/.local/share/Pellmoor), or the test folder.
  const std::filesystem::path& supportDirectory() const { return _locations.supportDirectory; }
  // $XDG_CACHE_HOME/Pellmoor (default ~/.cache/Pellmoor), or "caches" in the test folder.
  const std::filesystem::path& cachesDirectory() const { return _locations.cachesDirectory; }
  // "uploads" in the caches folder ("uploads" in the test folder); named, not created.
  const std::filesystem::path& uploadsDirectory() const { return _locations.uploadsDirectory; }
  // ~/.pellmoor/worktrees ("worktrees" in the test folder); named, not created.
  const std::filesystem::path& worktreesDirectory() const { return _locations.worktreesDirectory; }
  // skerrit next to the running executable, when it is there and executable.
  const std::optional<std::filesystem::path>& helperToolURL() const {
    return _locations.helperTool;
  }
  const std::filesystem::path& loginShell() const { return _locations.loginShell; }

  // Files and folders inside the support folder.
  std::filesystem::path workspacesFile() const { return supportDirectory() / "workspaces.json"; }
  std::filesystem::path accountsFile() const { return supportDirectory() / "accounts.json"; }
  std::filesystem::path claudeSettingsFile() const {
    return supportDirectory() / "claude-settings.json";
  }
  std::filesystem::path hookSocketPath() const { return supportDirectory() / "hooks.sock"; }
  std::filesystem::path claudeAccountsDirectory() const {
    return supportDirectory() / "claude-accounts";
  }
  std::filesystem::path shellIntegrationDirectory() const {
    return supportDirectory() / "shell-integration";
  }

  // Creates the support folder (and missing parents) private to the user (0700); an existing
  // folder is left as it is. Absent on success.
  std::optional<SupportDirectoryError> createSupportDirectory() const;

  // The login shell: $SHELL when it names an executable file, else the user database's shell
  // when executable, else /bin/bash, else /bin/sh.
  static std::filesystem::path
  resolveLoginShell(const std::optional<std::string>& shellVariable,
                    const std::optional<std::string>& userDatabaseShell);

private:
  Locations _locations;
};

} // namespace tavrin
