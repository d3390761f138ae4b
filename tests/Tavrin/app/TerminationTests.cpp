// Quitting: the confirmation while agents work, and the end of every pane's child, all at once:
// children that ignore the stop signal and what they leave in their own process group end, shells
// get time to save their history, and what the user detached from a shell runs on.
#include "AppTestSupport.hpp"
#include "Tavrin/app/AppModel.hpp"
#include "Tavrin/app/PaneShutdown.hpp"
#include "Tavrin/app/QuitConfirmation.hpp"
#include "Tavrin/app/RootView.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

namespace tavrin::app {
namespace {

using namespace tavrin::app::testing;
using namespace std::chrono_literals;

TEST(QuitConfirmationTests, TextsForTheNumberOfWorkingAndWaitingAgents) {
  struct Case {
    AgentsAtWork agents;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {{0, 0}, std::nullopt},
      {{1, 0}, "1 agent is still working"},
      {{2, 0}, "2 agents are still working"},
      {{3, 0}, "3 agents are still working"},
      {{0, 1}, "1 agent is waiting for you"},
      {{0, 2}, "2 agents are waiting for you"},
      {{1, 1}, "1 agent is still working, 1 is waiting for you"},
      {{2, 3}, "2 agents are still working, 3 are waiting for you"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.agents.working) + " working, " +
                 std::to_string(c.agents.waiting) + " waiting");
    const auto text = quitConfirmationText(c.agents);
    ASSERT_EQ(text.has_value(), c.message.has_value());
    if (!text) continue;
    EXPECT_EQ(text->message, *c.message);
    EXPECT_EQ(text->informative,
              "Quitting stops them now. Claude conversations resume when you reopen Pellmoor.");
  }
}

struct SeenAlert {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;
  int textWidth = 0;
  QColor background;
  bool iconInThemeAmber = false; // every opaque pixel of the icon is the theme's warning colour
};

bool drawnIn(const QPixmap& pixmap, const QColor& colour) {
  const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
  bool any = false;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor pixel = image.pixelColor(x, y);
      if (pixel.alpha() < 250) continue;
      any = true;
      if (std::abs(pixel.red() - colour.red()) > 8 ||
          std::abs(pixel.green() - colour.green()) > 8 ||
          std::abs(pixel.blue() - colour.blue()) > 8)
        return false;
    }
  return any;
}

// Answers the next alert with the named button and reports what it showed.
std::shared_ptr<SeenAlert> answerNextAlert(const QString& button) {
  auto seen = std::make_shared<SeenAlert>();
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, seen, button] {
    auto* alert = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!alert) return;
    timer->stop();
    timer->deleteLater();
    seen->message = alert->text().toStdString();
    seen->informative = alert->informativeText().toStdString();
    for (auto* candidate : alert->buttons()) {
      seen->buttons.push_back(candidate->text().toStdString());
    }
    if (auto* label = alert->findChild<QLabel*>("qt_msgbox_informativelabel"))
      seen->textWidth = label->width();
    seen->background = alert->palette().color(QPalette::Window);
    seen->iconInThemeAmber = drawnIn(alert->iconPixmap(), QColor::fromRgbF(0.96f, 0.65f, 0.14f));
    for (auto* candidate : alert->buttons()) {
      if (candidate->text() == button) candidate->click();
    }
  });
  timer->start(10);
  return seen;
}

class TerminationTests : public ::testing::Test {
protected:
  TerminationTests() {
    offscreenApplication();
    // Whatever the panes leave behind comes to this process, so nothing can slip away unseen.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    AppModel::Launch launch;
    launch.mainThread = &loop;
    launch.paths = PreparedPaths{pathsIn(folder.path()), std::nullopt, false};
    launch.defaults = std::make_shared<MemorySettings>();
    model = std::make_unique<AppModel>(std::move(launch));
  }
  ~TerminationTests() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }

  std::vector<ossel::Uuid> openShells(int count) {
    std::vector<ossel::Uuid> panes;
    for (int i = 0; i < count; ++i) {
      const auto project = folder / ("project" + std::to_string(i));
      std::filesystem::create_directory(project);
      model->openFolder(project.string(), ossel::AgentKind::shell);
      panes.push_back(model->manager().workspaces().back().layout.leafIds().front());
    }
    // Children start off the main thread; each runs before the test goes on.
    EXPECT_TRUE(waitUntil([&] { return model->paneProcessGroups().size() == panes.size(); }));
    return panes;
  }
  // The pane's record becomes an agent's (its child stays the shell): only agents are asked
  // about.
  void makeAgent(const ossel::Uuid& pane) {
    model->manager().updateSession(pane, [](const ossel::AgentSession& r) {
      return ossel::AgentSession(r.id(), r.title(), r.cwd(), ossel::AgentKind::claude, r.status(),
                                 r.lastMessage(), r.gitBranch(), r.cols(), r.rows(), r.updatedAt(),
                                 r.accountId(), r.launch(), r.permissionMode());
    });
  }
  void setStatus(const ossel::Uuid& pane, ossel::AgentStatus status) {
    ossel::AgentSession::Changes changes;
    changes.status = status;
    model->manager().updateSession(pane, changes);
  }
  void type(const ossel::Uuid& pane, std::string_view text) {
    model->manager().pty(pane)->send(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  // The end of the application as the entry runs it.
  void terminate() {
    const auto leaders = model->paneProcessGroups();
    model->shutdown();
    model->updater().relaunchIfInstalled();
    model.reset();
    EXPECT_TRUE(
        waitUntilReaped(leaders, SessionManager::quitEndLimit + 3s, [&] { loop.runUntilIdle(); }));
  }

  vantrel::ManualRunLoop& loop = processLoop();
  pellmoor::testing::TemporaryFolder folder;
  std::unique_ptr<AppModel> model;
};

TEST_F(TerminationTests, CancelKeepsEveryChildAndQuitEndsThemAll) {
  const auto panes = openShells(5);
  for (int i = 0; i < 4; ++i) makeAgent(panes[i]);
  setStatus(panes[0], ossel::AgentStatus::running);
  setStatus(panes[1], ossel::AgentStatus::waitingPermission);
  setStatus(panes[2], ossel::AgentStatus::running);
  setStatus(panes[3], ossel::AgentStatus::waitingInput); // does not count
  setStatus(panes[4], ossel::AgentStatus::running);      // a shell's command: no agent
  const auto leaders = model->paneProcessGroups();
  ASSERT_EQ(leaders.size(), 5u);
  // One child ignores the stop signal and the hang-up and runs a program of its own.
  type(panes[0], "trap '' TERM HUP; exec sh -c 'trap \"\" TERM HUP; sleep 300'\n");
  ASSERT_TRUE(waitUntil([&] { return livingDescendants(::getpid()).size() >= 5; }));

  auto seen = answerNextAlert("Cancel");
  EXPECT_FALSE(requestQuit(model->manager()));
  EXPECT_EQ(seen->message, "3 agents are still working");
  EXPECT_EQ(seen->informative,
            "Quitting stops them now. Claude conversations resume when you reopen Pellmoor.");
  EXPECT_EQ(seen->buttons, (std::vector<std::string>{"Quit", "Cancel"}));
  // In the application's colours, with room to read.
  EXPECT_GE(seen->textWidth, quitAlertTextWidth);
  EXPECT_EQ(seen->background, QApplication::palette().color(QPalette::Window));
  EXPECT_TRUE(seen->iconInThemeAmber);
  for (pid_t leader : leaders) EXPECT_TRUE(isAlive(leader));

  answerNextAlert("Quit");
  EXPECT_TRUE(requestQuit(model->manager()));
  const auto before = std::chrono::steady_clock::now();
  terminate();
  // One kill delay for all of them, not one each.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 4 * 500ms + 3s);
  EXPECT_TRUE(livingDescendants(::getpid()).empty());
  for (pid_t leader : leaders) EXPECT_FALSE(isAlive(leader));
  EXPECT_FALSE(std::filesystem::exists(folder / "hooks.sock"));
}

// A shell hung up on at quit saves its history, which on a busy machine takes a while, and bash
// can sleep through the first hang-up: each gets the time, and the second hang-up, all at once,
// and the quit does not wait for longer than the slowest takes. The panes' shells are replaced by
// ones that take two seconds to save after the hang-up, or save only on a second one.
TEST_F(TerminationTests, ShellsHungUpOnAtQuitAllGetTimeToSaveTheirHistoryAtOnce) {
  struct Case {
    const char* name;
    std::string onHangUp; // `$1` is the file to save
  };
  const Case cases[] = {
      {"takes two seconds to save", "trap 'trap \"\" HUP; sleep 2; echo saved > \"$1\"; exit' HUP"},
      {"sleeps through the first hang-up",
       "n=0; trap 'n=$((n + 1)); [ $n -ge 2 ] && { echo saved > \"$1\"; exit; }' HUP"},
  };
  constexpr int panesPerCase = 3;
  const auto panes = openShells(panesPerCase * static_cast<int>(std::size(cases)));
  std::vector<std::filesystem::path> saved;
  for (std::size_t i = 0; i < panes.size(); ++i) {
    const Case& c = cases[i % std::size(cases)];
    const auto script = folder / ("slow-to-save-" + std::to_string(i) + ".sh");
    saved.push_back(folder / ("saved-" + std::to_string(i)));
    const auto armed = folder / ("armed-" + std::to_string(i));
    // Waits for a key, as a shell at its prompt does.
    std::ofstream(script) << c.onHangUp << "\ntouch '" << armed.string()
                          << "'\nwhile :; do read -r _; done\n";
    type(panes[i],
         "exec /bin/bash --norc '" + script.string() + "' '" + saved.back().string() + "'\n");
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(armed); })) << c.name;
  }
  const auto before = std::chrono::steady_clock::now();
  terminate();
  const auto took = std::chrono::steady_clock::now() - before;
  for (std::size_t i = 0; i < panes.size(); ++i)
    EXPECT_TRUE(std::filesystem::exists(saved[i])) << cases[i % std::size(cases)].name;
  // One after the other, they would take more than 13 s.
  EXPECT_LT(took, 8s);
  EXPECT_LT(took, SessionManager::quitEndLimit);
  EXPECT_TRUE(livingDescendants(::getpid()).empty());
}

// A quit ends a shell pane as closing it does: the shell ends and takes its jobs with it, while
// what the user detached from it (a job under nohup that was disowned, a subshell's child) is
// theirs and runs on.
TEST_F(TerminationTests, AQuitLeavesWhatTheUserDetachedFromAShellRunning) {
  const auto panes = openShells(1);
  const pid_t shell = model->paneProcessGroups().front();
  const auto detached = folder / "detached";
  const auto attached = folder / "attached";
  auto pids = [](const std::filesystem::path& file) {
    std::vector<pid_t> found;
    std::ifstream in(file);
    for (pid_t pid = 0; in >> pid;) found.push_back(pid);
    return found;
  };
  type(panes[0], "exec /bin/bash --norc -i\n"
                 "nohup sleep 301 >/dev/null 2>&1 & echo $! > '" +
                     detached.string() + "'; disown; (sleep 302 >/dev/null 2>&1 & echo $! >> '" +
                     detached.string() + "')\nsleep 300 & echo $! > '" + attached.string() +
                     "'\nsh -c 'echo $$ >> \"$0\"; exec sleep 300' '" + attached.string() + "'\n");
  ASSERT_TRUE(waitUntil([&] { return pids(detached).size() == 2 && pids(attached).size() == 2; }));

  terminate();
  EXPECT_FALSE(isAlive(shell));
  // Hung up on by the shell as it ended. They came to this process, which reaps what is
  // orphaned below it.
  for (pid_t job : pids(attached)) {
    EXPECT_TRUE(waitUntil([&] { return !isAlive(job); })) << "job " << job;
    ::waitpid(job, nullptr, WNOHANG);
  }
  for (pid_t job : pids(detached)) {
    EXPECT_TRUE(isAlive(job)) << "detached job " << job;
    ::kill(job, SIGKILL);
    ::waitpid(job, nullptr, 0);
  }
  EXPECT_TRUE(livingDescendants(::getpid()).empty());
}

TEST_F(TerminationTests, NoWorkingAgentQuitsWithoutAsking) {
  const auto panes = openShells(1);
  setStatus(panes[0], ossel::AgentStatus::done);
  EXPECT_TRUE(requestQuit(model->manager())); // no alert is shown: nothing answers one
  terminate();
  EXPECT_TRUE(livingDescendants(::getpid()).empty());
}

TEST_F(TerminationTests, ClosingTheLastWindowAsksAndQuitsOnlyWhenConfirmed) {
  const auto panes = openShells(1);
  makeAgent(panes[0]);
  setStatus(panes[0], ossel::AgentStatus::running);
  QPointer<RootView> first = RootView::open(*model);
  QPointer<RootView> second = RootView::open(*model);

  // Another window is still open: this one closes without asking.
  EXPECT_TRUE(second->close());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(second.isNull());

  // The last one asks; Cancel keeps it and the pane's child.
  auto seen = answerNextAlert("Cancel");
  EXPECT_FALSE(first->close());
  EXPECT_EQ(seen->message, "1 agent is still working");
  EXPECT_TRUE(first->isVisible());
  EXPECT_TRUE(isAlive(model->paneProcessGroups().front()));

  // Quit ends the main loop.
  answerNextAlert("Quit");
  QTimer::singleShot(0, first.data(), [&] { first->close(); });
  QTimer::singleShot(10'000, [] { QCoreApplication::exit(3); }); // never reached when it works
  EXPECT_EQ(QApplication::exec(), 0);
  terminate();
  EXPECT_TRUE(livingDescendants(::getpid()).empty());
}

TEST_F(TerminationTests, WithATrayClosingTheLastWindowKeepsTheApplicationRunning) {
  const auto panes = openShells(1);
  makeAgent(panes[0]);
  setStatus(panes[0], ossel::AgentStatus::running);
  RootView::trayShown = [] { return true; };
  // As the entry sets it: only an explicit quit ends the application.
  QApplication::setQuitOnLastWindowClosed(false);
  QPointer<RootView> only = RootView::open(*model);

  // No question (nothing would answer one) and no quit: the loop ends only by our own exit.
  QTimer::singleShot(0, only.data(), [&] { EXPECT_TRUE(only->close()); });
  QTimer::singleShot(300, [] { QCoreApplication::exit(7); });
  EXPECT_EQ(QApplication::exec(), 7);
  RootView::trayShown = nullptr;
  QApplication::setQuitOnLastWindowClosed(true);
  EXPECT_TRUE(isAlive(model->paneProcessGroups().front()));
  terminate();
}

} // namespace
} // namespace tavrin::app
