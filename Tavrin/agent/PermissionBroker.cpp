// The permission broker's answers, hand-overs and the question hold.
#include "Tavrin/agent/PermissionBroker.hpp"

#include "Ossel/protocol/TextUtil.hpp"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

namespace tavrin {

namespace {

using ossel::PermissionDecision;

constexpr std::size_t kMaxAnswerLength = 4000; // user-perceived characters
constexpr std::string_view kEscapeKey = "\x1b";

} // namespace

PermissionBroker::PermissionBroker(vantrel::Executor& mainThread)
    : _mainThread(mainThread), _self(std::make_shared<PermissionBroker*>(this)) {}

PermissionBroker::~PermissionBroker() {
  for (auto& [id, hold] : _holds) hold.cancel();
}

void PermissionBroker::setPending(std::vector<Pending> pending) {
  if (pending == _pending) return;
  _pending = std::move(pending);
  listChanged();
}

std::shared_ptr<void> PermissionBroker::holdChanges() {
  ++_changesHeld;
  std::weak_ptr<PermissionBroker*> weak = _self;
  return std::shared_ptr<void>(nullptr, [weak](void*) {
    auto self = weak.lock();
    if (!self) return;
    PermissionBroker& broker = **self;
    if (--broker._changesHeld > 0 || !broker._changedWhileHeld) return;
    broker._changedWhileHeld = false;
    broker.pendingChanged.notify();
  });
}

void PermissionBroker::listChanged() {
  if (_changesHeld > 0) {
    _changedWhileHeld = true;
    return;
  }
  pendingChanged.notify();
}

void PermissionBroker::add(Pending request, Reply reply) {
  // The reply is stored first so that whoever hears of the new list finds it answerable.
  const Reply held = reply;
  if (reply) _replies[request.id] = std::move(reply);
  auto list = _pending;
  list.push_back(request);
  setPending(std::move(list));
  requested.notify(request);

  std::weak_ptr<PermissionBroker*> weak = _self;
  if (request.hasQuestions()) {
    stopHold(request.id);
    _holds[request.id] = _mainThread.asyncAfter(_questionHold, [weak, id = request.id] {
      if (auto self = weak.lock()) (*self)->handToTerminal(id);
    });
  }
  // Last, because a hook tool that is already gone runs the handler at once.
  if (held)
    held->setPeerGoneHandler([weak, id = request.id] {
      if (auto self = weak.lock()) (*self)->peerGone(id);
    });
}

std::optional<PermissionBroker::Pending>
PermissionBroker::findPending(const ossel::Uuid& sessionId) const {
  const auto it = std::find_if(_pending.begin(), _pending.end(),
                               [&](const Pending& p) { return p.sessionId == sessionId; });
  if (it == _pending.end()) return std::nullopt;
  return *it;
}

std::optional<PermissionBroker::Shown>
PermissionBroker::shownRequest(const ossel::Uuid& sessionId) const {
  const Pending* oldest = nullptr;
  for (const Pending& p : _pending) {
    if (p.sessionId != sessionId) continue;
    if (!p.inTerminal && holdsReply(p.id)) return Shown{p, true};
    if (!oldest) oldest = &p;
  }
  if (!oldest) return std::nullopt;
  return Shown{*oldest, false};
}

bool PermissionBroker::respond(std::string_view id, PermissionDecision decision, Done done) {
  const Pending* found = find(id);
  if (!found) return false;
  Pending request = *found;
  if (request.inTerminal) {
    // In the terminal an allow would need answers; a deny dismisses the picker. Nothing here
    // reaches the prompt of a permission or plan.
    if (decision == PermissionDecision::allow || !request.hasQuestions()) return false;
    if (onTerminalAnswer) onTerminalAnswer(request, {QuestionPickerKeys::Step::key(kEscapeKey)});
    request.decision = decision;
    resolve(std::move(request));
    if (done) done(true);
    return true;
  }
  // An allow without answers would reach the agent as no answer at all while everyone is told
  // the question was answered.
  if (decision == PermissionDecision::allow && request.hasQuestions()) return false;
  if (!holdsReply(id)) return false;
  const bool passPlan = request.plan && decision == PermissionDecision::allow;
  auto input = passPlan ? request.toolInput : std::nullopt;
  return sendAndResolve(std::move(request), {decision, std::move(input)}, std::move(done));
}

bool PermissionBroker::approvePlan(std::string_view id,
                                   std::optional<ossel::ClaudePermissionMode> mode, Done done) {
  const Pending* found = find(id);
  if (!found || !found->plan || !holdsReply(id)) return false;
  auto input = found->toolInput;
  return sendAndResolve(*found, {PermissionDecision::allow, std::move(input), mode},
                        std::move(done));
}

bool PermissionBroker::keepPlanning(std::string_view id, std::optional<std::string_view> message,
                                    Done done) {
  const Pending* found = find(id);
  if (!found || !found->plan || !holdsReply(id)) return false;
  return sendAndResolve(*found,
                        {PermissionDecision::deny, std::nullopt, std::nullopt,
                         std::string(message.value_or(keepPlanningMessage))},
                        std::move(done));
}

bool PermissionBroker::answerQuestions(std::string_view id, const std::vector<std::string>& answers,
                                       Done done) {
  const Pending* found = find(id);
  if (!found) return false;
  Pending request = *found;
  if (!request.inTerminal) {
    if (!holdsReply(id) || !request.toolInput) return false;
    auto input = inputWithAnswers(*request.toolInput, answers);
    if (!input) return false;
    return sendAndResolve(std::move(request), {PermissionDecision::allow, std::move(input)},
                          std::move(done));
  }
  const auto steps = QuestionPickerKeys::steps(
      request.questions.value_or(std::vector<ossel::AskQuestion>{}), answers);
  if (!steps) return false;
  if (onTerminalAnswer) onTerminalAnswer(request, *steps);
  request.decision = PermissionDecision::allow;
  resolve(std::move(request));
  if (done) done(true);
  return true;
}

void PermissionBroker::handToTerminal(std::string_view id) {
  const Pending* found = find(id);
  if (!found || found->inTerminal) return;
  Pending request = *found;
  stopHold(id);
  if (auto reply = takeReply(id)) reply->send(std::nullopt);
  if (!request.hasQuestions()) {
    resolve(std::move(request));
    return;
  }
  auto list = _pending;
  for (auto& p : list)
    if (p.id == id) p.inTerminal = true;
  setPending(std::move(list));
}

void PermissionBroker::cancelSession(const ossel::Uuid& sessionId) {
  const auto snapshot = _pending;
  for (const auto& request : snapshot) {
    if (request.sessionId != sessionId) continue;
    if (auto reply = takeReply(request.id)) reply->send(std::nullopt);
    resolve(request);
  }
}

bool PermissionBroker::withdraw(std::string_view id) {
  const Pending* found = find(id);
  if (!found) return false;
  Pending request = *found;
  if (auto reply = takeReply(id)) reply->send(std::nullopt);
  resolve(std::move(request));
  return true;
}

std::optional<std::string>
PermissionBroker::inputWithAnswers(std::string_view toolInput,
                                   const std::vector<std::string>& answers) {
  // Ordered, so the agent gets its own input back in its own key order.
  auto object = nlohmann::ordered_json::parse(toolInput, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  const auto questions = object.find("questions");
  if (questions == object.end() || !questions->is_array()) return std::nullopt;

  std::vector<std::string> texts;
  for (const auto& question : *questions) {
    if (!question.is_object()) return std::nullopt;
    const auto text = question.find("question");
    if (text != question.end() && text->is_string()) texts.push_back(text->get<std::string>());
  }
  if (texts.empty() || texts.size() != questions->size() || texts.size() != answers.size())
    return std::nullopt;

  auto answerMap = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto answer = ossel::text::trimWhitespaceAndNewlines(answers[i]);
    if (answer.empty() || ossel::text::graphemeCount(answer) > kMaxAnswerLength)
      return std::nullopt;
    // Two questions with the same text: the first one's answer stays.
    if (!answerMap.contains(texts[i])) answerMap[texts[i]] = std::string(answer);
  }
  object["answers"] = std::move(answerMap);
  try {
    return object.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt; // an answer that is not valid UTF-8
  }
}

const PermissionBroker::Pending* PermissionBroker::find(std::string_view id) const {
  const auto it =
      std::find_if(_pending.begin(), _pending.end(), [&](const Pending& p) { return p.id == id; });
  return it == _pending.end() ? nullptr : &*it;
}

PermissionBroker::Reply PermissionBroker::takeReply(std::string_view id) {
  const auto it = _replies.find(id);
  if (it == _replies.end()) return nullptr;
  auto reply = std::move(it->second);
  _replies.erase(it);
  return reply;
}

void PermissionBroker::resolve(Pending request) {
  std::vector<Pending> rest;
  rest.reserve(_pending.size());
  std::copy_if(_pending.begin(), _pending.end(), std::back_inserter(rest),
               [&](const Pending& p) { return p.id != request.id; });
  // Whatever reply is still held leaves with the request (dropping it answers "ask").
  takeReply(request.id);
  stopHold(request.id);
  // Resolved first: its receivers (the session's owner moving the status on) run before the
  // list's receivers, which then never see a pane still waiting for a request that is gone.
  const bool changed = rest != _pending;
  _pending = std::move(rest);
  resolved.notify(request);
  if (changed) listChanged();
}

bool PermissionBroker::sendAndResolve(Pending request, agent::HookDecision decision, Done done) {
  const auto reply = takeReply(request.id);
  // The request waits listed, its reply taken, so a second answer is refused meanwhile.
  stopHold(request.id);
  // Set when the outcome is known before deliver returns.
  const auto known = std::make_shared<std::optional<bool>>();
  std::weak_ptr<PermissionBroker*> weak = _self;
  const PermissionDecision answer = *decision.decision;
  agent::HookReply::deliver(reply, std::move(decision),
                            [weak, request, answer, done = std::move(done), known](bool delivered) {
                              *known = delivered;
                              // Nobody is told of an answer whose broker has gone.
                              const auto self = weak.lock();
                              if (!self) return;
                              (*self)->delivered(request, answer, delivered);
                              if (done) done(delivered);
                            });
  return known->value_or(true);
}

void PermissionBroker::delivered(const Pending& request, PermissionDecision decision,
                                 bool delivered) {
  // Withdrawn meanwhile (its agent ended): nothing is left to settle.
  const Pending* found = find(request.id);
  if (!found) return;
  if (!delivered) {
    // Its hook tool ended without taking the answer: the agent asks in its own prompt, as
    // after any hook that ends unanswered, and whoever answered sees it waiting there.
    leaveToPrompt(request.id);
    return;
  }
  Pending resolved = *found;
  resolved.decision = decision;
  resolve(std::move(resolved));
}

void PermissionBroker::peerGone(std::string_view id) {
  // Only a request still waiting on its connection; a question in the terminal has none.
  const Pending* found = find(id);
  if (!found || !holdsReply(id)) return;
  takeReply(id);
  stopHold(id);
  leaveToPrompt(id);
}

void PermissionBroker::leaveToPrompt(std::string_view id) {
  // The hook ended without a decision (its time ran out, or it was killed): the agent asks in
  // its own prompt now, and only its transcript, its next hook or its end tells the answer.
  // Nobody would hear those of an agent that is not followed: its request goes.
  const Pending* found = find(id);
  if (!found) return;
  if (promptFollowed && !promptFollowed(*found)) {
    resolve(*found);
    return;
  }
  auto list = _pending;
  std::optional<Pending> left;
  for (auto& p : list) {
    if (p.id != id) continue;
    p.inTerminal = true;
    if (!p.hasQuestions()) left = p;
  }
  setPending(std::move(list));
  if (left) leftToPrompt.notify(*left);
}

void PermissionBroker::stopHold(std::string_view id) {
  const auto it = _holds.find(id);
  if (it == _holds.end()) return;
  it->second.cancel();
  _holds.erase(it);
}

} // namespace tavrin
