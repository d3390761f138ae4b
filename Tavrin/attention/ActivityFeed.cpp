// ActivityFeed: the list, its file and what it hears from the session manager.
#include "Tavrin/attention/ActivityFeed.hpp"

#include "Log/Log.hpp"
#include "Tavrin/agent/AtomicFile.hpp"
#include "Tavrin/sessions/SessionManager.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

namespace tavrin {

namespace {

using ossel::AgentStatus;

// 2001-01-01 00:00:00 UTC in Unix seconds: the reference date of the file's dates.
constexpr std::int64_t kReferenceUnixSeconds = 978307200;

void logFeed(pellmoor::log::Level level, std::string_view message) {
  pellmoor::log::write("pellmoor", "activity", level, message);
}

// The subtraction is done on whole microseconds, so the only rounding is in the final division:
// 1.5 s after the reference date is 978307201500000 - 978307200000000 = 1500000, which gives 1.5.
// Dates before 2001 come out negative.
double referenceSeconds(ossel::WireDate date) {
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(date.time_since_epoch()).count();
  return static_cast<double>(micros - kReferenceUnixSeconds * 1'000'000) / 1e6;
}

std::optional<ossel::WireDate> fromReferenceSeconds(double seconds) {
  // Beyond what the clock holds (about 292 years either side of 1970) the file is wrong.
  if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e9) return std::nullopt;
  // Rounding to the nearest microsecond, not truncating, undoes the small binary error of a
  // decimal such as 0.1, so a present-day date read back equals the one written.
  auto micros = std::llround(seconds * 1e6) + kReferenceUnixSeconds * 1'000'000;
  return ossel::WireDate(
      std::chrono::duration_cast<ossel::WireDate::duration>(std::chrono::microseconds(micros)));
}

// A missing key, a value that is not a string and text that does not parse as a UUID all give the
// same empty result, which decode takes as a bad item.
std::optional<ossel::Uuid> uuidMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return ossel::Uuid::parse(it->get_ref<const std::string&>());
}

std::optional<std::string> textMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

} // namespace

// A finished agent is not waiting: done gets a feed item through activityTitle but adds nothing to
// the waiting count.
bool isWaitingStatus(AgentStatus status) {
  return status == AgentStatus::waitingPermission || status == AgentStatus::waitingInput ||
         status == AgentStatus::error;
}

ActivityCounts::ActivityCounts(std::span<const ossel::AgentSession> sessions) {
  for (const auto& session : sessions) count(session);
}

ActivityCounts::ActivityCounts(const SessionManager& manager) {
  manager.forEachSession([this](const ossel::AgentSession& session) { count(session); });
}

// A session adds to one count at most, and idle and done add to neither: waitingInput, error,
// running and done together give waiting 2, working 1.
void ActivityCounts::count(const ossel::AgentSession& session) {
  if (isWaitingStatus(session.status())) ++waiting;
  if (session.status() == AgentStatus::running) ++working;
}

// An empty clock falls back to the system clock. Loading comes last because it uses the store path
// and replaces the item list, so these members must already be constructed.
ActivityFeed::ActivityFeed(WorkspaceTitle workspaceTitle,
                           std::optional<std::filesystem::path> storeFile, Clock clock)
    : workspaceTitle(std::move(workspaceTitle)), _storeFile(std::move(storeFile)),
      _clock(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
  load();
}

void ActivityFeed::load() {
  if (!_storeFile) return;
  std::error_code ec;
  // The status is that of the path itself, not of a link's target, so a dangling link still counts
  // as an existing file and goes on to the read.
  auto status = std::filesystem::symlink_status(*_storeFile, ec);
  if (ec || !std::filesystem::exists(status)) return;
  auto read = readWholeFile(*_storeFile);
  // Stays empty both when the read fails and when the bytes do not decode, so one branch below
  // handles the two. An empty file is not valid JSON and takes that branch too.
  std::optional<std::vector<Item>> decoded;
  if (read.bytes) decoded = decode(*read.bytes);
  if (!decoded) {
    // Kept aside rather than overwritten by the next change: the user may want it back.
    const std::string problem =
        read.bytes ? "it is not a list of activity items" : read.error->description;
    const auto aside = unreadableAsidePath(*_storeFile);
    if (::rename(_storeFile->c_str(), aside.c_str()) == 0) {
      logFeed(pellmoor::log::Level::notice,
              "kept the unreadable activity file as " + aside.string() + " (" + problem + ")");
    } else {
      // Nothing clears this again, so for the rest of this object's life the list changes in
      // memory only.
      _writeBlocked = true;
      logFeed(pellmoor::log::Level::error, "could not move the unreadable activity file aside: " +
                                               std::string(std::strerror(errno)));
    }
    return;
  }
  // Items are stored newest first, so cutting the tail drops the oldest: a file of 250 items keeps
  // its first 200.
  if (decoded->size() > capacity) decoded->resize(capacity);
  setItems(std::move(*decoded));
}

void ActivityFeed::write() {
  if (!_storeFile || _writeBlocked) return;
  // A failed write keeps the list in memory; the next change tries again.
  if (auto error = writeFileAtomically(*_storeFile, encode(_items)))
    logFeed(pellmoor::log::Level::debug,
            "could not write the activity file: " + error->description);
}

// Each change of the list goes through here. The comparison must come before the move, and the
// file is written before listeners are told.
void ActivityFeed::setItems(std::vector<Item> items) {
  const bool differs = items != _items;
  _items = std::move(items);
  // Runs even for an unchanged list, which gives an earlier failed write another try.
  write();
  if (!differs) return;
  changed.notify();
}

std::size_t ActivityFeed::unreadCount() const {
  return static_cast<std::size_t>(
      std::count_if(_items.begin(), _items.end(), [](const Item& item) { return !item.isRead; }));
}

// Returns a copy, so the result stays valid when a later change replaces the list.
std::optional<ActivityFeed::Item> ActivityFeed::firstUnread() const {
  for (const auto& item : _items)
    if (!item.isRead) return item;
  return std::nullopt;
}

// Edits a copy because setItems compares it with the current list; marking the item in place would
// make the two equal and `changed` would stay silent. An unknown id changes nothing and tells no
// one.
void ActivityFeed::markRead(const ossel::Uuid& itemId) {
  auto items = _items;
  for (auto& item : items)
    if (item.id == itemId) item.isRead = true;
  setItems(std::move(items));
}

void ActivityFeed::markAllRead() {
  auto items = _items;
  for (auto& item : items) item.isRead = true;
  setItems(std::move(items));
}

std::optional<std::string> ActivityFeed::activityTitle(AgentStatus status, ossel::AgentKind kind) {
  const std::string who = kind == ossel::AgentKind::claude ? "Claude" : "Shell";
  switch (status) {
  case AgentStatus::waitingPermission:
    return who + " needs your permission";
  case AgentStatus::waitingInput:
    return who + " is waiting for your input";
  case AgentStatus::done:
    return who + " finished";
  case AgentStatus::error:
    return std::string("Agent hit an error");
  case AgentStatus::idle:
  case AgentStatus::running:
    break;
  }
  return std::nullopt;
}

// Both handlers hold the shared pointer by value, so the feed lives at least as long as they do.
void ActivityFeed::follow(SessionManager& manager, std::shared_ptr<ActivityFeed> feed) {
  manager.sessionUpdated.connect([feed](const ossel::AgentSession& session,
                                        const std::optional<ossel::AgentSession>& previous) {
    feed->sessionDidUpdate(session, previous);
  });
  manager.sessionClosed.connect([feed](const ossel::Uuid& id) { feed->sessionDidClose(id); });
}

void ActivityFeed::sessionDidUpdate(const ossel::AgentSession& session,
                                    const std::optional<ossel::AgentSession>& previous) {
  // Only a change of status makes an item: a new message under the same status adds none. With no
  // previous record the session counts as changed, so one first heard of while waiting is listed.
  if (previous && previous->status() == session.status()) return;
  auto title = activityTitle(session.status(), session.agent());
  if (!title) return;
  // Calling an empty std::function would throw, hence the test. Without a workspace title the
  // session's own title is used below.
  auto workspace = workspaceTitle ? workspaceTitle(session) : std::nullopt;
  Item item{
      .id = ossel::Uuid::random(),
      .sessionId = session.id(),
      .title = std::move(*title),
      .workspace = workspace ? std::move(*workspace) : session.title(),
      .detail = session.lastMessage(),
      // Whole microseconds: what the file keeps exactly.
      .date = std::chrono::floor<std::chrono::microseconds>(_clock()),
      .isRead = false,
  };
  std::vector<Item> items;
  items.reserve(std::min(_items.size() + 1, capacity));
  items.push_back(std::move(item));
  // With 200 items stored, the new one and the first 199 old ones are kept and the oldest falls
  // off.
  for (const auto& old : _items) {
    if (items.size() == capacity) break;
    items.push_back(old);
  }
  setItems(std::move(items));
}

// The items stay in the list as history; they only stop counting as unread.
void ActivityFeed::sessionDidClose(const ossel::Uuid& sessionId) {
  auto items = _items;
  for (auto& item : items)
    if (item.sessionId == sessionId) item.isRead = true;
  setItems(std::move(items));
}

std::string ActivityFeed::encode(const std::vector<Item>& items) {
  // The ordered type keeps keys as inserted; plain nlohmann::json would sort them by name.
  auto list = nlohmann::ordered_json::array();
  for (const auto& item : items) {
    nlohmann::ordered_json object;
    object["id"] = item.id.toString();
    object["sessionId"] = item.sessionId.toString();
    object["title"] = item.title;
    object["workspace"] = item.workspace;
    if (item.detail) object["detail"] = *item.detail;
    object["date"] = referenceSeconds(item.date);
    object["isRead"] = item.isRead;
    list.push_back(std::move(object));
  }
  // Text from agents may hold broken UTF-8; it is stored repaired rather than refused.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::vector<ActivityFeed::Item>> ActivityFeed::decode(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value, which is not an array and so is
  // refused by the next line. An empty array is valid and gives an empty list, not a failure.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_array()) return std::nullopt;
  std::vector<Item> items;
  items.reserve(parsed.size());
  for (const auto& object : parsed) {
    if (!object.is_object()) return std::nullopt;
    auto id = uuidMember(object, "id");
    auto sessionId = uuidMember(object, "sessionId");
    auto title = textMember(object, "title");
    auto workspace = textMember(object, "workspace");
    auto date = object.find("date");
    auto isRead = object.find("isRead");
    if (!id || !sessionId || !title || !workspace || date == object.end() || !date->is_number() ||
        isRead == object.end() || !isRead->is_boolean())
      return std::nullopt;
    auto when = fromReferenceSeconds(date->get<double>());
    if (!when) return std::nullopt;
    std::optional<std::string> detail;
    // The one optional key: missing or null means no detail, but another type rejects the list.
    if (auto it = object.find("detail"); it != object.end() && !it->is_null()) {
      if (!it->is_string()) return std::nullopt;
      detail = it->get<std::string>();
    }
    // Filled by position, so the order must follow the fields of Item; swapping title and
    // workspace, both strings, would still compile.
    items.push_back(Item{*id, *sessionId, std::move(*title), std::move(*workspace),
                         std::move(detail), *when, isRead->get<bool>()});
  }
  return items;
}

} // namespace tavrin
