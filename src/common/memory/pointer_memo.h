#pragma once

// What a walk over many objects works out once per object it points to (a definition, say):
// values by key pointer in one open-addressed table. A lookup is a multiply and, nearly always,
// one compare, where a hash map's is a division and a walk of a bucket's list, and a walk that
// looks its few hundred keys up millions of times pays that on every lookup. Entries are only
// added, and all dropped together by clear(), which keeps the table's room.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

template <typename Key, typename Value>
class pv_pointer_memo_t {
 public:
  // The value of key, made by make(key) when key has none yet. A null key has a value like any
  // other. The reference holds until the next call of value_of or clear.
  template <typename Make>
  Value& value_of(const Key* key, Make&& make) {
    if (!_slots.empty()) {
      for (size_t i = __home(key);; i = (i + 1) & _mask) {
        slot_t& slot = _slots[i];
        if (!slot.used) break;
        if (slot.key == key) return slot.value;
      }
    }
    return __add(key, make(key));
  }

  void clear() {
    for (slot_t& slot : _slots) slot = slot_t();
    _nb_used = 0;
  }

  size_t size() const { return _nb_used; }

 private:
  static constexpr size_t kInitialSlots = 256;

  struct slot_t {
    const Key* key = nullptr;
    bool used = false;
    Value value = Value();
  };

  // Kept apart from value_of, so that the lookup of a key that is there stays small enough to be
  // inlined where it is called.
  __attribute__((noinline)) Value& __add(const Key* key, Value value) {
    // At most half full, so that a missing key ends its probe soon.
    if (2 * (_nb_used + 1) > _slots.size()) __resize(_slots.empty() ? kInitialSlots : 2 * _slots.size());
    size_t i = __home(key);
    while (_slots[i].used) i = (i + 1) & _mask;
    slot_t& slot = _slots[i];
    slot.key = key;
    slot.used = true;
    slot.value = std::move(value);
    ++_nb_used;
    return slot.value;
  }

  // Fibonacci hashing: the product's high bits spread keys that differ only in their low bits
  // (objects of one size laid out side by side).
  size_t __home(const Key* key) const {
    const uint64_t product = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key)) * 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(product >> _shift) & _mask;
  }

  void __resize(size_t nb_slots) {
    std::vector<slot_t> old = std::move(_slots);
    _slots.assign(nb_slots, slot_t());
    _mask = nb_slots - 1;
    _shift = 64;
    for (size_t n = nb_slots; n > 1; n >>= 1) --_shift;
    _nb_used = 0;
    for (const slot_t& slot : old) {
      if (!slot.used) continue;
      size_t i = __home(slot.key);
      while (_slots[i].used) i = (i + 1) & _mask;
      _slots[i] = slot;
      ++_nb_used;
    }
  }

  std::vector<slot_t> _slots;
  size_t _mask = 0;
  unsigned _shift = 64;
  size_t _nb_used = 0;
};
