// fake-claude: the test double of the coding agent, installed as `claude` on a test PATH.
//
// It reads the settings file given with `--settings FILE`, runs the command hooks registered
// there for a scripted list of hook events (each through `/bin/sh -c`, with a canned JSON
// payload on standard input and the hook's own timeout), writes a transcript file in the
// agent's JSON-lines form, prints a few lines to its terminal and exits.
//
// Command line: `--settings FILE`, `--resume ID`, `--model M`, `--permission-mode MODE` and
// `--allow-dangerously-skip-permissions` are understood; anything else is recorded and ignored.
//
// Knobs (environment variables, all optional):
//   FAKE_CLAUDE_LOG          append one JSON line per run: {"argv":[...],"cwd":...,"env":{...},
//                            "pid":<its process id>,"ppid":<parent process id>,
//                            "settings":<parsed settings or null>}
//   FAKE_CLAUDE_RUN          the command of the "run" event
//   FAKE_CLAUDE_EVENTS       comma-separated hook events to fire in order (default
//                            "SessionStart,UserPromptSubmit,Stop,SessionEnd"; "" fires none);
//                            "pause:N" in the list waits N seconds, as a slow turn does;
//                            "interrupt" records in the transcript a request the user
//                            interrupted, as Esc or "No" in the agent's own prompt does (no
//                            hook); "run" runs FAKE_CLAUDE_RUN through `/bin/sh -c` and waits
//                            for it, as the agent's shell tool does;
//                            "PermissionRequest&" runs that event's hooks without waiting for
//                            them, as the agent does while its own prompt asks the same;
//                            "reject" waits for a line on standard input (the user's word in
//                            that prompt) and records the tool use as rejected with it;
//                            "answer" asks in its own prompt, as the agent does once a
//                            permission hook ended without a decision, and waits for a line on
//                            standard input (logged as FAKE_CLAUDE_WAIT's is), then goes on
//   FAKE_CLAUDE_SESSION_ID   the conversation id (default: the --resume id, else a fixed UUID);
//                            "@pane": the --resume id, else "conv-" and TERMINAL_SESSION_ID
//   FAKE_CLAUDE_TRANSCRIPT   transcript path (default: <CLAUDE_CONFIG_DIR or $HOME/.claude>/
//                            projects/<cwd with "/" and "." as "-">/<session id>.jsonl)
//   FAKE_CLAUDE_PROMPT       the prompt of UserPromptSubmit and the transcript (default "hello")
//   FAKE_CLAUDE_REPLY        the assistant's reply in the transcript (default "Done.")
//   FAKE_CLAUDE_TOOL         tool name of PreToolUse, PostToolUse, PermissionRequest (default Bash)
//   FAKE_CLAUDE_TOOL_INPUT   JSON object of the tool input (default {"command":"ls"})
//   FAKE_CLAUDE_PAYLOAD_<Event>  JSON object whose members replace the canned payload's
//   FAKE_CLAUDE_RAW_PAYLOAD_<Event>  a file whose bytes are sent as the payload text instead,
//                            as they are (for text an agent cuts in the middle of a character)
//   FAKE_CLAUDE_HOOK_OUTPUT  append one JSON line per hook run: {"event","command","status",
//                            "stdout","stderr","timedOut"}
//   FAKE_CLAUDE_HOOK_TIMEOUT seconds after which a hook is killed, in place of the hook's own
//                            timeout (as when the user answers in the agent's own prompt)
//   FAKE_CLAUDE_HOOK_TIMEOUT_<Event>  the same for one event only
//   FAKE_CLAUDE_LATE_TRANSCRIPT  "1": the transcript file is created only with the first
//                            line recorded after the hooks of UserPromptSubmit ran (what came
//                            before is written with it)
//   FAKE_CLAUDE_WAIT         "1": after the events before "Stop", wait for a line on standard
//                            input (so a pane stays busy until the test types)
//   FAKE_CLAUDE_INPUT_LOG    append the line read for FAKE_CLAUDE_WAIT as {"input":<line>}
//   FAKE_CLAUDE_EXIT         exit status (default 0)
//   FAKE_CLAUDE_REFUSE_BYPASS  "1": refuse the bypass flags and mode as the agent does when it
//                            runs as root: one line on standard error, exit status 1, no events
//   FAKE_CLAUDE_FAIL         a message: print it on standard error and exit with status 1 at
//                            once, no events
// Every failure ends, as the agent's does, with its terminal clean-up (charset, shift, colours,
// cursor, screen and paste modes reset). The transcript records each tool use (PreToolUse, or
// PermissionRequest without one before it) and its result (PostToolUse, reject); PreToolUse and
// PostToolUse carry the tool use's id, PermissionRequest does not.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;

std::string env(const char* name, const std::string& fallback = {}) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

bool hasEnv(const char* name) {
  return std::getenv(name) != nullptr;
}

std::mutex appending;

// Several agents may log to one file: each line goes in one appending write, so no other
// process's line lands inside it.
void appendLine(const std::string& path, const json& record) {
  if (path.empty()) return;
  const std::string line = record.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::lock_guard guard(appending);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator))
    if (!part.empty()) parts.push_back(part);
  return parts;
}

struct HookRun {
  int status = -1;
  std::string out;
  std::string err;
  bool timedOut = false;
};

// Runs `/bin/sh -c command` with the payload on stdin, reading both outputs until exit.
HookRun runHook(const std::string& command, const std::string& payload, int timeoutSeconds) {
  HookRun run;
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  // In a process group of its own, so a hook that runs too long goes with all it started.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    return run;
  }
  signal(SIGPIPE, SIG_IGN);
  for (std::size_t written = 0; written < payload.size();) {
    const ssize_t n = write(in[1], payload.data() + written, payload.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  close(in[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      run.timedOut = true;
      kill(-pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds)
    if (fd.fd >= 0) close(fd.fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

bool matches(const std::string& matcher, const std::string& tool) {
  if (matcher.empty() || matcher == "*") return true;
  for (const auto& alternative : split(matcher, '|'))
    if (alternative == tool) return true;
  return false;
}

std::string projectFolderName(const std::string& cwd) {
  std::string name = cwd;
  for (char& c : name)
    if (c == '/' || c == '.') c = '-';
  return name;
}

} // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string settingsPath, resumeId, model, mode;
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto next = [&]() { return i + 1 < args.size() ? args[++i] : std::string(); };
    if (args[i] == "--settings")
      settingsPath = next();
    else if (args[i] == "--resume")
      resumeId = next();
    else if (args[i] == "--model")
      model = next();
    else if (args[i] == "--permission-mode")
      mode = next();
  }

  json settings = nullptr;
  if (!settingsPath.empty()) {
    std::ifstream file(settingsPath);
    std::stringstream text;
    text << file.rdbuf();
    settings = json::parse(text.str(), nullptr, false);
    if (settings.is_discarded()) settings = nullptr;
  }

  std::string cwd = std::filesystem::current_path().string();
  json environment = json::object();
  for (char** entry = environ; *entry; ++entry) {
    std::string text = *entry;
    auto equals = text.find('=');
    if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
  }
  appendLine(env("FAKE_CLAUDE_LOG"), {{"argv", args},
                                      {"cwd", cwd},
                                      {"env", environment},
                                      {"pid", getpid()},
                                      {"ppid", getppid()},
                                      {"settings", settings}});

  // The bytes the agent writes when it gives up: the message, then its terminal clean-up.
  auto fail = [](const std::string& message) {
    const std::string text = message + "\r\n";
    const std::string cleanup = "\x1b(B\x0f\x1b[0m\x1b[?25h\x1b[?1049l\x1b[?2004l\x1b[?1004l"
                                "\x1b[?2026l\x1b[<u\x1b[>4;0m\x1b(B\x1b[m";
    for (const auto& [fd, bytes] : {std::pair{2, text}, std::pair{1, cleanup}}) {
      std::size_t done = 0;
      while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    return 1;
  };
  if (auto message = env("FAKE_CLAUDE_FAIL"); !message.empty()) return fail(message);
  if (env("FAKE_CLAUDE_REFUSE_BYPASS") == "1") {
    for (const auto& arg : args) {
      if (arg == "--allow-dangerously-skip-permissions" ||
          arg == "--dangerously-skip-permissions" || mode == "bypassPermissions")
        return fail("--dangerously-skip-permissions cannot be used with root/sudo privileges "
                    "for security reasons");
    }
  }

  std::string sessionId = env("FAKE_CLAUDE_SESSION_ID",
                              resumeId.empty() ? "5c1e7f00-0000-4000-8000-00000000c1a0" : resumeId);
  if (sessionId == "@pane")
    sessionId = resumeId.empty() ? "conv-" + env("TERMINAL_SESSION_ID") : resumeId;
  std::string configDir = env("CLAUDE_CONFIG_DIR", env("HOME") + "/.claude");
  std::string transcript =
      env("FAKE_CLAUDE_TRANSCRIPT",
          configDir + "/projects/" + projectFolderName(cwd) + "/" + sessionId + ".jsonl");
  std::string prompt = env("FAKE_CLAUDE_PROMPT", "hello");
  std::string tool = env("FAKE_CLAUDE_TOOL", "Bash");
  json toolInput =
      json::parse(env("FAKE_CLAUDE_TOOL_INPUT", R"({"command":"ls"})"), nullptr, false);
  if (toolInput.is_discarded()) toolInput = json::object();
  std::string permissionMode = mode.empty() ? "default" : mode;

  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(transcript).parent_path(), ec);
  // Lines held back while the transcript is not to exist yet.
  bool holdTranscript = env("FAKE_CLAUDE_LATE_TRANSCRIPT") == "1";
  std::vector<json> heldLines;
  auto transcriptLine = [&](const json& line) {
    heldLines.push_back(line);
    if (holdTranscript) return;
    for (const auto& held : heldLines) appendLine(transcript, held);
    heldLines.clear();
  };

  std::cout << "fake-claude: session " << sessionId << (model.empty() ? "" : " model " + model)
            << "\n"
            << std::flush;

  std::string toolUseId; // the tool use waiting for its result
  int toolUses = 0;
  auto recordToolUse = [&] {
    toolUseId = "toolu_fake_" + std::to_string(++toolUses);
    transcriptLine({{"type", "assistant"},
                    {"sessionId", sessionId},
                    {"cwd", cwd},
                    {"message",
                     {{"role", "assistant"},
                      {"content", json::array({{{"type", "tool_use"},
                                                {"id", toolUseId},
                                                {"name", tool},
                                                {"input", toolInput}}})}}}});
  };
  auto recordToolResult = [&](const std::string& text, bool isError) {
    if (toolUseId.empty()) return;
    transcriptLine({{"type", "user"},
                    {"sessionId", sessionId},
                    {"cwd", cwd},
                    {"message",
                     {{"role", "user"},
                      {"content", json::array({{{"type", "tool_result"},
                                                {"tool_use_id", toolUseId},
                                                {"content", text},
                                                {"is_error", isError}}})}}}});
    toolUseId.clear();
  };
  std::vector<std::thread> unwaitedHooks;

  std::string events = hasEnv("FAKE_CLAUDE_EVENTS")
                           ? env("FAKE_CLAUDE_EVENTS")
                           : "SessionStart,UserPromptSubmit,Stop,SessionEnd";
  for (auto event : split(events, ',')) {
    const bool waitForHooks = !event.ends_with("&");
    if (!waitForHooks) event.pop_back();
    if (event == "reject") {
      std::string line;
      std::getline(std::cin, line);
      appendLine(env("FAKE_CLAUDE_INPUT_LOG"), {{"input", line}});
      recordToolResult("The user doesn't want to proceed with this tool use. The tool use was "
                       "rejected. To tell you how to proceed, the user said:\n" +
                           line,
                       true);
      continue;
    }
    if (event == "answer") {
      std::cout << "Do you want to proceed?\n 1. Yes\n 2. No\n" << std::flush;
      std::string line;
      std::getline(std::cin, line);
      appendLine(env("FAKE_CLAUDE_INPUT_LOG"), {{"input", line}});
      continue;
    }
    if (event.starts_with("pause:")) {
      std::this_thread::sleep_for(std::chrono::seconds(std::atoi(event.c_str() + 6)));
      continue;
    }
    if (event == "interrupt") {
      transcriptLine(
          {{"type", "user"},
           {"sessionId", sessionId},
           {"cwd", cwd},
           {"message",
            {{"role", "user"},
             {"content",
              json::array({{{"type", "text"},
                            {"text", "[Request interrupted by user for tool use]"}}})}}}});
      continue;
    }
    if (event == "run") {
      runHook(env("FAKE_CLAUDE_RUN"), "", 600);
      continue;
    }
    if (event == "Stop" && env("FAKE_CLAUDE_WAIT") == "1") {
      std::string line;
      std::getline(std::cin, line);
      appendLine(env("FAKE_CLAUDE_INPUT_LOG"), {{"input", line}});
    }
    json payload = {{"session_id", sessionId},
                    {"transcript_path", transcript},
                    {"cwd", cwd},
                    {"hook_event_name", event},
                    {"permission_mode", permissionMode}};
    if (event == "SessionStart") payload["source"] = resumeId.empty() ? "startup" : "resume";
    if (event == "UserPromptSubmit") {
      payload["prompt"] = prompt;
      transcriptLine({{"type", "user"},
                      {"sessionId", sessionId},
                      {"cwd", cwd},
                      {"message", {{"role", "user"}, {"content", prompt}}}});
    }
    if (event == "PreToolUse" || event == "PostToolUse" || event == "PermissionRequest") {
      payload["tool_name"] = tool;
      payload["tool_input"] = toolInput;
    }
    if (event == "PreToolUse" || (event == "PermissionRequest" && toolUseId.empty()))
      recordToolUse();
    if (event == "PreToolUse" || event == "PostToolUse") payload["tool_use_id"] = toolUseId;
    if (event == "PostToolUse") {
      payload["tool_response"] = {{"stdout", ""}};
      recordToolResult("", false);
    }
    if (event == "Notification") payload["message"] = "Claude needs your permission to use " + tool;
    if (event == "Stop") {
      payload["stop_hook_active"] = false;
      transcriptLine(
          {{"type", "assistant"},
           {"sessionId", sessionId},
           {"cwd", cwd},
           {"message",
            {{"role", "assistant"},
             {"content",
              json::array({{{"type", "text"}, {"text", env("FAKE_CLAUDE_REPLY", "Done.")}}})}}}});
    }
    if (event == "SessionEnd") payload["reason"] = "exit";
    if (event == "PreCompact") {
      payload["trigger"] = "manual";
      payload["custom_instructions"] = "";
    }
    std::string overrideName = "FAKE_CLAUDE_PAYLOAD_" + event;
    if (hasEnv(overrideName.c_str())) {
      auto extra = json::parse(env(overrideName.c_str()), nullptr, false);
      if (extra.is_object())
        for (auto& [key, value] : extra.items()) payload[key] = value;
    }

    std::string payloadText = payload.dump();
    if (const std::string raw = env(("FAKE_CLAUDE_RAW_PAYLOAD_" + event).c_str()); !raw.empty()) {
      std::ifstream in(raw, std::ios::binary);
      payloadText.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    auto releaseTranscript = [&] {
      if (!holdTranscript || event != "UserPromptSubmit") return;
      holdTranscript = false;
    };
    if (!settings.is_object() || !settings.contains("hooks") ||
        !settings["hooks"].contains(event)) {
      releaseTranscript();
      continue;
    }
    for (const auto& group : settings["hooks"][event]) {
      std::string matcher = group.value("matcher", "");
      if (payload.contains("tool_name") && !matches(matcher, tool)) continue;
      if (!group.contains("hooks")) continue;
      for (const auto& hook : group["hooks"]) {
        if (hook.value("type", "") != "command") continue;
        std::string command = hook.value("command", "");
        int timeout = hook.value("timeout", 60);
        if (hasEnv("FAKE_CLAUDE_HOOK_TIMEOUT"))
          timeout = std::atoi(env("FAKE_CLAUDE_HOOK_TIMEOUT").c_str());
        if (const std::string own = "FAKE_CLAUDE_HOOK_TIMEOUT_" + event; hasEnv(own.c_str()))
          timeout = std::atoi(env(own.c_str()).c_str());
        auto runAndRecord = [event, command, payloadText, timeout] {
          auto run = runHook(command, payloadText, timeout);
          appendLine(env("FAKE_CLAUDE_HOOK_OUTPUT"), {{"event", event},
                                                      {"command", command},
                                                      {"status", run.status},
                                                      {"stdout", run.out},
                                                      {"stderr", run.err},
                                                      {"timedOut", run.timedOut}});
        };
        if (waitForHooks)
          runAndRecord();
        else
          unwaitedHooks.emplace_back(runAndRecord);
      }
    }
    releaseTranscript();
  }
  for (auto& hook : unwaitedHooks) hook.join();
  std::cout << "fake-claude: bye\n" << std::flush;
  return std::atoi(env("FAKE_CLAUDE_EXIT", "0").c_str());
}
