// Entry, hook forwarding and notify.
#include "hook-tool/HookTool.hpp"

#include "Common/HookDeadline.hpp"
#include "Common/HookEventKind.hpp"
#include "Common/JsonCut.hpp"
#include "Common/JsonTextRepair.hpp"
#include "Common/ProcessInfo.hpp"
#include "hook-tool/HookOutput.hpp"
#include "hook-tool/HookSocket.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sys/types.h>
#include <unistd.h>

namespace skerrit {

namespace {

using Json = nlohmann::json;

// Writing, copying and comparing a value recurse per level, so input nested deeper than any
// honest hook input is refused when read.
constexpr int kMaxJsonDepth = 512;

constexpr std::string_view kUsage =
    "usage: skerrit notify <message>   notify this computer and your phone from this pane\n"
    "       skerrit hook               (used by Claude Code hooks)\n";
constexpr std::string_view kOutsidePane = "skerrit: run this inside a Pellmoor pane\n";
constexpr std::string_view kUnreachable = "skerrit: Pellmoor isn't reachable\n";
constexpr std::string_view kNotTaken = "skerrit: Pellmoor did not take the notification\n";

// Whether every byte was written.
bool writeText(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<Json> parseGuarded(std::string_view text) {
  bool tooDeep = false;
  auto guard = [&tooDeep](int depth, Json::parse_event_t, Json&) {
    if (depth > kMaxJsonDepth) tooDeep = true;
    return depth <= kMaxJsonDepth;
  };
  Json value = Json::parse(text.begin(), text.end(), guard, /*allow_exceptions=*/false);
  if (tooDeep || value.is_discarded()) return std::nullopt;
  return value;
}

// The pane's session id and socket path, when both are set and the id is a UUID.
struct PaneEnvironment {
  std::string sessionId;
  std::string socketPath;
};
std::optional<PaneEnvironment> paneEnvironment() {
  const char* sessionId = std::getenv("TERMINAL_SESSION_ID");
  const char* socketPath = std::getenv("TERMINAL_HOOK_SOCKET");
  if (!sessionId || !isUuid(sessionId) || !socketPath) return std::nullopt;
  return PaneEnvironment{sessionId, socketPath};
}

// Tells the agent (on standard error, with a failure status it shows but does not act on) that
// an event did not reach the application.
int notTaken(std::string_view eventName, std::string_view what) {
  // The name comes from the agent's input: only a short run of plain characters is repeated.
  std::string name;
  for (char c : eventName.substr(0, 64))
    name += (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ? c : '?';
  writeText(STDERR_FILENO, "skerrit: Pellmoor " + std::string(what) + " the " + name + " event\n");
  return kNotTakenExitStatus;
}

// The agent this hook runs for: skerrit's parent, or, when the agent ran the hook command
// through `sh -c` and that shell did not replace itself with skerrit, the shell's parent. That
// may be 1: an agent that is the first process of its own pid namespace.
pid_t servedProcess() {
  const pid_t parent = ::getppid();
  const auto arguments = pellmoor::processArguments(parent);
  if (arguments && arguments->size() >= 3 && (*arguments)[1] == "-c") {
    if (const auto shell = pellmoor::processStatus(parent); shell && shell->parent >= 1)
      return shell->parent;
  }
  return parent;
}

std::string requestLine(const PaneEnvironment& pane, Json payload,
                        std::optional<pid_t> agent = std::nullopt, bool acknowledges = false) {
  Json request = {{"sessionId", pane.sessionId}};
  if (agent) request["agentPid"] = *agent;
  if (acknowledges) {
    request["acks"] = true;
    request["awaitsConfirmation"] = true;
  }
  // The frame around the payload: its key, colon and comma, and the line feed.
  const std::size_t frame = request.dump().size() + std::string_view(R"(,"payload":)").size() + 1;
  pellmoor::fitJson(payload, kMaxRequestBytes - frame);
  request["payload"] = std::move(payload);
  return request.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Closes the connection on every way out.
struct Connection {
  int fd;
  ~Connection() { ::close(fd); }
};

bool isExtendingCodePoint(char32_t c) {
  return (c >= 0x0300 && c <= 0x036F) || (c >= 0x1AB0 && c <= 0x1AFF) ||
         (c >= 0x1DC0 && c <= 0x1DFF) || (c >= 0x20D0 && c <= 0x20FF) ||
         (c >= 0xFE20 && c <= 0xFE2F) || c == 0x200C || c == 0x200D ||
         (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0x1F3FB && c <= 0x1F3FF) ||
         (c >= 0xE0020 && c <= 0xE007F) || (c >= 0xE0100 && c <= 0xE01EF);
}

bool isWhitespaceOrNewline(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// One code point of UTF-8 at `i` (advancing `i`); an invalid byte decodes as itself.
char32_t decode(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  std::size_t length = lead < 0x80           ? 1
                       : (lead >> 5) == 0x6  ? 2
                       : (lead >> 4) == 0xE  ? 3
                       : (lead >> 3) == 0x1E ? 4
                                             : 0;
  if (length <= 1 || i + length > s.size()) {
    ++i;
    return lead;
  }
  char32_t c = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return lead;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return c;
}

std::string_view trimmed(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!isWhitespaceOrNewline(decode(text, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    if (!isWhitespaceOrNewline(decode(text, i))) end = i;
  }
  return text.substr(begin, end - begin);
}

// The first `limit` user-perceived characters, approximated without Unicode tables: combining
// marks, joiners, variation selectors, skin tones, tags and the code point after a zero-width
// joiner extend the character before them, and CR LF is one character.
std::string_view firstCharacters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  char32_t previous = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t c = decode(text, i);
    bool extends = start > 0 && (isExtendingCodePoint(c) || previous == 0x200D ||
                                 (previous == '\r' && c == '\n'));
    if (!extends && ++count > limit) return text.substr(0, start);
    previous = c;
  }
  return text;
}

// The agent this hook tool started under, and when its hook started by the agent's count.
struct Hook {
  pid_t parent = 0;
  pid_t agent = 0;
  std::optional<std::chrono::steady_clock::time_point> started;

  static Hook current() {
    Hook hook;
    hook.parent = ::getppid();
    hook.agent = servedProcess();
    // The agent's timer started with the process it ran: this tool, or the shell that runs it.
    const pid_t ran = hook.agent != hook.parent ? hook.parent : ::getpid();
    if (const auto status = pellmoor::processStatus(ran))
      hook.started = pellmoor::processStartedAt(status->started);
    return hook;
  }

  // Whether the agent still waits on this hook: it is still this tool's parent (or the shell's
  // between them), and at least the margin of the hook's time is left.
  bool agentWaits(std::optional<std::chrono::milliseconds> timeout) const {
    if (timeout && started &&
        std::chrono::steady_clock::now() >= *started + *timeout - pellmoor::kHookDeadlineMargin)
      return false;
    if (::getppid() != parent) return false;
    if (agent == parent) return true;
    const auto shell = pellmoor::processStatus(parent);
    return shell && shell->parent == agent;
  }
};

// Tells the application the decision arrived and prints it only once the application says to
// (it may have given up on a tool that was stopped meanwhile) and the agent will still act on
// it; then says it printed it, and only that makes the decision delivered: a tool the agent
// kills at its hook's timeout before that leaves it undelivered, whether it printed or not.
void printConfirmed(int fd, const std::string& printed, const Hook& hook,
                    std::optional<std::chrono::milliseconds> timeout) {
  if (!writeAll(fd, kTookLine)) return;
  const auto line = readReplyLine(fd, kEventTakenTimeoutSeconds);
  if (!line || *line + "\n" != kPrintLine) return;
  if (!hook.agentWaits(timeout)) return;
  // A decision written only in part, or to an agent that no longer reads (it died), is none.
  if (!writeText(STDOUT_FILENO, printed)) return;
  if (!writeAll(fd, kPrintedLine)) return;
  // The agent acts on the decision once it sees the tool end, and the margin above is all the
  // time there is for that: nothing more runs (no destructors, no exit handlers).
  ::_exit(0);
}

} // namespace

bool isUuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

std::string notifyMessage(const std::vector<std::string>& words) {
  std::string joined;
  for (const auto& word : words) {
    if (&word != &words.front()) joined += ' ';
    joined += word;
  }
  auto message = trimmed(joined);
  if (message.empty()) return "Done";
  return std::string(firstCharacters(message, kMaxNotifyCharacters));
}

int runHook() {
  // The agent may close our output early; that must not turn into a signal status.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    auto pane = paneEnvironment();
    if (!pane) return 0;
    const Hook hook = Hook::current();
    auto input = parseGuarded(pellmoor::repairedJsonText(readStandardInput()));
    if (!input || !input->is_object() || input->empty()) return 0;
    auto name = input->find("hook_event_name");
    if (name == input->end() || !name->is_string()) return 0;
    const std::string eventName = name->get<std::string>();
    auto tool = input->find("tool_name");
    const pellmoor::HookEventKind kind = pellmoor::hookEventKind(eventName);
    const bool isQuestion = kind == pellmoor::HookEventKind::preToolUse && tool != input->end() &&
                            tool->is_string() && *tool == "AskUserQuestion";
    const bool waits = kind == pellmoor::HookEventKind::permissionRequest || isQuestion;

    auto line = requestLine(*pane, std::move(*input), hook.agent, waits);
    auto fd = connectHookSocket(pane->socketPath, kEventTakenTimeoutSeconds);
    if (!fd) {
      // Nobody listens (the application quit): as if no hook ran. A queue that stayed full
      // is another matter: the event was not delivered.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT)
        return notTaken(eventName, "is too busy to take");
      return 0;
    }
    Connection connection{*fd};
    if (!writeAll(connection.fd, line)) return notTaken(eventName, "did not take");
    if (!waits) {
      // The agent runs its hooks one after another: returning only once the desktop has taken
      // this event keeps the next one from being handled before it.
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::seconds(kEventTakenTimeoutSeconds);
      switch (waitForTaken(connection.fd, deadline)) {
      case Taken::yes:
        return 0;
      case Taken::no:
        return notTaken(eventName, "did not take");
      case Taken::unknown:
        return notTaken(eventName, "has not confirmed");
      }
      return 0;
    }

    bool closedEmpty = false;
    auto replyLine = readReplyLine(connection.fd, kDecisionTimeoutSeconds, &closedEmpty);
    if (!replyLine && closedEmpty) return notTaken(eventName, "did not take");
    if (!replyLine) return 0;
    auto reply = parseGuarded(*replyLine);
    if (!reply || !reply->is_object() || reply->empty()) return 0;
    auto decision = reply->find("decision");
    if (decision == reply->end() || !decision->is_string() ||
        (*decision != "allow" && *decision != "deny"))
      return 0;
    const std::string decisionText = decision->get<std::string>();

    std::optional<std::string> output;
    if (isQuestion) {
      std::optional<Json> updatedInput;
      if (auto it = reply->find("updatedInput"); it != reply->end() && it->is_object())
        updatedInput = *it;
      output = printQuestionOutput(decisionText, updatedInput);
    } else {
      output = printPermissionOutput(decisionText, *reply);
    }
    const std::string printed = output ? *output + "\n" : std::string();
    auto confirms = reply->find("confirms");
    if (confirms != reply->end() && confirms->is_boolean() && confirms->get<bool>()) {
      // The hook's timeout as the application wrote it for the agent, when it says (and it is
      // one a hook can have: no day-long wait, no sum past the clock's range).
      constexpr std::int64_t kLongestTimeout = 24 * 60 * 60 * 1000;
      std::optional<std::chrono::milliseconds> timeout;
      if (auto ms = reply->find("timeoutMs"); ms != reply->end() && ms->is_number_integer() &&
                                              ms->get<std::int64_t>() > 0 &&
                                              ms->get<std::int64_t>() <= kLongestTimeout)
        timeout = std::chrono::milliseconds(ms->get<std::int64_t>());
      // Nothing to print leaves the agent asking in its prompt: that is no delivery.
      if (!printed.empty()) printConfirmed(connection.fd, printed, hook, timeout);
      return 0;
    }
    // An older application counts the decision as delivered once told it arrived.
    writeAll(connection.fd, kTookLine);
    if (!printed.empty()) writeText(STDOUT_FILENO, printed);
  } catch (...) {
    // Nothing may disturb the agent.
  }
  return 0;
}

int runNotify(const std::vector<std::string>& words) {
  auto pane = paneEnvironment();
  if (!pane) {
    writeText(STDERR_FILENO, kOutsidePane);
    return 1;
  }
  Json payload = {
      {"hook_event_name", pellmoor::hookEventName(pellmoor::HookEventKind::pellmoorNotify)},
      {"message", notifyMessage(words)}};
  auto line = requestLine(*pane, std::move(payload));
  auto fd = connectHookSocket(pane->socketPath);
  if (!fd) {
    writeText(STDERR_FILENO, kUnreachable);
    return 1;
  }
  Connection connection{*fd};
  if (!writeAll(connection.fd, line)) return 1;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(kEventTakenTimeoutSeconds);
  if (waitForTaken(connection.fd, deadline) == Taken::yes) return 0;
  writeText(STDERR_FILENO, kNotTaken);
  return 1;
}

int hookToolMain(int argc, char** argv) {
  std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "hook") return runHook();
  if (command == "notify") return runNotify(std::vector<std::string>(argv + 2, argv + argc));
  if (command == "--version") {
    writeText(STDOUT_FILENO, std::string(kVersionText) + "\n");
    return 0;
  }
  writeText(STDERR_FILENO, kUsage);
  return kUsageExitStatus;
}

} // namespace skerrit
