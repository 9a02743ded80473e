/*
 * Caches printed text per instruction word, keyed by the word's bytes, its size and the current
 * architecture. A lookup probes the newer generation and then the older; an insertion goes to the
 * newer one only, and when the entry does not fit there the two swap roles and the older one's
 * contents are dropped. Each generation pairs a linear-probing slot table with an append-only text
 * buffer, and slots refer to their text by offset and length. The architecture has to be set
 * before the words that belong to it are looked up or added.
 */
#include "word_memo.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "common/memory/resident_memory.h"

namespace pivane {

namespace {

constexpr size_t kFirstSlots = 4096;

// The words of a kernel differ in every part: register numbers low, control bits high.
size_t hash_of(uint64_t low, uint64_t high, uint32_t kind) {
  uint64_t mixed = (low ^ (high * 0x9e3779b97f4a7c15ULL) ^ kind) * 0xbf58476d1ce4e5b9ULL;
  // The tables mask off all but the low bits, so the high half is folded down to let it influence
  // the slot.
  return static_cast<size_t>(mixed ^ (mixed >> 31));
}

}  // namespace

void word_memo_t::set_arch(const std::string& arch) {
  auto known = std::find(_archs.begin(), _archs.end(), arch);
  // The index is taken before push_back, which may invalidate the iterator; for a new name it
  // equals the old size, which is exactly where the name lands.
  _arch = static_cast<uint32_t>(known - _archs.begin());
  if (known == _archs.end()) _archs.push_back(arch);
}

bool word_memo_t::__key(const uint8_t* word, size_t size, slot_t& key) const {
  if (size > kMaxWordSize) return false;
  // Zero padding makes short words compare whole; the size in kind still tells an 8-byte word from
  // a 16-byte one ending in eight zeros.
  uint8_t bytes[kMaxWordSize] = {};
  std::memcpy(bytes, word, size);
  std::memcpy(&key.low, bytes, 8);
  std::memcpy(&key.high, bytes + 8, 8);
  // The size is at most 16: one more keeps a used slot's kind from being 0.
  key.kind = (_arch << 5) | static_cast<uint32_t>(size + 1);
  return true;
}

bool word_memo_t::find(const uint8_t* word, size_t size, entry_t& entry) const {
  slot_t key;
  if (!__key(word, size, key)) return false;
  for (size_t age = 0; age < 2; ++age) {
    const generation_t& generation = _generations[(_newer + age) % 2];
    if (const slot_t* slot = generation.find(key)) {
      entry.text = generation.text_of(*slot);
      entry.pc_at = slot->pc_at;
      entry.undecodable = slot->undecodable;
      entry.packed = slot->packed;
      return true;
    }
  }
  return false;
}

word_memo_t::entry_t word_memo_t::add(const uint8_t* word, size_t size, const entry_t& entry) {
  slot_t key;
  if (!__key(word, size, key) || _generations[_newer].too_large(entry.text.size())) return entry;
  if (!_generations[_newer].fits(entry.text.size())) {
    if (_before_turn) _before_turn();
    // The full generation stays searchable as the older one; only the other loses its entries.
    _newer = 1 - _newer;
    _generations[_newer].empty();
    // A table never shrinks: the emptied generation's may leave too little room for a large entry.
    if (!_generations[_newer].fits(entry.text.size())) return entry;
  }
  generation_t& generation = _generations[_newer];
  const slot_t& slot = generation.add(key, entry);
  return {generation.text_of(slot), slot.pc_at, slot.undecodable, slot.packed};
}

const word_memo_t::slot_t* word_memo_t::generation_t::__slot(const slot_t& key) const {
  if (_slots.empty()) return nullptr;
  const size_t mask = _slots.size() - 1;
  // The mask needs a power-of-two size, and the loop ends only because the table always keeps free
  // slots.
  for (size_t at = hash_of(key.low, key.high, key.kind) & mask;; at = (at + 1) & mask) {
    const slot_t& slot = _slots[at];
    if (slot.kind == 0 || (slot.low == key.low && slot.high == key.high && slot.kind == key.kind)) return &slot;
  }
}

const word_memo_t::slot_t* word_memo_t::generation_t::find(const slot_t& key) const {
  const slot_t* slot = __slot(key);
  return slot == nullptr || slot->kind == 0 ? nullptr : slot;
}

bool word_memo_t::generation_t::too_large(size_t text_size) const {
  // Not even an empty generation with the first table holds it. (Sizing this by the table that the
  // next entry might need refused every entry once the table was as large as the bound lets it
  // grow: the memo then kept nothing new, and never turned.)
  return text_size + kFirstSlots * sizeof(slot_t) > _max_bytes;
}

bool word_memo_t::generation_t::fits(size_t text_size) const {
  // The table may double when this entry comes in.
  const size_t slots = 2 * (_nb_used + 1) > _slots.size() ? std::max(kFirstSlots, _slots.size() * 2) : _slots.size();
  return _texts_size + text_size + slots * sizeof(slot_t) <= _max_bytes;
}

word_memo_t::slot_table_t::slot_table_t(size_t nb_slots) : _size(nb_slots) {
  const size_t bytes = nb_slots * sizeof(slot_t);
  const bool huge = bytes >= kPVHugePageBytes;
  const size_t capacity = huge ? pv_round_up_to_huge_pages(bytes) : bytes;
  void* block = huge ? std::aligned_alloc(kPVHugePageBytes, capacity) : std::malloc(capacity);
  if (block == nullptr) throw std::bad_alloc();
  if (huge) pv_make_resident(block, capacity);
  _slots.reset(static_cast<slot_t*>(block));
  std::uninitialized_fill_n(_slots.get(), nb_slots, slot_t());
}

void word_memo_t::generation_t::empty() {
  // Table and text buffer stay allocated for reuse; new texts overwrite the old ones from offset
  // 0.
  std::fill(_slots.begin(), _slots.end(), slot_t());
  _nb_used = 0;
  _texts_size = 0;
}

void word_memo_t::generation_t::__grow() {
  slot_table_t old(std::max(kFirstSlots, _slots.size() * 2));
  std::swap(old, _slots);
  const size_t mask = _slots.size() - 1;
  for (const slot_t& slot : old) {
    if (slot.kind == 0) continue;
    // Keys in the old table are distinct, so finding a free slot suffices without comparing.
    size_t at = hash_of(slot.low, slot.high, slot.kind) & mask;
    while (_slots[at].kind != 0) at = (at + 1) & mask;
    _slots[at] = slot;
  }
}

void word_memo_t::generation_t::__append_text(std::string_view text) {
  if (_texts == nullptr) {
    _texts.reset(static_cast<char*>(std::aligned_alloc(kPVHugePageBytes, pv_round_up_to_huge_pages(_max_bytes))));
    if (_texts == nullptr) throw std::bad_alloc();
  }
  const size_t end = _texts_size + text.size();
  if (end > _texts_resident) {
    const size_t resident = std::min(_max_bytes, pv_round_up_to_huge_pages(end));
    pv_make_resident(_texts.get() + _texts_resident, resident - _texts_resident);
    _texts_resident = resident;
  }
  std::memcpy(_texts.get() + _texts_size, text.data(), text.size());
  _texts_size = end;
}

const word_memo_t::slot_t& word_memo_t::generation_t::add(const slot_t& key, const entry_t& entry) {
  // Growing comes before probing, because it replaces the table and would leave a slot pointer
  // dangling.
  if (2 * (_nb_used + 1) > _slots.size()) __grow();
  auto* slot = const_cast<slot_t*>(__slot(key));
  if (slot->kind == 0) {
    *slot = key;
    // The offset is read before the append below advances the end of the texts.
    slot->offset = static_cast<uint32_t>(_texts_size);
    slot->length = static_cast<uint32_t>(entry.text.size());
    slot->pc_at = static_cast<uint32_t>(entry.pc_at);
    slot->undecodable = entry.undecodable;
    slot->packed = entry.packed;
    __append_text(entry.text);
    ++_nb_used;
  }
  return *slot;
}

}  // namespace pivane
