// The tray's menu and status icon as plain values: which rows show, in what order, with what
// text, key equivalent and enabled state, and which symbol and count the icon carries. The
// widget end (Tavrin/app TrayIcon) only draws them and runs their actions.
#pragma once

#include "Ossel/protocol/Uuid.hpp"
#include "Ossel/protocol/WireDate.hpp"
#include "Tavrin/attention/ActivityFeed.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::tray {

enum class Action {
  none,
  stopUnityRemote,
  openItem, // mark the item read, then focus its pane
  showMainWindow,
  jumpToLatestUnread,
  markAllRead,
  clearAll,
  checkForUpdates,
  settings,
  quit,
};

struct Row {
  enum class Kind { text, button, divider };
  Kind kind = Kind::button;
  std::string title;
  bool enabled = true;
  // Shown beside the title only; the application's shortcut table owns the keys.
  std::string keyEquivalent;
  Action action = Action::none;
  std::optional<ossel::Uuid> itemId;

  bool operator==(const Row&) const = default;
};

struct Inputs {
  const std::vector<ActivityFeed::Item>* items = nullptr;
  // The device using Unity Remote, when one is.
  std::optional<std::string> viewerName;
  // Whether the update check and the settings window have receivers yet.
  bool canCheckForUpdates = false;
  bool canOpenSettings = false;
  // An item's time of day in the user's locale, short form.
  std::function<std::string(ossel::WireDate)> formatTime;
};

inline constexpr std::size_t maxActivityRows = 8;
inline constexpr std::string_view blackCircle = "\u25CF ";

std::vector<Row> menuRows(const Inputs& inputs);

// An activity row's two lines: the unread mark, the title, two spaces and the time; then the
// workspace.
std::string activityLabel(const ActivityFeed::Item& item,
                          const std::function<std::string(ossel::WireDate)>& formatTime);

struct IconState {
  std::string symbol; // "record.circle.fill", "chevron.right.square.fill" or "chevron.right.square"
  bool multicolor = false;
  std::optional<std::string> count; // the unread count in decimal, when any are unread

  bool operator==(const IconState&) const = default;
};

IconState iconState(std::size_t unreadCount, bool hasViewer);

} // namespace tavrin::tray
