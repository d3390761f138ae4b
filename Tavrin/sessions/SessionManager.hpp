// SessionManager: the application's one model object. It holds the sidebar's workspaces with
// their pane layouts, the record of every pane, the folders and the selection, owns each pane's
// process object, announces its changes on its signals, and saves workspaces.json.
//
// Main thread only. Tracked properties (those a view shows) are told on `changed` when they
// change; their setters compare first and stay silent for an equal value.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Ossel/protocol/FolderRecords.hpp"
#include "Ossel/protocol/Result.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Ossel/protocol/WireDate.hpp"
#include "Ossel/protocol/WorkspaceRecords.hpp"
#include "Tavrin/agent/ClaudeModeScanner.hpp"
#include "Tavrin/agent/HookServer.hpp"
#include "Tavrin/agent/ImagePreparer.hpp"
#include "Tavrin/agent/PermissionBroker.hpp"
#include "Tavrin/agent/Settings.hpp"
#include "Tavrin/agent/TranscriptTailer.hpp"
#include "Tavrin/base/Signal.hpp"
#include "Tavrin/sessions/AppPaths.hpp"
#include "Tavrin/sessions/DesktopServices.hpp"
#include "Tavrin/sessions/DroppedContent.hpp"
#include "Tavrin/sessions/LaunchedAgent.hpp"
#include "Tavrin/sessions/PTYSession.hpp"
#include "Tavrin/sessions/PaneTerminal.hpp"
#include "Tavrin/sessions/SessionError.hpp"
#include "Tavrin/sessions/ShellMarker.hpp"
#include "Tavrin/sessions/Workspace.hpp"
#include "Tavrin/sessions/WorkspaceStore.hpp"
#include "Vantrel/core/sync/ClosableExecutor.hpp"
#include "Vantrel/core/sync/Executor.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

class SnapshotWriter;

// What to run in a pane: the program, its arguments (argv[0] excluded) and its environment
// (each "NAME=value"; absent: the engine's default child environment).
struct PaneCommand {
  std::string executable;
  std::vector<std::string> arguments;
  std::optional<std::vector<std::string>> environment;
};

// A tool use the agent's transcript records: its id, the tool and its input as compact JSON.
struct TranscriptToolUse {
  std::string id;
  std::string tool;
  std::string input;
};

// Agent panes the quit confirmation asks about: those at work (running, or held in a hook for
// the user's answer) and those asking the user in the agent's own prompt.
struct AgentsAtWork {
  int working = 0;
  int waiting = 0;
  bool operator==(const AgentsAtWork&) const = default;
};

// A pane command, or the user-facing text of why it could not be built.
using PaneCommandResult = ossel::Result<PaneCommand, std::string>;

class SessionManager {
public:
  // The tracked properties, named for `changed`.
  enum class Property : std::uint8_t {
    workspaces,
    sessions,
    folders,
    collapsedFolderIds,
    selectedWorkspaceId,
    exited,
    recentlyClosed,
    remoteSizes,
    inputNotices,
  };
  using Transform = std::function<ossel::AgentSession(const ossel::AgentSession&)>;
  // Makes the terminal a new pane shows its child in.
  using TerminalFactory = std::function<std::shared_ptr<PaneTerminal>(const ossel::Uuid&)>;
  using WallClock = std::function<ossel::WireDate()>;

  // `mainThread` delivers every pane's output and exit; it must outlive the manager and the
  // children it started.
  SessionManager(vantrel::Executor& mainThread, AppPaths paths);
  ~SessionManager();
  SessionManager(const SessionManager&) = delete;
  SessionManager& operator=(const SessionManager&) = delete;

  // ----- Signals --------------------------------------------------------------------------------
  // Each change is announced once, on one of these. Receivers (the window, the notifier, the
  // phone bridge, the activity feed) run synchronously on the main thread in the order they
  // connected; one may call back into the manager and then sees the state after the change.

  // A tracked property changed (the window and the menus read them again).
  Signal<Property> changed;
  // The stored record of a pane changed; `previous` is the record it replaced.
  Signal<const ossel::AgentSession&, const std::optional<ossel::AgentSession>&> sessionUpdated;
  // A pane was closed; everything about it is gone by then.
  Signal<const ossel::Uuid&> sessionClosed;
  // A chunk of a pane's output, after the manager's own scanners saw it.
  Signal<const ossel::Uuid&, std::span<const std::uint8_t>> sessionOutput;
  // The permission broker holds a new request, question or plan approval.
  Signal<const PermissionBroker::Pending&> permissionRequested;
  // After every save attempt, whether the file was written or not.
  Signal<const std::vector<Workspace>&> workspacesSaved;

  // ----- State ----------------------------------------------------------------------------------

  const std::vector<Workspace>& workspaces() const { return _workspaces; }
  void setWorkspaces(std::vector<Workspace> workspaces);
  const std::map<ossel::Uuid, ossel::AgentSession>& sessions() const { return _sessions; }
  std::optional<ossel::AgentSession> session(const ossel::Uuid& id) const;
  const std::vector<ossel::WorkspaceFolder>& folders() const { return _folders; }
  void setFolders(std::vector<ossel::WorkspaceFolder> folders);
  const std::set<ossel::Uuid>& collapsedFolderIds() const { return _collapsedFolderIds; }
  void setCollapsedFolderIds(std::set<ossel::Uuid> ids);
  const std::optional<ossel::Uuid>& selectedWorkspaceId() const { return _selectedWorkspaceId; }
  // Stores the selection (silently when unchanged); in every case a selected unread workspace
  // then loses its unread mark, which saves.
  void setSelectedWorkspaceId(std::optional<ossel::Uuid> id);
  // Panes whose child ended and was not started again.
  const std::set<ossel::Uuid>& exited() const { return _exited; }
  // Panes whose program stopped reading a paste, with the line the pane shows about it.
  const std::map<ossel::Uuid, std::string>& inputNotices() const { return _inputNotices; }
  void dismissInputNotice(const ossel::Uuid& sessionId);
  const std::vector<ClosedWorkspace>& recentlyClosed() const { return _recentlyClosed; }
  void setRecentlyClosed(std::vector<ClosedWorkspace> entries);
  bool isClosingWorkspace() const { return _isClosingWorkspace; }
  void setClosingWorkspace(bool closing) { _isClosingWorkspace = closing; }
  // Terminal sizes imposed by viewing phones.
  const std::map<ossel::Uuid, PaneDimensions>& remoteSizes() const { return _remoteSizes; }
  void setRemoteSizes(std::map<ossel::Uuid, PaneDimensions> sizes);
  // The agent's transcript file and conversation id of an agent pane, as its hooks report them.
  std::optional<std::string> transcriptPath(const ossel::Uuid& id) const;
  void setTranscriptPath(const ossel::Uuid& id, std::string path);
  std::optional<std::string> claudeSessionId(const ossel::Uuid& id) const;
  void setClaudeSessionId(const ossel::Uuid& id, std::string conversationId);

  // Whether a phone is paired or online; answers false until the application replaces it.
  std::function<bool()> hasPairedPhone = [] { return false; };

  // Pending permission requests, questions and plan approvals; made with the manager and never
  // replaced. Its new requests are announced on permissionRequested; the manager hears
  // its resolved requests first, having connected first.
  PermissionBroker& permissions() { return *_permissions; }
  const AppPaths& paths() const { return _paths; }
  WorkspaceStore& store() { return _store; }
  vantrel::Executor& mainThread() const { return _mainThread; }

  // ----- Pane records ---------------------------------------------------------------------------

  // Replaces a pane's record with transform(old). Nothing happens when there is no record or the
  // new record equals the old one (update time included). Otherwise it is announced on
  // sessionUpdated (only there: `changed` stays silent for it), and a workspace that is neither
  // selected nor unread is marked unread when the pane newly needs attention (waitingPermission,
  // waitingInput, done, error).
  void updateSession(const ossel::Uuid& id, const Transform& transform);
  // The same with changes applied by AgentSession::updating at the current time.
  void updateSession(const ossel::Uuid& id, const ossel::AgentSession::Changes& changes);

  // The wall clock records are stamped with; replaceable for tests.
  ossel::WireDate now() const { return _wallClock(); }
  void setWallClock(WallClock clock) { _wallClock = std::move(clock); }

  // ----- Queries and small workspace helpers ----------------------------------------------------

  // Every pane record, workspace by workspace in leaf order; leaves without a record skipped.
  std::vector<ossel::AgentSession> allSessions() const;
  // Agent panes at work and waiting in the agent's own prompt; shells do not count.
  AgentsAtWork agentsAtWork() const;
  // The same records in the same order, visited in place.
  void forEachSession(const std::function<void(const ossel::AgentSession&)>& visit) const;
  // The first workspace whose layout holds the pane.
  std::optional<Workspace> workspaceContaining(const ossel::Uuid& sessionId) const;
  std::optional<Workspace> selectedWorkspace() const;
  // Makes the pane its workspace's focused pane (not saved by itself).
  void focusPane(const ossel::Uuid& sessionId);
  std::shared_ptr<PTYSession> pty(const ossel::Uuid& sessionId) const;
  // The most urgent status among the workspace's panes: waitingPermission, error,
  // waitingInput, running, done, idle; idle when it has no records.
  ossel::AgentStatus workspaceStatus(const Workspace& workspace) const;
  // What is kept of a pane to start it again; absent when it has no record.
  std::optional<SavedPane> savedPane(const ossel::Uuid& sessionId) const;
  // Puts `workspace` in place of every workspace with its id (not saved by itself).
  void replaceWorkspace(const Workspace& workspace);
  // Sets a workspace's unread mark and saves when that changed it.
  void setUnread(const ossel::Uuid& workspaceId, bool unread);

  // ----- Saving ---------------------------------------------------------------------------------

  // The state that workspaces.json keeps.
  WorkspaceSnapshot snapshot() const;
  // Announces workspacesSaved and has the snapshot written: it is taken on a
  // later turn of the main thread (the saves of one turn share it) and written on the writer's
  // thread, newest first (a failure is logged).
  void save();
  // Returns once every save so far is on disk; the manager's destruction does this too.
  void flushSaves();
  const SnapshotWriter& snapshotWriter() const { return *_writer; }

  // ----- Panes ----------------------------------------------------------------------------------

  // Without a factory panes run on headless terminals.
  void setTerminalFactory(TerminalFactory factory) { _terminalFactory = std::move(factory); }
  void setDesktopServices(std::shared_ptr<DesktopServices> desktop) {
    _desktop = std::move(desktop);
  }

  // Launching without building the command: stores the record (nothing is announced yet),
  // gives the pane a new process object wired to this manager (replacing an earlier one), and
  // starts the command in the record's folder. The pane then becomes idle (an agent pane takes
  // its launch permission mode, default when none); a command that could not be built or
  // started leaves it in error with the failure's text.
  void startPane(const ossel::AgentSession& record, const PaneCommandResult& command);

  // ===== Restoring, pane and workspace operations, folders, recently closed ===================
  // (SessionManagerWorkspaces.cpp and SessionManagerFolders.cpp)

  // Builds a pane's command (hook settings, account, the conversation to resume) and starts it
  // with startPane; the pane launcher installs it. Unset: panes are stored and fail to start.
  std::function<void(const ossel::AgentSession&, const std::optional<std::string>& resumeId)>
      launchPane;
  // The account a new agent pane may use; the pane launcher installs it. Unset: none for a
  // shell, the requested one for an agent.
  std::function<std::optional<ossel::Uuid>(ossel::AgentKind, const std::optional<ossel::Uuid>&)>
      resolveAccountId;
  // Whether splitting the pane along the axis leaves every pane its least size on the screen;
  // the main window installs it and splitPane asks it, whoever asks for the split (keys, menu,
  // pane header or phone). Unset: every split has room.
  std::function<bool(const ossel::Uuid& pane, SplitAxis axis)> splitHasRoom;

  // Starts the record's pane through launchPane (or fails it when none is installed).
  void launch(const ossel::AgentSession& record, const std::optional<std::string>& resumeId);

  // Rebuilds folders, the recently closed list, the workspaces with a record for each saved
  // pane, and the selection from workspaces.json. The selected workspace's panes start at once;
  // the others start one per turn of the event loop (the selected workspace's first; not while
  // held), and a workspace that gets selected meanwhile starts its panes before the selection
  // is announced. Quitting (stopAllChildren) drops the panes still waiting.
  // Call once at start-up, after the hook server listens. A missing or unreadable file
  // restores nothing.
  void restore();
  // Restored panes waiting for their turn to start.
  std::size_t panesWaitingToStart() const { return _waitingStarts.size(); }
  // Restored panes that had their turn and whose child has not been started yet (it starts off
  // the main thread).
  std::size_t restoredChildrenStarting() const { return _restoredChildrenStarting.size(); }
  // Whether the quit has stopped every child: no pane starts any more.
  bool stoppingAll() const { return _stoppingAll; }
  // Told once no restored pane waits any more (each one's child started or failed, or the
  // pane was closed or restored anew).
  Signal<> restoredPanesStarted;
  // Pause before each waiting pane's start.
  static constexpr std::chrono::milliseconds waitingStartPause{1};
  // While restored panes start, each started child's session yields to the rest of the
  // desktop, this application's window included: forty login shells starting at once would
  // otherwise take the processors from it for tens of milliseconds at a time. Set back to 0
  // a while after the last one has started, once their start-up files have mostly run.
  static constexpr int restoredSessionNice = 10;
  static constexpr std::chrono::seconds restoredSessionsSettle{2};
  // A yielding child that prints more than this is past its start-up, doing work the user
  // asked for: it gets its usual share back at once. The window handles every byte it prints
  // whatever its share; yielding would only leave it behind on a busy machine.
  static constexpr std::size_t restoredOutputShareBack = 1 << 20;
  // While held, a waiting pane starts only when its workspace gets selected: the application
  // holds them until its window has first painted, so that paint waits for no child's start.
  void holdWaitingStarts();
  void releaseWaitingStarts();
  // Recreates one pane's record under its old id and launches it; an agent pane resumes its
  // conversation while the transcript file still exists.
  void restorePane(const SavedPane& saved);
  // The sidebar's canonical order: pinned loose workspaces, each folder's (pinned first),
  // unpinned loose ones; otherwise the order is kept. Not saved by itself.
  void arrangeWorkspaces();
  // Starts an exited (or any) pane again under its id, resuming as restorePane does; the old
  // process is asked to end and its exit is ignored.
  void relaunch(const ossel::Uuid& sessionId);
  // Asks the pane's child to end (closing, relaunching, quitting): a shell pane's is hung up on,
  // an agent pane's terminated. Its exit is reported as usual.
  void stopChild(const ossel::Uuid& sessionId);
  // At quit: every pane's child is ended as closing its pane ends it, all at once, and the
  // panes' process objects are let go so that each end runs its course meanwhile: a shell is hung
  // up on, hung up on again while it rests, and killed (its own process group and its
  // foreground job, never the jobs the user detached) only once it rests after that, or at
  // quitEndLimit from now. Their exits no longer mark a workspace unread, so the saved
  // workspaces stay as they were when the user quit.
  void stopAllChildren();
  // How long a quit lets the panes' children take to end, counted from stopAllChildren: long
  // enough for a shell that sleeps through its first hang-up and for one that writes a long
  // history on a busy machine for several seconds, short of what a logout waits for an
  // application before it kills it (systemd gives a stopping session 90 s by default, desktop
  // session managers tens of seconds). The windows are gone meanwhile.
  static constexpr std::chrono::milliseconds quitEndLimit{10000};
  // The application has begun to quit (stopAllChildren says so too): a pane's child that ends
  // from now on ends with the application, which is no error; its record keeps its status and
  // message. A termination signal says so at once, as the session that sent it may end the
  // panes' children before the quit stops them.
  void beginQuit() { _quitting = true; }
  bool quitting() const { return _quitting; }
  // Asked as a pane's child ends before beginQuit: whether the application was told to quit
  // though its main loop has not heard yet (a signal's handler ran).
  std::function<bool()> quitPending;

  // Why splitPane made no pane: the pane has no record or no workspace holds it, or
  // splitHasRoom said the screen has no room for another pane there.
  enum class SplitRefusal : std::uint8_t { unknownPane, noRoom };
  // A new pane beside `pane` in its workspace, with its folder and title, launched and focused;
  // saved. A refusal changes nothing.
  ossel::Result<ossel::AgentSession, SplitRefusal>
  splitPane(const ossel::Uuid& pane, SplitAxis axis, ossel::AgentKind agent);
  // Ends the pane's process, drops its record, requests and upload folder, repairs its
  // workspace's layout and focus (removing the workspace with its last pane, which is then
  // remembered as recently closed), announces sessionClosed and saves.
  void closeSession(const ossel::Uuid& sessionId);
  // Remembers the workspace with its panes as recently closed, then closes every pane.
  void closeWorkspace(const ossel::Uuid& workspaceId);
  // Trimmed and cut to 60 characters; panes titled like the workspace follow it. Saved.
  void renameWorkspace(const ossel::Uuid& workspaceId, std::string_view title);
  static constexpr std::size_t maxWorkspaceTitleLength = 60;
  // Stores the terminal font size preference, clamped to 9 ... 24 points; the panes' terminals
  // follow it. Not a workspace change: nothing is saved.
  void setFontSize(double size, Settings& defaults);

  // One sidebar command for one workspace; an unknown id does nothing.
  void applyWorkspaceAction(const ossel::WorkspaceCommand& command, const ossel::Uuid& workspaceId);
  // One folder command; for create the id is the new folder's.
  void applyFolderAction(const ossel::FolderCommand& command, const ossel::Uuid& folderId);
  void setFolderCollapsed(bool collapsed, const ossel::Uuid& folderId);
  // Drag and drop: the dragged workspace joins the target's folder just before it.
  void moveWorkspace(const ossel::Uuid& dragged, const ossel::Uuid& target);

  static constexpr std::size_t maxRecentlyClosed = 20;
  // Reopens the newest closed workspace, or the newest one with the id; absent when there is
  // none or none of its panes can be recreated.
  std::optional<Workspace> reopenClosedWorkspace(const std::optional<ossel::Uuid>& workspaceId);
  // Appends the workspace, recreates its panes that were saved, orders, selects and saves.
  void restoreClosedWorkspace(const Workspace& workspace,
                              const std::map<ossel::Uuid, SavedPane>& savedPanes);
  // The unpinned workspaces with at least one pane, every pane done or exited; in list order.
  std::vector<ossel::Uuid> finishedWorkspaceIds(const std::vector<Workspace>& workspaces) const;
  // Closes every finished workspace; returns how many.
  int closeFinishedWorkspaces();

private:
  // Stores a changed copy of the workspace; a changed pin moves it to the edge of its run.
  void updateWorkspace(const ossel::Uuid& workspaceId, const std::function<void(Workspace&)>& edit);
  std::optional<std::size_t> indexOfFolder(const ossel::Uuid& id) const;
  // The record a saved pane is restored with and the conversation it resumes.
  std::pair<ossel::AgentSession, std::optional<std::string>> restoredRecord(const SavedPane& saved);
  void startWaitingPane(std::size_t index);
  void startWaitingPanesOf(const ossel::Uuid& workspaceId);
  void scheduleWaitingStart();
  // Drops the pane from the waiting starts, telling restoredPanesStarted when it was the last.
  void forgetWaitingStart(const ossel::Uuid& id);
  // A restored pane's child started, failed or ended: it no longer waits.
  void restoredPaneSettled(const ossel::Uuid& id);
  // Logs and tells restoredPanesStarted once no restored pane waits.
  void reportRestoredStartsIfDone();

  struct WaitingStart {
    ossel::Uuid id;
    std::optional<std::string> resume;
    // Made a turn before the pane starts, so neither turn holds up the window for long.
    std::shared_ptr<PaneTerminal> terminal;
  };
  // The terminal made ahead for the pane starting now, taken by `startPane`.
  std::optional<std::pair<ossel::Uuid, std::shared_ptr<PaneTerminal>>> _madeAhead;
  std::vector<WaitingStart> _waitingStarts;
  // Restored panes whose process object was made and whose child has not started yet.
  std::set<ossel::Uuid> _restoredChildrenStarting;
  // Restored panes whose child's session yields until a while after the last restored child
  // has started (or it printed past restoredOutputShareBack), with the bytes each printed.
  std::map<ossel::Uuid, std::size_t> _yieldingChildren;
  // A waiting pane is being launched: its child starts yielding.
  bool _startingRestoredPane = false;
  bool _waitingStartScheduled = false;
  bool _waitingStartsHeld = false;

  // While restore rebuilds the model a save would write half of it: it waits for the end.
  bool _restoring = false;
  bool _stoppingAll = false;
  bool _quitting = false;
  bool _saveDuringRestore = false;
  bool _snapshotQueued = false;
  void handOverSnapshot();
  // ===== End of restoring, pane and workspace operations, folders, recently closed ============

public:
  // ===== Hook events, shell markers, typed text and drops ======================================
  // (SessionManagerHooks.cpp and SessionManagerText.cpp)

  // Every hook message the hook server accepts, with the held connection of a request that
  // waits for a decision (null for the others): records the transcript path and conversation
  // id, turns a waiting request into a pending one of the broker, withdraws the pane's older
  // requests when the agent has moved on, and moves the pane's status.
  void handleHook(const agent::HookMessage& message, std::shared_ptr<agent::HookReply> reply);
  // Looks the pane's git branch up again after the agent stopped; set by the owner of git
  // support. Unset: nothing is looked up.
  std::function<void(const ossel::Uuid&)> refreshGitBranch;
  // Pause between two keystrokes of an answer typed into the agent's question picker.
  static constexpr std::chrono::milliseconds pickerKeyPause{200};
  // An agent that ends with a failure this soon after its launch, before any hook of its own
  // and not on a signal, failed to start; the pane shows the error with Relaunch. Not found and
  // not executable (126, 127) fail at any time.
  static constexpr std::chrono::seconds agentStartWindow{10};
  // How often the transcripts of working agents are looked at for a turn the user interrupted
  // (the agent reports no hook for it).
  static constexpr std::chrono::seconds interruptionCheck{1};
  // How often an agent asking in its own prompt is looked at for a process it started: the
  // keys that answered may have gone where the pane cannot see them (a multiplexer's window).
  static constexpr std::chrono::milliseconds promptAnswerCheck{500};
  // A finished command that ran this long counts as long-running.
  static constexpr std::chrono::milliseconds longRunningCommand{20'000};
  // While a shell pane's line runs (its start was reported, its end not yet), the shell is
  // looked at this often; seen waiting in its line editor at two looks in a row, with all its
  // output read, it is back at its prompt and the line ends without a status (its hooks were
  // taken away, say). A status it reports later still reaches the line. While a command in a
  // process group of its own holds the terminal, the looks wait for the pane's next output
  // (the shell draws its prompt when it takes the terminal back).
  static constexpr std::chrono::milliseconds shellLookInterval{250};

  // Pause between a paste and its return key.
  static constexpr std::chrono::milliseconds returnKeyDelay{60};
  // Types the text as one paste (bracketed when the program asked for it), then the return key
  // returnKeyDelay later into whatever process the pane has then. Fails for a pane without a
  // process, and nothing is sent.
  std::optional<SessionError> sendText(std::string_view text, const ossel::Uuid& sessionId);
  // Types the dropped files' paths (or the path of a dropped image, saved in the pane's upload
  // folder and prepared for the agent), escaped for the shell, without a return key. True when
  // paths were typed.
  bool handleDrop(const DroppedContent& content, const ossel::Uuid& sessionId);
  void setImagePreparer(std::shared_ptr<ImagePreparer> preparer) {
    _imagePreparer = std::move(preparer);
  }
  // For a phone that starts watching the pane: the size it shows (the phone's own while one is
  // imposed) and the newest output.
  struct TerminalSnapshot {
    std::int64_t columns = 0;
    std::int64_t rows = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::optional<TerminalSnapshot> terminalSnapshot(const ossel::Uuid& sessionId) const;
  // Sets or clears the size a phone imposes on the pane; nothing for a pane without a process.
  void setRemoteSize(std::optional<PaneDimensions> size, const ossel::Uuid& sessionId);

private:
  struct RunningCommand {
    std::optional<std::string> command;
    vantrel::Executor::TimePoint started;
    // The shell said it edits a line for this command (zsh's vared): only the line's end or
    // the next line ends it.
    bool editingInLine = false;
  };
  // A shell pane's line: started, ended with the status the shell reported or without one
  // (absent), ended by the application's own look at the shell.
  void startShellLine(const ossel::Uuid& id, const std::optional<std::string>& command);
  void finishShellLine(const ossel::Uuid& id, std::optional<std::int32_t> exitCode);
  void closeUnreportedLine(const ossel::Uuid& id);
  // Shows the line's end: its summary with a status, the plain shell without one.
  void showShellLineEnd(const ossel::Uuid& id, const RunningCommand& line,
                        std::optional<std::int32_t> exitCode);
  // The looks at the pane's shell while its line runs (see shellLookInterval).
  void watchShellLine(const ossel::Uuid& id);
  void scheduleShellLook(const ossel::Uuid& id);
  // The pane printed: looks that waited for another process group to let go of the terminal
  // go on.
  void shellPrinted(const ossel::Uuid& id);
  void lookAtShell(const ossel::Uuid& id);
  void stopWatchingShell(const ossel::Uuid& id);
  // The pane's child ended, was replaced or closed: its lines are no longer followed.
  void forgetShellLines(const ossel::Uuid& id);

  // Whether a hook reported by the agent process `agentPid` comes from the pane's own agent
  // (see paneAgentProcess), which is then remembered (and set in `process`); a hook tool that
  // reports no process is taken at its word.
  bool isPaneAgent(const ossel::Uuid& id, const std::optional<std::int64_t>& agentPid,
                   std::optional<AgentProcess>& process);
  // `agent`: the agent that asks, when known.
  void handlePermissionHook(const agent::ClaudeHookEvent& event, const ossel::AgentSession& session,
                            std::shared_ptr<agent::HookReply> reply,
                            const std::optional<AgentProcess>& agent, bool followed);
  void onTerminalAnswer(const PermissionBroker::Pending& pending,
                        const PermissionBroker::Steps& steps);
  void typePickerStep(const ossel::Uuid& sessionId,
                      std::shared_ptr<const PermissionBroker::Steps> steps, std::size_t index);
  // An OSC sequence the pane's terminal parsed: a shell pane's markers; of an agent pane only
  // the exit status its command line reports after its agent returns.
  void handleOscEvent(const ossel::Uuid& id, const vantrel::TerminalOscEvent& event,
                      ossel::AgentKind launchedKind);
  void agentExited(const ossel::Uuid& id, std::int32_t exitCode);
  // An agent the pane took as its own after its launch (the user started it by hand) has no
  // exit report: its process is watched, and its end settles what it left waiting.
  void watchAdoptedAgent(const ossel::Uuid& id, const AgentProcess& agent);
  void adoptedAgentExited(const ossel::Uuid& id, const AgentProcess& agent);
  // An agent that reported the process `agentPid` (whatever its parent: the pane's shell, a
  // terminal multiplexer's server, none after setsid), other than an agent pane's own, now
  // followed to its end; none when it cannot be told.
  // `known`: the list of the pane's agents it joins.
  std::optional<AgentProcess> followShellAgent(const ossel::Uuid& id,
                                               const std::optional<std::int64_t>& agentPid,
                                               std::vector<AgentProcess>& known);
  // Ends the agents of `known` whose process is gone or whose id went to a later process, as
  // their exit would: a new agent with a reused id comes after the old one's end.
  void endAgentsGone(const ossel::Uuid& id, const std::vector<AgentProcess>& known);
  // Whether the agent that asked the request holds the pane's terminal (its process group is
  // the terminal's foreground group), so the keys typed there reach its prompt.
  bool holdsTerminal(const ossel::Uuid& id, const PermissionBroker::Pending& request) const;
  // Withdraws what the agent asked; after the pane's last followed agent, the pane's status is
  // the shell's again.
  void shellAgentExited(const ossel::Uuid& id, const AgentProcess& agent);
  // Whether the pane's last message is still the one its agent's hooks set (forgotten here).
  bool agentMessageLeaves(const ossel::Uuid& id, const ossel::AgentSession& record);
  // While the pane's agent works, its transcript is looked at every interruptionCheck from
  // the end it had at `fromNow` on; a turn interrupted in the agent's own prompt then leaves
  // working, and a request the agent settled in its prompt is withdrawn (see checkTranscripts).
  // Each agent of the pane has its own watch.
  void watchForInterruption(const ossel::Uuid& id, const std::optional<AgentProcess>& agent,
                            bool fromNow, const std::optional<std::string>& path);
  // Runs `check` once, `after` from now, unless one is already waiting (`armed`).
  void armCheck(bool& armed, std::chrono::nanoseconds after, void (SessionManager::*check)());
  void armTranscriptCheck();
  void checkTranscripts();
  void forgetTranscriptWatches(const ossel::Uuid& id);
  // Withdraws the agent's request for the tool use its transcript recorded a result for.
  void toolUseSettled(const ossel::Uuid& id, const std::optional<AgentProcess>& agent,
                      const TranscriptToolUse& use, const std::vector<TranscriptToolUse>& open);
  // A permission or plan left to its agent's prompt is settled there once the agent acts on
  // it, whether or not the pane saw the keys: the agent starts a process (the allowed tool, or
  // the next one after a refusal) that it did not run when it began to ask, other than a hook
  // tool. Its agent's processes are looked at every promptAnswerCheck while it asks.
  void watchPromptAnswer(const PermissionBroker::Pending& pending);
  void armPromptAnswerCheck();
  void checkPromptAnswers();
  // Withdraws what the agent asked (only that agent's requests: another agent reporting to the
  // pane keeps its own) without moving the pane's status.
  void withdrawAgentRequests(const ossel::Uuid& id, const std::optional<AgentProcess>& agent);
  // The agent that asked the request, when known.
  std::optional<AgentProcess> requestOwner(const std::string& requestId) const;
  // Whether the agent that asked is followed to its end, so that a request left to its prompt
  // is withdrawn once it went on or ended; one that is not goes with its hook.
  bool followsAgentOf(const PermissionBroker::Pending& pending) const;
  void applyShellMarker(const ossel::Uuid& id, const ShellMarker& marker);
  // Writes dropped image data into the pane's upload folder and prepares it for the agent.
  ossel::Result<std::filesystem::path, std::string>
  storeDroppedImage(std::span<const std::uint8_t> data, std::string_view type,
                    const ossel::Uuid& sessionId);

  struct AgentStart {
    vantrel::Executor::TimePoint launched;
    bool reported = false; // a hook of the agent arrived: it started
  };
  // Each agent pane's launched agent, until its exit is reported.
  std::map<ossel::Uuid, AgentStart> _agentStarts;
  // The agents each pane's hooks came from since its launch, for telling them from nested ones.
  std::map<ossel::Uuid, std::vector<AgentProcess>> _paneAgents;
  // The other agents that report to an agent pane (one in a multiplexer, one its agent started),
  // each followed to its end.
  std::map<ossel::Uuid, std::vector<AgentProcess>> _visitingAgents;
  struct TranscriptWatch {
    std::string path;
    // Where reading stands: only what is appended after the watch began counts.
    TranscriptTailer::ReadState read;
    // Tool uses recorded since the watch began that have no result yet, oldest first.
    std::vector<TranscriptToolUse> openToolUses;
  };
  // What a waiting request is for, to find its tool use in the transcript; by request id.
  struct RequestedToolUse {
    std::string tool;
    std::optional<std::string> toolUseId;
    std::optional<std::string> input;  // compact JSON
    std::optional<AgentProcess> agent; // the agent that asked, when known
    // Its agent's end, next hook or transcript is heard of: the pane's launched agent, or one
    // whose process is known.
    bool followed = false;
  };
  // The last message each pane's agent set through its hooks.
  std::map<ossel::Uuid, std::string> _agentMessages;
  std::map<std::string, RequestedToolUse> _requestedToolUses;
  // By pane and agent.
  std::map<std::pair<ossel::Uuid, std::optional<AgentProcess>>, TranscriptWatch> _transcriptWatches;
  bool _transcriptCheckArmed = false;
  // Agents asking in their own prompt, by pane and agent, with the processes they ran that are
  // not the answer (those they ran when they began to ask, and hook tools).
  std::map<std::pair<ossel::Uuid, AgentProcess>, std::set<AgentProcess>> _promptedAgents;
  bool _promptAnswerCheckArmed = false;
  std::map<ossel::Uuid, RunningCommand> _runningCommands;
  // The line the application ended without a status, until the pane's next line starts.
  std::map<ossel::Uuid, RunningCommand> _closedCommands;
  struct ShellWatch {
    vantrel::DelayedWork look;
    bool scheduled = false;
    // Another process group held the terminal at the last look: the next output looks again.
    bool awaitsOutput = false;
    int editingLooks = 0; // looks in a row that saw the shell waiting in its line editor
  };
  std::map<ossel::Uuid, ShellWatch> _shellWatches;
  std::shared_ptr<ImagePreparer> _imagePreparer;
  // ===== End of hook events, shell markers, typed text and drops ===============================

private:
  void notify(Property property);
  void onPermissionRequest(const PermissionBroker::Pending& pending);
  // A request left the broker: the pane runs again once none of its requests waits.
  void permissionLeft(const PermissionBroker::Pending& pending);
  // Hands back every request of the pane without moving its status.
  void withdrawRequests(const ossel::Uuid& sessionId);
  // The session's status as its agent's end leaves it.
  void applyAgentEnd(const ossel::Uuid& sessionId, const ossel::WireDate& at);
  bool _withdrawingRequests = false;
  void selectedWorkspaceDidChange();
  std::optional<std::size_t> indexOfWorkspace(const ossel::Uuid& id) const;

  void handleOutput(const ossel::Uuid& id, std::span<const std::uint8_t> bytes,
                    ossel::AgentKind launchedKind);
  void scanPermissionMode(const ossel::Uuid& id, std::span<const std::uint8_t> bytes);
  // Input the user typed into the pane (the terminal's own replies are not).
  void handleInput(const ossel::Uuid& id, std::span<const std::uint8_t> bytes);
  void handleResize(const ossel::Uuid& id, std::int64_t columns, std::int64_t rows);
  void handleExit(const PTYSession& pane, std::optional<std::int32_t> exitCode);
  // The pane shows an error status with the failure as its last message.
  void markLaunchFailed(const ossel::Uuid& id, const std::string& description);
  void paneLaunchFailed(PTYSession& pane, const vantrel::LocalProcessError& error);

  vantrel::Executor& _mainThread;
  // Handed to process objects, whose threads can outlive the manager; closed when it goes.
  std::shared_ptr<vantrel::ClosableExecutor> _sharedMainThread;
  std::unique_ptr<PermissionBroker> _permissions;
  AppPaths _paths;
  WorkspaceStore _store;
  std::unique_ptr<SnapshotWriter> _writer;

  std::vector<Workspace> _workspaces;
  std::map<ossel::Uuid, ossel::AgentSession> _sessions;
  std::vector<ossel::WorkspaceFolder> _folders;
  std::set<ossel::Uuid> _collapsedFolderIds;
  std::optional<ossel::Uuid> _selectedWorkspaceId;
  std::set<ossel::Uuid> _exited;
  std::map<ossel::Uuid, std::string> _inputNotices;
  std::vector<ClosedWorkspace> _recentlyClosed;
  bool _isClosingWorkspace = false;
  std::map<ossel::Uuid, PaneDimensions> _remoteSizes;
  std::map<ossel::Uuid, std::shared_ptr<PTYSession>> _ptys;
  std::map<ossel::Uuid, std::string> _transcriptPaths;
  std::map<ossel::Uuid, std::string> _claudeSessionIds;
  std::map<ossel::Uuid, ClaudeModeScanner> _modeScanners;

  TerminalFactory _terminalFactory;
  std::shared_ptr<DesktopServices> _desktop;
  WallClock _wallClock;
  // Pane callbacks hold this weakly and do nothing once the manager is gone.
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

// The list with the entry first, without older entries of its workspace, at most 20 long.
std::vector<ClosedWorkspace> pushRecentlyClosed(ClosedWorkspace entry,
                                                const std::vector<ClosedWorkspace>& list);

// The pane's line when its program stopped reading a paste and the rest was given up.
std::string inputAbandonedText(std::size_t sentBytes, std::size_t droppedBytes);

// Agent panes whose status is running or waitingPermission, whether held in a hook or asking in
// the agent's own prompt (SessionManager::agentsAtWork tells the two apart); shells do not count.
int countWorkingAgents(const std::vector<ossel::AgentSession>& sessions);

} // namespace tavrin
