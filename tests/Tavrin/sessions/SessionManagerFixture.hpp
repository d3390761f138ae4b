// A session manager on a manual run loop with its files in a temporary folder, and an observer
// that writes every call into one shared journal.
#pragma once

#include "SessionsTestSupport.hpp"
#include "Tavrin/sessions/SessionManager.hpp"
#include "TestPaths.hpp"
#include "Vantrel/core/sync/ManualRunLoop.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::testing {

inline std::string statusName(ossel::AgentStatus status) {
  return std::string(ossel::wireName(status));
}

// Writes every announcement of the manager it follows into a journal.
class JournalObserver final {
public:
  // The journal is shared, so several observers can write into one list and the order of calls
  // between them stays visible; the name at the start of a line tells them apart.
  JournalObserver(std::string name, std::shared_ptr<std::vector<std::string>> journal)
      : _name(std::move(name)), _journal(std::move(journal)) {}

  // Has `observer` hear every announcement of `manager`, for the manager's life.
  static void follow(SessionManager& manager, const std::shared_ptr<JournalObserver>& observer) {
    // The connected functions hold the shared pointer by value, which keeps the observer alive
    // even if the test drops its own.
    manager.sessionUpdated.connect([observer](const ossel::AgentSession& session,
                                              const std::optional<ossel::AgentSession>& previous) {
      observer->sessionDidUpdate(session, previous);
    });
    manager.sessionClosed.connect([observer](const ossel::Uuid&) { observer->sessionDidClose(); });
    // Terminal bytes are gathered in `output` instead of the journal, so text arriving in several
    // pieces reads as one string.
    manager.sessionOutput.connect(
        [observer](const ossel::Uuid&, std::span<const std::uint8_t> bytes) {
          observer->output.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        });
    manager.permissionRequested.connect([observer](const PermissionBroker::Pending& pending) {
      observer->_journal->push_back(observer->_name + " permission " + pending.tool);
    });
    // Just the number of workspaces is recorded. The folder tests count saves by searching for the
    // word between the spaces, so its wording must stay in step with their saves().
    manager.workspacesSaved.connect([observer](const std::vector<Workspace>& workspaces) {
      observer->_journal->push_back(observer->_name + " workspaces " +
                                    std::to_string(workspaces.size()));
    });
  }

  void sessionDidUpdate(const ossel::AgentSession& session,
                        const std::optional<ossel::AgentSession>& previous) {
    _journal->push_back(_name + " update " + statusName(session.status()) + " from " +
                        (previous ? statusName(previous->status()) : "none"));
    // Runs after the line is written, so anything the hook sets off appears in the journal behind
    // the update that caused it.
    if (onUpdate) onUpdate(session);
  }
  void sessionDidClose() { _journal->push_back(_name + " close"); }

  std::function<void(const ossel::AgentSession&)> onUpdate;
  std::string output;

private:
  std::string _name;
  std::shared_ptr<std::vector<std::string>> _journal;
};

class SessionManagerFixture : public ::testing::Test {
protected:
  SessionManagerFixture() : manager(loop, pathsIn(folder.path())) {
    // Every record update gets its own second.
    manager.setWallClock([this] {
      // Incremented before use, so the first reading is 1'700'000'001 and two readings are never
      // equal.
      return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + ++_ticks));
    });
  }

  // Observers made here share the fixture's journal. The result may be ignored when a test needs
  // neither `onUpdate` nor `output`.
  std::shared_ptr<JournalObserver> observe(const std::string& name) {
    auto observer = std::make_shared<JournalObserver>(name, journal);
    JournalObserver::follow(manager, observer);
    return observer;
  }

  // Starts out idle with the epoch as its time, which lies before any reading of the fixture's
  // clock.
  static ossel::AgentSession record(const ossel::Uuid& id, ossel::AgentKind kind,
                                    std::string cwd = "/tmp") {
    return ossel::AgentSession(
        id, "pane", std::move(cwd), kind, ossel::AgentStatus::idle, std::nullopt, std::nullopt, 80,
        24, std::chrono::system_clock::time_point(), std::nullopt, std::nullopt, std::nullopt);
  }

  // A pane record with a process object but no child (its command could not be built), moved
  // on to `status`.
  void addPane(const ossel::Uuid& id, ossel::AgentKind kind,
               ossel::AgentStatus status = ossel::AgentStatus::idle) {
    manager.startPane(record(id, kind), ossel::failure(std::string("not started in this test")));
    // Status and cleared message travel in one set of changes, so the pane is moved on by a single
    // updateSession call.
    ossel::AgentSession::Changes changes;
    changes.status = status;
    changes.lastMessage = ossel::FieldUpdate<std::string>::clear();
    manager.updateSession(id, changes);
  }

  static Workspace workspace(const ossel::Uuid& id, PaneNode layout) {
    Workspace w;
    w.id = id;
    w.title = "w";
    w.cwd = "/tmp";
    w.layout = std::move(layout);
    return w;
  }

  // Fills in the status alone, where addPane also clears the last message.
  void setStatus(const ossel::Uuid& id, ossel::AgentStatus status) {
    ossel::AgentSession::Changes changes;
    changes.status = status;
    manager.updateSession(id, changes);
  }

  // The order of these members matters: the manager is built from the loop and the folder's path,
  // so both must be declared before it. Destruction runs in reverse, so the manager goes while
  // they still exist.
  TemporaryFolder folder;
  LogRecorder log;
  vantrel::ManualRunLoop loop;
  SessionManager manager;
  std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();

private:
  int _ticks = 0;
};

} // namespace tavrin::testing
