#pragma once

// The definition of one operand, modifier or constraint of a SASS instruction class. Compound
// operands ("C", "CX", "A", "TMA", "RF", "DESC", "GMMA", "TTU", "TMEM", "UMMA", "mem") spread
// their value over sub-operand definitions in fourteen named lists; a definition owns every
// definition of its lists, and each tree carries one architecture text.

#include <array>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

#include "common/base/export.h"
#include "common/base/retval.h"
#include "common/memory/block_pool.h"
#include "common/model/operand_def.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_json_form.h"

class OperandProto;
class PVOperandDef_SASS;

// What the host sees of a SASS operand definition.
class PV_EXPORT PVOperandDefExt_SASS {
 public:
  // Carried from the description for the host; nothing in the library reads the four flags.
  struct Params {
    std::string arch;
    bool negation = false;
    bool broadcast = false;
    bool attr_1 = false;
    bool attr_2 = false;
  };

  virtual ~PVOperandDefExt_SASS() = default;
  virtual Params& params() = 0;
  virtual const Params& params() const = 0;
  // Each getter returns a new vector of the list's definitions (owned by this definition).
  virtual std::vector<PVOperandDefExt_SASS*> get_mem_operands() const = 0;
  virtual std::vector<PVOperandDefExt_SASS*> get_a_src_attr_operands() const = 0;
  virtual std::vector<PVOperandDefExt_SASS*> get_c_first_operands() const = 0;
  virtual std::vector<PVOperandDefExt_SASS*> get_c_second_operands() const = 0;
  virtual std::vector<PVOperandDefExt_SASS*> get_cx_first_operands() const = 0;
  virtual std::vector<PVOperandDefExt_SASS*> get_cx_second_operands() const = 0;
  virtual std::vector<PVOperandDefExt_SASS*> get_tma_desc_operands() const = 0;
  virtual std::vector<PVOperandDefExt_SASS*> get_rf_operands() const = 0;
  virtual std::vector<PVOperandDefExt_SASS*> get_desc_first_operands() const = 0;
  virtual std::vector<PVOperandDefExt_SASS*> get_desc_second_operands() const = 0;
  virtual std::vector<PVOperandDefExt_SASS*> get_gmma_operands() const = 0;
  virtual std::vector<PVOperandDefExt_SASS*> get_ttu_addr_operands() const = 0;
  virtual std::vector<PVOperandDefExt_SASS*> get_tmem_operands() const = 0;
  virtual std::vector<PVOperandDefExt_SASS*> get_umma_operands() const = 0;
  virtual std::vector<PVOperandDefExt_SASS*> get_constrains() const = 0;

  // A new, empty definition owned by the caller.
  static PVOperandDefExt_SASS* create(std::string arch);
  // The interface of a SASS operand definition; null for null and for other families.
  static PVOperandDefExt_SASS* get_ext_ptr(PVOperandDef* def);
  PVOperandDef_SASS* get_base_ptr();
};

class PVOperandDef_SASS : public PVOperandDef, public PVOperandDefExt_SASS {
 public:
  using list_operand_defs_t = std::vector<PVOperandDef_SASS*>;
  using list_member_t = list_operand_defs_t PVOperandDef_SASS::*;

  explicit PVOperandDef_SASS(std::string arch);
  ~PVOperandDef_SASS() override;
  PVOperandDef_SASS(const PVOperandDef_SASS&) = delete;
  PVOperandDef_SASS& operator=(const PVOperandDef_SASS&) = delete;

  // A loaded set holds tens of thousands of definitions: they come from a pool.
  static void* operator new(size_t size) { return pv_pooled_new<PVOperandDef_SASS>(size); }
  static void operator delete(void* block, size_t size) noexcept { pv_pooled_delete<PVOperandDef_SASS>(block, size); }

  // A deep copy of the tree; the caller owns it.
  PVOperandDef* clone() const override;
  // Reads one OperandProto; scalar fields are replaced, lists are appended to.
  pv_retval_t from_proto(std::istream& stream) override;
  // The same from a message already parsed (a nested one of its parent's message): what
  // from_proto does after its parse, so a tree is parsed once, not once per level.
  pv_retval_t __from_message(const OperandProto& proto);

  Params& params() override { return _params; }
  const Params& params() const override { return _params; }
  std::vector<PVOperandDefExt_SASS*> get_mem_operands() const override;
  std::vector<PVOperandDefExt_SASS*> get_a_src_attr_operands() const override;
  std::vector<PVOperandDefExt_SASS*> get_c_first_operands() const override;
  std::vector<PVOperandDefExt_SASS*> get_c_second_operands() const override;
  std::vector<PVOperandDefExt_SASS*> get_cx_first_operands() const override;
  std::vector<PVOperandDefExt_SASS*> get_cx_second_operands() const override;
  std::vector<PVOperandDefExt_SASS*> get_tma_desc_operands() const override;
  std::vector<PVOperandDefExt_SASS*> get_rf_operands() const override;
  std::vector<PVOperandDefExt_SASS*> get_desc_first_operands() const override;
  std::vector<PVOperandDefExt_SASS*> get_desc_second_operands() const override;
  std::vector<PVOperandDefExt_SASS*> get_gmma_operands() const override;
  std::vector<PVOperandDefExt_SASS*> get_ttu_addr_operands() const override;
  std::vector<PVOperandDefExt_SASS*> get_tmem_operands() const override;
  std::vector<PVOperandDefExt_SASS*> get_umma_operands() const override;
  std::vector<PVOperandDefExt_SASS*> get_constrains() const override;

  std::string size_control_modifier_name;
  // The value is an offset from the next instruction's address: whoever moves code re-targets it.
  bool is_pc_relative = false;
  list_operand_defs_t mem_operands;
  list_operand_defs_t a_src_attr_operands;
  list_operand_defs_t c_first_operands;
  list_operand_defs_t c_second_operands;
  list_operand_defs_t cx_first_operands;
  list_operand_defs_t cx_second_operands;
  list_operand_defs_t tma_desc_operands;
  list_operand_defs_t rf_operands;
  list_operand_defs_t desc_first_operands;
  list_operand_defs_t desc_second_operands;
  list_operand_defs_t gmma_operands;
  list_operand_defs_t ttu_addr_operands;
  list_operand_defs_t tmem_operands;
  list_operand_defs_t umma_operands;
  list_operand_defs_t list_constrains;

  // The fifteen lists, sub-operand lists first and the constraints last.
  static const std::array<list_member_t, 15> all_lists;

  // The fixed text of this definition's operands' JSON objects, made as listings need it; a
  // copy of the definition starts without.
  pv_sass_json_forms_t json_forms;

 private:
  pv_retval_t __parse_operand(const OperandProto& proto, PVOperandDef_SASS*& out_def);
  std::vector<PVOperandDefExt_SASS*> __ext_list(const list_operand_defs_t& list) const;

  Params _params;
};
