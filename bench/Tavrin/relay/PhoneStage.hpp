// The bridge on a manual run loop that follows real time, the TLS test relay on loopback and
// phones that read and open what reaches them on threads of their own, as separate devices
// would. Each phone hands every opened message to the benchmark's handler.
#pragma once

#include "Ossel/protocol/Envelope.hpp"
#include "Ossel/transport/DeviceSession.hpp"
#include "Ossel/transport/RelayAPI.hpp"
#include "Ossel/transport/RelayConnection.hpp"
#include "Tavrin/relay/PhoneChat.hpp"
#include "Tavrin/relay/RelayBridge.hpp"
#include "Tavrin/relay/RelayBridgeOptions.hpp"
#include "Tavrin/sessions/SessionManager.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/support/relay/TestRelay.hpp"

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace pellmoor::bench {

using Clock = std::chrono::steady_clock;

// `link` and `session` must be set before start(), as the reader uses them unchecked. The reader
// captures `this`, so a Phone must stay at one address; the stage holds each through a unique_ptr.
struct Phone {
  // Runs on the phone's reader with `mutex` held.
  using Handler = std::function<void(Phone&, const ossel::Message&)>;

  std::unique_ptr<ossel::RelayConnection> link;
  std::optional<ossel::DeviceSession> session;
  Handler handler;
  // Atomic because the reader adds to it while the main thread reads it, or sets it back to zero
  // between rounds, without taking `mutex`.
  std::atomic<std::size_t> bytes = 0; // what the handler counts
  std::atomic<bool> ready = false;
  std::atomic<bool> running = true;
  std::mutex mutex; // the session, and what the handler keeps
  std::thread reader;

  void start() {
    reader = std::thread([this] {
      using namespace ossel;
      while (running) {
        auto event = link->events().tryPop();
        if (!event) {
          // tryPop() came back empty; a short sleep instead of a blocking wait lets the loop
          // notice `running` turning false, at the price of a small delay in what is measured.
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          continue;
        }
        const auto* frame = event->frame();
        const auto* msg = frame ? frame->get<RelayInbound::Msg>() : nullptr;
        if (!msg) continue;
        // The reader opens and the main thread seals with the same session, so both take this
        // lock.
        std::lock_guard lock(mutex);
        auto got = session->receive(std::string_view(
            reinterpret_cast<const char*>(msg->payload.data()), msg->payload.size()));
        if (!got) continue;
        if (std::holds_alternative<DeviceSession::Ready>(*got))
          ready = true;
        else if (handler)
          handler(*this, std::get<Envelope>(*got).message());
      }
    });
  }
  // Joining here keeps the link and session alive until the reader has left them, and a
  // std::thread destroyed while joinable would end the program. joinable() is false if start()
  // never ran.
  ~Phone() {
    running = false;
    if (reader.joinable()) reader.join();
  }
};

class PhoneStage {
public:
  // `folder` holds the application's support, caches and uploads; with `homeFolder` the
  // bridge also takes it as the home folder phones may open.
  PhoneStage(int phones, std::filesystem::path folder, Phone::Handler handler,
             bool homeFolder = false)
      : manager(loop, paths(folder)), _folder(std::move(folder)) {
    using namespace ossel;
    tavrin::RelayBridge::Options options;
    options.tls = *TlsClientContext::make({relay.authorityPem()});
    if (homeFolder) options.homeFolder = _folder.string();
    bridge = std::make_shared<tavrin::RelayBridge>(
        manager, tavrin::RemoteIdentityStore{SecretStore("org.pellmoor.relay.bench"), "x"},
        defaults, loop, options);
    tavrin::RelayBridge::follow(manager, bridge);
    auto pair = relay.addPair();
    desktopPeer = pair.desktopPeerId;
    const PrivateKey desktop = PrivateKey::generate();
    // Filled for all phones before the single connect() below, which takes the whole set; the
    // private keys wait in `devices` for the second loop.
    std::map<std::string, Bytes> pinned;
    std::vector<std::pair<pellmoor::test::TestRelayDevice, PrivateKey>> devices;
    for (int i = 0; i < phones; ++i) {
      auto device = relay.addDevice(pair.pairId, "Phone " + std::to_string(i));
      auto key = PrivateKey::generate();
      pinned[device.deviceId] = key.publicKey();
      devices.emplace_back(device, std::move(key));
    }
    bridge->connect(tavrin::RemoteIdentity{*Url::parse(relay.baseUrl()),
                                           pair.pairId,
                                           pair.desktopToken,
                                           desktop.raw(),
                                           std::nullopt,
                                           pinned,
                                           {}});
    RelayConnectionOptions linkOptions;
    linkOptions.tls = options.tls;
    for (auto& [device, key] : devices) {
      auto& phone = this->phones.emplace_back(std::make_unique<Phone>());
      phone->handler = handler;
      phone->link = std::make_unique<RelayConnection>(relay.baseUrl(), device.deviceToken,
                                                      Backoff{}, linkOptions);
      phone->link->start();
      phone->session.emplace(key, desktop.publicKey(), pair.pairId, PairingSecret::generate());
      while (!relay.isOnline(device.deviceId) || !relay.isOnline(desktopPeer)) run();
      const std::string hello = phone->session->start(); // before the reader runs
      phone->start();
      post(*phone, hello);
    }
    // `ready` is set on the readers, while this thread keeps turning the loop for the bridge. If a
    // phone is not ready within 60 s, `ok` stays false.
    ok = until([&] {
      for (auto& p : this->phones)
        if (!p->ready) return false;
      return true;
    });
  }
  ~PhoneStage() { bridge->disconnect(); }

  const std::filesystem::path& folder() const { return _folder; }

  void post(Phone& phone, const std::string& payload) {
    phone.link->send(
        ossel::RelayOutbound::Msg{desktopPeer, ossel::Bytes(payload.begin(), payload.end())});
  }
  // Seals under the lock and posts after releasing it. A handler must not call this, since it
  // already runs with the non-recursive `mutex` held. The sealed result is dereferenced unchecked,
  // so wait for `ok` first.
  void say(Phone& phone, const ossel::Message& message,
           const std::optional<ossel::Uuid>& session = std::nullopt) {
    std::string frame;
    {
      std::lock_guard lock(phone.mutex);
      frame = *phone.session->send(ossel::Envelope(ossel::Uuid::random(), session, message));
    }
    post(phone, frame);
  }
  // One turn of the main thread, its manual clock following real time.
  void run() {
    const auto now = Clock::now();
    // If the last turn began 3 ms ago, the loop's clock moves on by 3 ms before its work runs.
    loop.advance(now - last);
    last = now;
    loop.runUntilIdle();
  }
  // Tests `done` before the deadline, so a condition already met returns true without a turn. The
  // deadline is looked at only between turns, so a long turn can overrun `timeout`.
  template <class F> bool until(F done, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      run();
    }
    return true;
  }
  // The slowest phone decides: with four phones and 10 MiB asked for, three full counts still give
  // false.
  bool everyPhoneHas(std::size_t bytes) {
    for (auto& p : phones)
      if (p->bytes < bytes) return false;
    return true;
  }

  // Members are destroyed in reverse order, so the phones join their readers while the relay still
  // exists, and the loop goes last.
  vantrel::ManualRunLoop loop;
  pellmoor::test::TestRelay relay;
  tavrin::SessionManager manager;
  tavrin::MemorySettings defaults;
  std::shared_ptr<tavrin::RelayBridge> bridge;
  std::vector<std::unique_ptr<Phone>> phones;
  std::string desktopPeer;
  Clock::time_point last = Clock::now();
  bool ok = false;

private:
  // Static because it runs while `manager` is being built, before `_folder` is. An existing folder
  // keeps its contents.
  static tavrin::AppPaths paths(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    tavrin::AppPaths::Locations l;
    l.supportDirectory = folder;
    l.cachesDirectory = folder / "caches";
    l.uploadsDirectory = folder / "uploads";
    l.worktreesDirectory = folder / "worktrees";
    l.loginShell = "/bin/sh";
    return tavrin::AppPaths(l);
  }

  // Declared after `manager`, so that paths(folder) reads the constructor's parameter before it is
  // moved into this member.
  std::filesystem::path _folder;
};

} // namespace pellmoor::bench
