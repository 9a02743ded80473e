#include <cstdio>

#include "commands.h"

namespace pivane {

namespace {

// The length of the well-formed UTF-8 sequence at text[at], or 0 when the byte there does
// not start one (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8_sequence_length(const std::string& text, size_t at) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  }
  return length;
}

bool is_valid_utf8(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    const size_t length = utf8_sequence_length(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// Texts and keys are nearly always valid already: they are checked in place, and only what
// needs escaping is rewritten (an object only when one of its keys does).
// The containers are walked as the standard containers they are: the library's item views make
// a text per element.
void escape_texts(nlohmann::json& value) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (!is_valid_utf8(text)) value = escape_invalid_utf8(text);
  } else if (value.is_array()) {
    for (nlohmann::json& item : value.get_ref<nlohmann::json::array_t&>()) escape_texts(item);
  } else if (value.is_object()) {
    bool keys_valid = true;
    for (auto& [key, item] : value.get_ref<nlohmann::json::object_t&>()) {
      escape_texts(item);
      keys_valid = keys_valid && is_valid_utf8(key);
    }
    if (keys_valid) return;
    nlohmann::json escaped = nlohmann::json::object();
    for (auto& [key, item] : value.get_ref<nlohmann::json::object_t&>()) {
      escaped[escape_invalid_utf8(key)] = std::move(item);
    }
    value = std::move(escaped);
  }
}

// Writes value (its texts escaped already) as its indented text would stand at indent spaces
// within an enclosing indented text: its first line after indent spaces, every later line
// indent spaces further in than json_text has it. The text is made in one buffer, reused.
void print_at_indent(const nlohmann::json& value, unsigned int indent) {
  static std::string text;
  text.assign(indent, ' ');
  nlohmann::detail::serializer<nlohmann::json> serializer(nlohmann::detail::output_adapter<char, std::string>(text),
                                                          ' ', nlohmann::json::error_handler_t::replace);
  serializer.dump(value, true, false, 1, indent);
  fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

std::string escape_invalid_utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const size_t length = utf8_sequence_length(text, at);
    if (length == 0) {
      char escape[5];
      snprintf(escape, sizeof(escape), "\\x%02x", static_cast<unsigned char>(text[at]));
      out += escape;
      ++at;
      continue;
    }
    out.append(text, at, length);
    at += length;
  }
  return out;
}

std::string json_text(nlohmann::json value) {
  escape_texts(value);
  // Every text is UTF-8 by now; replacing stays as the last guard against ending the run.
  return value.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void json_array_printer_t::print_indented(const std::string& text, size_t indent) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    for (size_t k = 0; k < indent; ++k) fputc(' ', stdout);
    fwrite(text.data() + begin, 1, end - begin, stdout);
    if (end < text.size()) fputc('\n', stdout);
    begin = end + 1;
  }
}

void json_array_printer_t::add(nlohmann::json element) {
  // An element of an indented array stands one level in.
  escape_texts(element);
  fputs(started_ ? ",\n" : "[\n", stdout);
  started_ = true;
  print_at_indent(element, 1);
}

void json_array_printer_t::print_members_before(const std::string* last) {
  while (!_members.empty()) {
    auto first = _members.begin();
    if (last != nullptr && !(first.key() < *last)) return;
    fputs(_member_printed ? ",\n" : "\n", stdout);
    _member_printed = true;
    // A member of the element stands two levels in; its value continues on the key's line.
    std::string text = json_text(nlohmann::json{{first.key(), std::move(first.value())}});
    text = text.substr(2, text.size() - 4);  // "{\n" and "\n}" of the one-member object
    print_indented(text, 1);
    _members.erase(first);
  }
}

void json_array_printer_t::begin_element(const nlohmann::json& members, const std::string& key) {
  fputs(started_ ? ",\n {" : "[\n {", stdout);
  started_ = true;
  _members = members;
  _key = key;
  _has_items = false;
  _member_printed = false;
  print_members_before(&_key);
  fputs(_member_printed ? ",\n" : "\n", stdout);
  _member_printed = true;
  print_indented(nlohmann::json(escape_invalid_utf8(_key)).dump() + ": [", 2);
}

void json_array_printer_t::add_item(nlohmann::json item) {
  escape_texts(item);
  fputs(_has_items ? ",\n" : "\n", stdout);
  _has_items = true;
  print_at_indent(item, 3);
}

void json_array_printer_t::end_element() {
  fputs(_has_items ? "\n  ]" : "]", stdout);
  print_members_before(nullptr);
  fputs("\n }", stdout);
}

void json_array_printer_t::finish() {
  fputs(started_ ? "\n]\n" : "[]\n", stdout);
  started_ = false;
}

}  // namespace pivane
