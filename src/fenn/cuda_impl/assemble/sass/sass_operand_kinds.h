#pragma once

// How operand type texts and sub-operand kind texts map onto the fourteen sub-operand lists that
// SASS operand definitions and operand objects share. The decoder, the encoder, the setters and
// the text forms all read these tables, so a compound type is spelled in one place.

#include <cstdint>
#include <string>

#include "fenn/cuda_impl/assemble/sass/sass_operand.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_def.h"

// One sub-operand list: its member in the definition and in the operand, and its member name
// (as the encoder's reports print it).
struct pv_sass_sublist_t {
  PVOperandDef_SASS::list_member_t def_list;
  PVOperand_SASS::list_member_t operand_list;
  const char* member_name;
};

// In field order: mem, a_src_attr, c_first, c_second, cx_first, cx_second, tma_desc, rf,
// desc_first, desc_second, gmma, ttu_addr, tmem, umma.
enum pv_sass_sublist_id_t : uint8_t {
  PV_SASS_LIST_MEM = 0,
  PV_SASS_LIST_A_SRC_ATTR,
  PV_SASS_LIST_C_FIRST,
  PV_SASS_LIST_C_SECOND,
  PV_SASS_LIST_CX_FIRST,
  PV_SASS_LIST_CX_SECOND,
  PV_SASS_LIST_TMA_DESC,
  PV_SASS_LIST_RF,
  PV_SASS_LIST_DESC_FIRST,
  PV_SASS_LIST_DESC_SECOND,
  PV_SASS_LIST_GMMA,
  PV_SASS_LIST_TTU_ADDR,
  PV_SASS_LIST_TMEM,
  PV_SASS_LIST_UMMA,
};

extern const pv_sass_sublist_t pv_sass_sublists[14];

enum class pv_sass_type_class_t : uint8_t {
  leaf,      // a value of its own, in a field of its name
  compound,  // values only in its sub-operand lists
  opcode,    // the opcode operand
  pr,        // no object is made for it, nothing is encoded
};

// What a type text stands for, and for a compound type its lists in walking order. The type is
// compared whole and case-sensitive; "UMMA" also stands for every type beginning with it
// (the decoder's rule, which the encoder shares so that every decoded word encodes back).
struct pv_sass_type_info_t {
  pv_sass_type_class_t type_class = pv_sass_type_class_t::leaf;
  uint8_t nb_lists = 0;
  pv_sass_sublist_id_t lists[2] = {PV_SASS_LIST_MEM, PV_SASS_LIST_MEM};
};
pv_sass_type_info_t pv_sass_type_info(const std::string& type);

// The compound rows of the text and JSON forms: the same types, but "UMMA" only as a whole text
// and "opcode" as a plain value.
pv_sass_type_info_t pv_sass_text_type_info(const std::string& type);

// The list addressed by a setter's kind text ("c_first", ..., "mem"); null for any other text.
const pv_sass_sublist_t* pv_sass_sublist_of_kind(const std::string& kind);
