#include "fenn/cuda_impl/assemble/sass/sass_operand_kinds.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#define PV_SASS_SUBLIST(member) {&PVOperandDef_SASS::member, &PVOperand_SASS::member, #member}

const pv_sass_sublist_t pv_sass_sublists[14] = {
    PV_SASS_SUBLIST(mem_operands),        PV_SASS_SUBLIST(a_src_attr_operands),
    PV_SASS_SUBLIST(c_first_operands),    PV_SASS_SUBLIST(c_second_operands),
    PV_SASS_SUBLIST(cx_first_operands),   PV_SASS_SUBLIST(cx_second_operands),
    PV_SASS_SUBLIST(tma_desc_operands),   PV_SASS_SUBLIST(rf_operands),
    PV_SASS_SUBLIST(desc_first_operands), PV_SASS_SUBLIST(desc_second_operands),
    PV_SASS_SUBLIST(gmma_operands),       PV_SASS_SUBLIST(ttu_addr_operands),
    PV_SASS_SUBLIST(tmem_operands),       PV_SASS_SUBLIST(umma_operands),
};

#undef PV_SASS_SUBLIST

namespace {

// Texts as views, so a type is told apart by its length before any byte is compared: the text
// and JSON forms look every operand's type up here.
struct compound_row_t {
  std::string_view type;
  uint8_t nb_lists;
  pv_sass_sublist_id_t lists[2];
};

constexpr compound_row_t kCompoundRows[] = {
    {"C", 2, {PV_SASS_LIST_C_FIRST, PV_SASS_LIST_C_SECOND}},
    {"CX", 2, {PV_SASS_LIST_CX_FIRST, PV_SASS_LIST_CX_SECOND}},
    {"A", 1, {PV_SASS_LIST_A_SRC_ATTR}},
    {"TMA", 1, {PV_SASS_LIST_TMA_DESC}},
    {"RF", 1, {PV_SASS_LIST_RF}},
    {"DESC", 2, {PV_SASS_LIST_DESC_FIRST, PV_SASS_LIST_DESC_SECOND}},
    {"GMMA", 1, {PV_SASS_LIST_GMMA}},
    {"TTU", 1, {PV_SASS_LIST_TTU_ADDR}},
    {"TMEM", 1, {PV_SASS_LIST_TMEM}},
    {"UMMA", 1, {PV_SASS_LIST_UMMA}},
    {"mem", 1, {PV_SASS_LIST_MEM}},
};

// The longest compound type text; a longer text is compound only by the "UMMA" prefix rule.
constexpr size_t longest_compound_type() {
  size_t longest = 0;
  for (const compound_row_t& row : kCompoundRows) longest = std::max(longest, row.type.size());
  return longest;
}
constexpr size_t kLongestCompoundType = longest_compound_type();

pv_sass_type_info_t compound_info(const std::string& type, bool umma_prefix) {
  pv_sass_type_info_t info;
  // Most operands are registers, predicates and immediates, whose type texts are longer than
  // any compound's: they are told apart without walking the rows.
  if (type.size() > kLongestCompoundType && (!umma_prefix || type.compare(0, 4, "UMMA") != 0)) return info;
  for (const compound_row_t& row : kCompoundRows) {
    bool match = std::string_view(type) == row.type ||
                 (umma_prefix && row.lists[0] == PV_SASS_LIST_UMMA && type.compare(0, 4, "UMMA") == 0);
    if (match) {
      info.type_class = pv_sass_type_class_t::compound;
      info.nb_lists = row.nb_lists;
      info.lists[0] = row.lists[0];
      info.lists[1] = row.lists[1];
      return info;
    }
  }
  if (std::string_view(type) == "PR") info.type_class = pv_sass_type_class_t::pr;
  return info;
}

struct kind_row_t {
  const char* kind;
  pv_sass_sublist_id_t list;
};

// a_src_attr_operands has no kind text: no setter reaches it.
const kind_row_t kKindRows[] = {
    {"c_first", PV_SASS_LIST_C_FIRST},     {"c_second", PV_SASS_LIST_C_SECOND},
    {"cx_first", PV_SASS_LIST_CX_FIRST},   {"cx_second", PV_SASS_LIST_CX_SECOND},
    {"tma_desc", PV_SASS_LIST_TMA_DESC},   {"rf", PV_SASS_LIST_RF},
    {"desc_first", PV_SASS_LIST_DESC_FIRST}, {"desc_second", PV_SASS_LIST_DESC_SECOND},
    {"gmma", PV_SASS_LIST_GMMA},           {"ttu", PV_SASS_LIST_TTU_ADDR},
    {"tmem", PV_SASS_LIST_TMEM},           {"umma", PV_SASS_LIST_UMMA},
    {"mem", PV_SASS_LIST_MEM},
};

}  // namespace

pv_sass_type_info_t pv_sass_type_info(const std::string& type) {
  if (std::string_view(type) == "opcode") {
    pv_sass_type_info_t info;
    info.type_class = pv_sass_type_class_t::opcode;
    return info;
  }
  return compound_info(type, true);
}

pv_sass_type_info_t pv_sass_text_type_info(const std::string& type) { return compound_info(type, false); }

const pv_sass_sublist_t* pv_sass_sublist_of_kind(const std::string& kind) {
  for (const kind_row_t& row : kKindRows) {
    if (kind == row.kind) return &pv_sass_sublists[row.list];
  }
  return nullptr;
}
