// Fuzzes the dispatcher: the first byte picks a message type of the catalogue (or one it does
// not know), the rest is that envelope's payload JSON; the envelope travels sealed through an
// open channel into receiveFrame on a real session manager with a pending plan and question.
// Nothing may crash, and every reply the phone receives must open and decode.
#include "Ossel/protocol/Envelope.hpp"
#include "Ossel/transport/DeviceSession.hpp"
#include "Ossel/transport/RelayAPI.hpp"
#include "Ossel/transport/RelayConnection.hpp"
#include "Tavrin/relay/PhoneChat.hpp"
#include "Tavrin/relay/RelayBridge.hpp"
#include "Tavrin/relay/RelayBridgeOptions.hpp"
#include "Tavrin/relay/RemoteFolderStore.hpp"
#include "Tavrin/sessions/SessionManager.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"
#include "tests/Tavrin/sessions/TestPaths.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>

namespace {

using namespace ossel;
using namespace tavrin;

struct Harness {
  vantrel::ManualRunLoop loop;
  std::filesystem::path folder = [] {
    auto path = std::filesystem::temp_directory_path() / "pellmoor-dispatch-fuzzer";
    std::filesystem::create_directories(path);
    return path;
  }();
  SessionManager manager{loop, tavrin::testing::pathsIn(folder)};
  MemorySettings defaults;
  std::vector<std::string> replies;
  std::unique_ptr<RelayBridge> bridge;
  std::optional<DeviceSession> phone;
  const std::string deviceId = "phone";
  const Uuid pane = Uuid::random();

  Harness() {
    // Phones may open no folder here, so no input starts a pane's process.
    RemoteFolderStore(defaults).setAllowedFolders({});
    RelayBridge::Options options;
    options.backoff = Backoff{3600, 3600, 0}; // the relay address below never answers
    options.outboxObserver = [this](const RelayOutbound& frame) {
      if (const auto* msg = std::get_if<RelayOutbound::Msg>(&frame.value()))
        replies.emplace_back(msg->payload.begin(), msg->payload.end());
    };
    bridge = std::make_unique<RelayBridge>(
        manager, RemoteIdentityStore{SecretStore("org.pellmoor.relay.fuzz"), "none"}, defaults,
        loop, options);
    const PrivateKey desktop = PrivateKey::generate(), device = PrivateKey::generate();
    RemoteIdentity identity{
        *Url::parse("http://127.0.0.1:9"), "pair", "token", desktop.raw(), std::nullopt,
        {{deviceId, device.publicKey()}},  {}};
    bridge->connect(identity);
    phone.emplace(device, desktop.publicKey(), "pair", PairingSecret::generate());
    bridge->receiveFrame(phone->start(), deviceId);
    if (replies.size() != 1 || !phone->receive(replies[0]).ok()) std::abort();
    replies.clear();
    manager.startPane(AgentSession(pane, "pane", "/tmp", AgentKind::shell, AgentStatus::idle,
                                   std::nullopt, std::nullopt, 80, 24, {}, std::nullopt,
                                   std::nullopt, std::nullopt),
                      failure(std::string("not started")));
    manager.setWorkspaces({Workspace{Uuid::random(), "ws", "/tmp", PaneNode::leaf(pane), pane,
                                     false, std::nullopt, false, std::nullopt, std::nullopt}});
    // Requests for the permission.respond seeds; no hook tool holds them, so answers that pass
    // every check end as "stale".
    PermissionBroker::Pending plan;
    plan.id = "plan";
    plan.sessionId = pane;
    plan.tool = "ExitPlanMode";
    plan.plan = PlanProposal("Do it", std::nullopt);
    manager.permissions().add(plan, nullptr);
    PermissionBroker::Pending question = plan;
    question.id = "question";
    question.tool = "AskUserQuestion";
    question.plan.reset();
    question.questions = std::vector<AskQuestion>{AskQuestion("Colour?", "C", {}, false),
                                                  AskQuestion("Size?", "S", {}, false)};
    manager.permissions().add(question, nullptr);
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness h;
  if (size == 0) return 0;
  const auto catalogue = messageCatalogue();
  const std::size_t pick = data[0] % (catalogue.size() + 1);
  const std::string type = pick < catalogue.size() && !catalogue[pick].type.empty()
                               ? std::string(catalogue[pick].type)
                               : std::string("x.unknown");
  const std::string payload(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string json = R"({"id":")" + Uuid::random().toString() + R"(","payload":)" + payload +
                           R"(,"sessionId":")" + h.pane.toString() + R"(","type":")" + type +
                           R"(","v":1})";
  // The phone seals whatever decodes; the rest goes as a box of arbitrary text.
  auto envelope = EnvelopeCodec::decode(json);
  if (envelope) {
    auto frame = h.phone->send(*envelope);
    if (!frame) std::abort();
    h.bridge->receiveFrame(*frame, h.deviceId);
  } else {
    h.bridge->receiveFrame(payload, h.deviceId);
  }
  h.loop.runUntilIdle();
  for (const auto& reply : h.replies) {
    auto received = h.phone->receive(reply);
    if (!received) std::abort();
  }
  h.replies.clear();
  return 0;
}
