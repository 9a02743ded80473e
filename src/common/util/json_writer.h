#pragma once

// Two writers of one JSON description: a JSON form is written once, as a template over the
// writer, and goes either into a tree (what serialize() hands to callers) or straight into text.
// Both take the same calls:
//   begin_object() / key(name) ... / end_object(), begin_array() / ... / end_array(),
//   value(text), value(number), value_tree(a whole value as a tree).
// A description writes an object's keys in ascending byte order: the tree sorts them anyway, and
// the text then equals the tree's.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Builds the value into a tree.
class pv_json_tree_writer_t {
 public:
  explicit pv_json_tree_writer_t(nlohmann::json& root) : _root(root) {}

  void begin_object() { _open.push_back(&__place(nlohmann::json::object())); }
  void begin_array() { _open.push_back(&__place(nlohmann::json::array())); }
  void end_object() { _open.pop_back(); }
  void end_array() { _open.pop_back(); }
  void key(std::string_view name) { _key.assign(name); }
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
  pv_json_text_writer_t(std::string& out, unsigned indent_step, unsigned indent = 0)
      : _out(out), _step(indent_step), _indent(indent) {}
  pv_json_text_writer_t(const pv_json_text_writer_t&) = delete;
  pv_json_text_writer_t& operator=(const pv_json_text_writer_t&) = delete;

  void begin_object();
  void begin_array();
  void end_object() { __close('}'); }
  void end_array() { __close(']'); }
  void key(std::string_view name);
  // A key that a description spells as a literal: plain ASCII, nothing to escape or replace.
  template <size_t N>
  void key(const char (&name)[N]) {
    __new_line_in(_levels.back());
    char* at = __room(N + 3);
    *at++ = '"';
    std::memcpy(at, name, N - 1);
    std::memcpy(at + N - 1, "\": ", 3);
    _used += N + 3;
  }
  void value(std::string_view text);
  void value(uint64_t number);
  void value_tree(const nlohmann::json& tree);
  // Hands the text made so far to the output now, within an open value too: a long value
  // written piece by piece is never held whole.
  void flush();

 private:
  struct level_t {
    bool is_array;
    bool has_items;
  };
  // The value is made in a buffer of the writer's own, without the checks and calls of a
  // string's append for every small piece.
  char* __room(size_t size) {
    if (_capacity - _used < size) __grow(size);
    return _buffer.get() + _used;
  }
  void __grow(size_t size);
  void __put(char c) {
    *__room(1) = c;
    ++_used;
  }
  void __put(const char* text, size_t size) {
    if (size == 0) return;
    std::memcpy(__room(size), text, size);
    _used += size;
  }
  void __put_blanks(size_t count) {
    if (count == 0) return;
    std::memset(__room(count), ' ', count);
    _used += count;
  }
  // A text as a JSON string, quotes included.
  void __put_string(std::string_view text);
  // The separator and indentation before an array's item; nothing after a key or at the top.
  void __begin_item();
  void __new_line_in(level_t& level);
  void __close(char bracket);
  // Hands the text to the output once the value at the top is complete.
  void __end_value();

  std::string& _out;
  unsigned _step;
  unsigned _indent;
  std::vector<level_t> _levels;
  std::unique_ptr<char[]> _buffer;
  size_t _capacity = 0;
  size_t _used = 0;
};

// The value's indented text, as pv_json_text_writer_t writes it.
std::string pv_json_text(const nlohmann::json& value, unsigned indent_step);
