// WorkspaceOrder: the sidebar's ordering rules as pure functions over plain lists. What they
// need of an element (its folder, its pinning, its peer key) comes from functions passed in, so
// the same code orders workspaces and folders. Each returns a new list.
#pragma once

#include "Ossel/protocol/Uuid.hpp"
#include "Ossel/protocol/WorkspaceRecords.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

namespace ossel::WorkspaceOrder {

// A stable split: the pinned elements, then the others, each in input order.
template <class T, class IsPinned>
std::vector<T> arranged(const std::vector<T>& list, IsPinned&& isPinned) {
  std::vector<T> out;
  out.reserve(list.size());
  for (const auto& e : list)
    if (isPinned(e)) out.push_back(e);
  for (const auto& e : list)
    if (!isPinned(e)) out.push_back(e);
  return out;
}

// Pinned loose elements, then each listed folder's members (pinned first), then unpinned loose
// elements. A folder id that names no listed folder counts as loose and stays on the element.
template <class T, class FolderIdOf, class IsPinned>
std::vector<T> arranged(const std::vector<T>& list, const std::vector<Uuid>& folderIds,
                        FolderIdOf&& folderIdOf, IsPinned&& isPinned) {
  std::unordered_set<Uuid> known(folderIds.begin(), folderIds.end());
  auto effectiveFolder = [&](const T& e) -> std::optional<Uuid> {
    std::optional<Uuid> id = folderIdOf(e);
    if (id && known.count(*id)) return id;
    return std::nullopt;
  };
  std::vector<T> out;
  out.reserve(list.size());
  for (const auto& e : list)
    if (!effectiveFolder(e) && isPinned(e)) out.push_back(e);
  for (const auto& folder : folderIds) {
    std::vector<T> members;
    for (const auto& e : list)
      if (effectiveFolder(e) == folder) members.push_back(e);
    for (auto& e : arranged(members, isPinned)) out.push_back(std::move(e));
  }
  for (const auto& e : list)
    if (!effectiveFolder(e) && !isPinned(e)) out.push_back(e);
  return out;
}

// Moves the element at `position` among its peers (the elements with an equal key). Up and top
// land it directly before the targeted peer, down directly after the next one; a move that has
// nowhere to go, or an invalid position, returns the list unchanged.
template <class T, class GroupKey>
std::vector<T> moving(const std::vector<T>& list, std::int64_t position, WorkspaceMove move,
                      GroupKey&& groupKey) {
  if (position < 0 || position >= static_cast<std::int64_t>(list.size())) return list;
  auto at = static_cast<std::size_t>(position);
  const auto key = groupKey(list[at]);
  std::vector<std::size_t> peers;
  std::size_t place = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (groupKey(list[i]) == key) {
      if (i == at) place = peers.size();
      peers.push_back(i);
    }
  }
  std::size_t target = 0;
  switch (move) {
  case WorkspaceMove::up:
    if (place == 0) return list;
    target = peers[place - 1];
    break;
  case WorkspaceMove::down:
    if (place + 1 >= peers.size()) return list;
    target = peers[place + 1];
    break;
  case WorkspaceMove::top:
    if (place == 0) return list;
    target = peers[0];
    break;
  }
  std::vector<T> out = list;
  T element = std::move(out[at]);
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(at));
  // The target was taken before the removal and is used as it is.
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(target), std::move(element));
  return out;
}

// The positions a close command with `scope` affects for the element at `position` of a list of
// `count` elements, ascending; `finished` leaves the choice to the caller.
inline std::vector<std::int64_t> closing(std::int64_t count, std::int64_t position,
                                         WorkspaceCloseScope scope) {
  std::vector<std::int64_t> out;
  if (position < 0 || position >= count) return out;
  switch (scope) {
  case WorkspaceCloseScope::thisOne:
    out.push_back(position);
    break;
  case WorkspaceCloseScope::others:
    for (std::int64_t i = 0; i < count; ++i)
      if (i != position) out.push_back(i);
    break;
  case WorkspaceCloseScope::below:
    for (std::int64_t i = position + 1; i < count; ++i) out.push_back(i);
    break;
  case WorkspaceCloseScope::above:
    for (std::int64_t i = 0; i < position; ++i) out.push_back(i);
    break;
  case WorkspaceCloseScope::finished:
    break;
  }
  return out;
}

} // namespace ossel::WorkspaceOrder
