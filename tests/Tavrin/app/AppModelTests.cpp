// The application model: its start-up order and failures, the observed flags, opening folders,
// focusing panes and shutting down.
#include "AppTestSupport.hpp"
#include "Tavrin/app/AppModel.hpp"
#include "Tavrin/app/PaneShutdown.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/support/HookPeer.hpp"
#include "tests/support/LogRecorder.hpp"
#include "tests/support/TemporaryFolder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace tavrin::app {
namespace {

using pellmoor::testing::acceptsConnections;

using namespace tavrin::app::testing;
using pellmoor::testing::LogRecorder;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Builds the application model over a temporary support folder and checks what can be seen from
// outside: sockets and files on disk, its properties and its change notices. makeModel fills in
// the launch from the fixture's loop, settings and active flag. Tests that open a folder start
// real child processes, so they finish with endPanes, which shuts the model down and turns the
// loop until no pane is left running. The shared-instance test goes through the static functions
// instead and destroys the instance itself.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  // lstat looks at the path itself and does not follow a link. A missing path gives 0, which fails
  // the socket check.
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode;
}

class AppModelTests : public ::testing::Test {
protected:
  // Passes `problem` on as though preparing the support folder had reported it, so a test can have
  // that failure with a folder that is really usable.
  std::unique_ptr<AppModel>
  makeModel(const std::filesystem::path& support,
            std::optional<SupportDirectoryProblem> problem = std::nullopt) {
    AppModel::Launch launch;
    launch.mainThread = &loop;
    launch.paths = PreparedPaths{pathsIn(support), problem, false};
    launch.defaults = defaults;
    // Reads the fixture's flag at each call, not a copy taken at launch, so the fixture has to
    // outlive the model.
    launch.isApplicationActive = [this] { return active; };
    return std::make_unique<AppModel>(std::move(launch));
  }

  // Ends the panes' children and waits until the loop heard of every end, so no process thread
  // posts to the loop once it is gone.
  void endPanes(AppModel& model) {
    // The group list is taken before shutdown and used after it, so it does not depend on what
    // shutdown leaves of the panes.
    const auto leaders = model.paneProcessGroups();
    model.shutdown();
    endProcessGroups(leaders, std::chrono::milliseconds(0));
    EXPECT_TRUE(
        loop.runUntil([&] { return model.panesStillRunning() == 0; }, std::chrono::seconds(10)));
  }

  vantrel::ManualRunLoop& loop = processLoop();
  pellmoor::testing::TemporaryFolder folder;
  // Shared by the models that one test builds, so a second model in the same test sees the
  // settings of the first.
  std::shared_ptr<MemorySettings> defaults = std::make_shared<MemorySettings>();
  bool active = true;
  LogRecorder log;
};

TEST_F(AppModelTests, StartUpListensOnPrivateSocketsInTheSupportFolderWithoutAnError) {
  auto model = makeModel(folder.path());
  EXPECT_FALSE(model->errorMessage().has_value());
  ASSERT_NE(model->hookServer(), nullptr);
  const auto hooks = folder / "hooks.sock";
  EXPECT_TRUE(S_ISSOCK(modeOf(hooks)));
  // The mask drops the file type and keeps the permission bits: a socket's 0140600 becomes 0600,
  // readable and writable by the owner alone.
  EXPECT_EQ(modeOf(hooks) & 07777, 0600u);
  EXPECT_TRUE(acceptsConnections(hooks));
  EXPECT_TRUE(acceptsConnections(folder / "unity.sock"));
  EXPECT_EQ(model->feed().storeFile(), folder / "activity.json");
  EXPECT_EQ(*model->desktop().log().path(), (folder / "remote-desktop.log").string());
  EXPECT_EQ(model->bridge().store().secretStore.service(), "org.pellmoor.relay");
  EXPECT_EQ(model->bridge().store().key, "remote-identity");
  ASSERT_NE(model->fileManagerServices(), nullptr);
}

TEST_F(AppModelTests, StartUpFailuresSetTheMessageAndTheLaterOneWins) {
  // Path lengths of the hook socket: 104 bytes fails, 103 works.
  const auto base = folder.path().string();
  // With a base of 30 bytes and a length of 104, the padding is 104 - 30 - 1 - 11 = 62. The
  // subtraction is unsigned, so the base may be at most 90 bytes if the 103-byte cases are to keep
  // at least one padding character.
  auto supportForHookPath = [&](std::size_t length) {
    // folder + "/" + padding + "/hooks.sock"
    const std::size_t padding = length - base.size() - 1 - std::string("/hooks.sock").size();
    auto support = folder / std::string(padding, 'p');
    std::filesystem::create_directory(support);
    return support;
  };
  struct Case {
    const char* name;
    std::size_t hookPathLength;
    bool supportProblem;
    std::optional<std::string> messageStart;
  };
  const Case cases[] = {
      {"103-byte socket path", 103, false, std::nullopt},
      {"104-byte socket path", 104, false,
       "Agent status tracking is unavailable (hook socket failed: File name too long)."},
      {"support folder problem", 103, true, "Could not create the Application Support folder: "},
      {"both: the hook message replaces the folder message", 104, true,
       "Agent status tracking is unavailable (hook socket failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto support = supportForHookPath(c.hookPathLength);
    // Confirms the boundary before relying on it: one byte more or less would test a different
    // case than the name says.
    ASSERT_EQ((support / "hooks.sock").string().size(), c.hookPathLength);
    std::optional<SupportDirectoryProblem> problem;
    if (c.supportProblem)
      problem = SupportDirectoryProblem{SupportDirectoryProblem::Kind::notADirectory, 0};
    auto model = makeModel(support, problem);
    // The continue skips the removal at the end of the loop, so the 103-byte folder is still there
    // for the third case. create_directory accepts a folder that already exists.
    if (!c.messageStart) {
      EXPECT_FALSE(model->errorMessage().has_value());
      EXPECT_NE(model->hookServer(), nullptr);
      continue;
    }
    ASSERT_TRUE(model->errorMessage().has_value());
    EXPECT_THAT(*model->errorMessage(), StartsWith(*c.messageStart));
    if (c.hookPathLength >= 104) {
      EXPECT_EQ(model->hookServer(), nullptr);
      // The recorder lasts for the whole test, and both 104-byte cases log this line, so the count
      // may be above one by the fourth case.
      EXPECT_GE(log.count("pellmoor.app [error] hook server failed: File name too long"), 1u);
      EXPECT_FALSE(std::filesystem::exists(support / "hooks.sock"));
    }
    std::filesystem::remove_all(support);
  }
}

TEST_F(AppModelTests, FlagsNotifyOnlyWhenTheirValueChanges) {
  auto model = makeModel(folder.path());
  std::vector<AppModel::Property> heard;
  // Connected after the model is built, so changes made during start-up are not heard. The loop is
  // not turned before the check, so notices have to arrive from within the setters.
  model->changed.connect([&](AppModel::Property property) { heard.push_back(property); });
  const auto workspace = ossel::Uuid::random();

  model->setIsPairingPresented(false);
  model->setIsPairingPresented(true);
  model->setIsPairingPresented(true);
  model->setNewSessionAgent(std::nullopt);
  model->setNewSessionAgent(ossel::AgentKind::claude);
  model->setNewSessionAgent(ossel::AgentKind::claude);
  model->setNewSessionAgent(ossel::AgentKind::shell);
  model->setChangesWorkspaceId(workspace);
  model->setChangesWorkspaceId(workspace);
  model->setIsBroadcastPresented(false);
  model->setIsBroadcastPresented(true);
  model->setErrorMessage(std::string("a"));
  model->setErrorMessage(std::string("a"));
  model->setErrorMessage(std::nullopt);

  using P = AppModel::Property;
  // Fourteen calls give seven notices. The other seven set a value already held, such as false on
  // a flag that starts false, or claude a second time. Clearing the error message counts as a
  // change of its own.
  EXPECT_THAT(heard, ElementsAre(P::isPairingPresented, P::newSessionAgent, P::newSessionAgent,
                                 P::changesWorkspaceId, P::isBroadcastPresented, P::errorMessage,
                                 P::errorMessage));
  EXPECT_EQ(model->newSessionAgent(), ossel::AgentKind::shell);
  EXPECT_EQ(model->changesWorkspaceId(), workspace);
}

TEST_F(AppModelTests, OpenFolderAppendsASelectedSavedWorkspaceAndShowsTheWindow) {
  auto model = makeModel(folder.path());
  int opened = 0;
  model->openMainWindow = [&] { ++opened; };
  const auto project = folder / "app";
  std::filesystem::create_directory(project);

  // Goes in through the file manager service and not openFolder, so the way from the service to
  // the model is covered as well.
  model->fileManagerServices()->open(project.string(), ossel::AgentKind::shell);

  // Fatal on purpose: front() on an empty list would be undefined behaviour.
  ASSERT_EQ(model->manager().workspaces().size(), 1u);
  const auto& workspace = model->manager().workspaces().front();
  EXPECT_EQ(workspace.title, "app");
  EXPECT_EQ(workspace.cwd, project.string());
  EXPECT_EQ(model->manager().selectedWorkspaceId(), workspace.id);
  ASSERT_EQ(workspace.layout.leafIds().size(), 1u);
  const auto pane = model->manager().session(workspace.layout.leafIds().front());
  ASSERT_TRUE(pane.has_value());
  EXPECT_EQ(pane->cols(), 80);
  EXPECT_EQ(pane->rows(), 24);
  EXPECT_FALSE(pane->accountId().has_value());
  // Flushing first makes the file check independent of when the manager would save by itself.
  model->manager().flushSaves();
  EXPECT_TRUE(std::filesystem::exists(folder / "workspaces.json"));
  EXPECT_EQ(opened, 1);
  // Raising an existing window comes first; only without one is a window opened.
  model->raiseMainWindow = [] { return true; };
  model->showMainWindow();
  EXPECT_EQ(opened, 1);
  endPanes(*model);
}

TEST_F(AppModelTests, FocusSessionSelectsThePanesWorkspaceAndFocusesIt) {
  auto model = makeModel(folder.path());
  int shown = 0;
  model->openMainWindow = [&] { ++shown; };
  // Opening a folder selects its workspace, so "two" is selected after the loop and focusing the
  // pane of "one" has to change the selection.
  for (const char* name : {"one", "two"}) {
    std::filesystem::create_directory(folder / name);
    model->openFolder((folder / name).string(), ossel::AgentKind::shell);
  }
  // A copy, so the ids compared below do not depend on the manager's list staying in place.
  const auto first = model->manager().workspaces().front();
  const auto pane = first.layout.leafIds().front();
  // Opening the folders may already have shown the window; from here the count covers focusSession
  // alone.
  shown = 0;

  model->focusSession(pane);
  EXPECT_EQ(model->manager().selectedWorkspaceId(), first.id);
  EXPECT_EQ(model->manager().selectedWorkspace()->focused, pane);
  EXPECT_EQ(shown, 1);

  // A pane that no workspace holds only shows the window.
  model->focusSession(ossel::Uuid::random());
  EXPECT_EQ(model->manager().selectedWorkspaceId(), first.id);
  EXPECT_EQ(shown, 2);
  endPanes(*model);
}

TEST_F(AppModelTests, ShutdownClosesTheSocketsAndASecondShutdownDoesNoHarm) {
  auto model = makeModel(folder.path());
  model->shutdown();
  EXPECT_FALSE(std::filesystem::exists(folder / "hooks.sock"));
  EXPECT_FALSE(std::filesystem::exists(folder / "unity.sock"));
  EXPECT_EQ(model->unity().server(), nullptr);
  // The sockets are gone and the unity server is null by now, so this call has to cope with
  // servers already closed. The model's destructor still follows it.
  model->shutdown();
  EXPECT_FALSE(std::filesystem::exists(folder / "hooks.sock"));
}

TEST_F(AppModelTests, SharedInstanceIsBuiltOnceFromThePreparedLaunch) {
  AppModel::Launch launch;
  launch.mainThread = &loop;
  launch.paths = PreparedPaths{pathsIn(folder.path()), std::nullopt, false};
  launch.defaults = defaults;
  launch.isTesting = true;
  AppModel::prepareShared(std::move(launch));
  // Preparing only stores the launch; the instance is built by the first call to shared().
  EXPECT_FALSE(AppModel::hasShared());
  AppModel* first = nullptr;
  // Two threads ask at about the same time. Whichever comes first builds the instance, and both
  // must get the same address. The join comes before `first` is read, since the thread writes it.
  std::thread racer([&] { first = &AppModel::shared(); });
  AppModel& second = AppModel::shared();
  racer.join();
  EXPECT_EQ(first, &second);
  // isTesting gives the secret store its own service name, unlike the "org.pellmoor.relay" of a
  // model launched without it.
  EXPECT_EQ(second.bridge().store().secretStore.service(), "org.pellmoor.relay.tests");
  // `second` dangles after this call, so nothing may use it below.
  AppModel::destroyShared();
  EXPECT_FALSE(AppModel::hasShared());
}

TEST_F(AppModelTests, StartUpRestoresTheSavedWorkspacesWithTheirPanesRunning) {
  const auto project = folder / "project";
  std::filesystem::create_directory(project);
  std::vector<Workspace> saved;
  {
    // The inner scope destroys the first model before the second one opens the same folder and its
    // socket paths. Nothing flushes explicitly, so the workspaces must have been written by the
    // time this model is gone.
    auto model = makeModel(folder.path());
    model->openFolder(project.string(), ossel::AgentKind::shell);
    saved = model->manager().workspaces();
    endPanes(*model);
  }

  auto model = makeModel(folder.path());
  EXPECT_NE(model->hookServer(), nullptr);
  // Compares whole workspaces, so ids and layouts have to survive saving and loading, not just the
  // number of entries.
  EXPECT_EQ(model->manager().workspaces(), saved);
  EXPECT_EQ(model->manager().selectedWorkspaceId(), saved.front().id);
  const auto pane = saved.front().layout.leafIds().front();
  ASSERT_TRUE(model->manager().session(pane).has_value());
  EXPECT_EQ(model->manager().session(pane)->cwd(), project.string());
  // The child's process id may appear only after the loop has run, so the loop is turned until it
  // is positive.
  EXPECT_TRUE(loop.runUntil([&] { return model->manager().pty(pane)->childProcessId() > 0; },
                            std::chrono::seconds(10)));
  endPanes(*model);
}

} // namespace
} // namespace tavrin::app
