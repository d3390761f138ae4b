// Desktop notifications through the real application binary: the test double of the agent runs
// in a real pane and asks for permission through the real skerrit; the notification server peer
// records the notification and answers for the user with Allow, Deny or a click. Run inside
// dbus-run-session and scripts/with-display; with no window manager, the focused X window is the
// active one.
#include "BinaryEndToEnd.hpp"

#include <nlohmann/json.hpp>

namespace tavrin::app {
namespace {

using namespace tavrin::app::testing;

std::vector<nlohmann::json> jsonLines(const fs::path& path) {
  std::vector<nlohmann::json> lines;
  std::istringstream text(readFile(path));
  for (std::string line; std::getline(text, line);)
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line, nullptr, false));
  return lines;
}

// The last window id xdotool printed (it may print warnings too).
std::string lastWindowId(const std::optional<std::string>& output) {
  std::string window;
  if (!output) return window;
  std::istringstream lines(*output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) window = line;
  return window;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class NotificationEndToEnd : public BinaryEndToEnd {
protected:
  NotificationEndToEnd() {
    // The agent's double waits for the test's go, then records its hooks per folder.
    const auto bin = root / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "claude") << "#!/bin/sh\n"
                                  << "while [ ! -e '" << (root / "go").string()
                                  << "' ]; do sleep 0.05; done\n"
                                  << "FAKE_CLAUDE_HOOK_OUTPUT='" << root.string()
                                  << "/hooks-'\"$(basename \"$PWD\")\".jsonl exec '"
                                  << PELLMOOR_FAKE_CLAUDE << "' \"$@\"\n";
    fs::permissions(bin / "claude", fs::perms::owner_all);
    std::ofstream(root / "home" / ".profile") << "PATH=\"" << bin.string() << ":$PATH\"\n";
    env["FAKE_CLAUDE_EVENTS"] = "SessionStart,PermissionRequest,Stop";
    env["FAKE_CLAUDE_TOOL_INPUT"] = R"({"command":"rm -rf build <all>"})";
  }
  ~NotificationEndToEnd() override {
    // Gone before the base checks for leftovers.
    if (instance && !instance->hasExited()) quitInstance();
    peer.reset();
  }

  void startPeer() {
    peer = std::make_unique<Process>(
        std::vector<std::string>{PELLMOOR_NOTIFICATION_PEER, "--record", calls().string()}, env,
        root, root / "peer.log");
    ASSERT_TRUE(waitUntil([&] { return peer->outputContains("ready"); }, 20s)) << peer->output();
  }
  fs::path calls() const { return root / "calls.jsonl"; }

  // The notifications the peer was asked to show, by summary.
  std::map<std::string, std::vector<nlohmann::json>> notified() const {
    std::map<std::string, std::vector<nlohmann::json>> bySummary;
    for (auto& line : jsonLines(calls()))
      if (line.is_object() && line.value("call", "") == "Notify")
        bySummary[line["summary"].get<std::string>()].push_back(line);
    return bySummary;
  }

  // Like the user choosing `action` on notification `id`, through the peer.
  void invoke(std::int64_t id, const std::string& action) {
    Process call({"/usr/bin/dbus-send", "--session", "--print-reply",
                  "--dest=org.freedesktop.Notifications", "/org/pellmoor/test/NotificationPeer",
                  "org.pellmoor.test.NotificationPeer.InvokeAction", "uint32:" + std::to_string(id),
                  "string:" + action},
                 env, root, root / "dbus-send.log");
    ASSERT_EQ(call.waitForExit(), 0) << call.output();
  }

  // The PermissionRequest hook runs of the agent in `folder`.
  std::vector<nlohmann::json> permissionRuns(const std::string& folder) const {
    std::vector<nlohmann::json> runs;
    for (auto& run : jsonLines(root / ("hooks-" + folder + ".jsonl")))
      if (run.is_object() && run.value("event", "") == "PermissionRequest") runs.push_back(run);
    return runs;
  }
  bool answered(const std::string& folder, const std::string& behavior) const {
    for (auto& run : permissionRuns(folder))
      if (run.value("stdout", "").find("\"" + behavior + "\"") != std::string::npos) return true;
    return false;
  }

  std::string mainWindow() {
    return lastWindowId(xdotool({"search", "--sync", "--onlyvisible", "--name", "^Pellmoor$"}));
  }
  std::string focusedWindow() { return lastWindowId(xdotool({"getwindowfocus", "-f"})); }
  // Activation goes to the root window: the application is no longer active.
  void moveActivationAway() {
    const auto rootWindow = lastWindowId(xdotool({"search", "--maxdepth", "0", "--name", ""}));
    ASSERT_FALSE(rootWindow.empty());
    ASSERT_TRUE(xdotool({"windowfocus", "--sync", rootWindow}));
  }
  void letAgentsGo() { std::ofstream(root / "go") << "go"; }

  std::unique_ptr<Process> peer;
};

TEST_F(NotificationEndToEnd, AllowDenyAndAClickAnswerFromTheNotification) {
  startPeer();
  const std::vector<std::string> agents{"allow", "deny", "click"};
  std::vector<std::string> arguments{"--new-agent"};
  for (const auto& name : agents) arguments.push_back(folderNamed(name).string());
  startInstance(arguments);
  ASSERT_TRUE(savedCount(3));
  // A shell's workspace is selected: no agent's pane shows.
  ASSERT_EQ(send({"--new-shell", folderNamed("shell").string()}, root).code, 0);
  ASSERT_TRUE(savedCount(4));
  const std::string window = mainWindow();
  ASSERT_FALSE(window.empty());
  moveActivationAway();
  ASSERT_TRUE(waitUntil([&] { return focusedWindow() != window; })) << focusedWindow();
  letAgentsGo();

  // One notification per request, with the answers and the desktop's hints.
  ASSERT_TRUE(waitUntil(
      [&] {
        auto shown = notified();
        return std::all_of(agents.begin(), agents.end(), [&](const std::string& name) {
          return shown.contains(name + " needs your approval");
        });
      },
      60s))
      << readFile(calls()) << instance->output();
  std::map<std::string, std::int64_t> ids;
  for (const auto& name : agents) {
    SCOPED_TRACE(name);
    const auto notes = notified()[name + " needs your approval"];
    ASSERT_EQ(notes.size(), 1u);
    const auto& note = notes.front();
    EXPECT_NE(note["body"].get<std::string>().find("&lt;all&gt;"), std::string::npos) << note;
    for (const char* action :
         {"default", "pellmoor.permission.allow", "pellmoor.permission.deny"}) {
      EXPECT_NE(std::find(note["actions"].begin(), note["actions"].end(), action),
                note["actions"].end())
          << action;
    }
    EXPECT_EQ(note["hints"]["desktop-entry"], "pellmoor");
    // It stays while the request waits.
    EXPECT_EQ(note["expire_timeout"], 0);
    EXPECT_EQ(note["hints"]["resident"], true);
    ids[name] = note["id"].get<std::int64_t>();
  }

  // Allow and Deny reach the agent through skerrit.
  for (const auto& [name, action, behavior] :
       {std::tuple{"allow", "pellmoor.permission.allow", "allow"},
        std::tuple{"deny", "pellmoor.permission.deny", "deny"}}) {
    SCOPED_TRACE(name);
    invoke(ids[name], action);
    ASSERT_TRUE(waitUntil(
        [&, &behavior = behavior, &name = name] { return answered(name, behavior); }, 30s))
        << readFile(root / ("hooks-" + std::string(name) + ".jsonl")) << instance->output();
    EXPECT_EQ(permissionRuns(name).back()["status"], 0);
  }
  EXPECT_TRUE(permissionRuns("click").empty());
  EXPECT_NE(focusedWindow(), window);

  // A click brings the window forward with the agent's pane: the third workspace. X grants
  // focus only to a request timed after the last focus change; the pointer passing over the
  // window gives the application such a time, as a user's last touch of it would.
  ASSERT_TRUE(xdotool({"mousemove", "--window", window, "40", "40"}));
  ASSERT_TRUE(xdotool({"mousemove", "--window", window, "60", "60"}));
  invoke(ids["click"], "default");
  ASSERT_TRUE(waitUntil([&] { return focusedWindow() == window; }, 20s)) << focusedWindow();
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+shift+bracketright"}));
  EXPECT_TRUE(waitUntil([&] {
    return instance->outputContains("command=Next Pane workspace=3 pane=1");
  })) << instance->output();
  // The click answered nothing: the request still waits, and a signal still ends the
  // application without asking.
  EXPECT_TRUE(permissionRuns("click").empty());
  quitInstance();
}

// The pane is shown in the focused window when its request comes: nobody is told. Once the
// desktop's focus leaves the window, the waiting request is notified.
TEST_F(NotificationEndToEnd, ARequestSeenInTheFocusedWindowIsNotifiedWhenTheFocusLeaves) {
  startPeer();
  startInstance({"--new-agent", folderNamed("seen").string()});
  ASSERT_TRUE(savedCount(1));
  const std::string window = mainWindow();
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}));
  ASSERT_TRUE(waitUntil([&] { return focusedWindow() == window; })) << focusedWindow();
  letAgentsGo();
  ASSERT_TRUE(
      waitUntil([&] { return occurrences(instance->output(), "hook request received") >= 2; }, 60s))
      << instance->output();
  waitUntil([] { return false; }, 2s);
  EXPECT_FALSE(notified().contains("seen needs your approval")) << readFile(calls());

  moveActivationAway();
  EXPECT_TRUE(waitUntil([&] { return notified().contains("seen needs your approval"); }, 30s))
      << readFile(calls()) << instance->output();
  EXPECT_EQ(notified()["seen needs your approval"].size(), 1u);
  quitInstance();
}

TEST_F(NotificationEndToEnd, WithoutANotificationServerTheApplicationRunsOn) {
  folderNamed("agent");
  startInstance({"--new-agent", "agent"});
  ASSERT_TRUE(savedCount(1));
  const std::string window = mainWindow();
  ASSERT_FALSE(window.empty());
  moveActivationAway();
  letAgentsGo();
  // SessionStart, then the permission request: both reach the application.
  ASSERT_TRUE(
      waitUntil([&] { return occurrences(instance->output(), "hook request received") >= 2; }, 60s))
      << instance->output();
  EXPECT_TRUE(instance->outputContains("notification permission failed")) << instance->output();

  // The pane's banner still answers once the window is back.
  ASSERT_TRUE(xdotool({"windowfocus", "--sync", window}));
  for (int attempt = 0; attempt < 20 && !answered("agent", "allow"); ++attempt) {
    ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+shift+Return"}));
    waitUntil([&] { return answered("agent", "allow"); }, 1s);
  }
  EXPECT_TRUE(answered("agent", "allow")) << instance->output();
  EXPECT_FALSE(instance->hasExited());
}

} // namespace
} // namespace tavrin::app
