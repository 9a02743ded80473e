#pragma once

// A map from names to small values, kept as one vector of (name, value) pairs sorted by name.
//
// An instruction files its operands, modifiers and constraints by name: a couple of dozen entries
// made together, looked up a few times and released together. As tree maps they cost a heap node
// per entry; here they cost one block per map. The order of iteration is std::map's (names
// compared as std::string compares them), and the interface is the part of std::map that the
// callers use, with lookups that take any text without building a std::string.
//
// Unlike std::map, inserting or erasing an entry invalidates the iterators and references of
// the entries after it (and all of them when the vector grows), as a vector's are.

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/util/small_blocks.h"

template <typename V>
class pv_name_map_t {
 public:
  using key_type = std::string;
  using mapped_type = V;
  using value_type = std::pair<std::string, V>;
  // The blocks come from the small-block classes: a decoded word fills three or four maps.
  using storage_t = std::vector<value_type, pv_small_block_allocator_t<value_type>>;
  using iterator = typename storage_t::iterator;
  using const_iterator = typename storage_t::const_iterator;
  using size_type = size_t;

  iterator begin() noexcept { return _entries.begin(); }
  iterator end() noexcept { return _entries.end(); }
  const_iterator begin() const noexcept { return _entries.begin(); }
  const_iterator end() const noexcept { return _entries.end(); }
  const_iterator cbegin() const noexcept { return _entries.cbegin(); }
  const_iterator cend() const noexcept { return _entries.cend(); }

  size_t size() const noexcept { return _entries.size(); }
  bool empty() const noexcept { return _entries.empty(); }
  void clear() noexcept { _entries.clear(); }
  void reserve(size_t count) { _entries.reserve(count); }

  // The first entry whose name is not less than key.
  iterator lower_bound(std::string_view key) { return begin() + __position(key); }
  const_iterator lower_bound(std::string_view key) const { return begin() + __position(key); }

  iterator find(std::string_view key) {
    const size_t position = __position(key);
    return __holds(position, key) ? begin() + position : end();
  }
  const_iterator find(std::string_view key) const {
    const size_t position = __position(key);
    return __holds(position, key) ? begin() + position : end();
  }
  size_t count(std::string_view key) const { return find(key) == end() ? 0 : 1; }
  bool contains(std::string_view key) const { return find(key) != end(); }

  V& at(std::string_view key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("pv_name_map_t::at");
    return it->second;
  }
  const V& at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("pv_name_map_t::at");
    return it->second;
  }
  // The value under key, value-initialised (null for a pointer) when it was not there.
  V& operator[](std::string_view key) { return try_emplace(key).first->second; }

  // Enters (key, value made of args) unless key is there already; (its entry, whether entered).
  template <typename K, typename... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    const std::string_view name(key);
    const size_t position = __position(name);
    if (__holds(position, name)) return {begin() + position, false};
    return {__enter(position, std::forward<K>(key), std::forward<Args>(args)...), true};
  }
  template <typename K, typename M>
  std::pair<iterator, bool> emplace(K&& key, M&& value) {
    return try_emplace(std::forward<K>(key), std::forward<M>(value));
  }
  std::pair<iterator, bool> insert(const value_type& entry) { return try_emplace(entry.first, entry.second); }
  std::pair<iterator, bool> insert(value_type&& entry) {
    return try_emplace(std::move(entry.first), std::move(entry.second));
  }
  // As emplace; the entry goes in at hint without a search when it belongs there, which is the
  // common case of names entered in ascending order with end() as the hint.
  template <typename K, typename M>
  iterator emplace_hint(const_iterator hint, K&& key, M&& value) {
    const std::string_view name(key);
    const size_t position = static_cast<size_t>(hint - cbegin());
    const bool after_previous = position == 0 || std::string_view(_entries[position - 1].first) < name;
    const bool before_next = position == _entries.size() || name < std::string_view(_entries[position].first);
    if (after_previous && before_next) return __enter(position, std::forward<K>(key), std::forward<M>(value));
    return try_emplace(std::forward<K>(key), std::forward<M>(value)).first;
  }

  iterator erase(const_iterator it) { return _entries.erase(it); }
  iterator erase(const_iterator first, const_iterator last) { return _entries.erase(first, last); }
  size_t erase(std::string_view key) {
    auto it = find(key);
    if (it == end()) return 0;
    _entries.erase(it);
    return 1;
  }

  friend bool operator==(const pv_name_map_t& a, const pv_name_map_t& b) { return a._entries == b._entries; }

 private:
  size_t __position(std::string_view key) const {
    auto it = std::lower_bound(_entries.begin(), _entries.end(), key,
                               [](const value_type& entry, std::string_view name) { return entry.first < name; });
    return static_cast<size_t>(it - _entries.begin());
  }
  bool __holds(size_t position, std::string_view key) const {
    return position < _entries.size() && _entries[position].first == key;
  }
  template <typename K, typename... Args>
  iterator __enter(size_t position, K&& key, Args&&... args) {
    // The name is made in its place from the caller's text: through a temporary it was copied
    // twice, and libstdc++ copies even a short string through a call of memcpy.
    return _entries.emplace(_entries.begin() + static_cast<std::ptrdiff_t>(position),
                            std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                            std::forward_as_tuple(std::forward<Args>(args)...));
  }

  storage_t _entries;
};
