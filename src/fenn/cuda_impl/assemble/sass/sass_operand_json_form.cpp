#include "fenn/cuda_impl/assemble/sass/sass_operand_json_form.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "common/util/json_writer.h"
#include "fenn/cuda_impl/assemble/sass/sass_json_form_text.h"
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
// after another (leaf, list_close, close), the name and type it was made of, and a copy run of
// padding, so that checking and writing an object reads a few neighbouring lines and its pieces
// are copied in runs without a call.
struct pv_sass_operand_json_form_t {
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
};

namespace {

uint32_t size32(const std::string& text) { return static_cast<uint32_t>(text.size()); }

}  // namespace

const pv_sass_operand_json_form_t* pv_sass_operand_json_form_t::make(const PVOperandDef_SASS& def, size_t indent,
                                                                     unsigned step,
                                                                     const pv_sass_operand_json_form_t* next) {
  const pv_sass_type_info_t info = pv_sass_text_type_info(def.type);
  const bool has_value =
      info.type_class != pv_sass_type_class_t::compound && info.type_class != pv_sass_type_class_t::pr;
  const size_t member = indent + step;

  std::string open;
  pv_sass_json_line(open, indent);
  open += '{';
  pv_sass_json_key(open, member, "list_constrains");
  std::string suboperands = ",";
  pv_sass_json_key(suboperands, member, "list_suboperands");
  std::string rest = ",";
  pv_sass_json_key(rest, member, "name");
  rest += pv_sass_json_string(def.name);
  rest += ',';
  pv_sass_json_key(rest, member, "type");
  rest += pv_sass_json_string(def.type);
  if (has_value) {
    rest += ',';
    pv_sass_json_key(rest, member, "value");
  }
  std::string list_close;
  pv_sass_json_line(list_close, member);
  list_close += ']';
  std::string close;
  pv_sass_json_line(close, indent);
  close += '}';
  const std::string text = open + "[]" + suboperands + "[]" + rest + list_close + close + def.name + def.type;

  const size_t padded = text.size() + PV_SASS_COPY_RUN;
  void* block = ::operator new(sizeof(pv_sass_operand_json_form_t) + padded);
  const uint32_t leaf_size = size32(open) + 2 + size32(suboperands) + 2 + size32(rest);
  auto* form = new (block) pv_sass_operand_json_form_t{next,
                                                       pv_sass_json_nb_forms_with(next),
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
  std::memset(bytes + text.size(), ' ', PV_SASS_COPY_RUN);
  return form;
}

template pv_sass_json_form_list_t<pv_sass_operand_json_form_t, pv_sass_json_form_block_release_t,
                                  pv_sass_json_forms_t::kMaxForms>::~pv_sass_json_form_list_t();

pv_sass_json_forms_t::~pv_sass_json_forms_t() = default;

const pv_sass_operand_json_form_t* pv_sass_json_forms_t::find(const PVOperandDef_SASS& def, size_t indent,
                                                              unsigned step) const {
  const pv_sass_operand_json_form_t* head = _list.newest();
  for (;;) {
    for (const pv_sass_operand_json_form_t* form = head; form != nullptr; form = form->next) {
      if (form->indent != indent || form->step != step) continue;
      // A definition can be changed in place: a form that no longer matches it is not used.
      const bool same = pv_sass_same_text(def.name, form->name(), form->name_size) &&
                        pv_sass_same_text(def.type, form->type(), form->type_size);
      return same ? form : nullptr;
    }
    if (list_t::full(head)) return nullptr;
    // Far deeper or wider than any listing: such a place is written the ordinary way.
    if (indent > UINT32_MAX / 2 || step > UINT32_MAX / 4) return nullptr;
    const pv_sass_operand_json_form_t* made = pv_sass_operand_json_form_t::make(def, indent, step, head);
    // Another thread may have added a form meanwhile: then the lookup starts again over its list.
    if (_list.add(head, made)) return made;
  }
}

namespace {

constexpr size_t kCopyRun = PV_SASS_COPY_RUN;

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
        pv_sass_write_register_value(_writer, operand);
        put(form->close(), form->close_size);
        return true;
      }
      char* at = _writer.verbatim_room(form->leaf_size + PV_SASS_QUOTED_NUMBER_TEXT + form->close_size + 2 * kCopyRun);
      at = pv_sass_copy_runs(at, form->text(), form->leaf_size);
      if (form->has_value) at = pv_sass_put_quoted_number(at, operand);
      _writer.verbatim_end(pv_sass_copy_runs(at, form->close(), form->close_size));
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
        pv_sass_write_register_value(_writer, operand);
      } else {
        char* at = _writer.verbatim_room(PV_SASS_QUOTED_NUMBER_TEXT);
        _writer.verbatim_end(pv_sass_put_quoted_number(at, operand));
      }
    }
    put(form->close(), form->close_size);
    return true;
  }

 private:
  // A piece of a form.
  void put(const char* piece, size_t size) {
    _writer.verbatim_end(pv_sass_copy_runs(_writer.verbatim_room(size + kCopyRun), piece, size));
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
