#include "fenn/cuda_impl/assemble/sass/sass_operand_json_form.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <string_view>

#include "common/util/json_writer.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_def.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_kinds.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_text.h"

// The pieces of one object whose "{" stands `indent` blanks in, its members one step further:
//   open_constrains  line break, blanks, "{", the member line up to `"list_constrains": `
//   suboperands      ",", the member line up to `"list_suboperands": `
//   rest             the "name" and "type" members, and the "value" key when there is one
//   leaf             open_constrains "[]" suboperands "[]" rest: most operands' object
//   list_close       line break, blanks, "]": the end of a list with items
//   close            line break, blanks, "}"
// The items of its lists stand two steps further in than the object. Members go in ascending
// key order, as the ordinary writer puts them. A form is one block: this header, the pieces one
// after another (leaf, list_close, close), the name and type it was made of, and kCopyRun bytes
// of padding, so that checking and writing an object reads a few neighbouring lines and its
// pieces are copied in runs of kCopyRun bytes without a call.
struct pv_sass_operand_json_form_t {
  static constexpr size_t kCopyRun = 32;

  // The other forms of the definition, made before this one.
  const pv_sass_operand_json_form_t* next;
  uint32_t nb_forms;
  uint32_t indent;
  uint32_t step;
  pv_sass_type_info_t info;
  // Whether the object has a "value" member, and whether the value may name a special register.
  bool has_value;
  bool special_register;
  uint32_t open_size;
  uint32_t suboperands_size;
  uint32_t rest_size;
  uint32_t list_close_size;
  uint32_t close_size;
  uint32_t name_size;
  uint32_t type_size;
  // Where the pieces after the first lie.
  uint32_t leaf_size;
  uint32_t close_at;
  uint32_t name_at;

  const char* text() const { return reinterpret_cast<const char*>(this + 1); }
  const char* suboperands() const { return text() + open_size + 2; }
  const char* rest() const { return text() + leaf_size - rest_size; }
  const char* list_close() const { return text() + leaf_size; }
  const char* close() const { return text() + close_at; }
  const char* name() const { return text() + name_at; }
  const char* type() const { return name() + name_size; }

  static const pv_sass_operand_json_form_t* make(const PVOperandDef_SASS& def, size_t indent, unsigned step,
                                                 const pv_sass_operand_json_form_t* next);
  static void release(const pv_sass_operand_json_form_t* form) {
    ::operator delete(const_cast<pv_sass_operand_json_form_t*>(form));
  }
};

namespace {

// A text as the writer writes it as a JSON string.
std::string json_string(std::string_view text) {
  std::string quoted;
  pv_json_text_writer_t writer(quoted, 0);
  writer.value(text);
  return quoted;
}

void append_line(std::string& text, size_t blanks) {
  text += '\n';
  text.append(blanks, ' ');
}

void append_key(std::string& text, size_t blanks, std::string_view key) {
  append_line(text, blanks);
  text += '"';
  text += key;
  text += "\": ";
}

uint32_t size32(const std::string& text) { return static_cast<uint32_t>(text.size()); }

// Whether a definition's text equals `size` bytes at `bytes`. Names and types are a few bytes
// long: they are compared in words, without a call.
bool equal_text(const std::string& text, const char* bytes, size_t size) {
  if (text.size() != size) return false;
  const char* mine = text.data();
  const auto equal_at = [&](size_t at, auto word) {
    decltype(word) a;
    decltype(word) b;
    std::memcpy(&a, mine + at, sizeof(a));
    std::memcpy(&b, bytes + at, sizeof(b));
    return a == b;
  };
  if (size >= 8) {
    for (size_t at = 0; at + 8 < size; at += 8) {
      if (!equal_at(at, uint64_t{})) return false;
    }
    return equal_at(size - 8, uint64_t{});
  }
  if (size >= 4) return equal_at(0, uint32_t{}) && equal_at(size - 4, uint32_t{});
  for (size_t at = 0; at < size; ++at) {
    if (mine[at] != bytes[at]) return false;
  }
  return true;
}

}  // namespace

const pv_sass_operand_json_form_t* pv_sass_operand_json_form_t::make(const PVOperandDef_SASS& def, size_t indent,
                                                                     unsigned step,
                                                                     const pv_sass_operand_json_form_t* next) {
  const pv_sass_type_info_t info = pv_sass_text_type_info(def.type);
  const bool has_value =
      info.type_class != pv_sass_type_class_t::compound && info.type_class != pv_sass_type_class_t::pr;
  const size_t member = indent + step;

  std::string open;
  append_line(open, indent);
  open += '{';
  append_key(open, member, "list_constrains");
  std::string suboperands = ",";
  append_key(suboperands, member, "list_suboperands");
  std::string rest = ",";
  append_key(rest, member, "name");
  rest += json_string(def.name);
  rest += ',';
  append_key(rest, member, "type");
  rest += json_string(def.type);
  if (has_value) {
    rest += ',';
    append_key(rest, member, "value");
  }
  std::string list_close;
  append_line(list_close, member);
  list_close += ']';
  std::string close;
  append_line(close, indent);
  close += '}';
  const std::string text = open + "[]" + suboperands + "[]" + rest + list_close + close + def.name + def.type;

  const size_t padded = text.size() + pv_sass_operand_json_form_t::kCopyRun;
  void* block = ::operator new(sizeof(pv_sass_operand_json_form_t) + padded);
  const uint32_t leaf_size = size32(open) + 2 + size32(suboperands) + 2 + size32(rest);
  auto* form = new (block) pv_sass_operand_json_form_t{next,
                                                       next == nullptr ? 1 : next->nb_forms + 1,
                                                       static_cast<uint32_t>(indent),
                                                       step,
                                                       info,
                                                       has_value,
                                                       def.type == "SpecialRegister",
                                                       size32(open),
                                                       size32(suboperands),
                                                       size32(rest),
                                                       size32(list_close),
                                                       size32(close),
                                                       size32(def.name),
                                                       size32(def.type),
                                                       leaf_size,
                                                       leaf_size + size32(list_close),
                                                       leaf_size + size32(list_close) + size32(close)};
  char* bytes = reinterpret_cast<char*>(form + 1);
  std::memcpy(bytes, text.data(), text.size());
  std::memset(bytes + text.size(), ' ', pv_sass_operand_json_form_t::kCopyRun);
  return form;
}

pv_sass_json_forms_t::~pv_sass_json_forms_t() {
  const pv_sass_operand_json_form_t* form = _head.load(std::memory_order_acquire);
  while (form != nullptr) pv_sass_operand_json_form_t::release(std::exchange(form, form->next));
}

const pv_sass_operand_json_form_t* pv_sass_json_forms_t::find(const PVOperandDef_SASS& def, size_t indent,
                                                              unsigned step) const {
  const pv_sass_operand_json_form_t* head = _head.load(std::memory_order_acquire);
  for (;;) {
    for (const pv_sass_operand_json_form_t* form = head; form != nullptr; form = form->next) {
      if (form->indent != indent || form->step != step) continue;
      // A definition can be changed in place: a form that no longer matches it is not used.
      const bool same = equal_text(def.name, form->name(), form->name_size) &&
                        equal_text(def.type, form->type(), form->type_size);
      return same ? form : nullptr;
    }
    if (head != nullptr && head->nb_forms == kMaxForms) return nullptr;
    // Far deeper or wider than any listing: such a place is written the ordinary way.
    if (indent > UINT32_MAX / 2 || step > UINT32_MAX / 4) return nullptr;
    const pv_sass_operand_json_form_t* made = pv_sass_operand_json_form_t::make(def, indent, step, head);
    // Another thread may have added a form meanwhile: then the lookup starts again over its list.
    if (_head.compare_exchange_strong(head, made, std::memory_order_acq_rel, std::memory_order_acquire)) return made;
    pv_sass_operand_json_form_t::release(made);
  }
}

namespace {

constexpr size_t kCopyRun = pv_sass_operand_json_form_t::kCopyRun;

// Copies `size` bytes of a form in runs of kCopyRun, past the end as far as the run goes: the
// room asked for covers one run more than the text.
char* copy_runs(char* at, const char* from, size_t size) {
  for (size_t done = 0; done < size; done += kCopyRun) std::memcpy(at + done, from + done, kCopyRun);
  return at + size;
}

// The writer's text for one object and its items; false at the first object without a form.
class verbatim_writer_t {
 public:
  explicit verbatim_writer_t(pv_json_text_writer_t& writer) : _writer(writer), _step(writer.indent_step()) {}

  bool write(const PVOperand_SASS& operand, size_t indent) {
    const PVOperandDef_SASS* def = operand.get_def_sass();
    if (def == nullptr) return false;
    const pv_sass_operand_json_form_t* form = def->json_forms.find(*def, indent, _step);
    if (form == nullptr) return false;
    const bool compound = form->info.type_class == pv_sass_type_class_t::compound;
    if (!compound && !pv_sass_has_operands(operand.list_constrains)) {
      // Most objects: the leaf text, the value and the close in one room.
      if (form->has_value && form->special_register && operand.has_value && !operand.is_signed) {
        put(form->text(), form->leaf_size);
        write_register_value(operand);
        put(form->close(), form->close_size);
        return true;
      }
      char* at = _writer.verbatim_room(form->leaf_size + PV_SASS_NUMBER_TEXT + 2 + form->close_size + 2 * kCopyRun);
      at = copy_runs(at, form->text(), form->leaf_size);
      if (form->has_value) at = put_number(at, operand);
      _writer.verbatim_end(copy_runs(at, form->close(), form->close_size));
      return true;
    }
    const size_t items = indent + 2 * _step;
    put(form->text(), form->open_size);
    if (!write_list(*form, operand.list_constrains, items)) return false;
    put(form->suboperands(), form->suboperands_size);
    if (!compound) {
      _writer.verbatim("[]");
    } else if (!write_suboperands(*form, operand, items)) {
      return false;
    }
    put(form->rest(), form->rest_size);
    if (form->has_value) {
      if (form->special_register && operand.has_value && !operand.is_signed) {
        write_register_value(operand);
      } else {
        char* at = _writer.verbatim_room(PV_SASS_NUMBER_TEXT + 2);
        _writer.verbatim_end(put_number(at, operand));
      }
    }
    put(form->close(), form->close_size);
    return true;
  }

 private:
  // A piece of a form.
  void put(const char* piece, size_t size) {
    _writer.verbatim_end(copy_runs(_writer.verbatim_room(size + kCopyRun), piece, size));
  }

  static char* put_number(char* at, const PVOperand_SASS& operand) {
    *at = '"';
    at = pv_sass_put_number_text(at + 1, operand);
    *at = '"';
    return at + 1;
  }

  // A special register's value goes on with its name, which is written as any text is.
  void write_register_value(const PVOperand_SASS& operand) {
    std::string text;
    pv_sass_append_value_text(text, operand, *operand.get_def_sass());
    _writer.verbatim_string(text);
  }

  // "[]", or "[", the items, and the form's list_close.
  bool write_list(const pv_sass_operand_json_form_t& form, const PVOperand_SASS::list_operands_t& list,
                  size_t items) {
    bool first = true;
    if (!write_items(list, items, first)) return false;
    close_list(form, first);
    return true;
  }

  // The compound type's lists, in walking order, as one list.
  bool write_suboperands(const pv_sass_operand_json_form_t& form, const PVOperand_SASS& operand, size_t items) {
    bool first = true;
    for (uint8_t i = 0; i < form.info.nb_lists; ++i) {
      if (!write_items(operand.*pv_sass_sublists[form.info.lists[i]].operand_list, items, first)) return false;
    }
    close_list(form, first);
    return true;
  }

  void close_list(const pv_sass_operand_json_form_t& form, bool empty) {
    if (empty) {
      _writer.verbatim("[]");
    } else {
      put(form.list_close(), form.list_close_size);
    }
  }

  // The list's items after "[" (put before the first), separated by ",".
  bool write_items(const PVOperand_SASS::list_operands_t& list, size_t items, bool& first) {
    for (const PVOperand_SASS* item : list) {
      if (item == nullptr) continue;
      _writer.verbatim(first ? std::string_view("[") : std::string_view(","));
      first = false;
      if (!write(*item, items)) return false;
    }
    return true;
  }

  pv_json_text_writer_t& _writer;
  unsigned _step;
};

}  // namespace

bool pv_sass_write_operand_json_verbatim(pv_json_text_writer_t& writer, const PVOperand_SASS& operand) {
  if (!writer.in_array()) return false;
  const size_t indent = writer.item_indent();
  const pv_json_text_writer_t::verbatim_mark_t mark = writer.begin_verbatim_item();
  if (verbatim_writer_t(writer).write(operand, indent)) return true;
  writer.rewind(mark);
  return false;
}
