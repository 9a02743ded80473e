#include "word_memo.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace pivane {

void word_memo_t::set_arch(const std::string& arch) {
  auto known = std::find(_archs.begin(), _archs.end(), arch);
  _arch = static_cast<uint32_t>(known - _archs.begin());
  if (known == _archs.end()) _archs.push_back(arch);
}

size_t word_memo_t::key_hash_t::operator()(const key_t& key) const {
  // The words of a kernel differ in every part: register numbers low, control bits high.
  uint64_t mixed = (key.low ^ (key.high * 0x9e3779b97f4a7c15ULL) ^ (uint64_t{key.arch} << 32 | key.size)) *
                   0xbf58476d1ce4e5b9ULL;
  return static_cast<size_t>(mixed ^ (mixed >> 31));
}

word_memo_t::key_t word_memo_t::__key(const uint8_t* word, size_t size) const {
  key_t key;
  uint8_t bytes[kMaxWordSize] = {};
  std::memcpy(bytes, word, size);
  std::memcpy(&key.low, bytes, 8);
  std::memcpy(&key.high, bytes + 8, 8);
  key.size = static_cast<uint32_t>(size);
  key.arch = _arch;
  return key;
}

const word_memo_t::entry_t* word_memo_t::find(const uint8_t* word, size_t size) {
  if (size > kMaxWordSize) return nullptr;
  auto found = _entries.find(__key(word, size));
  return found == _entries.end() ? nullptr : &found->second;
}

const word_memo_t::entry_t& word_memo_t::add(const uint8_t* word, size_t size, entry_t&& entry) {
  const size_t bytes = entry.text.capacity() + kEntryOverhead;
  if (size > kMaxWordSize || bytes > _max_bytes) {
    _unkept = std::move(entry);
    return _unkept;
  }
  if (_bytes + bytes > _max_bytes) {
    _entries.clear();
    _bytes = 0;
  }
  auto [kept, added] = _entries.try_emplace(__key(word, size), std::move(entry));
  if (added) _bytes += bytes;
  return kept->second;
}

}  // namespace pivane
