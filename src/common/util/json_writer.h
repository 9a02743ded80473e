#pragma once

// Two writers of one JSON description: a JSON form is written once, as a template over the
// writer, and goes either into a tree (what serialize() hands to callers) or straight into text.
// Both take the same calls:
//   begin_object() / key(name) ... / end_object(), begin_array() / ... / end_array(),
//   value(text), value(number), value_tree(a whole value as a tree), and for an object's
//   member at once member(name, text) and empty_array_member(name).
// A description writes an object's keys in ascending byte order: the tree sorts them anyway, and
// the text then equals the tree's.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/retval.h"

// Builds the value into a tree.
class pv_json_tree_writer_t {
 public:
  explicit pv_json_tree_writer_t(nlohmann::json& root) : _root(root) {}

  void begin_object() { _open.push_back(&__place(nlohmann::json::object())); }
  void begin_array() { _open.push_back(&__place(nlohmann::json::array())); }
  void end_object() { _open.pop_back(); }
  void end_array() { _open.pop_back(); }
  void key(std::string_view name) { _key.assign(name); }
  void empty_array_member(std::string_view name) {
    key(name);
    __place(nlohmann::json::array());
  }
  void member(std::string_view name, std::string_view text) {
    key(name);
    value(text);
  }
  void value(std::string_view text) { __place(nlohmann::json(text)); }
  void value(uint64_t number) { __place(nlohmann::json(number)); }
  void value_tree(const nlohmann::json& tree) { __place(nlohmann::json(tree)); }

 private:
  // The new value's place: the root, the end of the open array, or the open object's member
  // under the last key.
  nlohmann::json& __place(nlohmann::json&& item);

  nlohmann::json& _root;
  std::vector<nlohmann::json*> _open;
  std::string _key;
};

// Appends the value's text to a string exactly as the JSON dependency's indented dump writes it
// (indent_step blanks per level, non-ASCII as it is, each ill-formed UTF-8 part of a text or key
// replaced as PVUtilString::replace_invalid_utf8 does), for a value that stands `indent` blanks in
// within an enclosing text: its later lines start that much further in. The text reaches the
// string when the value is complete.
class pv_json_text_writer_t {
 public:
  pv_json_text_writer_t(std::string& out, unsigned indent_step, unsigned indent = 0);
  ~pv_json_text_writer_t();
  pv_json_text_writer_t(const pv_json_text_writer_t&) = delete;
  pv_json_text_writer_t& operator=(const pv_json_text_writer_t&) = delete;

  void begin_object() { __open('{', false); }
  void begin_array() { __open('[', true); }
  void end_object() { __close('}'); }
  void end_array() { __close(']'); }
  void key(std::string_view name);
  // A key that a description spells as a literal: plain ASCII, nothing to escape or replace.
  // Its line, indentation and text go in one piece.
  template <size_t N>
  void key(const char (&name)[N]) {
    __end_at(__key_at(name, 0));
  }
  // A member of such a key whose value is an empty array, or a text: key and value in one
  // piece.
  template <size_t N>
  void empty_array_member(const char (&name)[N]) {
    char* at = __key_at(name, 2);
    at[0] = '[';
    at[1] = ']';
    __end_at(at + 2);
  }
  template <size_t N>
  void member(const char (&name)[N], std::string_view text) {
    key(name);
    __put_string(text);
  }
  void value(std::string_view text) {
    __begin_item();
    __put_string(text);
    __end_value();
  }
  void value(uint64_t number);
  void value_tree(const nlohmann::json& tree);
  // Hands the text made so far to the output now, within an open value too: a long value
  // written piece by piece is never held whole.
  void flush();
  // Where the next byte written will lie in the output once it is handed over.
  size_t written() const { return _out.size() + _used; }

  // Items of an array whose fixed text a description prepares once, for the indentation they
  // stand at, and writes as it is, with the parts that vary in between. begin_verbatim_item()
  // puts the item's separator (the item's text starts with its own line break) and returns a
  // mark; verbatim() appends text that is valid JSON at its place, verbatim_string() a text as
  // a JSON string; rewind() takes everything since the mark back out, separator included, so
  // that the item can be written the ordinary way instead. The item is the caller's whole
  // value: the writer's open levels do not see the brackets within it.
  struct verbatim_mark_t {
    size_t used;
    bool had_items;
  };
  bool in_array() const { return !_levels.empty() && _levels.back().is_array; }
  // The blanks before the open level's items, and those one level adds.
  size_t item_indent() const { return _blanks; }
  unsigned indent_step() const { return _step; }
  verbatim_mark_t begin_verbatim_item() {
    level_t& level = _levels.back();
    const verbatim_mark_t mark{_used, level.has_items};
    if (level.has_items) __put(',');
    level.has_items = true;
    return mark;
  }
  void verbatim(std::string_view text) { __put(text.data(), text.size()); }
  // Room for `size` bytes of such text, filled in place; verbatim_end() says where it now ends.
  char* verbatim_room(size_t size) { return __room(size); }
  void verbatim_end(const char* end) { __end_at(end); }
  void verbatim_string(std::string_view text) { __put_string(text); }
  void rewind(const verbatim_mark_t& mark) {
    _used = mark.used;
    _levels.back().has_items = mark.had_items;
  }
  // A whole value can be written so at the top, outside any open level; end_verbatim_value()
  // says it is complete, and it goes to the output.
  bool at_top() const { return _levels.empty(); }
  void end_verbatim_value() { __end_value(); }

 private:
  struct level_t {
    bool is_array;
    bool has_items;
  };
  // Blanks are written in runs of this many from one constant, possibly past the count: every
  // request for room covers one run more than the text it makes.
  static constexpr size_t kBlankRun = 32;

  // The value is made in a buffer of the writer's own, without the checks and calls of a
  // string's append for every small piece.
  char* __room(size_t size) {
    if (_capacity - _used < size) __grow(size);
    return _buffer.get() + _used;
  }
  [[gnu::cold]] void __grow(size_t size);
  // The text now ends at `end`, a place within the room asked for.
  void __end_at(const char* end) { _used = static_cast<size_t>(end - _buffer.get()); }
  void __put(char c) {
    *__room(1) = c;
    ++_used;
  }
  void __put(const char* text, size_t size) {
    if (size == 0) return;
    std::memcpy(__room(size), text, size);
    _used += size;
  }
  // The blanks of the current depth.
  static void __fill_blanks(char* at, size_t count) {
    static constexpr char kBlanks[kBlankRun + 1] = "                                ";
    for (size_t done = 0; done < count; done += kBlankRun) std::memcpy(at + done, kBlanks, kBlankRun);
  }
  // The separator, line break and indentation of a new item of the open level, with room for
  // `more` bytes after them; returns where the item's text goes.
  char* __new_line(size_t more) {
    level_t& level = _levels.back();
    const size_t blanks = _blanks;
    char* at = __room(2 + blanks + kBlankRun + more);
    *at = ',';
    at += level.has_items;
    level.has_items = true;
    *at++ = '\n';
    __fill_blanks(at, blanks);
    return at + blanks;
  }
  // A literal key on a new line, with room for `more` bytes after it; returns where they go.
  template <size_t N>
  char* __key_at(const char (&name)[N], size_t more) {
    char* at = __new_line(N + 3 + more);
    *at++ = '"';
    std::memcpy(at, name, N - 1);
    std::memcpy(at + N - 1, "\": ", 3);
    return at + N + 2;
  }
  // Whether none of eight bytes needs escaping or lies past ASCII. Each test sets a byte's high
  // bit where the byte is below 0x20 or equals the quote or the backslash; a borrow only ever
  // sets bits above a byte that is one.
  static bool __plain_word(uint64_t word, bool past_ascii_checked) {
    constexpr uint64_t kOnes = 0x0101010101010101u;
    constexpr uint64_t kHighs = 0x8080808080808080u;
    const auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
    uint64_t special = ((word - 0x20 * kOnes) & ~word & kHighs) | has_zero(word ^ ('"' * kOnes)) |
                       has_zero(word ^ ('\\' * kOnes));
    if (!past_ascii_checked) special |= word & kHighs;
    return special == 0;
  }
  template <class Word>
  static Word __load(const char* bytes) {
    Word word;
    std::memcpy(&word, bytes, sizeof(word));
    return word;
  }
  template <class Word>
  static void __store(char* at, Word word) {
    std::memcpy(at, &word, sizeof(word));
  }
  // A text as a JSON string, quotes included. Most are names, types and numbers of at most
  // sixteen plain bytes: those are checked and copied as two words that may overlap.
  void __put_string(std::string_view text) {
    const char* bytes = text.data();
    const size_t size = text.size();
    if (size > 16 || size == 0) return __put_long_string(text);
    char* at = __room(size + 2);
    if (size >= 8) {
      const auto head = __load<uint64_t>(bytes);
      const auto tail = __load<uint64_t>(bytes + size - 8);
      if (!__plain_word(head, false) || !__plain_word(tail, false)) return __put_long_string(text);
      __store(at + 1, head);
      __store(at + size - 7, tail);
    } else if (size >= 4) {
      const auto head = __load<uint32_t>(bytes);
      const auto tail = __load<uint32_t>(bytes + size - 4);
      if (!__plain_word(head | uint64_t{tail} << 32, false)) return __put_long_string(text);
      __store(at + 1, head);
      __store(at + size - 3, tail);
    } else {
      // One to three bytes: the first, the middle and the last cover them.
      const auto first = static_cast<uint8_t>(bytes[0]);
      const auto middle = static_cast<uint8_t>(bytes[size / 2]);
      const auto last = static_cast<uint8_t>(bytes[size - 1]);
      if (!__plain_word(0x2020202020000000u | first | middle << 8 | last << 16, false)) {
        return __put_long_string(text);
      }
      at[1] = static_cast<char>(first);
      at[1 + size / 2] = static_cast<char>(middle);
      at[size] = static_cast<char>(last);
    }
    at[0] = '"';
    at[size + 1] = '"';
    _used += size + 2;
  }
  void __put_long_string(std::string_view text);
  // How many bytes at the start of the text are plain: a multiple of eight, or the whole size
  // when every byte is. The last part of a text of eight bytes or more is read as the eight
  // bytes that end it, a shorter text padded with blanks.
  static size_t __plain_prefix(std::string_view text);
  // The same for a text whose first `plain` bytes need nothing done to them.
  void __put_escaped(std::string_view text, size_t plain);
  // The separator and indentation before an array's item; nothing after a key or at the top.
  void __begin_item() {
    if (!_levels.empty() && _levels.back().is_array) __end_at(__new_line(0));
  }
  void __open(char bracket, bool is_array) {
    __begin_item();
    __put(bracket);
    _levels.push_back({is_array, false});
    _blanks += _step;
  }
  void __close(char bracket) {
    const bool has_items = _levels.back().has_items;
    _levels.pop_back();
    _blanks -= _step;
    if (has_items) {
      const size_t blanks = _blanks;
      char* at = __room(2 + blanks + kBlankRun);
      *at++ = '\n';
      __fill_blanks(at, blanks);
      at[blanks] = bracket;
      __end_at(at + blanks + 1);
    } else {
      __put(bracket);
    }
    __end_value();
  }
  // Hands the text to the output once the value at the top is complete.
  void __end_value() {
    if (_levels.empty()) flush();
  }

  std::string& _out;
  unsigned _step;
  unsigned _indent;
  std::vector<level_t> _levels;
  // The indentation of the open level's items.
  size_t _blanks;
  std::unique_ptr<char[]> _buffer;
  size_t _capacity = 0;
  size_t _used = 0;
};

// The value's indented text, as pv_json_text_writer_t writes it.
std::string pv_json_text(const nlohmann::json& value, unsigned indent_step);

// A value's text, written by body(writer, after_item) into a text writer (indent_step blanks a
// level, the value standing `indent` blanks in) a piece at a time, so that it is never held whole:
// each time body calls after_item() the text made so far is appended to out and handed to sink,
// and so is the rest once body returns 0. Returns body's code.
template <class Body>
pv_retval_t pv_json_text_in_pieces(unsigned indent_step, unsigned indent, std::string& out,
                                   const std::function<void(std::string&)>& sink, Body body) {
  pv_json_text_writer_t writer(out, indent_step, indent);
  const pv_retval_t retval = body(writer, [&] {
    writer.flush();
    sink(out);
  });
  if (retval == PV_SUCCESS) sink(out);
  return retval;
}
