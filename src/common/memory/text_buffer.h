#pragma once

// A text built from many small pieces: in a buffer on the stack while it fits, on the heap
// once it outgrows it. Each piece is one copy, without the checks and calls of a string's
// append; a place of known size can be asked for first and filled in place.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

class pv_text_buffer_t {
 public:
  pv_text_buffer_t() = default;
  pv_text_buffer_t(const pv_text_buffer_t&) = delete;
  pv_text_buffer_t& operator=(const pv_text_buffer_t&) = delete;

  void put(std::string_view text) {
    if (text.empty()) return;
    std::memcpy(room(text.size()), text.data(), text.size());
    _size += text.size();
  }
  void put(char c) {
    *room(1) = c;
    ++_size;
  }
  // Where `size` bytes may be written; end_at then says where the written text ends.
  char* room(size_t size) {
    if (_capacity - _size < size) __grow(size);
    return _data + _size;
  }
  void end_at(const char* end) { _size = static_cast<size_t>(end - _data); }

  std::string_view view() const { return {_data, _size}; }
  std::string str() const { return std::string(_data, _size); }

 private:
  // A listing's line is about a hundred bytes.
  static constexpr size_t kLocalBytes = 256;

  [[gnu::cold]] void __grow(size_t size) {
    const size_t capacity = std::max(2 * _capacity, _size + size);
    auto heap = std::make_unique_for_overwrite<char[]>(capacity);
    std::memcpy(heap.get(), _data, _size);
    _heap = std::move(heap);
    _data = _heap.get();
    _capacity = capacity;
  }

  char _local[kLocalBytes];
  char* _data = _local;
  size_t _size = 0;
  size_t _capacity = kLocalBytes;
  std::unique_ptr<char[]> _heap;
};
