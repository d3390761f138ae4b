// ActivityFeed: the persisted list of attention events (an agent needs permission, waits for
// input, finished, hit an error), newest first and capped, which the tray menu shows and lets
// the user mark read, jump to and clear. It hears every status change from the session manager,
// whether or not the pane is on screen. ActivityCounts: how many sessions wait for the user and
// how many work. Main thread only.
#pragma once

#include "Ossel/protocol/AgentSession.hpp"
#include "Ossel/protocol/Uuid.hpp"
#include "Ossel/protocol/WireDate.hpp"
#include "Tavrin/base/Signal.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

class SessionManager;

struct ActivityCounts {
  int waiting = 0; // waitingPermission, waitingInput or error
  int working = 0; // running

  ActivityCounts() = default;
  explicit ActivityCounts(std::span<const ossel::AgentSession> sessions);
  // Of every pane record the manager holds, read in place.
  explicit ActivityCounts(const SessionManager& manager);
  bool operator==(const ActivityCounts&) const = default;

private:
  void count(const ossel::AgentSession& session);
};

// Whether a status counts as waiting for the user (the badge counts the same set).
bool isWaitingStatus(ossel::AgentStatus status);

class ActivityFeed {
public:
  struct Item {
    ossel::Uuid id;
    ossel::Uuid sessionId;
    std::string title;
    std::string workspace;
    std::optional<std::string> detail;
    ossel::WireDate date{};
    bool isRead = false;

    bool operator==(const Item&) const = default;
  };

  using WorkspaceTitle = std::function<std::optional<std::string>(const ossel::AgentSession&)>;
  using Clock = std::function<ossel::WireDate()>;

  static constexpr std::size_t capacity = 200;

  // Loads the file when one is given. A file that exists but cannot be read or decoded is moved
  // aside as "<name>.unreadable-<UTC time>" before anything writes.
  ActivityFeed(WorkspaceTitle workspaceTitle, std::optional<std::filesystem::path> storeFile,
               Clock clock = {});

  const WorkspaceTitle workspaceTitle;
  const std::optional<std::filesystem::path>& storeFile() const { return _storeFile; }

  const std::vector<Item>& items() const { return _items; }
  // Stores the list and writes the file; `changed` is told only when the list differs.
  void setItems(std::vector<Item> items);
  std::size_t unreadCount() const;
  std::optional<Item> firstUnread() const;
  void markRead(const ossel::Uuid& itemId);
  void markAllRead();

  // Told after every change of the list.
  Signal<> changed;

  // What happened, by the new status and the pane's kind; nothing for idle and running.
  static std::optional<std::string> activityTitle(ossel::AgentStatus status, ossel::AgentKind kind);

  // Has `feed` hear every change and close of `manager`'s panes, for the manager's life.
  static void follow(SessionManager& manager, std::shared_ptr<ActivityFeed> feed);
  void sessionDidUpdate(const ossel::AgentSession& session,
                        const std::optional<ossel::AgentSession>& previous);
  void sessionDidClose(const ossel::Uuid& sessionId);

  // The file's form: a compact JSON array, keys in item order, dates in seconds since
  // 2001-01-01 UTC. Decoding rejects the whole list for one bad item.
  static std::string encode(const std::vector<Item>& items);
  static std::optional<std::vector<Item>> decode(std::string_view text);

private:
  void load();
  void write();

  std::optional<std::filesystem::path> _storeFile;
  Clock _clock;
  std::vector<Item> _items;
  // Set when an unreadable file could not be moved aside: writing would destroy it.
  bool _writeBlocked = false;
};

} // namespace tavrin
