// The tray's rows and icon state.
#include "Tavrin/attention/TrayMenuRows.hpp"

#include "Tavrin/agent/DisplayLine.hpp"

namespace tavrin::tray {

namespace {

Row text(std::string title) {
  Row row;
  row.kind = Row::Kind::text;
  row.title = std::move(title);
  // A text row only informs: it is disabled and its action stays none.
  row.enabled = false;
  return row;
}
Row divider() {
  Row row;
  row.kind = Row::Kind::divider;
  row.enabled = false;
  return row;
}
Row button(std::string title, Action action, bool enabled = true, std::string keys = {}) {
  // The kind is not set because a new Row is already a button.
  Row row;
  row.title = std::move(title);
  row.enabled = enabled;
  row.keyEquivalent = std::move(keys);
  row.action = action;
  return row;
}

} // namespace

std::string activityLabel(const ActivityFeed::Item& item,
                          const std::function<std::string(ossel::WireDate)>& formatTime) {
  std::string label = item.isRead ? "" : std::string(blackCircle);
  // Without a formatter the time is empty, but the two spaces after the title remain.
  label += displayLine(item.title) + "  " + (formatTime ? formatTime(item.date) : std::string());
  label += "\n" + displayLine(item.workspace);
  return label;
}

std::vector<Row> menuRows(const Inputs& inputs) {
  // A null list is treated as an empty one; the static vector gives the reference something to
  // bind to without copying the items.
  static const std::vector<ActivityFeed::Item> none;
  const auto& items = inputs.items ? *inputs.items : none;
  // Counted over the whole list, not just the rows shown, so an unread item in ninth place still
  // enables the unread actions.
  std::size_t unread = 0;
  for (const auto& item : items)
    if (!item.isRead) ++unread;

  std::vector<Row> rows;
  if (inputs.viewerName) {
    rows.push_back(text(std::string(blackCircle) + displayLine(*inputs.viewerName) +
                        " is using Unity Remote"));
    rows.push_back(button("Stop Unity Remote", Action::stopUnityRemote));
    rows.push_back(divider());
  }
  if (items.empty())
    rows.push_back(text("No notifications"));
  else if (unread == 0)
    rows.push_back(text("No unread notifications"));
  // Takes items from the front in the order given: of 12, indices 0 to 7 get rows. When all are
  // read, they follow the "No unread notifications" line.
  for (std::size_t i = 0; i < items.size() && i < maxActivityRows; ++i) {
    Row row = button(activityLabel(items[i], inputs.formatTime), Action::openItem);
    // Item rows share one action, so the id is what tells which item was chosen.
    row.itemId = items[i].id;
    rows.push_back(std::move(row));
  }
  rows.push_back(divider());
  rows.push_back(button("Show Pellmoor", Action::showMainWindow, true, "Ctrl+Shift+I"));
  rows.push_back(
      button("Jump to Latest Unread", Action::jumpToLatestUnread, unread > 0, "Ctrl+Alt+Shift+U"));
  rows.push_back(button("Mark All Read", Action::markAllRead, unread > 0));
  // Depends on items, not unread ones: with five read items this is enabled while Mark All Read is
  // not.
  rows.push_back(button("Clear All", Action::clearAll, !items.empty()));
  rows.push_back(divider());
  rows.push_back(
      button("Check for Updates\u2026", Action::checkForUpdates, inputs.canCheckForUpdates));
  rows.push_back(
      button("Settings\u2026", Action::settings, inputs.canOpenSettings, "Ctrl+Shift+,"));
  rows.push_back(divider());
  rows.push_back(button("Quit Pellmoor", Action::quit, true, "Ctrl+Shift+Q"));
  return rows;
}

IconState iconState(std::size_t unreadCount, bool hasViewer) {
  IconState state;
  // A viewer takes over the symbol but not the count: with 3 unread, the icon is
  // "record.circle.fill" in multicolor and still carries "3".
  if (hasViewer) {
    state.symbol = "record.circle.fill";
    state.multicolor = true;
  } else {
    state.symbol = unreadCount > 0 ? "chevron.right.square.fill" : "chevron.right.square";
  }
  // At zero the count stays unset rather than "0".
  if (unreadCount > 0) state.count = std::to_string(unreadCount);
  return state;
}

} // namespace tavrin::tray
