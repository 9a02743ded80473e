#pragma once

// A list of trivially copyable values (the pointers of an operand tree) that takes one word
// when empty. A SASS operand and its definition carry fifteen lists of which nearly all are
// empty; as vectors they were three words each and made most of an operand's size.
//
// The interface is the part of std::vector that the operand trees use: iteration, indexing,
// push_back, reserve, insert, erase, clear and resize. The elements live in one heap block
// behind a small header; iterators are plain pointers and are invalidated as a vector's are.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "common/util/small_blocks.h"

template <typename T>
class pv_compact_list_t {
  static_assert(std::is_trivially_copyable_v<T>, "elements are moved with memcpy");

 public:
  using value_type = T;
  using size_type = size_t;
  using difference_type = std::ptrdiff_t;
  using reference = T&;
  using const_reference = const T&;
  using pointer = T*;
  using const_pointer = const T*;
  using iterator = T*;
  using const_iterator = const T*;

  pv_compact_list_t() = default;
  pv_compact_list_t(std::initializer_list<T> values) { assign(values.begin(), values.end()); }
  pv_compact_list_t(const pv_compact_list_t& other) { assign(other.begin(), other.end()); }
  pv_compact_list_t(pv_compact_list_t&& other) noexcept : _block(std::exchange(other._block, nullptr)) {}
  pv_compact_list_t& operator=(const pv_compact_list_t& other) {
    if (this != &other) {
      clear();
      assign(other.begin(), other.end());
    }
    return *this;
  }
  pv_compact_list_t& operator=(pv_compact_list_t&& other) noexcept {
    if (this != &other) {
      __release();
      _block = std::exchange(other._block, nullptr);
    }
    return *this;
  }
  ~pv_compact_list_t() { __release(); }

  size_t size() const { return _block == nullptr ? 0 : _block->size; }
  bool empty() const { return size() == 0; }
  size_t capacity() const { return _block == nullptr ? 0 : _block->capacity; }
  // The heap block behind the list: null when the list never held or reserved an element.
  const void* storage() const noexcept { return _block; }

  T* data() { return _block == nullptr ? nullptr : _block->items(); }
  const T* data() const { return _block == nullptr ? nullptr : _block->items(); }
  iterator begin() { return data(); }
  iterator end() { return data() + size(); }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size(); }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }

  T& operator[](size_t index) { return data()[index]; }
  const T& operator[](size_t index) const { return data()[index]; }
  T& at(size_t index) {
    if (index >= size()) throw std::out_of_range("pv_compact_list_t::at");
    return data()[index];
  }
  const T& at(size_t index) const {
    if (index >= size()) throw std::out_of_range("pv_compact_list_t::at");
    return data()[index];
  }
  T& front() { return data()[0]; }
  const T& front() const { return data()[0]; }
  T& back() { return data()[size() - 1]; }
  const T& back() const { return data()[size() - 1]; }

  void reserve(size_t wanted) {
    if (wanted > capacity()) __grow_to(wanted);
  }
  void push_back(const T& value) {
    const T copy = value;  // value may live in this list
    if (size() == capacity()) __grow_to(size() == 0 ? 1 : size() * 2);
    _block->items()[_block->size++] = copy;
  }
  template <typename... Args>
  T& emplace_back(Args&&... args) {
    push_back(T(std::forward<Args>(args)...));
    return back();
  }
  void pop_back() { --_block->size; }
  void clear() {
    if (_block != nullptr) _block->size = 0;
  }
  void resize(size_t count, const T& value = T()) {
    const T copy = value;
    reserve(count);
    for (size_t i = size(); i < count; ++i) _block->items()[i] = copy;
    if (_block != nullptr) _block->size = static_cast<uint32_t>(count);
  }
  iterator insert(const_iterator position, const T& value) {
    const size_t index = static_cast<size_t>(position - begin());
    const T copy = value;
    if (size() == capacity()) __grow_to(size() == 0 ? 1 : size() * 2);
    T* items = data();
    std::memmove(items + index + 1, items + index, (size() - index) * sizeof(T));
    items[index] = copy;
    ++_block->size;
    return items + index;
  }
  // A range from another container (one from this list would move under the copy).
  template <typename It>
  iterator insert(const_iterator position, It first, It last) {
    const size_t index = static_cast<size_t>(position - begin());
    const size_t count = static_cast<size_t>(std::distance(first, last));
    if (count == 0) return begin() + index;
    if (size() + count > capacity()) __grow_to(std::max(size() + count, size() * 2));
    T* items = data();
    std::memmove(items + index + count, items + index, (size() - index) * sizeof(T));
    std::copy(first, last, items + index);
    _block->size += static_cast<uint32_t>(count);
    return items + index;
  }
  iterator erase(const_iterator position) { return erase(position, position + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    const size_t index = static_cast<size_t>(first - begin());
    const size_t count = static_cast<size_t>(last - first);
    if (count != 0) {
      T* items = data();
      std::memmove(items + index, items + index + count, (size() - index - count) * sizeof(T));
      _block->size -= static_cast<uint32_t>(count);
    }
    return data() + index;
  }
  void swap(pv_compact_list_t& other) noexcept { std::swap(_block, other._block); }

  friend bool operator==(const pv_compact_list_t& a, const pv_compact_list_t& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  struct block_t {
    uint32_t size;
    uint32_t capacity;
    T* items() { return reinterpret_cast<T*>(this + 1); }
  };
  static_assert(sizeof(block_t) % alignof(T) == 0);

  template <typename It>
  void assign(It first, It last) {
    const size_t count = static_cast<size_t>(last - first);
    if (count == 0) return;
    __grow_to(count);
    std::copy(first, last, _block->items());
    _block->size = static_cast<uint32_t>(count);
  }

  // Most lists of a decoded operand stay empty: an empty one makes no call at all, which
  // counts when an operand carries fifteen of them.
  void __release() {
    if (_block != nullptr) pv_small_block_delete(_block, __bytes(_block->capacity));
  }

  static size_t __bytes(size_t capacity) { return sizeof(block_t) + capacity * sizeof(T); }

  // From the small-block classes, as the other blocks of the trees; the room that the class
  // rounds up to is capacity too.
  void __grow_to(size_t wanted) {
    if (wanted > UINT32_MAX) throw std::length_error("pv_compact_list_t");
    const size_t bytes = pv_small_block_room(__bytes(wanted));
    auto* block = static_cast<block_t*>(pv_small_block_new(bytes));
    block->size = 0;
    if (_block != nullptr) {
      block->size = _block->size;
      std::memcpy(block->items(), _block->items(), _block->size * sizeof(T));
      __release();
    }
    block->capacity = static_cast<uint32_t>(std::min<size_t>((bytes - sizeof(block_t)) / sizeof(T), UINT32_MAX));
    _block = block;
  }

  block_t* _block = nullptr;
};
