// Pairing against the TLS test relay with a keyring daemon of the test's own, set up as the
// desktops people run: a default collection, only `login`, no collection at all, or locked. The
// daemon's prompts go to the keyring library's mock prompter in this process, which answers
// as the case says (after a while, where a user takes their time: the main thread keeps
// turning meanwhile). Runs on a private session bus that starts nothing on demand.
#define GCR_API_SUBJECT_TO_CHANGE
#include "tests/Ossel/transport/SecretServiceCalls.hpp"

#include <gcr/gcr-base.h>
#include <libsecret/secret.h>
// GLib's headers before Qt's, whose keyword macros would rename their fields.
#include "BridgeTestSupport.hpp"
#include "tests/support/Wait.hpp"

#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// The keyring library keeps a few bytes of every prompt it runs (its prompt objects' D-Bus
// proxies) until the process ends; the store's own tests, which run no prompts, still catch
// every leak of ours. GLib has no frame pointers, so only the slow unwinder sees the library
// in those stacks.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libsecret-1.so\n";
}
#endif

namespace tavrin::bridgetest {
namespace {

using namespace ossel::testing;

enum class Keyring : std::uint8_t { withDefault, onlyLogin, none, locked };

struct Case {
  const char* name;
  Keyring keyring;
  // How long the prompt stays open before the mock prompter answers it.
  std::chrono::milliseconds promptOpen{0};
};

// Whether the keyring's name has an owner on the session bus; none without a bus.
std::optional<bool> ownedNow() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  g_object_unref(bus);
  gboolean owned = false;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return bool(owned);
}

bool ownedOnBus(bool wanted) {
  std::optional<bool> owned;
  pellmoor::testing::waitUntil(
      [&] {
        owned = ownedNow();
        return !owned || *owned == wanted;
      },
      pellmoor::testing::patience,
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); });
  return owned == wanted;
}

// A gnome-keyring-daemon in a home of its own, prompting through the mock prompter. With
// `unlock` it creates the `login` keyring (the default) with a known password. What it logs goes
// to a file, which the test can read and which goes to the test's output when the daemon ends.
class KeyringDaemon {
public:
  KeyringDaemon(const std::filesystem::path& home, bool unlock) : _log(home / "daemon.log") {
    prompter = gcr_mock_prompter_start();
    for (const char* sub : {"data", "config", "cache", "run"})
      std::filesystem::create_directories(home / sub);
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_")) env.emplace_back(entry);
    }
    env.push_back("HOME=" + home.string());
    env.push_back("XDG_DATA_HOME=" + (home / "data").string());
    env.push_back("XDG_CONFIG_HOME=" + (home / "config").string());
    env.push_back("XDG_CACHE_HOME=" + (home / "cache").string());
    env.push_back("XDG_RUNTIME_DIR=" + (home / "run").string());
    env.push_back(std::string("GNOME_KEYRING_TEST_PROMPTER=") + prompter);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    if (unlock) args.emplace_back("--unlock");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int input[2];
    EXPECT_EQ(pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, _log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(posix_spawnp(&_pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(input[0]);
    // --unlock reads the password up to the end of its input.
    if (unlock) {
      EXPECT_EQ(write(input[1], "pellmoor-test", 13), 13);
    }
    close(input[1]);
    up = ownedOnBus(true);
  }
  ~KeyringDaemon() {
    // The library keeps its link to the service; the next daemon is another service.
    secret_service_disconnect();
    if (_pid > 0) {
      kill(_pid, SIGTERM);
      waitpid(_pid, nullptr, 0);
    }
    ownedOnBus(false);
    gcr_mock_prompter_stop();
    if (const std::string text = log(); !text.empty())
      std::cerr << "gnome-keyring-daemon:\n" << text;
  }

  std::string log() const {
    std::ifstream in(_log);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  const char* prompter = nullptr;
  bool up = false;

private:
  std::filesystem::path _log;
  pid_t _pid = -1;
};

// The keyring files as the daemon finds them when it starts. For "only login": a `login`
// keyring made by an earlier run, and a default that names a keyring that does not exist
// (the daemon does not keep a default alias cleared over the bus; it reads back `login`).
const std::filesystem::path& prepared(const std::filesystem::path& home, Keyring keyring) {
  if (keyring == Keyring::onlyLogin) {
    { KeyringDaemon first(home, true); }
    std::ofstream(home / "data" / "keyrings" / "default") << "elsewhere\n";
  }
  return home;
}

// Constructed before the bridge fixture, whose store needs the service from the start.
struct KeyringFirst {
  KeyringFirst()
      : daemon(prepared(home.path(), ::testing::WithParamInterface<Case>::GetParam().keyring),
               ::testing::WithParamInterface<Case>::GetParam().keyring != Keyring::none) {}
  pellmoor::testing::TemporaryFolder home;
  KeyringDaemon daemon;
};

class KeyringPairingTest : public KeyringFirst,
                           public BridgeFixture,
                           public ::testing::WithParamInterface<Case> {};

std::string loginPath() {
  return "/org/freedesktop/secrets/collection/login";
}

TEST_P(KeyringPairingTest, PairsOrNamesTheCauseAndLeavesNoPair) {
  ASSERT_TRUE(daemon.up) << "gnome-keyring-daemon did not come up on the private bus";
  const Keyring keyring = GetParam().keyring;
  switch (keyring) {
  case Keyring::withDefault:
    ASSERT_EQ(defaultCollectionPath(), loginPath());
    break;
  case Keyring::onlyLogin:
    ASSERT_EQ(defaultCollectionPath(), "/");
    ASSERT_TRUE(
        std::filesystem::exists(KeyringFirst::home.path() / "data" / "keyrings" / "login.keyring"));
    break;
  case Keyring::none:
    ASSERT_EQ(defaultCollectionPath(), "/");
    // The service asks for the new collection's password.
    gcr_mock_prompter_expect_password_ok("pellmoor-new", nullptr);
    break;
  case Keyring::locked:
    ASSERT_TRUE(lockCollection(loginPath()));
    // The unlock prompt is dismissed.
    gcr_mock_prompter_expect_password_cancel();
    break;
  }

  gcr_mock_prompter_set_delay_msec(static_cast<guint>(GetParam().promptOpen.count()));
  // The main thread turns all along, whatever the keyring waits for: a task it is given once
  // the prompt is up runs before the prompt is answered. (A main thread that waited for the
  // keyring would run it only after the answer.)
  const bool held = GetParam().promptOpen.count() > 0;
  auto began = std::chrono::steady_clock::now();
  bool sawWaiting = false;
  bool posted = false;
  std::optional<bool> ranWhilePrompting;
  const auto pair = [&] {
    bridge = makeBridge();
    bridge->pairing().beginPairing();
    began = std::chrono::steady_clock::now();
    sawWaiting = posted = false;
    ranWhilePrompting.reset();
    return until([&] {
      const bool waiting = bridge->pairing().isWaitingForKeyring();
      sawWaiting = sawWaiting || waiting;
      if (held && !posted && waiting && gcr_mock_prompter_is_prompting()) {
        posted = true;
        loop.async([&] { ranWhilePrompting = gcr_mock_prompter_is_prompting(); });
      }
      return bridge->pairingQR() || bridge->lastError();
    });
  };
  ASSERT_TRUE(pair());
  // Now and then gnome-keyring 42 cannot take a new keyring's password from its prompter, with
  // any client: it logs "couldn't create new collection: Cannot import an invalid key" (about one
  // prompt in 55), and the pairing rightly fails. That fault lies inside the daemon's exchange
  // with its prompter, so the pairing is tried once more, on a fresh prompt, with every check.
  if (keyring == Keyring::none && bridge->lastError() &&
      daemon.log().find("Cannot import an invalid key") != std::string::npos) {
    ASSERT_TRUE(until([&] { return relay.pairIds().empty(); }));
    bridge->disconnect();
    gcr_mock_prompter_expect_password_ok("pellmoor-new", nullptr);
    ASSERT_TRUE(pair());
  }
  EXPECT_FALSE(bridge->pairing().isWaitingForKeyring());
  if (held) {
    EXPECT_TRUE(sawWaiting);
    EXPECT_GE(std::chrono::steady_clock::now() - began, GetParam().promptOpen);
    ASSERT_TRUE(posted) << "the prompt never came up while the keyring waited";
    EXPECT_EQ(ranWhilePrompting, true) << "the main thread ran its tasks only after the prompt";
  }
  const std::string account = store.key;
  if (keyring == Keyring::locked) {
    EXPECT_EQ(bridge->lastError(), "The keyring is locked.");
    EXPECT_FALSE(bridge->pairingQR());
    // The pair the relay made for the attempt is deleted there.
    EXPECT_TRUE(until([&] { return relay.pairIds().empty(); }));
    EXPECT_EQ(bridge->status(), RelayBridge::Status::notPaired);
    return;
  }
  EXPECT_FALSE(bridge->lastError()) << *bridge->lastError();
  ASSERT_TRUE(bridge->pairingQR());
  EXPECT_EQ(relay.pairIds(), std::vector<std::string>{bridge->identity()->pairId});
  const auto items = itemPaths(std::string(RemoteIdentityStore::testService), account);
  ASSERT_EQ(items.size(), 1u);
  const std::string expected = keyring == Keyring::none
                                   ? "/org/freedesktop/secrets/collection/Pellmoor/"
                                   : loginPath() + "/";
  EXPECT_EQ(items[0].rfind(expected, 0), 0u) << items[0];
  EXPECT_EQ(defaultCollectionPath(), keyring == Keyring::withDefault ? loginPath() : "/");

  // A phone pairs, and the pairing is read back from where it went.
  auto phone = phoneOnQR();
  phone->handshake();
  ASSERT_TRUE(until([&] { return !bridge->pendingDevices().empty(); }, {phone.get()}));
  bridge->pairing().allowDevice(phone->id());
  ASSERT_TRUE(until([&] { return phone->ready; }, {phone.get()}));
  // The pairing is written on the keyring's own thread.
  ASSERT_TRUE(until([&] { return !bridge->pairing().isWaitingForKeyring(); }));
  auto loaded = store.load();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(*loaded);
  EXPECT_EQ((*loaded)->pinnedDevices.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Keyrings, KeyringPairingTest,
    ::testing::Values(Case{"withDefault", Keyring::withDefault},
                      Case{"onlyLogin", Keyring::onlyLogin}, Case{"none", Keyring::none},
                      Case{"locked", Keyring::locked},
                      Case{"promptHeldOpen", Keyring::none, std::chrono::milliseconds(3000)}),
    [](const auto& info) { return std::string(info.param.name); });

// Quitting while the keyring's password prompt is up (a new keyring's password, or the unlock
// of a locked `login`): the bridge goes at once, whatever the user does with the prompt, the
// prompt goes with it, and the pair made for the pairing is deleted on the relay. The keyring
// library does not always return from a call cancelled at its unlock prompt; the end must not
// wait on it.
class KeyringQuitTest : public KeyringPairingTest {};

TEST_P(KeyringQuitTest, EndsWithThePromptOpenAndLeavesNoPair) {
  ASSERT_TRUE(daemon.up) << "gnome-keyring-daemon did not come up on the private bus";
  if (GetParam().keyring == Keyring::locked) {
    ASSERT_TRUE(lockCollection(loginPath()));
    gcr_mock_prompter_expect_password_ok("pellmoor-test", nullptr);
  } else {
    gcr_mock_prompter_expect_password_ok("pellmoor-new", nullptr);
  }
  gcr_mock_prompter_set_delay_msec(static_cast<guint>(GetParam().promptOpen.count()));
  bridge = makeBridge();
  bridge->pairing().beginPairing();
  ASSERT_TRUE(until([&] {
    return gcr_mock_prompter_is_prompting() && !relay.pairIds().empty() &&
           bridge->pairing().isWaitingForKeyring();
  }));

  const auto quit = std::chrono::steady_clock::now();
  bridge.reset();
  // Far under the prompt's two minutes, which an end that waited on the keyring would take, and
  // far over what a loaded machine needs for the end itself.
  EXPECT_LT(std::chrono::steady_clock::now() - quit, std::chrono::seconds(60));
  EXPECT_TRUE(relay.pairIds().empty());
  EXPECT_TRUE(until([] { return !gcr_mock_prompter_is_prompting(); }))
      << "the keyring's prompt stayed open after the quit";
}

INSTANTIATE_TEST_SUITE_P(Keyrings, KeyringQuitTest,
                         ::testing::Values(Case{"promptNeverAnswered", Keyring::none,
                                                std::chrono::milliseconds(120'000)},
                                           Case{"unlockPromptNeverAnswered", Keyring::locked,
                                                std::chrono::milliseconds(120'000)}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tavrin::bridgetest
