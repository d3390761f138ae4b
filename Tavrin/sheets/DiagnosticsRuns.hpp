// The two programs the diagnostics pane runs: the user's login shell, asked where `claude` is,
// and journalctl for the application's recent lines. Each run has its own thread; the child
// reads /dev/null, its errors are discarded, it leads its own session (an interactive shell
// then takes no terminal), and its whole process group is killed at the time limit, so a
// start-up file that waits for input or sleeps cannot leave the pane checking for ever.
#pragma once

#include "Vantrel/core/sync/Executor.hpp"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::sheets::diagnostics {

struct RunConfiguration {
  std::chrono::milliseconds timeout{10'000};
  // Looked up on the PATH of `environment` unless it holds a slash.
  std::string journalctl = "journalctl";
  // Read this journal file instead of the system's (tests).
  std::optional<std::filesystem::path> journalFile;
  // Whether the systemd journal runs; where it does not, the lines come from `logFile` (the
  // application's own, with its rotated predecessor).
  bool journalRuns = true;
  std::optional<std::filesystem::path> logFile;
  // The children's environment; absent: this process's.
  std::optional<std::vector<std::string>> environment;
  std::size_t shellOutputLimit = 1 << 20;
  std::size_t journalOutputLimit = 16 << 20;
};

// The path a login shell printed for `command -v claude`: its last non-empty line, trimmed of
// spaces and tabs, when it is absolute (an alias or a function is not a path).
std::optional<std::string> claudePathFromOutput(std::string_view output);

// Blocking forms, for a background thread.
std::optional<std::string> locateClaude(const std::filesystem::path& loginShell,
                                        const RunConfiguration& config);
// The log text, or the no-lines text when journalctl is missing, fails or prints nothing;
// where no journal runs, from the log file.
std::string fetchLogs(const RunConfiguration& config);
// Where fetchLogs reads, in one sentence for the pane.
std::string logSource(const RunConfiguration& config);
// The application's configuration: the journal when it runs, else the log file in `folder`.
RunConfiguration applicationRuns(const std::filesystem::path& supportFolder);
// A program name resolved on the configuration's PATH; a name with a slash as it is.
std::optional<std::string> findProgram(const std::string& name, const RunConfiguration& config);

// The asynchronous forms: each call runs on a thread of its own and hands its result to the
// main thread, unless this object is gone by then. The executor must outlive this object; the
// threads may outlive both.
class Runs {
public:
  Runs(vantrel::Executor& mainThread, RunConfiguration config);
  ~Runs();
  Runs(const Runs&) = delete;
  Runs& operator=(const Runs&) = delete;

  void locateClaude(std::filesystem::path loginShell,
                    std::function<void(std::optional<std::string>)> done);
  void fetchLogs(std::function<void(std::string)> done);

  const RunConfiguration& configuration() const { return _config; }
  // Runs of every Runs object whose thread has not ended yet.
  static int running();

private:
  struct Shared;
  template <class T> void inBackground(std::function<T()> work, std::function<void(T)> done);

  RunConfiguration _config;
  std::shared_ptr<Shared> _shared;
};

} // namespace tavrin::sheets::diagnostics
