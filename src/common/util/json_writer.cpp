#include "common/util/json_writer.h"

#include <algorithm>
#include <array>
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

namespace {

enum byte_kind_t : uint8_t { kAsIs, kEscaped, kPastAscii };

// What a byte of a text needs in a JSON string: quotes, backslashes and control bytes are
// escaped, bytes past ASCII are part of a UTF-8 sequence or are replaced.
constexpr std::array<uint8_t, 256> kByteKinds = [] {
  std::array<uint8_t, 256> kinds{};
  for (size_t byte = 0; byte < kinds.size(); ++byte) {
    kinds[byte] = byte < 0x20 || byte == '"' || byte == '\\' ? kEscaped : byte >= 0x80 ? kPastAscii : kAsIs;
  }
  return kinds;
}();

// Whether none of eight bytes needs escaping, nor (until the text is known to be well-formed
// UTF-8) lies past ASCII. Each test sets a byte's high bit where the byte is below 0x20 or
// equals the quote or the backslash; a borrow only ever sets bits above a byte that is one.
bool __plain_word(const char* bytes, bool past_ascii_checked) {
  constexpr uint64_t kOnes = 0x0101010101010101u;
  constexpr uint64_t kHighs = 0x8080808080808080u;
  uint64_t word;
  std::memcpy(&word, bytes, sizeof(word));
  const auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  uint64_t special = ((word - 0x20 * kOnes) & ~word & kHighs) | has_zero(word ^ ('"' * kOnes)) |
                     has_zero(word ^ ('\\' * kOnes));
  if (!past_ascii_checked) special |= word & kHighs;
  return special == 0;
}

}  // namespace

void pv_json_text_writer_t::__grow(size_t size) {
  const size_t capacity = std::max<size_t>({4096, 2 * _capacity, _used + size});
  auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  if (_used > 0) std::memcpy(buffer.get(), _buffer.get(), _used);
  _buffer = std::move(buffer);
  _capacity = capacity;
}

void pv_json_text_writer_t::__end_value() {
  if (_levels.empty()) flush();
}

void pv_json_text_writer_t::flush() {
  _out.append(_buffer.get(), _used);
  _used = 0;
}

void pv_json_text_writer_t::__put_string(std::string_view text) {
  const size_t start = _used;
  __put('"');
  bool utf8_checked = false;
  size_t copied = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Runs of eight plain bytes are passed over a word at a time: most texts are long runs of
    // them.
    while (i + 8 <= text.size() && __plain_word(text.data() + i, utf8_checked)) i += 8;
    if (i == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[i]);
    const uint8_t kind = kByteKinds[byte];
    if (kind != kEscaped) {
      if (kind == kAsIs || utf8_checked) continue;
      // Checked once, at the first byte past ASCII; names are nearly always plain ASCII.
      utf8_checked = true;
      if (PVUtilString::valid_utf8_length(text) == text.size()) continue;
      _used = start;
      __put_string(PVUtilString::replace_invalid_utf8(text));
      return;
    }
    __put(text.data() + copied, i - copied);
    copied = i + 1;
    switch (byte) {
      case '"': __put("\\\"", 2); break;
      case '\\': __put("\\\\", 2); break;
      case '\b': __put("\\b", 2); break;
      case '\t': __put("\\t", 2); break;
      case '\n': __put("\\n", 2); break;
      case '\f': __put("\\f", 2); break;
      case '\r': __put("\\r", 2); break;
      default: {
        char escape[8];
        snprintf(escape, sizeof(escape), "\\u%04x", byte);
        __put(escape, 6);
        break;
      }
    }
  }
  __put(text.data() + copied, text.size() - copied);
  __put('"');
}

void pv_json_text_writer_t::__new_line_in(level_t& level) {
  if (level.has_items) __put(',');
  level.has_items = true;
  __put('\n');
  __put_blanks(_indent + _levels.size() * _step);
}

void pv_json_text_writer_t::__begin_item() {
  if (!_levels.empty() && _levels.back().is_array) __new_line_in(_levels.back());
}

void pv_json_text_writer_t::__close(char bracket) {
  const bool has_items = _levels.back().has_items;
  _levels.pop_back();
  if (has_items) {
    __put('\n');
    __put_blanks(_indent + _levels.size() * _step);
  }
  __put(bracket);
  __end_value();
}

void pv_json_text_writer_t::begin_object() {
  __begin_item();
  __put('{');
  _levels.push_back({false, false});
}

void pv_json_text_writer_t::begin_array() {
  __begin_item();
  __put('[');
  _levels.push_back({true, false});
}

void pv_json_text_writer_t::key(std::string_view name) {
  __new_line_in(_levels.back());
  __put_string(name);
  __put(": ", 2);
}

void pv_json_text_writer_t::value(std::string_view text) {
  __begin_item();
  __put_string(text);
  __end_value();
}

void pv_json_text_writer_t::value(uint64_t number) {
  constexpr size_t kDigits = 20;
  if (_levels.empty() || !_levels.back().is_array) {
    __begin_item();
    char* at = __room(kDigits);
    _used = std::to_chars(at, at + kDigits, number).ptr - _buffer.get();
    __end_value();
    return;
  }
  // An item of an array, the commonest number (register ids, dominators): its separator, line
  // and indentation and its digits in one piece, and no value is complete after it.
  level_t& level = _levels.back();
  const size_t blanks = _indent + _levels.size() * _step;
  char* at = __room(2 + blanks + kDigits);
  if (level.has_items) *at++ = ',';
  level.has_items = true;
  *at++ = '\n';
  std::memset(at, ' ', blanks);
  at += blanks;
  _used = std::to_chars(at, at + kDigits, number).ptr - _buffer.get();
}

void pv_json_text_writer_t::value_tree(const nlohmann::json& tree) {
  switch (tree.type()) {
    case nlohmann::json::value_t::object:
      begin_object();
      for (const auto& [name, member] : tree.get_ref<const nlohmann::json::object_t&>()) {
        key(std::string_view(name));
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
      std::string text;
      nlohmann::detail::serializer<nlohmann::json> serializer(nlohmann::detail::output_adapter<char, std::string>(text),
                                                              ' ', nlohmann::json::error_handler_t::replace);
      serializer.dump(tree, true, false, _step, _indent + static_cast<unsigned>(_levels.size()) * _step);
      __put(text.data(), text.size());
      __end_value();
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
