#pragma once

// What a listing printed for each distinct instruction word of an instruction set, so that a
// word met again is printed from it instead of being decoded again: what a listing prints of a
// word (its text line, its JSON object but for the pc) follows from the word and the instruction
// set alone. A large library holds hundreds of thousands of distinct words, and a word's JSON
// text is a few kilobytes (a few hundred bytes when the library packs it): the memo holds at most
// a given number of bytes, in two generations of half of them each. New entries go into the
// newer; when it is full, the older is emptied and becomes the newer, so that the memo always
// keeps the last half of what it took at least. What is kept changes what is decoded, never what
// is printed.
//
// A listing looks a word up for every word it prints: each generation keeps its words in one
// open-addressed table (a lookup reads one place, most often) and their texts one after another
// in one buffer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pivane {

class word_memo_t {
 public:
  struct entry_t {
    // What is printed of the word, without its pc, which goes in at pc_at.
    std::string_view text;
    size_t pc_at = 0;
    // The word is printed as raw data: no class decodes it.
    bool undecodable = false;
    // The text is the library's packed form of the instruction's JSON text, pc included, which
    // pc_at does not apply to.
    bool packed = false;
  };

  explicit word_memo_t(size_t max_bytes)
      : _generations{generation_t(generation_bytes(max_bytes)), generation_t(generation_bytes(max_bytes))} {}

  // Called before a generation is emptied, with the texts it handed out still there: they go
  // with it.
  void set_before_turn(std::function<void()> before_turn) { _before_turn = std::move(before_turn); }
  // From now on, words are those of the instruction set of this architecture text.
  void set_arch(const std::string& arch);
  // Whether the word (size bytes) of the current architecture has an entry, then in entry; a
  // word that the memo cannot key (longer than 16 bytes) has none.
  bool find(const uint8_t* word, size_t size, entry_t& entry) const;
  // Keeps entry as that of the word (size bytes) and returns the kept entry, whose text stays
  // valid until its generation is emptied; one that would take the newer generation past its
  // bound turns the generations first, and one that cannot be kept (larger than a generation's
  // bound, or its word longer than a key) is returned as it was given.
  entry_t add(const uint8_t* word, size_t size, const entry_t& entry);

 private:
  static constexpr size_t kMaxWordSize = 16;
  static constexpr size_t kMaxGenerationBytes = size_t{1} << 30;

  static size_t generation_bytes(size_t max_bytes) { return std::min(max_bytes / 2, kMaxGenerationBytes); }

  // Two slots to a cache line: a lookup most often misses the cache, and a large library's table
  // runs to millions of slots. A generation holds less than 4 GiB, so that offsets, lengths and
  // places in a text fit in 32 bits.
  struct slot_t {
    uint64_t low = 0;
    uint64_t high = 0;
    // The word's size and architecture, 0 for a free slot.
    uint32_t kind = 0;
    // Where the text lies in the buffer.
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t pc_at : 30;
    bool undecodable : 1;
    bool packed : 1;

    slot_t() : pc_at(0), undecodable(false), packed(false) {}
  };
  static_assert(sizeof(slot_t) == 32);

  struct free_t {
    void operator()(void* block) const { std::free(block); }
  };

  // A table of free slots. One that spans huge pages is made resident whole when made, as the
  // texts are: faulted in a small page at a time, a table of a generation's size costs a
  // listing a share of its time that the README's memo paragraph gives.
  class slot_table_t {
   public:
    slot_table_t() = default;
    explicit slot_table_t(size_t nb_slots);
    size_t size() const { return _size; }
    bool empty() const { return _size == 0; }
    slot_t& operator[](size_t at) { return _slots.get()[at]; }
    const slot_t& operator[](size_t at) const { return _slots.get()[at]; }
    slot_t* begin() { return _slots.get(); }
    slot_t* end() { return _slots.get() + _size; }

   private:
    std::unique_ptr<slot_t, free_t> _slots;
    size_t _size = 0;
  };

  class generation_t {
   public:
    explicit generation_t(size_t max_bytes) : _max_bytes(max_bytes) {}
    // The word's slot when it has one (key as __slot makes it).
    const slot_t* find(const slot_t& key) const;
    std::string_view text_of(const slot_t& slot) const { return {_texts.get() + slot.offset, slot.length}; }
    // Whether an entry of text_size bytes may never be kept, and whether it fits now.
    bool too_large(size_t text_size) const;
    bool fits(size_t text_size) const;
    // The word's slot, with the entry kept for it unless it had one already; the entry must fit.
    const slot_t& add(const slot_t& key, const entry_t& entry);
    void empty();

   private:
    // The slot of the key: its own, or the free one where it would go; null when there is no table.
    const slot_t* __slot(const slot_t& key) const;
    void __grow();
    // Appends text to the texts, whose buffer is made on first use.
    void __append_text(std::string_view text);

    size_t _max_bytes;
    // A power of two in size, never more than half full.
    slot_table_t _slots;
    size_t _nb_used = 0;
    // The texts take what the bound leaves, and are never moved: the buffer is taken whole at
    // first and made resident a huge page at a time as the texts reach it (a fault per small
    // page costs more than the copies that fill it, on a virtual machine).
    std::unique_ptr<char, free_t> _texts;
    size_t _texts_size = 0;
    size_t _texts_resident = 0;
  };

  // The word's key in the current architecture; false for a word longer than a key.
  bool __key(const uint8_t* word, size_t size, slot_t& key) const;

  std::vector<std::string> _archs;
  uint32_t _arch = 0;
  generation_t _generations[2];
  // The index of the newer generation.
  size_t _newer = 0;
  std::function<void()> _before_turn;
};

}  // namespace pivane
