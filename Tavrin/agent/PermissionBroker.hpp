// PermissionBroker: holds every agent request that waits for a person (a tool permission, a
// question, a plan approval) with the agent's open hook connection, until exactly one answer is
// sent on it. The banner, notification actions and phones all answer through here; the first
// answer wins and later ones are refused as stale. A question nobody answers in time goes back
// to the agent's own prompt in the terminal and can still be answered there by keystrokes.
// A request whose hook tool hangs up first (its time ran out, or it was killed) is no answer:
// the agent asks in its own prompt, so the request stays listed as in the terminal, where only
// a question can still be answered (by keystrokes); its owner withdraws it once the agent went on.
#pragma once

#include "Ossel/protocol/AskQuestion.hpp"
#include "Ossel/protocol/ClaudeLaunchOptions.hpp"
#include "Ossel/protocol/PermissionPayloads.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Ossel/protocol/WireDate.hpp"
#include "Tavrin/agent/HookServer.hpp"
#include "Tavrin/agent/QuestionPickerKeys.hpp"
#include "Tavrin/base/Signal.hpp"
#include "Vantrel/core/sync/Executor.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

class PermissionBroker {
public:
  // One waiting request.
  struct Pending {
    std::string id; // string form of a random UUID; the key of notifications and phone messages
    ossel::Uuid sessionId;
    std::string tool; // "AskUserQuestion", "ExitPlanMode" or the tool that needs permission
    std::string summary;
    std::optional<ossel::PermissionDetail> detail;
    std::optional<std::vector<ossel::AskQuestion>> questions;
    std::optional<std::string> toolInput; // the tool's input object as compact JSON
    std::optional<ossel::PlanProposal> plan;
    // Handed back to the agent's own prompt: a question on its hold's end, any request whose
    // hook tool hung up without a decision.
    bool inTerminal = false;
    ossel::WireDate createdAt{};
    std::optional<ossel::PermissionDecision> decision; // set on the copy told to `resolved`

    bool hasQuestions() const { return questions && !questions->empty(); }
    bool operator==(const Pending&) const = default;
  };

  using Reply = std::shared_ptr<agent::HookReply>;
  // Runs once on the main thread with whether an accepted answer reached the agent.
  using Done = std::function<void(bool delivered)>;
  using Steps = std::vector<QuestionPickerKeys::Step>;

  static constexpr std::chrono::seconds defaultQuestionHold{285};
  static constexpr std::string_view keepPlanningMessage = "Keep planning.";

  // Everything runs on the main thread, and the question hold is a task on it.
  explicit PermissionBroker(vantrel::Executor& mainThread);
  ~PermissionBroker();
  PermissionBroker(const PermissionBroker&) = delete;
  PermissionBroker& operator=(const PermissionBroker&) = delete;

  // Told once for every request added.
  Signal<const Pending&> requested;
  // Told once for every request that leaves the list (answered, withdrawn or handed to the
  // agent's prompt for good), after any answer was sent, with its recorded decision. The list
  // no longer holds it, but pendingChanged is told only after every receiver of this one ran,
  // so the session's status has already left waiting by then.
  Signal<const Pending&> resolved;
  // Told whenever the list changes (views and phones read it).
  Signal<> pendingChanged;
  // Told once for a permission or plan whose hook tool hung up unanswered: it stays listed, but
  // only the agent's own prompt takes its answer now (phones drop it as settled). Told after
  // pendingChanged, with the list showing it in the terminal.
  Signal<const Pending&> leftToPrompt;
  // Whether the agent that asked is followed (its end, its next hook or its transcript settles
  // a request left to its prompt). When it is not, a hook tool that hangs up unanswered takes
  // its request along: it leaves the list as withdrawn. Unset: every agent is followed.
  std::function<bool(const Pending&)> promptFollowed;
  // Asks the owner to type keystrokes into the request's terminal.
  std::function<void(const Pending&, const Steps&)> onTerminalAnswer;

  // Holds pendingChanged back while the returned handle lives (the list itself changes at
  // once): an owner that withdraws requests and then moves the session's status tells the
  // list's receivers once, after both, so none sees a session waiting for a request that went.
  [[nodiscard]] std::shared_ptr<void> holdChanges();

  // Waiting requests in order of arrival.
  const std::vector<Pending>& pending() const { return _pending; }
  // Stores the list; an equal list changes nothing and notifies nobody.
  void setPending(std::vector<Pending> pending);
  // Whether the request's hook connection is still held.
  bool holdsReply(std::string_view id) const { return _replies.contains(id); }

  std::chrono::nanoseconds questionHold() const { return _questionHold; }
  // Applies to questions added from now on.
  void setQuestionHold(std::chrono::nanoseconds hold) { _questionHold = hold; }

  // Appends the request and keeps its reply; a question starts its hold.
  void add(Pending request, Reply reply);
  // The oldest request of the session.
  std::optional<Pending> findPending(const ossel::Uuid& sessionId) const;

  // The request a pane shows, and whether Allow and Deny reach it: the oldest one still held in
  // its hook (answerable), else the oldest one left to the agent's own prompt.
  struct Shown {
    Pending request;
    bool answerable = false;
    bool operator==(const Shown&) const = default;
  };
  std::optional<Shown> shownRequest(const ossel::Uuid& sessionId) const;

  // Each answer returns whether it was accepted: false for an id no longer listed (answered
  // elsewhere, cancelled or never issued), for a request already being answered, and for an
  // answer that does not fit the request, which then stays waiting. An accepted answer for a
  // held request is delivered off the main thread: the request stays listed until the hook
  // tool confirmed it (then it is resolved with the decision) or did not take it (it had
  // ended, or ended before reading it: the request goes to the agent's own prompt, as when its
  // hook tool hangs up); `done` then hears which. An outcome known at once is returned: false
  // when it was not delivered.
  //
  // Allow or deny. Allow is refused for a question (it needs answers); deny of a question in
  // the terminal types ESC, and a permission or plan in the terminal takes no answer here.
  // Allow of a plan passes the plan on unchanged.
  bool respond(std::string_view id, ossel::PermissionDecision decision, Done done = {});
  // Allows a plan, optionally switching the session's permission mode.
  bool approvePlan(std::string_view id, std::optional<ossel::ClaudePermissionMode> mode,
                   Done done = {});
  // Denies a plan with a message for the agent ("Keep planning." when none).
  bool keepPlanning(std::string_view id, std::optional<std::string_view> message, Done done = {});
  // One answer per question, in question order: sent as the tool's input with "answers", or
  // typed into the picker once the question is in the terminal.
  bool answerQuestions(std::string_view id, const std::vector<std::string>& answers,
                       Done done = {});
  // Sends "ask" so the agent asks in its own terminal. A question stays listed (in the
  // terminal); any other request leaves the list with no decision.
  void handToTerminal(std::string_view id);
  // Sends "ask" on every request of the session and drops them, in list order.
  void cancelSession(const ossel::Uuid& sessionId);
  // Sends "ask" and drops the request, a question in the terminal too: the agent settled it in
  // its own prompt. False when it is no longer listed.
  bool withdraw(std::string_view id);

  // The tool input with a member "answers" mapping each question's text to its trimmed answer,
  // as compact JSON; absent when the input has no such questions or the answers do not fit.
  static std::optional<std::string> inputWithAnswers(std::string_view toolInput,
                                                     const std::vector<std::string>& answers);

private:
  const Pending* find(std::string_view id) const;
  Reply takeReply(std::string_view id);
  void resolve(Pending request);
  // Delivers on the request's reply; once known, resolves it with the decision when delivered,
  // or leaves it to the agent's prompt when the hook tool had gone.
  bool sendAndResolve(Pending request, agent::HookDecision decision, Done done);
  void delivered(const Pending& request, ossel::PermissionDecision decision, bool delivered);
  void peerGone(std::string_view id);
  // A request whose hook tool ended unanswered: in the terminal from now on, or gone when its
  // agent is not followed.
  void leaveToPrompt(std::string_view id);
  void stopHold(std::string_view id);

  void listChanged();

  vantrel::Executor& _mainThread;
  int _changesHeld = 0;
  bool _changedWhileHeld = false;
  std::vector<Pending> _pending;
  std::map<std::string, Reply, std::less<>> _replies;
  std::map<std::string, vantrel::DelayedWork, std::less<>> _holds;
  std::chrono::nanoseconds _questionHold = defaultQuestionHold;
  // Timers hold this weakly, so one that fires after the broker is gone does nothing.
  std::shared_ptr<PermissionBroker*> _self;
};

} // namespace tavrin
