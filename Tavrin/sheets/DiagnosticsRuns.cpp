// The diagnostics pane's children, through the application's child runner.
#include "Tavrin/sheets/DiagnosticsRuns.hpp"

#include "Log/LogFile.hpp"
#include "Log/journal/JournalSink.hpp"
#include "Ossel/protocol/TextUtil.hpp"
#include "Tavrin/sessions/ChildProcess.hpp"
#include "Tavrin/sheets/DiagnosticsLog.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace tavrin::sheets::diagnostics {

namespace {

// Runs a login shell and journalctl as child processes, or reads the log file instead, and reduces
// their output to a path or a text. The free functions block until they have a result; Runs wraps
// them, giving each call a detached thread that posts the result to the main thread's executor.
// Shared links those threads to the Runs object: its mutex guards the executor pointer, which the
// destructor clears so that late results are dropped. This counter covers the threads of all Runs
// objects.
std::atomic<int> runningThreads{0};

ChildOptions childOptions(const RunConfiguration& config, std::size_t outputLimit) {
  ChildOptions options;
  options.environment = config.environment;
  options.errorOutput = ChildOptions::ErrorOutput::discard;
  options.nullInput = true;
  options.ownSession = true;
  options.timeout = config.timeout;
  options.maxOutputBytes = outputLimit;
  return options;
}

// A configured environment is final: if it has no PATH entry the result is empty, with no fallback
// to this process's PATH. The first matching entry wins, and substr(5) cuts off "PATH=".
std::string pathVariable(const RunConfiguration& config) {
  if (config.environment) {
    for (const auto& entry : *config.environment)
      if (entry.starts_with("PATH=")) return entry.substr(5);
    return {};
  }
  const char* value = std::getenv("PATH");
  return value ? value : "";
}

std::string_view trimSpacesAndTabs(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

} // namespace

// Start-up files may print before the command does, so the last non-empty line counts:
// "Welcome\n/usr/bin/claude\n" gives /usr/bin/claude. A last line of blanks alone is trimmed to
// nothing and gives no path.
std::optional<std::string> claudePathFromOutput(std::string_view output) {
  std::string_view last;
  while (!output.empty()) {
    const auto end = output.find('\n');
    const auto piece = output.substr(0, end);
    if (!piece.empty()) last = piece;
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  last = trimSpacesAndTabs(last);
  if (last.empty() || last.front() != '/') return std::nullopt;
  return std::string(last);
}

std::optional<std::string> findProgram(const std::string& name, const RunConfiguration& config) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is returned without checking that the file exists; starting it will show
  // that.
  if (name.find('/') != std::string::npos) return name;
  const std::string path = pathVariable(config);
  std::size_t start = 0;
  // The bound includes path.size() so that the loop also handles an empty last entry; start then
  // moves past the size and ends it. For "/a:/b" the folders begin at 0 and 3, and start ends at
  // 6.
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string folder = path.substr(start, end - start);
    // Empty entries are skipped, although a shell would take them as the current directory.
    if (!folder.empty()) {
      std::string candidate = folder + "/" + name;
      struct stat info {};
      // The regular-file test is needed because directories usually pass the execute check as
      // well.
      if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> locateClaude(const std::filesystem::path& loginShell,
                                        const RunConfiguration& config) {
  // The shell is both login and interactive, so it reads the start-up files where users extend
  // their PATH.
  const auto outcome = runChild(loginShell.string(), {"-l", "-i", "-c", "command -v claude"},
                                childOptions(config, config.shellOutputLimit));
  // The exit status is not consulted: if the shell started, its output alone decides.
  if (outcome.startError != 0) return std::nullopt;
  return claudePathFromOutput(ossel::text::repairUtf8(outcome.out));
}

namespace {

// A given journal file takes precedence, so it is read through journalctl even where journalRuns
// is false.
bool readsFile(const RunConfiguration& config) {
  return !config.journalRuns && !config.journalFile;
}

// At most the last `limit` bytes of a file; empty when it cannot be read.
std::string fileTail(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  // tellg gives -1 on failure, which becomes a size of 0 and so an empty result.
  const auto size = static_cast<std::size_t>(std::max<std::streamoff>(0, in.tellg()));
  const std::size_t take = std::min(size, limit);
  // For a file of 100 bytes and a limit of 40 reading starts at 60, so the tail may begin in the
  // middle of a line.
  in.seekg(static_cast<std::streamoff>(size - take));
  std::string out(take, '\0');
  in.read(out.data(), static_cast<std::streamsize>(take));
  // The file may have shrunk since it was measured, so the text is cut to the bytes actually read.
  out.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
  return out;
}

std::string logsFromFile(const RunConfiguration& config) {
  if (!config.logFile) return std::string(noLogLines);
  auto previous = *config.logFile;
  previous += ".1";
  // The rotated file is older, so it comes first and the lines stay in time order. Each file gets
  // half the limit: 8 MiB with the default of 16 MiB.
  std::string contents = fileTail(previous, config.journalOutputLimit / 2);
  // Without this break the last line of the old file would run into the first line of the current
  // one.
  if (!contents.empty() && contents.back() != '\n') contents.push_back('\n');
  contents += fileTail(*config.logFile, config.journalOutputLimit / 2);
  using namespace std::chrono;
  // The start of the last 30 minutes, as microseconds since the epoch.
  const auto since =
      duration_cast<microseconds>((system_clock::now() - minutes(30)).time_since_epoch()).count();
  auto result = logTextFromFile(contents, since);
  return result.empty() ? std::string(noLogLines) : result;
}

} // namespace

std::string logSource(const RunConfiguration& config) {
  if (!readsFile(config)) return "From the systemd journal.";
  if (!config.logFile)
    return "The systemd journal does not run here, and there is no log file to read.";
  return "From the log file " + config.logFile->string() +
         "; the systemd journal does not run here.";
}

RunConfiguration applicationRuns(const std::filesystem::path& supportFolder) {
  RunConfiguration config;
  config.journalRuns = pellmoor::log::journalRuns();
  // Set even when the journal runs; readsFile then keeps it from being read.
  config.logFile = supportFolder / pellmoor::log::LogFile::fileName;
  return config;
}

std::string fetchLogs(const RunConfiguration& config) {
  if (readsFile(config)) return logsFromFile(config);
  const auto program = findProgram(config.journalctl, config);
  if (!program) return std::string(noLogLines);
  JournalText text;
  std::size_t consumed = 0;
  auto options = childOptions(config, config.journalOutputLimit);
  // Newest entries come first: once enough are kept journalctl is stopped.
  options.enough = [&](std::string_view output) {
    // The callback is handed the output gathered so far, not just the new piece. If it sees 4096
    // bytes and then 6000, the second call feeds the 1904 new ones.
    const bool full = text.feed(output.substr(consumed));
    consumed = output.size();
    return full;
  };
  const auto outcome =
      runChild(*program, journalArguments(::getuid(), config.journalFile), options);
  // Feeds what arrived after the last callback, so the end of the output is not lost.
  if (outcome.startError == 0 && consumed < outcome.out.size())
    text.feed(std::string_view(outcome.out).substr(consumed));
  auto result = text.finish();
  return result.empty() ? std::string(noLogLines) : result;
}

// Owned jointly by the Runs object and its threads, so a thread can still lock the mutex after the
// object is gone.
struct Runs::Shared {
  std::mutex mutex;
  vantrel::Executor* mainThread = nullptr; // null once the owner is gone
};

Runs::Runs(vantrel::Executor& mainThread, RunConfiguration config)
    : _config(std::move(config)), _shared(std::make_shared<Shared>()) {
  _shared->mainThread = &mainThread;
}

// Taking the lock waits for a thread that is just posting its result. Threads that come later find
// null and leave the executor alone, which may itself be gone by then.
Runs::~Runs() {
  std::lock_guard lock(_shared->mutex);
  _shared->mainThread = nullptr;
}

int Runs::running() {
  return runningThreads.load();
}

template <class T> void Runs::inBackground(std::function<T()> work, std::function<void(T)> done) {
  // Counted before the thread starts, so running() includes it as soon as the call returns.
  ++runningThreads;
  std::thread([shared = _shared, work = std::move(work), done = std::move(done)]() mutable {
    // The work runs without the lock; holding it here would make the destructor wait for the child
    // process.
    T result = work();
    {
      std::lock_guard lock(shared->mutex);
      if (shared->mainThread) {
        // A result already queued can still outlive the Runs object, so the posted function holds
        // a weak pointer and checks again before calling done.
        std::weak_ptr<Shared> weak = shared;
        shared->mainThread->async(
            [weak, done = std::move(done), result = std::move(result)]() mutable {
              if (auto alive = weak.lock(); alive && alive->mainThread) done(std::move(result));
            });
      }
    }
    // Lets go of Shared before the count drops, so a count of zero means no thread still holds it.
    shared.reset();
    --runningThreads;
  }).detach();
}

void Runs::locateClaude(std::filesystem::path loginShell,
                        std::function<void(std::optional<std::string>)> done) {
  // The configuration is copied into the work, because the thread may outlive this object.
  inBackground<std::optional<std::string>>(
      [config = _config, shell = std::move(loginShell)] {
        // Qualified because the member function of the same name hides the free one.
        return diagnostics::locateClaude(shell, config);
      },
      std::move(done));
}

void Runs::fetchLogs(std::function<void(std::string)> done) {
  inBackground<std::string>([config = _config] { return diagnostics::fetchLogs(config); },
                            std::move(done));
}

} // namespace tavrin::sheets::diagnostics
