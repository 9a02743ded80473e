/*
 * Prints a JSON array to stdout piece by piece. Each separator goes in front of the element,
 * member or item it introduces, so the flags need only tell whether one came before. Between
 * begin_element and end_element, _next_member marks how far the open object's members have been
 * printed, and items wait in _items.
 */
#include "json_text.h"

#include <cstdio>
#include <cstring>

namespace pivane {

std::string json_text(const library_t& library, const nlohmann::json& value) {
  std::string text;
  library.json_text(value, 1, 0, text);
  return text;
}

void json_array_printer_t::__flush() {
  // Items go first because by the time both hold something, _text is what follows the array: its
  // closing bracket and the later members.
  _items.flush();
  fwrite(_text.data(), 1, _text.size(), stdout);
  _text.clear();
}

void json_array_printer_t::__begin(const char* opening) {
  _text += _started ? ",\n" : "[\n";
  _text += opening;
  _started = true;
}

void json_array_printer_t::__add_member_separator() {
  _text += _member_printed ? ",\n  " : "\n  ";
  _member_printed = true;
}

std::string_view json_array_printer_t::__item_separator() {
  const std::string_view separator = _has_items ? ",\n   " : "\n   ";
  _has_items = true;
  return separator;
}

void json_array_printer_t::add(const nlohmann::json& element) {
  // An element of an indented array stands one level in.
  __begin(" ");
  _library.json_text(element, 1, 1, _text);
  __flush();
}

// Resumes where the last call stopped. With members a and c and key b, begin_element prints a and
// stops at c, and end_element passes null to print c.
void json_array_printer_t::__add_members_before(const std::string* last) {
  for (; _next_member != _members.end(); ++_next_member) {
    if (last != nullptr && !(_next_member.key() < *last)) return;
    // A member of the element stands two levels in; its value continues on the key's line.
    __add_member_separator();
    _library.json_text(nlohmann::json(_next_member.key()), 1, 2, _text);
    _text += ": ";
    _library.json_text(_next_member.value(), 1, 2, _text);
  }
}

void json_array_printer_t::begin_element(const nlohmann::json& members, const std::string& key) {
  __begin(" {");
  // The iterator points into this copy, so _members must stay unchanged until end_element.
  _members = members;
  _next_member = _members.cbegin();
  _key = key;
  _has_items = false;
  _member_printed = false;
  __add_members_before(&_key);
  __add_member_separator();
  _library.json_text(nlohmann::json(_key), 1, 2, _text);
  _text += ": [";
  __flush();
}

void json_array_printer_t::add_item_text(std::string_view text, size_t pc_at, std::string_view pc, bool lasting) {
  // Most items are printed from a memo: their text goes to the output without a copy between.
  _items.add(__item_separator());
  // pc_at may equal the text's length, which leaves an empty tail; beyond it substr throws.
  const std::string_view head = text.substr(0, pc_at);
  const std::string_view tail = text.substr(pc_at);
  lasting ? _items.add(head) : _items.add_copy(head);
  _items.add_copy(pc);
  lasting ? _items.add(tail) : _items.add_copy(tail);
}

char* json_array_printer_t::item_room(size_t size) {
  const std::string_view separator = __item_separator();
  char* at = _items.room(separator.size() + size);
  std::memcpy(at, separator.data(), separator.size());
  return at + separator.size();
}

pv_retval_t json_array_printer_t::add_cfg(PVKernelDef* def) {
  const bool started = _started;
  __begin(" ");
  const pv_retval_t retval = _library.cfg_json_text(def, true, 1, 1, _text, [this](std::string&) { __flush(); });
  if (retval != PV_SUCCESS) {
    // Nothing of the element was written: its separator goes too.
    _text.clear();
    // If the first element fails, the next must still open with "[".
    _started = started;
  }
  return retval;
}

void json_array_printer_t::end_element() {
  _text += _has_items ? "\n  ]" : "]";
  __add_members_before(nullptr);
  _text += "\n }";
  __flush();
}

void json_array_printer_t::finish() {
  _text += _started ? "\n]\n" : "[]\n";
  __flush();
  _started = false;
}

}  // namespace pivane
