#include "common/util/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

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

// The buffer of the thread's last writer: values are made one after another, most of a few
// kilobytes, and each new writer starts with the room its predecessor grew to instead of
// allocating and growing its own. A writer made while another is open makes its own.
struct spare_buffer_t {
  std::unique_ptr<char[]> buffer;
  size_t capacity = 0;
};
thread_local spare_buffer_t t_spare;
// A larger buffer (a whole graph written without flushing) is not kept.
constexpr size_t kMaxSpare = size_t{1} << 20;

}  // namespace

pv_json_text_writer_t::pv_json_text_writer_t(std::string& out, unsigned indent_step, unsigned indent)
    : _out(out), _step(indent_step), _indent(indent), _blanks(indent) {
  spare_buffer_t& spare = t_spare;
  _buffer = std::move(spare.buffer);
  _capacity = std::exchange(spare.capacity, 0);
}

pv_json_text_writer_t::~pv_json_text_writer_t() {
  spare_buffer_t& spare = t_spare;
  if (_capacity > spare.capacity && _capacity <= kMaxSpare) {
    spare.buffer = std::move(_buffer);
    spare.capacity = _capacity;
  }
}

void pv_json_text_writer_t::__grow(size_t size) {
  const size_t capacity = std::max<size_t>({4096, 2 * _capacity, _used + size});
  auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  if (_used > 0) std::memcpy(buffer.get(), _buffer.get(), _used);
  _buffer = std::move(buffer);
  _capacity = capacity;
}

void pv_json_text_writer_t::flush() {
  _out.append(_buffer.get(), _used);
  _used = 0;
}

size_t pv_json_text_writer_t::__plain_prefix(std::string_view text) {
  const char* bytes = text.data();
  const size_t size = text.size();
  size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    if (!__plain_word(__load<uint64_t>(bytes + at), false)) return at;
  }
  if (at == size) return size;
  if (size >= 8) return __plain_word(__load<uint64_t>(bytes + size - 8), false) ? size : at;
  uint64_t padded = 0x2020202020202020u;
  std::memcpy(&padded, bytes, size);
  return __plain_word(padded, false) ? size : 0;
}

void pv_json_text_writer_t::__put_long_string(std::string_view text) {
  const size_t plain = __plain_prefix(text);
  if (plain < text.size()) {
    __put_escaped(text, plain);
    return;
  }
  char* at = __room(text.size() + 2);
  *at = '"';
  std::memcpy(at + 1, text.data(), text.size());
  at[text.size() + 1] = '"';
  _used += text.size() + 2;
}

void pv_json_text_writer_t::__put_escaped(std::string_view text, size_t plain) {
  const size_t start = _used;
  __put('"');
  bool utf8_checked = false;
  size_t copied = 0;
  for (size_t i = plain; i < text.size(); ++i) {
    // Runs of eight plain bytes are passed over a word at a time: most texts are long runs of
    // them.
    while (i + 8 <= text.size() && __plain_word(__load<uint64_t>(text.data() + i), utf8_checked)) i += 8;
    if (i == text.size()) break;
    const auto byte = static_cast<unsigned char>(text[i]);
    const uint8_t kind = kByteKinds[byte];
    if (kind != kEscaped) {
      if (kind == kAsIs || utf8_checked) continue;
      // Checked once, at the first byte past ASCII; names are nearly always plain ASCII.
      utf8_checked = true;
      if (PVUtilString::valid_utf8_length(text) == text.size()) continue;
      _used = start;
      const std::string replaced = PVUtilString::replace_invalid_utf8(text);
      __put_escaped(replaced, 0);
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

void pv_json_text_writer_t::key(std::string_view name) {
  _used = static_cast<size_t>(__new_line(0) - _buffer.get());
  __put_string(name);
  __put(": ", 2);
}

void pv_json_text_writer_t::value(uint64_t number) {
  constexpr size_t kDigits = 20;
  // An item of an array is the commonest number (register ids, dominators): its separator,
  // line and indentation and its digits go in one piece.
  char* at = !_levels.empty() && _levels.back().is_array ? __new_line(kDigits) : __room(kDigits);
  _used = static_cast<size_t>(std::to_chars(at, at + kDigits, number).ptr - _buffer.get());
  __end_value();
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
      serializer.dump(tree, true, false, _step, static_cast<unsigned>(_blanks));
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
