// PhonePermissions: permission requests to phones and their answers.
#include "Tavrin/relay/PhonePermissions.hpp"

#include "Ossel/protocol/TextUtil.hpp"
#include "Tavrin/agent/Preferences.hpp"
#include "Tavrin/relay/PhoneLink.hpp"
#include "Tavrin/relay/PhoneText.hpp"
#include "Tavrin/sessions/PaneLauncher.hpp"
#include "Tavrin/sessions/SessionManager.hpp"

#include <algorithm>

namespace tavrin {

using namespace ossel;

namespace {

constexpr std::string_view cutMarker = "[Too large to show on the phone. See it on this computer.]";
constexpr std::size_t cutCommandBytes = 2000;
constexpr std::size_t cutSummaryBytes = 1000;
constexpr std::size_t cutPlanBytes = 60'000;

// At most `limit` bytes of UTF-8 text, never splitting a character's bytes.
std::string headBytes(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end));
}

// The detail without its edits and content, which only the marker stands for.
std::optional<PermissionDetail> cutDetail(const std::optional<PermissionDetail>& detail) {
  Json json = Json::object();
  if (detail && detail->path()) json["path"] = *detail->path();
  if (detail && detail->command()) json["command"] = headBytes(*detail->command(), cutCommandBytes);
  json["edits"] = Json::array();
  json["content"] = std::string(cutMarker);
  json["isTruncated"] = true;
  auto cut = wire::decodeValue<PermissionDetail>(json);
  if (!cut) return std::nullopt;
  return std::move(*cut);
}

bool allowsBypass(const Settings& defaults) {
  // Registered as true; only an explicit "false" turns it off.
  return Preferences::read(defaults).allowBypassPermissions;
}

bool phoneMayChoose(ClaudePermissionMode mode, bool allowBypass) {
  if (std::ranges::find(kRemoteAllowedPermissionModes, mode) != kRemoteAllowedPermissionModes.end())
    return true;
  return mode == ClaudePermissionMode::bypassPermissions && allowBypass;
}

Message permissionRequest(const PermissionBroker::Pending& p,
                          const std::optional<PermissionDetail>& detail, std::string_view summary,
                          const std::optional<PlanProposal>& plan) {
  return Message::make<MessageKind::permissionRequest>(
      PermissionRequest(p.id, p.tool, summary, detail, p.questions, plan));
}

} // namespace

PhonePermissions::PhonePermissions(PhoneLink& link, SessionManager& manager, Settings& defaults)
    : _link(link), _manager(manager), _defaults(defaults) {}

void PhonePermissions::requested(const PermissionBroker::Pending& pending) {
  for (const auto& device : _link.linkedDevices()) send(pending, device);
}

void PhonePermissions::sendPending(const std::string& deviceId) {
  // A permission or plan whose hook ended waits in the agent's prompt, which no phone reaches.
  for (const auto& p : _manager.permissions().pending())
    if (!p.inTerminal || p.hasQuestions()) send(p, deviceId);
}

void PhonePermissions::send(const PermissionBroker::Pending& pending, const std::string& deviceId) {
  if (_link.send(permissionRequest(pending, pending.detail, pending.summary, pending.plan),
                 pending.sessionId, deviceId) != PhoneLink::SendOutcome::tooLarge)
    return;
  // A phone that never hears of the request could not answer it; it goes cut instead.
  const auto detail = cutDetail(pending.detail);
  if (_link.send(permissionRequest(pending, detail, pending.summary, pending.plan),
                 pending.sessionId, deviceId) != PhoneLink::SendOutcome::tooLarge)
    return;
  std::optional<PlanProposal> plan;
  if (pending.plan)
    plan =
        PlanProposal(headBytes(pending.plan->text(), cutPlanBytes) + "\n" + std::string(cutMarker),
                     pending.plan->filePath());
  _link.send(permissionRequest(pending, detail, headBytes(pending.summary, cutSummaryBytes), plan),
             pending.sessionId, deviceId);
}

void PhonePermissions::respond(const PermissionResponse& response, const std::string& deviceId) {
  PermissionBroker& broker = _manager.permissions();
  const auto& list = broker.pending();
  const auto found = std::ranges::find_if(
      list, [&](const PermissionBroker::Pending& p) { return p.id == response.requestId(); });
  const bool isPlan = found != list.end() && found->plan.has_value();
  const std::size_t shown = found != list.end() && found->questions ? found->questions->size() : 0;
  const bool allow = response.decision() == PermissionDecision::allow;

  // An answer is stale when refused at once or when its hook tool did not take it; the phone
  // hears that once.
  auto told = std::make_shared<bool>(false);
  const std::weak_ptr<int> alive = _alive;
  const auto stale = [this, alive, told, deviceId] {
    if (alive.expired() || *told) return;
    *told = true;
    _link.send(Message::make<MessageKind::error>(
                   ProtocolError{"stale", "That request was already answered"}),
               std::nullopt, deviceId);
  };
  const PermissionBroker::Done done = [stale](bool delivered) {
    if (!delivered) stale();
  };
  bool answered = false;
  if (response.answers() && allow) {
    answered = broker.answerQuestions(response.requestId(),
                                      phoneText::answers(*response.answers(), shown), done);
  } else if (isPlan && allow && response.mode()) {
    // A phone cannot raise the agent's permission mode past what it could start one with.
    if (!phoneMayChoose(*response.mode(), allowsBypass(_defaults))) {
      _link.send(Message::make<MessageKind::error>(ProtocolError{
                     "mode_not_allowed",
                     "This computer doesn't let your phone choose that permission mode."}),
                 std::nullopt, deviceId);
      return;
    }
    answered = broker.approvePlan(response.requestId(), *response.mode(), done);
  } else if (isPlan && !allow) {
    std::optional<std::string> message;
    if (response.message()) message = phoneText::clean(*response.message());
    answered = broker.keepPlanning(
        response.requestId(),
        message && !message->empty() ? std::optional<std::string_view>(*message) : std::nullopt,
        done);
  } else {
    answered = broker.respond(response.requestId(), response.decision(), done);
  }
  if (!answered) stale();
}

} // namespace tavrin
