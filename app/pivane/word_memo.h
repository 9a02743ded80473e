#pragma once

// What a listing printed for each distinct instruction word of an instruction set, so that a
// word met again is printed from it instead of being decoded again: what a listing prints of a
// word (its text line, its JSON object but for the pc) follows from the word and the instruction
// set alone. A large library holds hundreds of thousands of distinct words, and a word's JSON
// text is a few kilobytes: the memo holds at most a given number of bytes and is emptied when an
// entry would take it past them, which changes what is decoded, never what is printed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace pivane {

class word_memo_t {
 public:
  struct entry_t {
    // What is printed of the word, without its pc, which goes in at pc_at.
    std::string text;
    size_t pc_at = 0;
    // The word is printed as raw data: no class decodes it.
    bool undecodable = false;
  };

  explicit word_memo_t(size_t max_bytes) : _max_bytes(max_bytes) {}

  // From now on, words are those of the instruction set of this architecture text.
  void set_arch(const std::string& arch);
  // The entry of the word (size bytes) of the current architecture, or null; a word that the
  // memo cannot key (longer than 16 bytes) has none.
  const entry_t* find(const uint8_t* word, size_t size);
  // Keeps entry as that of the word (size bytes) and returns the kept entry, valid until the
  // next add; one that would take the memo past its bound empties it first, and one larger
  // than the bound is not kept (entry itself is returned).
  const entry_t& add(const uint8_t* word, size_t size, entry_t&& entry);

 private:
  struct key_t {
    uint64_t low = 0;
    uint64_t high = 0;
    uint32_t size = 0;
    uint32_t arch = 0;
    bool operator==(const key_t& other) const {
      return low == other.low && high == other.high && size == other.size && arch == other.arch;
    }
  };
  struct key_hash_t {
    size_t operator()(const key_t& key) const;
  };
  static constexpr size_t kMaxWordSize = 16;
  // What an entry takes besides its text: the table's node and its share of the buckets.
  static constexpr size_t kEntryOverhead = sizeof(key_t) + sizeof(entry_t) + 4 * sizeof(void*);

  key_t __key(const uint8_t* word, size_t size) const;

  size_t _max_bytes;
  size_t _bytes = 0;
  std::vector<std::string> _archs;
  uint32_t _arch = 0;
  std::unordered_map<key_t, entry_t, key_hash_t> _entries;
  entry_t _unkept;
};

}  // namespace pivane
