// A bounded map that, when full, drops the entry used least recently. The glyph caches use it
// so that text with more distinct clusters than the limit (thousands of ideographs, several
// fallback fonts) keeps what the screen shows instead of emptying the cache on a paint.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace vantrel::glyphs {

template <typename Key, typename Value, typename Hash = std::hash<Key>> class LruCache {
  struct Unheld {
    void operator()(const Key&, Value&) const {}
  };

public:
  explicit LruCache(std::size_t limit) : _limit(limit > 0 ? limit : 1) {}
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The value under `key`, made by `make()` when missing. A reference stays valid until its
  // entry is evicted or the cache cleared.
  template <typename Make> Value& find(const Key& key, Make&& make) {
    if (Value* known = get(key)) return *known;
    return put(key, make());
  }

  // The value under `key`, now the most recently used; nothing when missing.
  Value* get(const Key& key) {
    const auto it = _index.find(key);
    if (it == _index.end()) return nullptr;
    _order.splice(_order.begin(), _order, it->second);
    return &it->second->second;
  }

  // Stores `value` under `key`, replacing what was there. When full, the least recently used
  // entry goes first, handed to `evicted(key, value)` (an owner that must release what it holds).
  template <typename Evicted = Unheld>
  Value& put(const Key& key, Value value, Evicted&& evicted = {}) {
    if (Value* known = get(key)) {
      *known = std::move(value);
      return *known;
    }
    if (_index.size() >= _limit) {
      auto& [oldKey, oldValue] = _order.back();
      evicted(oldKey, oldValue);
      _index.erase(oldKey);
      _order.pop_back();
      ++_evictions;
    }
    _order.emplace_front(key, std::move(value));
    _index.emplace(key, _order.begin());
    return _order.front().second;
  }

  // Drops every entry that `matches(key)` or `matches(key, value)`.
  template <typename Predicate> void eraseIf(Predicate&& matches) {
    for (auto it = _order.begin(); it != _order.end();) {
      bool erase = false;
      if constexpr (std::is_invocable_v<Predicate&, const Key&, Value&>)
        erase = matches(it->first, it->second);
      else
        erase = matches(it->first);
      if (erase) {
        _index.erase(it->first);
        it = _order.erase(it);
      } else {
        ++it;
      }
    }
  }

  bool contains(const Key& key) const { return _index.contains(key); }
  std::size_t size() const { return _index.size(); }
  std::size_t limit() const { return _limit; }
  std::size_t evictions() const { return _evictions; }
  void clear() {
    _index.clear();
    _order.clear();
  }
  // Every entry, most recently used first.
  auto begin() { return _order.begin(); }
  auto end() { return _order.end(); }

private:
  std::size_t _limit;
  std::list<std::pair<Key, Value>> _order; // most recently used first
  std::unordered_map<Key, typename std::list<std::pair<Key, Value>>::iterator, Hash> _index;
  std::size_t _evictions = 0;
};

} // namespace vantrel::glyphs
