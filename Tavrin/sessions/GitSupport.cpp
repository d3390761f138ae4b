// Running git as a child process without a shell, and the pure helpers around it.
#include "Tavrin/sessions/GitSupport.hpp"

#include "Ossel/protocol/TextUtil.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Tavrin/agent/AgentLaunch.hpp"
#include "Tavrin/sessions/ChildProcess.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

namespace tavrin {

namespace {

// A git child: captured or discarded errors, the output cap, the time limit.
ChildOutcome runChild(const std::string& program, const std::vector<std::string>& args,
                      std::vector<std::string> environment, ChildOptions::ErrorOutput errors,
                      std::chrono::milliseconds timeout) {
  ChildOptions options;
  options.environment = std::move(environment);
  options.errorOutput = errors;
  options.timeout = timeout;
  // Output beyond the cap is dropped without marking the outcome, so a very long diff comes back
  // cut short and still counts as success.
  options.maxOutputBytes = GitLimits::maxOutputBytes;
  return tavrin::runChild(program, args, options);
}

std::string trimmed(std::string_view text) {
  return std::string(ossel::text::trimWhitespaceAndNewlines(text));
}

// With the prompt switched off, git fails instead of waiting for credentials on a terminal. The C
// locale fixes the wording of its messages, which status and removeWorktree search for.
std::vector<std::string> gitEnvironment() {
  auto env = processEnvironment();
  env["GIT_TERMINAL_PROMPT"] = "0";
  env["LC_ALL"] = "C";
  return environmentStrings(env);
}

// The folder name at the end of a path: "/srv/app/" and "/srv/app" both give "app", a text without
// a slash comes back whole, and "/" gives an empty string.
std::string lastComponent(const std::string& path) {
  auto text = path;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  auto slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

} // namespace

namespace git {

// Runs git in `folder` through -C, so this process's own working directory is never changed. The
// checks go from start error to timeout to exit status, because a run that never started or was
// killed also lacks a clean exit and would otherwise get the generic message.
GitResult<std::string> runGit(const GitConfiguration& config, const std::vector<std::string>& args,
                              const std::string& folder) {
  std::vector<std::string> all{"-C", folder};
  all.insert(all.end(), args.begin(), args.end());
  auto outcome = runChild(config.gitPath, all, gitEnvironment(), ChildOptions::ErrorOutput::capture,
                          config.timeout);
  std::string first = args.empty() ? "" : args.front();
  if (outcome.startError != 0)
    return ossel::failure(
        GitError::failed("Could not run git: " + std::string(std::strerror(outcome.startError))));
  if (outcome.timedOut) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(config.timeout).count();
    return ossel::failure(GitError::failed("git " + first + " did not finish within " +
                                           std::to_string(seconds) + " seconds"));
  }
  if (!outcome.exitedCleanly) {
    // git's own error text becomes the user's message; the subcommand's name stands in when git
    // printed nothing.
    auto message = trimmed(ossel::text::repairUtf8(outcome.err));
    if (message.empty()) message = "git " + first + " failed";
    return ossel::failure(GitError::failed(std::move(message)));
  }
  return ossel::text::repairUtf8(outcome.out);
}

// Whatever kept git from naming a root, even a timeout or a failed start, is reported as
// notARepository. Trimming takes off the line break git prints after the path.
GitResult<std::string> repositoryRoot(const GitConfiguration& config, const std::string& folder) {
  auto result = runGit(config, {"rev-parse", "--show-toplevel"}, folder);
  if (!result) return ossel::failure(GitError::notARepository());
  return trimmed(*result);
}

GitResult<std::vector<ChangedFile>> status(const GitConfiguration& config,
                                           const std::string& folder) {
  // parseGitStatus depends on these options: -z ends each path with a NUL and leaves it unquoted,
  // and v1 keeps the two-letter codes stable. --untracked-files=all lists the files in a new
  // folder one by one, where git would otherwise name just the folder.
  auto result = runGit(config, {"status", "--porcelain=v1", "-z", "--untracked-files=all"}, folder);
  if (!result) {
    // git runs with LC_ALL=C, so its refusal outside a repository reads the same everywhere;
    // the user gets the plain sentence, not git's "fatal: …".
    if (result.error().description().find("not a git repository") != std::string::npos)
      return ossel::failure(GitError::notARepository());
    return ossel::failure(result.error());
  }
  return parseGitStatus(*result);
}

GitResult<std::string> diff(const GitConfiguration& config, const std::string& path,
                            ChangedFile::Kind kind, const std::string& folder) {
  // Comparing with HEAD shows staged and unstaged changes together, and "--" keeps a path from
  // being read as an option or a revision. An untracked file has nothing in HEAD to compare with,
  // so its content is shown instead.
  if (kind != ChangedFile::Kind::untracked)
    return runGit(config, {"diff", "HEAD", "--no-color", "--", path}, folder);
  // The path may come from a phone: it must name something inside the folder.
  std::filesystem::path relative(path);
  // Normalizing first exposes a climb hidden in the middle: "a/../../x" becomes "../x" and is
  // refused, while "a/../b" becomes "b" and goes on.
  auto normal = relative.lexically_normal();
  bool escapes = relative.is_absolute() || normal.empty() || *normal.begin() == "..";
  std::error_code ec;
  auto base = std::filesystem::weakly_canonical(folder, ec);
  auto file = std::filesystem::path(folder) / normal;
  if (!escapes) {
    // Resolving the parent folder catches a link inside the repository that leads out of it. The
    // last component stays unresolved, so a link is previewed as a link.
    auto parent = std::filesystem::weakly_canonical(file.parent_path(), ec);
    // Paths are compared component by component, and reaching the end of `base` means the parent
    // lies in it or is the same folder. For base /srv/app, /srv/app/src passes and /srv/app2 does
    // not, though a plain text prefix would match both.
    auto [b, p] = std::mismatch(base.begin(), base.end(), parent.begin(), parent.end());
    escapes = ec || b != base.end();
  }
  if (escapes) return ossel::failure(GitError::failed("That file is outside the repository."));
  return untrackedPreview(file);
}

// Needs no error text, so it discards git's messages and keeps the user's locale. Every failure
// gives an absent branch, a timeout included, since a timed-out run never counts as a clean exit.
// On a detached HEAD git prints "HEAD", and that is returned as the name.
std::optional<std::string> currentBranch(const GitConfiguration& config,
                                         const std::string& folder) {
  auto outcome = runChild(config.gitPath, {"-C", folder, "rev-parse", "--abbrev-ref", "HEAD"},
                          environmentStrings(processEnvironment()),
                          ChildOptions::ErrorOutput::discard, config.timeout);
  if (outcome.startError != 0 || !outcome.exitedCleanly) return std::nullopt;
  auto text = trimmed(ossel::text::repairUtf8(outcome.out));
  if (text.empty()) return std::nullopt;
  return text;
}

// Finds the repository root, derives branch and folder from the title, and lets git create both
// from the current HEAD. A failure at any step returns that step's error; parent folders already
// made stay.
GitResult<WorktreeInfo> createWorktree(const GitConfiguration& config, const std::string& folder,
                                       std::string_view title,
                                       const std::filesystem::path& worktreesRoot) {
  auto root = repositoryRoot(config, folder);
  if (!root) return ossel::failure(root.error());
  // Six random characters keep two worktrees with the same title apart, in the branch name as well
  // as in the folder.
  std::string suffix = ossel::Uuid::random().toString().substr(0, 6);
  for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto branch = worktreeBranchName(title, suffix);
  // The folder is the branch name without its prefix: for a repository in /srv/app, branch
  // "pellmoor/fix-login-3fa9c1" goes to app/fix-login-3fa9c1 below the worktrees root. The literal
  // must match the prefix worktreeBranchName writes, or the cut falls in the wrong place.
  auto path = worktreesRoot / lastComponent(*root) / branch.substr(std::string("pellmoor/").size());
  std::error_code ec;
  // Only the parent is created here; the last folder is left to git worktree add.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec)
    return ossel::failure(
        GitError::failed("Could not create the worktree folder: " + ec.message()));
  auto added =
      runGit(config, {"worktree", "add", "-b", branch, "--", path.string(), "HEAD"}, *root);
  if (!added) return ossel::failure(added.error());
  return WorktreeInfo{*root, path.string(), branch};
}

// Without force, git refuses to remove a worktree with local changes. That refusal gets a kind of
// its own, so a caller can tell it from other failures and call again with force. On success the
// text is whatever git printed.
GitResult<std::string> removeWorktree(const GitConfiguration& config, const std::string& repoRoot,
                                      const std::string& worktreePath, ForceRemoval force) {
  std::vector<std::string> args{"worktree", "remove"};
  if (force == ForceRemoval::yes) args.emplace_back("--force");
  args.emplace_back("--");
  args.push_back(worktreePath);
  auto result = runGit(config, args, repoRoot);
  // git runs under LC_ALL=C, so its refusal reads the same everywhere.
  if (!result && result.error().kind() == GitError::Kind::failed &&
      result.error().description().find("contains modified or untracked files") !=
          std::string::npos)
    return ossel::failure(GitError::uncommittedChanges(result.error().description()));
  return result;
}

// Decimal units, chosen so that the rounded number does not reach 1000: 999,600 bytes would print
// as "1000 KB", but they pass the MB threshold of 999,500 and print as "1 MB". The last unit that
// fits wins, so the table must stay in ascending order.
std::string formatByteCount(std::uintmax_t bytes) {
  if (bytes == 1) return "1 byte";
  if (bytes < 1000) return std::to_string(bytes) + " bytes";
  struct Unit {
    double size;
    const char* name;
    int decimals;
  };
  constexpr Unit units[] = {{1e3, "KB", 0}, {1e6, "MB", 1}, {1e9, "GB", 2}, {1e12, "TB", 2}};
  const Unit* unit = &units[0];
  for (const auto& u : units)
    if (static_cast<double>(bytes) >= u.size * 0.9995) unit = &u;
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", unit->decimals, static_cast<double>(bytes) / unit->size);
  std::string number = text;
  // Zeros are stripped only behind a decimal point: "1.50" becomes "1.5" and "2.00" becomes "2".
  // Without this test, "100" would shrink to "1".
  if (number.find('.') != std::string::npos) {
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
  }
  return number + " " + unit->name;
}

// Shows a new file as a diff would, with a "+" before each line, or a short note in parentheses in
// place of the content.
std::string untrackedPreview(const std::filesystem::path& file) {
  struct stat info {};
  std::uintmax_t size = 0;
  if (::lstat(file.c_str(), &info) == 0 && info.st_size > 0)
    size = static_cast<std::uintmax_t>(info.st_size);
  auto tooLarge = [&] {
    return "(new file, " + formatByteCount(size) + " \u2014 too large to preview)";
  };
  if (size > GitLimits::maxPreviewBytes) return tooLarge();

  std::optional<std::string> bytes;
  if (S_ISLNK(info.st_mode)) {
    // A link's content is where it points, as git records it; the target is never opened.
    std::string target(static_cast<std::size_t>(size) + 1, '\0');
    // readlink writes no terminating NUL, so the text is cut to the length it returns.
    ssize_t n = ::readlink(file.c_str(), target.data(), target.size());
    if (n >= 0) bytes = target.substr(0, static_cast<std::size_t>(n));
  } else {
    // The name may have changed since lstat: O_NOFOLLOW refuses a link put in its place, and
    // O_NONBLOCK keeps the open from waiting on a pipe without a writer.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    struct stat opened {};
    // Type and size are asked again from the open descriptor, so they describe the very file that
    // is read. Only a regular file gets past this point.
    if (fd >= 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        static_cast<std::uintmax_t>(opened.st_size) <= GitLimits::maxPreviewBytes) {
      std::string content;
      char buffer[65536];
      ssize_t n;
      // A file can grow while it is read, so the loop also stops once the content exceeds the cap.
      // The content counts only if read reached the end (0) within the cap; a read error leaves
      // `bytes` absent.
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0 &&
             content.size() <= GitLimits::maxPreviewBytes)
        content.append(buffer, static_cast<std::size_t>(n));
      if (n == 0 && content.size() <= GitLimits::maxPreviewBytes) bytes = std::move(content);
    }
    if (fd >= 0) ::close(fd);
  }
  if (!bytes) return tooLarge();
  if (!ossel::text::isValidUtf8(*bytes)) return "(new binary file)";
  // The first line's sign goes in up front and each line break adds the next one, so the lines "a"
  // and "b" become "+a" and "+b".
  std::string preview = "+";
  for (char c : *bytes) {
    preview += c;
    if (c == '\n') preview += '+';
  }
  return preview;
}

} // namespace git

std::vector<ChangedFile> parseGitStatus(std::string_view status) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // `start` may equal the size after a closing NUL; that pass finds an empty piece, adds nothing
  // and ends the loop.
  while (start <= status.size()) {
    auto end = status.find('\0', start);
    if (end == std::string_view::npos) end = status.size();
    if (end > start) pieces.push_back(status.substr(start, end - start));
    start = end + 1;
  }
  std::vector<ChangedFile> files;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto piece = pieces[i];
    // Two letters, a blank and at least one character of path make four; anything shorter cannot
    // be an entry.
    if (piece.size() < 4) continue;
    auto code = piece.substr(0, 2);
    ChangedFile file{std::string(piece.substr(3)), ChangedFile::Kind::modified, std::nullopt};
    auto has = [&](char c) { return code.find(c) != std::string_view::npos; };
    // The order of the tests decides mixed codes. Conflicts come before the single letters, since
    // "UD" or "AA" would otherwise read as deleted or added. "AD" counts as deleted and "AM" as
    // added; what matches no test, such as " M", stays modified.
    if (code == "??") {
      file.kind = ChangedFile::Kind::untracked;
    } else if (has('U') || code == "AA" || code == "DD") {
      file.kind = ChangedFile::Kind::conflicted;
    } else if (has('R') || has('C')) {
      file.kind = ChangedFile::Kind::renamed;
      // With -z the old path follows as a piece of its own. It must be consumed here, or the next
      // pass would take its first two letters for a status code. A copy is handled the same way
      // and shown as renamed.
      if (i + 1 < pieces.size()) file.oldPath = std::string(pieces[++i]);
    } else if (has('D')) {
      file.kind = ChangedFile::Kind::deleted;
    } else if (has('A')) {
      file.kind = ChangedFile::Kind::added;
    }
    files.push_back(std::move(file));
  }
  return files;
}

// Builds the branch name from a slug of the title: "Fix: Login page!" with suffix "3fa9c1" gives
// "pellmoor/fix-login-page-3fa9c1". Each run of other characters becomes one dash, and none is
// written at the start.
std::string worktreeBranchName(std::string_view title, std::string_view suffix) {
  auto lower = icu::UnicodeString::fromUTF8(
      icu::StringPiece(title.data(), static_cast<std::int32_t>(title.size())));
  lower.toLower(icu::Locale::getRoot());
  std::string slug;
  // Steps by code point, so a character stored as two UTF-16 units is judged once. Letters outside
  // ASCII act as separators: "Café bar" gives "caf-bar".
  for (std::int32_t i = 0; i < lower.length(); i = lower.moveIndex32(i, 1)) {
    UChar32 c = lower.char32At(i);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      slug += static_cast<char>(c);
    else if (!slug.empty() && slug.back() != '-')
      slug += '-';
  }
  auto first = slug.find_first_not_of('-');
  slug =
      first == std::string::npos ? "" : slug.substr(first, slug.find_last_not_of('-') - first + 1);
  // The slug is plain ASCII by now, so cutting at 32 bytes cannot split a character.
  if (slug.size() > 32) slug.resize(32);
  if (slug.empty()) slug = "agent";
  return "pellmoor/" + slug + "-" + std::string(suffix);
}

// Background work still running; the destructor waits until it has posted its result.
struct GitSupport::InFlight {
  std::mutex mutex;
  std::condition_variable finished;
  // Read and changed only with `mutex` held.
  int count = 0;
};

GitSupport::GitSupport(vantrel::Executor& mainThread, GitConfiguration config)
    : _mainThread(mainThread), _config(std::move(config)), _inFlight(std::make_shared<InFlight>()) {
}

// Can block for as long as a running git call takes. It waits until results are posted, not until
// they are delivered: a `done` may still run on the main thread after this object is gone, so it
// must not rely on it.
GitSupport::~GitSupport() {
  std::unique_lock lock(_inFlight->mutex);
  _inFlight->finished.wait(lock, [&] { return _inFlight->count == 0; });
}

// Runs `work` on a new thread and posts `done` with its result to the main thread's executor. The
// thread holds no pointer to this object, just the executor and a shared InFlight, so the mutex it
// unlocks last outlives the destructor. The executor itself must outlive this object.
template <class T>
void GitSupport::inBackground(std::function<T()> work, std::function<void(T)> done) const {
  vantrel::Executor* mainThread = &_mainThread;
  auto inFlight = _inFlight;
  {
    // Counted on the calling thread before the new one starts; otherwise the destructor could see
    // zero while work was about to begin.
    std::lock_guard lock(inFlight->mutex);
    ++inFlight->count;
  }
  std::thread([mainThread, inFlight, work = std::move(work), done = std::move(done)]() mutable {
    // Behind a shared pointer the result is not copied along with the posted closure; `done`
    // receives it by move, so the closure is good for one call.
    auto result = std::make_shared<T>(work());
    mainThread->async([done = std::move(done), result] { done(std::move(*result)); });
    // The count falls only after the post, because the destructor's return may be the sign that
    // the executor can go.
    std::lock_guard lock(inFlight->mutex);
    --inFlight->count;
    inFlight->finished.notify_all();
  }).detach();
}

// The configuration is copied and the strings are moved into the closure, so the worker reads
// nothing that belongs to this object or the caller. The methods below follow the same pattern.
void GitSupport::runGit(std::vector<std::string> args, std::string folder,
                        GitCompletion<std::string> done) const {
  inBackground<GitResult<std::string>>(
      [config = _config, args = std::move(args), folder = std::move(folder)] {
        return git::runGit(config, args, folder);
      },
      std::move(done));
}

void GitSupport::gitRepositoryRoot(std::string folder, GitCompletion<std::string> done) const {
  inBackground<GitResult<std::string>>(
      [config = _config, folder = std::move(folder)] {
        return git::repositoryRoot(config, folder);
      },
      std::move(done));
}

void GitSupport::gitStatus(std::string folder, GitCompletion<std::vector<ChangedFile>> done) const {
  inBackground<GitResult<std::vector<ChangedFile>>>(
      [config = _config, folder = std::move(folder)] { return git::status(config, folder); },
      std::move(done));
}

void GitSupport::gitDiff(std::string path, ChangedFile::Kind kind, std::string folder,
                         GitCompletion<std::string> done) const {
  inBackground<GitResult<std::string>>(
      [config = _config, path = std::move(path), kind, folder = std::move(folder)] {
        return git::diff(config, path, kind, folder);
      },
      std::move(done));
}

// The result carries no error: `done` gets an absent branch for every kind of failure.
void GitSupport::gitCurrentBranch(std::string folder,
                                  std::function<void(std::optional<std::string>)> done) const {
  inBackground<std::optional<std::string>>(
      [config = _config, folder = std::move(folder)] { return git::currentBranch(config, folder); },
      std::move(done));
}

// Root lookup, folder creation and git worktree add run one after another on the same worker
// thread, and `done` is called once for all of them.
void GitSupport::createWorktree(std::string folder, std::string title,
                                std::filesystem::path worktreesRoot,
                                GitCompletion<WorktreeInfo> done) const {
  inBackground<GitResult<WorktreeInfo>>(
      [config = _config, folder = std::move(folder), title = std::move(title),
       root = std::move(worktreesRoot)] {
        return git::createWorktree(config, folder, title, root);
      },
      std::move(done));
}

void GitSupport::removeGitWorktree(std::string repoRoot, std::string worktreePath,
                                   ForceRemoval force, GitCompletion<std::string> done) const {
  inBackground<GitResult<std::string>>(
      [config = _config, repoRoot = std::move(repoRoot), worktreePath = std::move(worktreePath),
       force] { return git::removeWorktree(config, repoRoot, worktreePath, force); },
      std::move(done));
}

} // namespace tavrin
