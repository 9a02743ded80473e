#include "fenn/cuda_impl/kernel/register_span.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>
#include <utility>
#include <string_view>
#include <vector>

#include "common/model/instruction.h"
#include "common/model/instruction_def.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand.h"

namespace {

struct span_rule_t {
  std::string_view stem;  // class name up to "__"; a trailing '*' matches any continuation
  std::array<std::string_view, 6> operands;
  uint64_t span;
};

constexpr span_rule_t k_span_rules[] = {
    // FP64 arithmetic: every register source, uniform ones included, and the destination hold a
    // double.
    {"dadd", {"Ra", "Rb", "Rc", "Rd", "URb", "URc"}, 2},
    {"dfma", {"Ra", "Rb", "Rc", "Rd", "URb", "URc"}, 2},
    {"dmul", {"Ra", "Rb", "Rc", "Rd", "URb", "URc"}, 2},
    {"dmnmx", {"Ra", "Rb", "Rc", "Rd", "URb", "URc"}, 2},
    {"dsetp", {"Ra", "Rb", "Rc", "", "URb", "URc"}, 2},
    // IMAD.WIDE: a 64-bit addend and a 64-bit result.
    {"imad_wide*", {"Rd", "Rc", "", ""}, 2},
    {"uimad_wide*", {"URd", "URc", "", ""}, 2},
    // IMAD.HI adds a 64-bit addend to the product before it takes the high half (and the carry).
    {"imad_hi*", {"Rc", "", "", ""}, 2},
    // RET returns to the 64-bit address held in its register; a CALL through a register takes
    // its 64-bit address or offset from it.
    {"ret*", {"Ra", "", "", ""}, 2},
    {"call*", {"Ra", "", "", ""}, 2},
    // BRX adds a 64-bit offset to its next pc: nvcc sign-extends each jump-table word into the
    // register above it (SHF.R.S32.HI) just before the BRX.
    {"brx", {"Ra", "", "", ""}, 2},
    // LEPC writes a 64-bit pc (a return address, R20:R21 before a call).
    {"lepc*", {"Rd", "", "", ""}, 2},
    {"ulepc*", {"URd", "", "", ""}, 2},
};

bool stem_matches(std::string_view pattern, std::string_view stem) {
  if (!pattern.empty() && pattern.back() == '*') {
    return stem.substr(0, pattern.size() - 1) == pattern.substr(0, pattern.size() - 1);
  }
  return stem == pattern;
}

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (text == name) return true;
  }
  return false;
}

// The classes whose register widths follow from their modifiers, by the class name's first word.
enum class span_family_t : uint8_t {
  none,
  load,
  store,
  atomic,
  cs2r,
  matrix_move,  // LDSM, STSM
  conversion,
  warp_matrix,
  warpgroup_matrix,
};

span_family_t span_family(std::string_view stem) {
  if (is_one_of(stem, {"ld", "ldg", "lds", "ldl", "ldc", "uldc", "ald", "suld"})) return span_family_t::load;
  if (is_one_of(stem, {"st", "stg", "sts", "stl", "stas", "ast", "sust", "sured"})) return span_family_t::store;
  if (is_one_of(stem, {"atom", "atomg", "atoms", "red", "redg", "reds", "suatom"})) return span_family_t::atomic;
  if (stem == "cs2r") return span_family_t::cs2r;
  if (stem == "ldsm" || stem == "stsm") return span_family_t::matrix_move;
  if (is_one_of(stem, {"f2i", "i2f", "f2f", "frnd"})) return span_family_t::conversion;
  if (is_one_of(stem, {"hmma", "imma", "dmma"})) return span_family_t::warp_matrix;
  if (is_one_of(stem, {"hgmma", "igmma", "qgmma", "bgmma"})) return span_family_t::warpgroup_matrix;
  return span_family_t::none;
}

// The class name up to "__", which the fixed rules match, and up to the first '_', which names
// the family.
std::string_view rule_stem(std::string_view name) { return name.substr(0, name.find("__")); }
std::string_view family_stem(std::string_view name) { return name.substr(0, name.find('_')); }

const span_rule_t* fixed_rule(std::string_view name) {
  const std::string_view stem = rule_stem(name);
  for (const span_rule_t& rule : k_span_rules) {
    if (stem_matches(rule.stem, stem)) return &rule;
  }
  return nullptr;
}

// The modifier words of an instruction, in order: the words of its class name when with_name is
// set, then its opcode constraints' labels cut at '.', in the description's order, all in upper
// case. Conversions read the order, since their destination type comes before their source type.
// The memory accesses read their labels alone: their classes hold the access size, the .E mode
// and the type in fields, and a class name only tells the word a class was first read from
// (st_e_64 also takes ST.U8, ldsm_16_m88_4 also LDSM.16.M88.2).
std::vector<std::string> ordered_words(const PVInstruction* instruction, bool with_name = true) {
  std::vector<std::string> words;
  auto add_words = [&](std::string_view text, char separator) {
    size_t start = 0;
    while (start <= text.size()) {
      size_t end = text.find(separator, start);
      if (end == std::string_view::npos) end = text.size();
      std::string word(text.substr(start, end - start));
      for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (!word.empty()) words.push_back(word);
      start = end + 1;
    }
  };
  if (with_name) add_words(instruction->get_def()->name, '_');
  auto opcode = instruction->map_operands.find("Opcode");
  if (opcode != instruction->map_operands.end() && opcode->second != nullptr) {
    for (const PVOperand_SASS* constrain : static_cast<const PVOperand_SASS*>(opcode->second)->list_constrains) {
      if (constrain != nullptr) add_words(constrain->enum_label, '.');
    }
  }
  return words;
}

// The same words sorted, once each, for lookups: a dozen words at most, so a sorted list costs
// no allocation beyond the words themselves, where a set took one per word.
class word_set_t {
 public:
  explicit word_set_t(std::vector<std::string> words) : _words(std::move(words)) {
    std::sort(_words.begin(), _words.end());
    _words.erase(std::unique(_words.begin(), _words.end()), _words.end());
  }
  size_t count(std::string_view word) const {
    return std::binary_search(_words.begin(), _words.end(), word, std::less<>()) ? 1 : 0;
  }
  std::vector<std::string>::const_iterator begin() const { return _words.begin(); }
  std::vector<std::string>::const_iterator end() const { return _words.end(); }

 private:
  std::vector<std::string> _words;
};

word_set_t modifier_words(const PVInstruction* instruction) { return word_set_t(ordered_words(instruction)); }

word_set_t label_words(const PVInstruction* instruction) { return word_set_t(ordered_words(instruction, false)); }

// Conversions: F2I writes an integer from a float, I2F the reverse, F2F and FRND float to float;
// a 64-bit type takes a register pair. 0 when stem is no conversion.
uint64_t conversion_span(std::string_view stem, const PVInstruction* instruction, const std::string& operand_name) {
  const bool destination = operand_name == "Rd";
  if (!destination && operand_name != "Rb") return 1;
  std::vector<std::string> floats;
  bool wide_integer = false;
  for (const std::string& word : ordered_words(instruction)) {
    if (is_one_of(word, {"F16", "BF16", "F32", "F64", "TF32", "E4M3", "E5M2"})) floats.push_back(word);
    if (word == "S64" || word == "U64") wide_integer = true;
  }
  const bool wide_float = std::find(floats.begin(), floats.end(), "F64") != floats.end();
  if (stem == "f2i") return (destination ? wide_integer : wide_float) ? 2 : 1;
  if (stem == "i2f") return (destination ? wide_float : wide_integer) ? 2 : 1;
  if (stem == "frnd") return wide_float ? 2 : 1;
  // F2F.F64.F32: the destination's type first, then the source's.
  const size_t position = destination ? 0 : 1;
  return floats.size() > position && floats[position] == "F64" ? 2 : 1;
}

// Registers of one access of the size the words name: 128, 96 (attributes) or 64 bits, a vector
// of halves or floats (F16x8 and F32x4 are 128 bits, F16x4 and F32x2 64), or one register.
uint64_t access_span(const word_set_t& words) {
  for (const char* word : {"128", "F16X8", "BF16X8", "F32X4"}) {
    if (words.count(word) != 0) return 4;
  }
  if (words.count("96") != 0) return 3;
  for (const char* word : {"64", "S64", "U64", "F64", "F16X4", "BF16X4", "F32X2"}) {
    if (words.count(word) != 0) return 2;
  }
  return 1;
}

struct matrix_shape_t {
  uint64_t m = 0, n = 0, k = 0;
};

// "64x128x16" or the packed forms of the warp-level shapes ("16816" is m16 n8 k16).
bool read_shape(const word_set_t& words, matrix_shape_t& shape) {
  static const std::array<std::pair<std::string_view, matrix_shape_t>, 8> packed = {{
      {"884", {8, 8, 4}},
      {"1684", {16, 8, 4}},
      {"1688", {16, 8, 8}},
      {"16816", {16, 8, 16}},
      {"8816", {8, 8, 16}},
      {"8832", {8, 8, 32}},
      {"16832", {16, 8, 32}},
      {"16864", {16, 8, 64}},
  }};
  for (const std::string& word : words) {
    for (const auto& [text, value] : packed) {
      if (word == text) {
        shape = value;
        return true;
      }
    }
    uint64_t parts[3] = {0, 0, 0};
    size_t part = 0;
    bool ok = !word.empty();
    for (char c : word) {
      if (c == 'X' && part < 2 && parts[part] != 0) {
        ++part;
      } else if (c >= '0' && c <= '9' && parts[part] < 100000) {
        parts[part] = parts[part] * 10 + static_cast<uint64_t>(c - '0');
      } else {
        ok = false;
        break;
      }
    }
    if (ok && part == 2 && parts[2] != 0) {
      shape = {parts[0], parts[1], parts[2]};
      return true;
    }
  }
  return false;
}

// Registers of a matrix operand: its elements' bits spread over the threads that hold it (a warp
// of 32, or a warpgroup of 128), 32 bits a register.
uint64_t fragment_span(uint64_t rows, uint64_t columns, uint64_t element_bits, uint64_t threads) {
  const uint64_t registers = rows * columns * element_bits / (threads * 32);
  return registers == 0 ? 1 : registers;
}

// The span of operand_name of a matrix instruction of class stem, of a warp or a warpgroup.
uint64_t matrix_span(std::string_view stem, bool warpgroup, const PVInstruction* instruction,
                     const std::string& operand_name) {
  if (!is_one_of(operand_name, {"Rd", "Ra", "Rb", "Rc"})) return 1;
  const word_set_t words = modifier_words(instruction);
  matrix_shape_t shape;
  if (!read_shape(words, shape)) return 1;
  uint64_t accumulator_bits = 32;
  uint64_t input_bits = 16;
  if (stem == "hmma" || stem == "hgmma" || stem == "qgmma") {
    accumulator_bits = words.count("F32") != 0 ? 32 : 16;
    input_bits = stem == "qgmma" ? 8 : words.count("TF32") != 0 ? 32 : 16;
  } else if (stem == "imma" || stem == "igmma") {
    input_bits = words.count("S4") != 0 || words.count("U4") != 0 ? 4 : 8;
  } else if (stem == "bgmma") {
    input_bits = 1;
  } else {  // dmma
    accumulator_bits = input_bits = 64;
  }
  const uint64_t threads = warpgroup ? 128 : 32;
  if (operand_name == "Rd" || operand_name == "Rc") return fragment_span(shape.m, shape.n, accumulator_bits, threads);
  // A sparse A (.SP) holds two of every four elements along K, which the shape counts whole.
  const uint64_t k = words.count("SP") != 0 ? shape.k / 2 : shape.k;
  if (operand_name == "Ra") return fragment_span(shape.m, k, input_bits, threads);
  // A warpgroup's B comes from shared memory through a descriptor.
  if (operand_name == "Rb" && !warpgroup) return fragment_span(shape.k, shape.n, input_bits, threads);
  return 1;
}

// The span of operand_name of an instruction of a family whose widths its modifiers give.
uint64_t modifier_span(span_family_t family, std::string_view stem, const PVInstruction* instruction,
                       const std::string& operand_name) {
  const bool load = family == span_family_t::load;
  const bool store = family == span_family_t::store;
  const bool atomic = family == span_family_t::atomic;
  switch (family) {
    case span_family_t::load:
    case span_family_t::store:
    case span_family_t::atomic: {
      // The data registers: what a load writes, what a store writes out, both for an atomic. An
      // attribute's and a surface's other register (the vertex, the surface) is one register, and
      // so is a store's that comes after its data.
      const bool attribute_or_surface = stem == "ald" || stem == "ast" || stem.substr(0, 2) == "su";
      const bool data = (load && (operand_name == "Rd" || operand_name == "URd")) ||
                        (store && (operand_name == "Rb" || (operand_name == "Rc" && !attribute_or_surface))) ||
                        (atomic && (operand_name == "Rd" || operand_name == "Rb" ||
                                    (operand_name == "Rc" && !attribute_or_surface)));
      return data ? access_span(label_words(instruction)) : 1;
    }
    case span_family_t::cs2r:
      // CS2R reads a 64-bit pair of special registers unless it is CS2R.32.
      return operand_name == "Rd" && modifier_words(instruction).count("32") == 0 ? 2 : 1;
    case span_family_t::matrix_move: {
      // .x2 and .x4 move two and four 8x8 matrices, one register each.
      if (operand_name != (stem == "ldsm" ? "Rd" : "Rb")) return 1;
      const word_set_t words = label_words(instruction);
      return words.count("4") != 0 ? 4 : words.count("2") != 0 ? 2 : 1;
    }
    case span_family_t::conversion:
      return conversion_span(stem, instruction, operand_name);
    case span_family_t::warp_matrix:
    case span_family_t::warpgroup_matrix:
      return matrix_span(stem, family == span_family_t::warpgroup_matrix, instruction, operand_name);
    case span_family_t::none:
      break;
  }
  return 1;
}

}  // namespace

uint64_t pv_sass_register_span(const PVInstruction* instruction, const std::string& operand_name) {
  if (instruction == nullptr || instruction->get_def() == nullptr) return 1;
  const std::string_view name(instruction->get_def()->name);
  if (const span_rule_t* rule = fixed_rule(name)) {
    for (std::string_view operand : rule->operands) {
      if (!operand.empty() && operand == operand_name) return rule->span;
    }
    return 1;
  }
  const std::string_view stem = family_stem(name);
  return modifier_span(span_family(stem), stem, instruction, operand_name);
}

bool pv_sass_class_has_register_spans(const PVInstructionDef* def) {
  if (def == nullptr) return false;
  const std::string_view name(def->name);
  return fixed_rule(name) != nullptr || span_family(family_stem(name)) != span_family_t::none;
}

bool pv_sass_address_is_64bit(const PVInstruction* instruction, const PVOperand_SASS* address) {
  if (instruction == nullptr || instruction->get_def() == nullptr) return false;
  const std::string_view name(instruction->get_def()->name);
  if (!is_one_of(family_stem(name), {"ld", "ldg", "st", "stg", "atom", "atomg", "red", "redg"})) {
    return false;
  }
  if (address != nullptr) {
    // [R2.U32]: the description marks a 32-bit address, whatever the .E bit says.
    for (const PVOperand_SASS* member : address->mem_operands) {
      if (member == nullptr || member->get_def_sass() == nullptr) continue;
      for (const PVOperandDef_SASS* constrain : member->get_def_sass()->list_constrains) {
        if (constrain != nullptr && constrain->type == "ADDR_ONLY_U32") return false;
      }
    }
  }
  return label_words(instruction).count("E") != 0;
}
