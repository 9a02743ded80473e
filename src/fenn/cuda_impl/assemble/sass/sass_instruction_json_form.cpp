#include "fenn/cuda_impl/assemble/sass/sass_instruction_json_form.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/util/json_writer.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_json_form_text.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_def.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_kinds.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_text.h"

// The instruction's text as the ordinary writer writes it, cut at each hole: the fixed text
// before each hole (its chunk), and after the last hole the tail, padded by a copy run. The
// holes are, in text order, the word in "bytes", the values within "exp", the objects' "value"
// members and the pc. Values are numbered in the order the walk over the trees collects them,
// which is the order of their members: an object's value after those of its items.
struct pv_sass_instruction_json_form_t {
  // One object of the trees, in walking order: the modifiers' trees, then the operands', each
  // an object followed by its constraints' trees and then its sub-operands'.
  struct node_t {
    const PVOperandDef_SASS* def;
    // The definition's name and type as the text spells them, in `names`.
    uint32_t name_at;
    uint32_t name_size;
    uint32_t type_at;
    uint32_t type_size;
    uint32_t nb_constrains;
    // The items of each of a compound object's lists.
    uint32_t nb_items[2];
    pv_sass_type_info_t info;
    bool has_value;
  };
  enum class hole_kind_t : uint8_t { bytes, exp_value, value, pc };
  struct hole_t {
    uint32_t chunk;
    hole_kind_t kind;
    // For a value: whether its text may go on with a special register's name, and its number.
    bool special_register;
    uint16_t value;
  };
  static constexpr size_t kMaxValues = 256;
  // Far longer, deeper or wider than any listing: such an instruction is written the ordinary
  // way.
  static constexpr size_t kMaxText = size_t{1} << 24;
  static constexpr size_t kMaxIndent = size_t{1} << 16;

  // The other forms of the class, made before this one.
  const pv_sass_instruction_json_form_t* next = nullptr;
  uint32_t nb_forms = 1;
  size_t indent = 0;
  unsigned step = 0;
  uint32_t nb_modifiers = 0;
  uint32_t nb_operands = 0;
  // The class's name and readable name, with which `names` begins.
  uint32_t class_name_size = 0;
  uint32_t readable_name_size = 0;
  uint32_t tail = 0;
  // The most the text takes but for the word, with a copy run to spare.
  size_t room = 0;
  std::vector<node_t> nodes;
  std::vector<hole_t> holes;
  // The number of objects with values, and those of special registers, in ascending order.
  uint32_t nb_values = 0;
  std::vector<uint16_t> register_values;
  std::string text;
  std::string names;

  // Null when the instruction cannot be written from a form: an object of another kind or
  // without definition, a missing item, a class or operand text past ASCII in "exp", more
  // values or text than a form holds.
  static const pv_sass_instruction_json_form_t* make(const PVInstruction_SASS& instruction, size_t indent,
                                                     unsigned step, const pv_sass_instruction_json_form_t* next);
};

namespace {

using form_t = pv_sass_instruction_json_form_t;
using hole_kind_t = form_t::hole_kind_t;

// The most a hole's text takes; the word's is counted apart.
constexpr size_t kPcDigits = 20;
size_t hole_room(hole_kind_t kind) {
  switch (kind) {
    case hole_kind_t::bytes:
      return 0;
    case hole_kind_t::exp_value:
      return 1 + PV_SASS_NUMBER_TEXT;
    case hole_kind_t::value:
      return PV_SASS_QUOTED_NUMBER_TEXT;
    case hole_kind_t::pc:
      return kPcDigits;
  }
  return 0;
}

uint32_t size32(size_t size) { return static_cast<uint32_t>(size); }

// Unpacking copies each fixed piece of text up to this long as one run of copies without a
// loop, past its end: the text keeps this much padding after it.
constexpr size_t kUnpackRun = 5 * PV_SASS_COPY_RUN;
static_assert(kUnpackRun >= PV_SASS_COPY_RUN);

// A text with holes, as it is made.
struct cut_text_t {
  std::string text;
  std::vector<form_t::hole_t> holes;
  size_t chunk_at = 0;

  void hole(hole_kind_t kind, bool special_register = false, size_t value = 0) {
    holes.push_back({size32(text.size() - chunk_at), kind, special_register, static_cast<uint16_t>(value)});
    chunk_at = text.size();
  }
  void append(const cut_text_t& other) {
    const size_t at = text.size();
    for (size_t i = 0; i < other.holes.size(); ++i) {
      holes.push_back(other.holes[i]);
      if (i == 0) holes.back().chunk += size32(at - chunk_at);
    }
    text += other.text;
    if (!other.holes.empty()) chunk_at = at + other.chunk_at;
  }
};

class form_maker_t {
 public:
  form_maker_t(form_t& form, const PVInstruction_SASS& instruction)
      : _form(form), _instruction(instruction), _member(form.indent + form.step) {}

  bool make() {
    const PVInstructionDef_SASS& def = *_instruction.get_def_sass();
    _form.class_name_size = size32(def.name.size());
    _form.readable_name_size = size32(def.readable_name.size());
    _form.names = def.name + def.readable_name;
    // The lists first: they number the values, which "exp" before them refers to.
    cut_text_t lists;
    if (!add_list(lists, _instruction.map_modifiers, "list_modifiers", _form.nb_modifiers) ||
        !add_list(lists, _instruction.map_operands, "list_operands", _form.nb_operands)) {
      return false;
    }
    cut_text_t cut;
    std::string& text = cut.text;
    text += '{';
    pv_sass_json_key(text, _member, "bytes");
    text += '"';
    cut.hole(hole_kind_t::bytes);
    text += "\",";
    pv_sass_json_key(text, _member, "exp");
    text += '"';
    if (!add_exp(cut, def)) return false;
    text += '"';
    cut.append(lists);
    text += ',';
    pv_sass_json_key(text, _member, "map_register_set_IN");
    text += "{},";
    pv_sass_json_key(text, _member, "map_register_set_OUT");
    text += "{},";
    pv_sass_json_key(text, _member, "name");
    text += pv_sass_json_string(def.name);
    text += ',';
    pv_sass_json_key(text, _member, "pc");
    cut.hole(hole_kind_t::pc);
    text += ',';
    pv_sass_json_key(text, _member, "readable_name");
    text += pv_sass_json_string(def.readable_name);
    pv_sass_json_line(text, _form.indent);
    text += '}';
    if (text.size() > form_t::kMaxText) return false;

    _form.room = text.size() + PV_SASS_COPY_RUN;
    for (const form_t::hole_t& hole : cut.holes) _form.room += hole_room(hole.kind);
    _form.tail = size32(text.size() - cut.chunk_at);
    _form.holes = std::move(cut.holes);
    _form.text = std::move(text);
    _form.text.append(kUnpackRun, ' ');
    _form.nb_values = size32(_values.size());
    return true;
  }

 private:
  bool add_list(cut_text_t& cut, const std::map<std::string, PVOperand*>& list, std::string_view key, uint32_t& count) {
    cut.text += ',';
    pv_sass_json_key(cut.text, _member, key);
    bool empty = true;
    for (const auto& [name, operand] : list) {
      if (operand == nullptr || !pv_sass_lists_operand(name, *operand)) continue;
      if (typeid(*operand) != typeid(PVOperand_SASS)) return false;
      if (!add_list_item(cut, static_cast<const PVOperand_SASS&>(*operand), _member + _form.step, empty)) return false;
      ++count;
    }
    close_list(cut.text, _member, empty);
    return true;
  }

  // The object's text at `indent`, as the ordinary writer writes it.
  bool add_node(cut_text_t& cut, const PVOperand_SASS& operand, size_t indent) {
    const PVOperandDef_SASS* def = operand.get_def_sass();
    if (def == nullptr) return false;
    const pv_sass_type_info_t info = pv_sass_text_type_info(def->type);
    const bool compound = info.type_class == pv_sass_type_class_t::compound;
    const bool has_value = !compound && info.type_class != pv_sass_type_class_t::pr;
    std::string& names = _form.names;
    const size_t at = _form.nodes.size();
    _form.nodes.push_back({def, size32(names.size()), size32(def->name.size()),
                           size32(names.size() + def->name.size()), size32(def->type.size()),
                           size32(operand.list_constrains.size()), {0, 0}, info, has_value});
    names += def->name;
    names += def->type;

    std::string& text = cut.text;
    const size_t member = indent + _form.step;
    const size_t items = member + _form.step;
    pv_sass_json_line(text, indent);
    text += '{';
    pv_sass_json_key(text, member, "list_constrains");
    bool empty = true;
    for (const PVOperand_SASS* item : operand.list_constrains) {
      if (item == nullptr || !add_list_item(cut, *item, items, empty)) return false;
    }
    close_list(text, member, empty);
    text += ',';
    pv_sass_json_key(text, member, "list_suboperands");
    empty = true;
    for (uint8_t i = 0; compound && i < info.nb_lists; ++i) {
      const PVOperand_SASS::list_operands_t& list = operand.*pv_sass_sublists[info.lists[i]].operand_list;
      _form.nodes[at].nb_items[i] = size32(list.size());
      for (const PVOperand_SASS* item : list) {
        if (item == nullptr || !add_list_item(cut, *item, items, empty)) return false;
      }
    }
    close_list(text, member, empty);
    text += ',';
    pv_sass_json_key(text, member, "name");
    text += pv_sass_json_string(def->name);
    text += ',';
    pv_sass_json_key(text, member, "type");
    text += pv_sass_json_string(def->type);
    if (has_value) {
      if (_values.size() == form_t::kMaxValues) return false;
      const size_t number = _values.size();
      _values.emplace(&operand, number);
      text += ',';
      pv_sass_json_key(text, member, "value");
      const bool special_register = def->type == "SpecialRegister";
      if (special_register) _form.register_values.push_back(static_cast<uint16_t>(number));
      cut.hole(hole_kind_t::value, special_register, number);
    }
    pv_sass_json_line(text, indent);
    text += '}';
    return true;
  }

  bool add_list_item(cut_text_t& cut, const PVOperand_SASS& item, size_t indent, bool& empty) {
    cut.text += empty ? '[' : ',';
    empty = false;
    return add_node(cut, item, indent);
  }

  static void close_list(std::string& text, size_t member, bool empty) {
    if (empty) {
      text += "[]";
    } else {
      pv_sass_json_line(text, member);
      text += ']';
    }
  }

  // The one-line short form within its quotes, as PVInstruction_SASS::str(true, true) makes it.
  bool add_exp(cut_text_t& cut, const PVInstructionDef_SASS& def) {
    put_exp(cut, def.readable_name);
    for (const auto& [name, operand] : _instruction.map_operands) {
      if (operand == nullptr || !pv_sass_lists_operand(name, *operand)) continue;
      const auto& sass = static_cast<const PVOperand_SASS&>(*operand);
      if (sass.get_def_sass()->type == "opcode") continue;
      put_exp(cut, " ");
      add_exp_operand(cut, sass);
    }
    put_exp(cut, "\n");
    return _exp_plain;
  }

  void add_exp_operand(cut_text_t& cut, const PVOperand_SASS& operand) {
    const PVOperandDef_SASS& def = *operand.get_def_sass();
    put_exp(cut, def.name);
    const pv_sass_type_info_t info = pv_sass_text_type_info(def.type);
    switch (info.type_class) {
      case pv_sass_type_class_t::compound: {
        const bool is_c = info.lists[0] == PV_SASS_LIST_C_FIRST;
        for (uint8_t i = 0; i < info.nb_lists; ++i) {
          if (i > 0 && is_c) put_exp(cut, "* ");
          put_exp(cut, "[");
          bool first = true;
          for (const PVOperand_SASS* item : operand.*pv_sass_sublists[info.lists[i]].operand_list) {
            if (!first) put_exp(cut, " + ");
            add_exp_operand(cut, *item);
            first = false;
          }
          put_exp(cut, "]");
        }
        break;
      }
      case pv_sass_type_class_t::pr:
        put_exp(cut, "=0");
        break;
      default:
        cut.hole(hole_kind_t::exp_value, def.type == "SpecialRegister", _values.at(&operand));
        break;
    }
  }

  // A piece of "exp" as it stands within the string. Pieces are escaped one by one, which is
  // what escaping the whole text does as long as all of them are ASCII.
  void put_exp(cut_text_t& cut, std::string_view piece) {
    for (const char c : piece) _exp_plain &= static_cast<unsigned char>(c) < 0x80;
    const std::string quoted = pv_sass_json_string(piece);
    cut.text.append(quoted, 1, quoted.size() - 2);
  }

  form_t& _form;
  const PVInstruction_SASS& _instruction;
  const size_t _member;
  // The number of each object with a value.
  std::unordered_map<const PVOperand_SASS*, size_t> _values;
  bool _exp_plain = true;
};

// Whether an instruction's trees are shaped as a form's, collecting their objects with values
// in their numbers' order.
class form_check_t {
 public:
  form_check_t(const form_t& form, const PVOperand_SASS** values)
      : _form(form), _names(form.names.data()), _node(form.nodes.data()), _values(values) {}

  bool fits(const PVInstruction_SASS& instruction) {
    const PVInstructionDef_SASS& def = *instruction.get_def_sass();
    return pv_sass_same_text(def.name, _names, _form.class_name_size) &&
           pv_sass_same_text(def.readable_name, _names + _form.class_name_size, _form.readable_name_size) &&
           fits(instruction.map_modifiers, _form.nb_modifiers) && fits(instruction.map_operands, _form.nb_operands);
  }

 private:
  bool fits(const std::map<std::string, PVOperand*>& list, uint32_t expected) {
    uint32_t count = 0;
    for (const auto& [name, operand] : list) {
      if (operand == nullptr || !pv_sass_lists_operand(name, *operand)) continue;
      if (count == expected || typeid(*operand) != typeid(PVOperand_SASS) ||
          !fits(static_cast<const PVOperand_SASS&>(*operand))) {
        return false;
      }
      ++count;
    }
    return count == expected;
  }

  bool fits(const PVOperand_SASS& operand) {
    const form_t::node_t& node = *_node++;
    const PVOperandDef_SASS* def = operand.get_def_sass();
    // A definition can be changed in place: its name and type are those of the text only while
    // they read as they did.
    if (def != node.def || !pv_sass_same_text(def->name, _names + node.name_at, node.name_size) ||
        !pv_sass_same_text(def->type, _names + node.type_at, node.type_size) ||
        operand.list_constrains.size() != node.nb_constrains) {
      return false;
    }
    for (const PVOperand_SASS* item : operand.list_constrains) {
      if (item == nullptr || !fits(*item)) return false;
    }
    if (node.info.type_class == pv_sass_type_class_t::compound) {
      for (uint8_t i = 0; i < node.info.nb_lists; ++i) {
        const PVOperand_SASS::list_operands_t& list = operand.*pv_sass_sublists[node.info.lists[i]].operand_list;
        if (list.size() != node.nb_items[i]) return false;
        for (const PVOperand_SASS* item : list) {
          if (item == nullptr || !fits(*item)) return false;
        }
      }
    }
    if (node.has_value) *_values++ = &operand;
    return true;
  }

  const form_t& _form;
  const char* _names;
  const form_t::node_t* _node;
  const PVOperand_SASS** _values;
};

// A value hole holds the operand's number: quoted as a "value" member, after a "=" within
// "exp". A special register's value goes on with the register's name, which is written as any
// text is: quoted, and within "exp" without its quotes.
constexpr size_t kNumberHole = PV_SASS_QUOTED_NUMBER_TEXT;
// What "exp" holds of an object without value.
constexpr std::string_view kUnknownExp = "= UNKNOWN";
static_assert(kNumberHole >= 1 + PV_SASS_NUMBER_TEXT && kNumberHole >= kUnknownExp.size());

// A special register's value is printed with its name when it has one that reads as a register.
bool names_register(const PVOperand_SASS& operand) { return operand.has_value && !operand.is_signed; }

bool is_named_register(const form_t::hole_t& hole, const PVOperand_SASS& operand) {
  return hole.special_register && names_register(operand);
}

char* put_unknown_exp(char* at) {
  std::memcpy(at, kUnknownExp.data(), kUnknownExp.size());
  return at + kUnknownExp.size();
}

// At `at`, with room for kNumberHole bytes; returns where it ends.
char* put_number_hole(char* at, hole_kind_t kind, const PVOperand_SASS& operand) {
  if (kind == hole_kind_t::value) return pv_sass_put_quoted_number(at, operand);
  if (!operand.has_value) return put_unknown_exp(at);
  *at = '=';
  return pv_sass_put_number_text(at + 1, operand);
}

// The value with the register's name, as it stands between the quotes of a JSON string.
std::string named_register_text(const PVOperand_SASS& operand) {
  std::string text;
  pv_sass_append_value_text(text, operand, *operand.get_def_sass());
  const std::string quoted = pv_sass_json_string(text);
  return quoted.substr(1, quoted.size() - 2);
}

void write_text(pv_json_text_writer_t& writer, const form_t& form, const PVInstruction_SASS& instruction,
                const PVOperand_SASS* const* values, uint64_t pc, size_t* pc_at) {
  const size_t room = form.room + PV_SASS_BYTES_TEXT_PER_BYTE * instruction.bytes.size();
  // Where the room last asked for begins in the writer's output.
  size_t room_written = writer.written();
  char* room_start = writer.verbatim_room(room);
  char* at = room_start;
  const char* text = form.text.data();
  for (const form_t::hole_t& hole : form.holes) {
    at = pv_sass_copy_runs(at, text, hole.chunk);
    text += hole.chunk;
    if (hole.kind == hole_kind_t::bytes) {
      at = pv_sass_put_bytes_text(at, instruction.bytes.data(), instruction.bytes.size());
      continue;
    }
    if (hole.kind == hole_kind_t::pc) {
      if (pc_at != nullptr) *pc_at = room_written + static_cast<size_t>(at - room_start);
      at = std::to_chars(at, at + kPcDigits, pc).ptr;
      continue;
    }
    const PVOperand_SASS& operand = *values[hole.value];
    if (is_named_register(hole, operand)) {
      writer.verbatim_end(at);
      const std::string named = named_register_text(operand);
      writer.verbatim(hole.kind == hole_kind_t::value ? '"' + named + '"' : '=' + named);
      room_written = writer.written();
      room_start = writer.verbatim_room(room);
      at = room_start;
    } else {
      at = put_number_hole(at, hole.kind, operand);
    }
  }
  writer.verbatim_end(pv_sass_copy_runs(at, text, form.tail));
  writer.end_verbatim_value();
}

// A packed instruction: the form and the word's size, then each value's text in its number's
// order (its size first), then the word's bytes, padded to a copy piece. A value's text is the
// number as a "value" member holds it between its quotes, or a special register's value with
// its name escaped as within a JSON string; its "value" member puts it within quotes, "exp"
// after a "=". The size's high bit marks an object without value, which "exp" spells
// "= UNKNOWN". A text is copied as one piece when it fits one: reading a piece past its end
// stays within the packed text.
constexpr size_t kPiece = 16;
constexpr uint8_t kNoValue = 0x80;
constexpr size_t kMaxPackedValue = kNoValue - 1;
constexpr size_t kPackedHead = sizeof(const form_t*) + sizeof(uint8_t);
static_assert(kMaxPackedValue >= PV_SASS_NUMBER_TEXT);

struct packed_head_t {
  const form_t* form;
  uint8_t nb_bytes;
};

packed_head_t packed_head(std::string_view packed) {
  packed_head_t head;
  std::memcpy(&head.form, packed.data(), sizeof(head.form));
  head.nb_bytes = static_cast<uint8_t>(packed[sizeof(head.form)]);
  return head;
}

size_t bytes_area(const packed_head_t& head) { return std::max<size_t>(head.nb_bytes, kPiece); }

bool pack_text(const form_t& form, const PVInstruction_SASS& instruction, const PVOperand_SASS* const* values,
               std::string& packed) {
  const std::vector<uint8_t>& bytes = instruction.bytes;
  if (bytes.size() > UINT8_MAX) return false;
  const size_t start = packed.size();
  // Room for every value as a number; a register's name makes more as it comes.
  packed.resize(start + kPackedHead + form.nb_values * (1 + PV_SASS_NUMBER_TEXT) + std::max(bytes.size(), kPiece));
  size_t at = start + kPackedHead;
  const uint16_t* next_register = form.register_values.data();
  const uint16_t* const registers_end = next_register + form.register_values.size();
  for (uint32_t number = 0; number < form.nb_values; ++number) {
    const PVOperand_SASS& operand = *values[number];
    size_t size = 0;
    const bool is_register = next_register != registers_end && *next_register == number;
    next_register += is_register;
    if (is_register && names_register(operand)) {
      const std::string named = named_register_text(operand);
      size = named.size();
      if (size > kMaxPackedValue) {
        packed.resize(start);
        return false;
      }
      packed.resize(packed.size() + size);
      std::memcpy(packed.data() + at + 1, named.data(), size);
      packed[at] = static_cast<char>(size);
    } else {
      char* text = packed.data() + at + 1;
      size = static_cast<size_t>(pv_sass_put_number_text(text, operand) - text);
      packed[at] = static_cast<char>(size | (operand.has_value ? 0 : kNoValue));
    }
    at += 1 + size;
  }
  std::memcpy(packed.data() + at, bytes.data(), bytes.size());
  at += std::max(bytes.size(), kPiece);
  packed.resize(at);
  const form_t* named_form = &form;
  std::memcpy(packed.data() + start, &named_form, sizeof(named_form));
  packed[start + sizeof(named_form)] = static_cast<char>(bytes.size());
  return true;
}

// The value's text, at `at`; returns where it ends. The room holds a copy run to spare: a piece
// may go past the text's end.
char* put_packed_value(char* at, const char* value, size_t size) {
  if (size <= kPiece) {
    std::memcpy(at, value, kPiece);
  } else {
    std::memcpy(at, value, size);
  }
  return at + size;
}

// A fixed piece of text, most often in one run.
char* put_chunk(char* at, const char* text, size_t size) {
  if (size > kUnpackRun) return pv_sass_copy_runs(at, text, size);
  std::memcpy(at, text, kUnpackRun);
  return at + size;
}

}  // namespace

const pv_sass_instruction_json_form_t* pv_sass_instruction_json_form_t::make(
    const PVInstruction_SASS& instruction, size_t indent, unsigned step, const pv_sass_instruction_json_form_t* next) {
  auto* form = new pv_sass_instruction_json_form_t;
  form->next = next;
  form->nb_forms = pv_sass_json_nb_forms_with(next);
  form->indent = indent;
  form->step = step;
  if (form_maker_t(*form, instruction).make()) return form;
  delete form;
  return nullptr;
}

template pv_sass_json_form_list_t<pv_sass_instruction_json_form_t,
                                  std::default_delete<const pv_sass_instruction_json_form_t>,
                                  pv_sass_instruction_json_forms_t::kMaxForms>::~pv_sass_json_form_list_t();

pv_sass_instruction_json_forms_t::~pv_sass_instruction_json_forms_t() = default;

const pv_sass_instruction_json_form_t* pv_sass_instruction_json_forms_t::__form_for(
    const PVInstruction_SASS& instruction, size_t indent, unsigned step, const PVOperand_SASS** values) const {
  // Forms hold no live-register sets: an instruction with them is written member by member.
  if (!instruction.map_register_set_IN.empty() || !instruction.map_register_set_OUT.empty()) return nullptr;
  const form_t* head = _list.newest();
  // The forms from `checked` on did not fit.
  const form_t* checked = nullptr;
  for (;;) {
    for (const form_t* form = head; form != checked; form = form->next) {
      if (form->indent == indent && form->step == step && form_check_t(*form, values).fits(instruction)) return form;
    }
    checked = head;
    if (list_t::full(head)) return nullptr;
    if (indent > form_t::kMaxIndent || step > form_t::kMaxIndent) return nullptr;
    const form_t* made = form_t::make(instruction, indent, step, head);
    if (made == nullptr) return nullptr;
    // Another thread may have added forms meanwhile: they are checked before one is made again.
    _list.add(head, made);
  }
}

bool pv_sass_instruction_json_forms_t::write(pv_json_text_writer_t& writer, const PVInstruction_SASS& instruction,
                                             uint64_t pc, size_t* pc_at) const {
  if (!writer.at_top()) return false;
  const PVOperand_SASS* values[form_t::kMaxValues];
  const form_t* form = __form_for(instruction, writer.item_indent(), writer.indent_step(), values);
  if (form == nullptr) return false;
  write_text(writer, *form, instruction, values, pc, pc_at);
  return true;
}

bool pv_sass_instruction_json_forms_t::pack(const PVInstruction_SASS& instruction, size_t indent, unsigned step,
                                            std::string& packed) const {
  const PVOperand_SASS* values[form_t::kMaxValues];
  const form_t* form = __form_for(instruction, indent, step, values);
  return form != nullptr && pack_text(*form, instruction, values, packed);
}

size_t pv_sass_instruction_json_forms_t::unpacked_room(std::string_view packed) {
  const packed_head_t head = packed_head(packed);
  // A value's two holes take at most two more bytes each than its text: "= UNKNOWN" takes two
  // more than "UNKNOWN".
  const size_t values = packed.size() - kPackedHead - bytes_area(head);
  return head.form->text.size() + PV_SASS_BYTES_TEXT_PER_BYTE * head.nb_bytes + kPcDigits +
         2 * (values + head.form->nb_values);
}

char* pv_sass_instruction_json_forms_t::unpack(std::string_view packed, uint64_t pc, char* at) {
  const packed_head_t head = packed_head(packed);
  const form_t& form = *head.form;
  const char* value_at[form_t::kMaxValues];
  const char* value = packed.data() + kPackedHead;
  for (uint32_t number = 0; number < form.nb_values; ++number) {
    value_at[number] = value;
    value += 1 + (static_cast<uint8_t>(*value) & kMaxPackedValue);
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(value);
  const char* text = form.text.data();
  for (const form_t::hole_t& hole : form.holes) {
    at = put_chunk(at, text, hole.chunk);
    text += hole.chunk;
    if (hole.kind == hole_kind_t::bytes) {
      at = pv_sass_put_bytes_text(at, bytes, head.nb_bytes);
      continue;
    }
    if (hole.kind == hole_kind_t::pc) {
      at = std::to_chars(at, at + kPcDigits, pc).ptr;
      continue;
    }
    const char* piece = value_at[hole.value];
    const auto size = static_cast<uint8_t>(*piece);
    if (hole.kind == hole_kind_t::value) {
      *at = '"';
      at = put_packed_value(at + 1, piece + 1, size & kMaxPackedValue);
      *at++ = '"';
    } else if ((size & kNoValue) != 0) {
      at = put_unknown_exp(at);
    } else {
      *at = '=';
      at = put_packed_value(at + 1, piece + 1, size);
    }
  }
  return pv_sass_copy_runs(at, text, form.tail);
}
