#include "word_memo.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/util/resident_memory.h"

namespace pivane {

namespace {

constexpr size_t kFirstSlots = 4096;

// The words of a kernel differ in every part: register numbers low, control bits high.
size_t hash_of(uint64_t low, uint64_t high, uint32_t kind) {
  uint64_t mixed = (low ^ (high * 0x9e3779b97f4a7c15ULL) ^ kind) * 0xbf58476d1ce4e5b9ULL;
  return static_cast<size_t>(mixed ^ (mixed >> 31));
}

}  // namespace

void word_memo_t::set_arch(const std::string& arch) {
  auto known = std::find(_archs.begin(), _archs.end(), arch);
  _arch = static_cast<uint32_t>(known - _archs.begin());
  if (known == _archs.end()) _archs.push_back(arch);
}

const word_memo_t::slot_t* word_memo_t::__slot(const uint8_t* word, size_t size, slot_t& key) const {
  uint8_t bytes[kMaxWordSize] = {};
  std::memcpy(bytes, word, size);
  std::memcpy(&key.low, bytes, 8);
  std::memcpy(&key.high, bytes + 8, 8);
  // The size is at most 16: one more keeps a used slot's kind from being 0.
  key.kind = (_arch << 5) | static_cast<uint32_t>(size + 1);
  if (_slots.empty()) return nullptr;
  const size_t mask = _slots.size() - 1;
  for (size_t at = hash_of(key.low, key.high, key.kind) & mask;; at = (at + 1) & mask) {
    const slot_t& slot = _slots[at];
    if (slot.kind == 0 || (slot.low == key.low && slot.high == key.high && slot.kind == key.kind)) return &slot;
  }
}

bool word_memo_t::find(const uint8_t* word, size_t size, entry_t& entry) const {
  slot_t key;
  if (size > kMaxWordSize) return false;
  const slot_t* slot = __slot(word, size, key);
  if (slot == nullptr || slot->kind == 0) return false;
  entry.text = std::string_view(_texts.get() + slot->offset, slot->length);
  entry.pc_at = slot->pc_at;
  entry.undecodable = slot->undecodable;
  return true;
}

void word_memo_t::__empty() {
  std::fill(_slots.begin(), _slots.end(), slot_t());
  _nb_used = 0;
  _texts_size = 0;
}

void word_memo_t::__append_text(std::string_view text) {
  if (_texts == nullptr) {
    const size_t capacity = (_max_bytes + kPVHugePageBytes - 1) / kPVHugePageBytes * kPVHugePageBytes;
    _texts.reset(static_cast<char*>(std::aligned_alloc(kPVHugePageBytes, capacity)));
    if (_texts == nullptr) throw std::bad_alloc();
  }
  const size_t end = _texts_size + text.size();
  if (end > _texts_resident) {
    const size_t resident = std::min(_max_bytes, (end + kPVHugePageBytes - 1) / kPVHugePageBytes * kPVHugePageBytes);
    pv_make_resident(_texts.get() + _texts_resident, resident - _texts_resident);
    _texts_resident = resident;
  }
  std::memcpy(_texts.get() + _texts_size, text.data(), text.size());
  _texts_size = end;
}

void word_memo_t::__grow() {
  std::vector<slot_t> old(std::max(kFirstSlots, _slots.size() * 2));
  old.swap(_slots);
  const size_t mask = _slots.size() - 1;
  for (const slot_t& slot : old) {
    if (slot.kind == 0) continue;
    size_t at = hash_of(slot.low, slot.high, slot.kind) & mask;
    while (_slots[at].kind != 0) at = (at + 1) & mask;
    _slots[at] = slot;
  }
}

word_memo_t::entry_t word_memo_t::add(const uint8_t* word, size_t size, const entry_t& entry) {
  const size_t slot_bytes = std::max(kFirstSlots, _slots.size() * 2) * sizeof(slot_t);
  if (size > kMaxWordSize || entry.text.size() + slot_bytes > _max_bytes) return entry;
  // The table may double when this entry comes in.
  const size_t table_bytes = (2 * (_nb_used + 1) > _slots.size() ? slot_bytes : _slots.size() * sizeof(slot_t));
  if (_texts_size + entry.text.size() + table_bytes > _max_bytes) __empty();
  if (2 * (_nb_used + 1) > _slots.size()) __grow();
  slot_t key;
  auto* slot = const_cast<slot_t*>(__slot(word, size, key));
  if (slot->kind == 0) {
    key.offset = _texts_size;
    key.length = static_cast<uint32_t>(entry.text.size());
    key.pc_at = static_cast<uint32_t>(entry.pc_at);
    key.undecodable = entry.undecodable;
    __append_text(entry.text);
    *slot = key;
    ++_nb_used;
  }
  return {std::string_view(_texts.get() + slot->offset, slot->length), slot->pc_at, slot->undecodable};
}

}  // namespace pivane
