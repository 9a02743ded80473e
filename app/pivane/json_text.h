#pragma once

// pivane's JSON output, written as the library writes every JSON text.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/base/retval.h"
#include "gathered_output.h"
#include "library.h"

class PVKernelDef;

namespace pivane {

// value as indented JSON text (one blank per level), as the library writes every JSON text.
std::string json_text(const library_t& library, const nlohmann::json& value);

// Writes one JSON array to standard output an element at a time, so that a listing of any
// length is never held whole; the text equals json_text of the whole array.
class json_array_printer_t {
 public:
  explicit json_array_printer_t(const library_t& library) : _library(library) {}
  json_array_printer_t(const json_array_printer_t&) = delete;
  json_array_printer_t& operator=(const json_array_printer_t&) = delete;
  void add(const nlohmann::json& element);
  // An element object whose member `key` is an array written an item at a time: begin with the
  // object's other members, add the array's items, then end; the text is that of add() with the
  // whole object. Members sort by key, as in every object of the library's JSON.
  void begin_element(const nlohmann::json& members, const std::string& key);
  // An item whose JSON text (written for the item's place, three levels in) is text with pc
  // put in at pc_at. A lasting text is written from where it lies, and must stay there until
  // write_items; any other is copied.
  void add_item_text(std::string_view text, size_t pc_at, std::string_view pc, bool lasting);
  // Room for the JSON text of an item (written for the same place) of at most `size` bytes,
  // written in place; end_item() says where it ends. Nothing else may be added between the two.
  char* item_room(size_t size);
  void end_item(const char* end) { _items.end_room(end); }
  // Writes the items added so far: lasting texts may change after it.
  void write_items() { _items.flush(); }
  void end_element();
  // An element that is a SASS kernel's CFG export with each block's dominators, written by the
  // library without making the graph's tree; the library's code (nothing added) when it fails.
  pv_retval_t add_cfg(PVKernelDef* def);
  // Closes the array (an empty one included).
  void finish();

 private:
  // Writes the text made so far, and empties it.
  void __flush();
  // The separator before an element, and the element's opening.
  void __begin(const char* opening);
  // Adds the members of the open element from _next_member up to (not including) `last`, each
  // after the separator the members before it need.
  void __add_members_before(const std::string* last);
  // The separator before the open element's next member, added to the text.
  void __add_member_separator();
  // The separator before the next item of the open element's array; the array has items after it.
  std::string_view __item_separator();

  const library_t& _library;
  // The text not yet written: one element's piece at a time, the buffer reused.
  std::string _text;
  // The items not yet written, written before _text.
  gathered_output_t _items;
  bool _started = false;
  nlohmann::json _members;
  nlohmann::json::const_iterator _next_member;
  std::string _key;
  bool _has_items = false;
  bool _member_printed = false;
};

}  // namespace pivane
