// One instance per support folder: the lock, and requests forwarded over the instance socket.
#include "AppTestSupport.hpp"
#include "Tavrin/app/InstanceClient.hpp"
#include "Tavrin/app/InstanceLock.hpp"
#include "Tavrin/app/InstanceServer.hpp"
#include "tests/support/TemporaryFolder.hpp"
#include "tests/support/ThreadSyscall.hpp"
#include "tests/support/Wait.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavrin::app {
namespace {

using namespace tavrin::app::testing;
using namespace std::chrono_literals;

// These tests cover the lock that admits one holder per folder and the socket on which that holder
// answers requests, each a line of JSON. The fixture's client runs on a thread of its own while
// the test thread turns Qt's event loop, since the server lives on the test thread and needs that
// loop to answer. The handler notes every request it is given, so the size of `requests` shows
// which lines got past the server's own checks. Temporary folders keep the tests apart from each
// other and from a real instance.
TEST(InstanceLockTests, OneHolderAtATimeAndTheNextTakesOverAfterRelease) {
  pellmoor::testing::TemporaryFolder folder;
  auto first = InstanceLock::acquire(folder.path());
  ASSERT_TRUE(std::holds_alternative<InstanceLock>(first));
  struct stat info {};
  ASSERT_EQ(::stat((folder / InstanceLock::fileName).c_str(), &info), 0);
  // The mask keeps the setuid, setgid and sticky bits too, so 0600 means owner read and write and
  // nothing else.
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // Both attempts come from this one process, so the lock must conflict within a process as well,
  // which a POSIX fcntl record lock would not.
  EXPECT_TRUE(
      std::holds_alternative<InstanceLock::HeldElsewhere>(InstanceLock::acquire(folder.path())));
  first = InstanceLock::HeldElsewhere{}; // releases the lock
  EXPECT_TRUE(std::holds_alternative<InstanceLock>(InstanceLock::acquire(folder.path())));

  // A link in the lock file's place is never followed.
  pellmoor::testing::TemporaryFolder other;
  ::symlink((other / "target").c_str(), (other / InstanceLock::fileName).c_str());
  EXPECT_TRUE(std::holds_alternative<InstanceLock::Failed>(InstanceLock::acquire(other.path())));
  // The link dangles, so an open that followed it and created the file would have left `target`
  // behind.
  EXPECT_FALSE(std::filesystem::exists(other / "target"));
}

class InstanceServerTests : public ::testing::Test {
protected:
  InstanceServerTests() { offscreenApplication(); }

  // Runs the client on a thread while the main loop serves.
  ossel::Result<std::string, InstanceClientError>
  forward(const std::string& line, std::function<void()> meanwhile = nullptr) {
    // std::launch::async forces a real thread: a deferred task would never report ready, and the
    // loop below would not end. The captures by reference hold because the answer is collected
    // before this method returns.
    auto answer = std::async(std::launch::async, [&] {
      client = static_cast<pid_t>(::gettid());
      return forwardInstanceRequest(socketPath(), line, 5s);
    });
    if (meanwhile) meanwhile();
    while (answer.wait_for(5ms) != std::future_status::ready) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return answer.get();
  }
  std::filesystem::path socketPath() const { return folder / InstanceServer::fileName; }

  // Written on the client's thread and read on the test's, hence atomic; 0 means the thread has
  // not yet stored its id.
  std::atomic<pid_t> client = 0; // the forwarding thread

  // Declared before the server, so it is destroyed after it and the socket's folder outlasts the
  // server.
  pellmoor::testing::TemporaryFolder folder;
  std::vector<nlohmann::json> requests;
  InstanceServer server{[this](const nlohmann::json& request) {
    requests.push_back(request);
    return request.value("request", "") == "activate"
               ? InstanceServer::okAnswer()
               : InstanceServer::errorAnswer("Unknown request.");
  }};
};

TEST_F(InstanceServerTests, AnswersOneLinePerRequestOnAPrivateSocket) {
  std::ofstream(socketPath()) << "left by a crashed instance";
  ASSERT_FALSE(server.listen(socketPath()));
  struct stat info {};
  // lstat looks at the path itself, so a link to a socket would not pass for one.
  ASSERT_EQ(::lstat(socketPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  struct Case {
    std::string line;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"request":"activate"})", R"({"ok":true})"},
      {R"({"request":"dance"})", R"({"error":"Unknown request.","ok":false})"},
      {"not json", R"({"error":"The request is not a JSON object.","ok":false})"},
      {"[1,2]", R"({"error":"The request is not a JSON object.","ok":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto answer = forward(c.line);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.answer);
  }
  // Only "activate" and "dance" are JSON objects; the other two lines are answered before the
  // handler is called.
  EXPECT_EQ(requests.size(), 2u);

  // Over 64 KiB without a line end: dropped without an answer.
  auto refused = forward(std::string(70 * 1024, 'x'));
  EXPECT_FALSE(refused);
  EXPECT_EQ(requests.size(), 2u);

  server.close();
  EXPECT_FALSE(std::filesystem::exists(socketPath()));
}

TEST_F(InstanceServerTests, ALaterLaunchWaitsWhileTheFirstIsStillStarting) {
  auto answer = forward(R"({"request":"activate"})", [this] {
    // Listens once the client found nobody and waits to try again.
    ASSERT_TRUE(pellmoor::testing::waitUntil(
        [this] { return client != 0 && pellmoor::testing::threadSleeps(client); }));
    // A failed ASSERT here leaves only the lambda; `forward` still waits for the client, whose own
    // 5 s limit ends the wait.
    ASSERT_FALSE(server.listen(socketPath()));
  });
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, R"({"ok":true})");
}

TEST_F(InstanceServerTests, NobodyListeningGivesUpAfterTheTimeoutAndCreatesNothing) {
  const auto before = std::chrono::steady_clock::now();
  // Called straight from the test thread, as there is no server here that needs the event loop.
  auto answer = forwardInstanceRequest(socketPath(), R"({"request":"activate"})", 300ms);
  EXPECT_FALSE(answer);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

} // namespace
} // namespace tavrin::app
