#include "common/util/json_writer.h"

#include <charconv>
#include <cstdio>

#include "common/util/util_string.h"

nlohmann::json& pv_json_tree_writer_t::__place(nlohmann::json&& item) {
  if (_open.empty()) {
    _root = std::move(item);
    return _root;
  }
  nlohmann::json& container = *_open.back();
  if (container.is_array()) {
    auto& items = container.get_ref<nlohmann::json::array_t&>();
    items.push_back(std::move(item));
    return items.back();
  }
  nlohmann::json& member = container.get_ref<nlohmann::json::object_t&>()[_key];
  member = std::move(item);
  return member;
}

void pv_json_text_writer_t::append_string(std::string& out, std::string_view text) {
  const size_t start = out.size();
  out += '"';
  bool utf8_checked = false;
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte != '"' && byte != '\\') {
      if (byte < 0x80 || utf8_checked) continue;
      // Checked once, at the first byte past ASCII; names are nearly always plain ASCII.
      utf8_checked = true;
      if (PVUtilString::valid_utf8_length(text) == text.size()) continue;
      out.resize(start);
      append_string(out, PVUtilString::replace_invalid_utf8(text));
      return;
    }
    out.append(text.data() + copied, i - copied);
    copied = i + 1;
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        char escape[8];
        snprintf(escape, sizeof(escape), "\\u%04x", byte);
        out += escape;
        break;
      }
    }
  }
  out.append(text.data() + copied, text.size() - copied);
  out += '"';
}

void pv_json_text_writer_t::__new_line_in(level_t& level) {
  _out += level.has_items ? ",\n" : "\n";
  level.has_items = true;
  _out.append(_indent + _levels.size() * _step, ' ');
}

void pv_json_text_writer_t::__begin_item() {
  if (!_levels.empty() && _levels.back().is_array) __new_line_in(_levels.back());
}

void pv_json_text_writer_t::__close(char bracket) {
  const bool has_items = _levels.back().has_items;
  _levels.pop_back();
  if (has_items) {
    _out += '\n';
    _out.append(_indent + _levels.size() * _step, ' ');
  }
  _out += bracket;
}

void pv_json_text_writer_t::begin_object() {
  __begin_item();
  _out += '{';
  _levels.push_back({false, false});
}

void pv_json_text_writer_t::begin_array() {
  __begin_item();
  _out += '[';
  _levels.push_back({true, false});
}

void pv_json_text_writer_t::key(std::string_view name) {
  __new_line_in(_levels.back());
  append_string(_out, name);
  _out += ": ";
}

void pv_json_text_writer_t::value(std::string_view text) {
  __begin_item();
  append_string(_out, text);
}

void pv_json_text_writer_t::value(uint64_t number) {
  __begin_item();
  char digits[24];
  _out.append(digits, std::to_chars(digits, digits + sizeof(digits), number).ptr);
}

void pv_json_text_writer_t::value_tree(const nlohmann::json& tree) {
  switch (tree.type()) {
    case nlohmann::json::value_t::object:
      begin_object();
      for (const auto& [name, member] : tree.get_ref<const nlohmann::json::object_t&>()) {
        key(name);
        value_tree(member);
      }
      end_object();
      return;
    case nlohmann::json::value_t::array:
      begin_array();
      for (const nlohmann::json& item : tree.get_ref<const nlohmann::json::array_t&>()) value_tree(item);
      end_array();
      return;
    case nlohmann::json::value_t::string:
      value(std::string_view(tree.get_ref<const std::string&>()));
      return;
    case nlohmann::json::value_t::number_unsigned:
      value(tree.get<uint64_t>());
      return;
    default: {
      // Signed and floating-point numbers, true, false, null and byte strings: the dependency's
      // own text, which none of these needs replacing in.
      __begin_item();
      nlohmann::detail::serializer<nlohmann::json> serializer(nlohmann::detail::output_adapter<char, std::string>(_out),
                                                              ' ', nlohmann::json::error_handler_t::replace);
      serializer.dump(tree, true, false, _step, _indent + static_cast<unsigned>(_levels.size()) * _step);
      return;
    }
  }
}

std::string pv_json_text(const nlohmann::json& value, unsigned indent_step) {
  std::string text;
  pv_json_text_writer_t writer(text, indent_step);
  writer.value_tree(value);
  return text;
}
