#pragma once

// One operand value of a SASS instruction: a register, an immediate, a predicate, a constant-bank
// or memory reference, a descriptor, a modifier or a constraint. It mirrors the tree of its
// definition: one sub-operand object per entry of each of the definition's sub-operand lists
// (each followed by the extra consecutive registers that the decoder adds for it), and one
// constraint object per constraint definition, reachable in list order and by name. Every node
// of the tree is itself a PVOperand_SASS, owned by its parent.

#include <array>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/export.h"
#include "common/model/operand.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_def.h"

class PVOperand_SASS;
class pv_json_text_writer_t;
class pv_json_tree_writer_t;

// What the host sees of a SASS operand.
class PV_EXPORT PVOperandExt_SASS {
 public:
  virtual ~PVOperandExt_SASS() = default;
  // Each getter returns a new vector of the list's elements (owned by this operand); a null
  // element stays null.
  virtual std::vector<PVOperandExt_SASS*> get_mem_operands() const = 0;
  virtual std::vector<PVOperandExt_SASS*> get_a_src_attr_operands() const = 0;
  virtual std::vector<PVOperandExt_SASS*> get_c_first_operands() const = 0;
  virtual std::vector<PVOperandExt_SASS*> get_c_second_operands() const = 0;
  virtual std::vector<PVOperandExt_SASS*> get_cx_first_operands() const = 0;
  virtual std::vector<PVOperandExt_SASS*> get_cx_second_operands() const = 0;
  virtual std::vector<PVOperandExt_SASS*> get_tma_desc_operands() const = 0;
  virtual std::vector<PVOperandExt_SASS*> get_rf_operands() const = 0;
  virtual std::vector<PVOperandExt_SASS*> get_desc_first_operands() const = 0;
  virtual std::vector<PVOperandExt_SASS*> get_desc_second_operands() const = 0;
  virtual std::vector<PVOperandExt_SASS*> get_gmma_operands() const = 0;
  virtual std::vector<PVOperandExt_SASS*> get_ttu_addr_operands() const = 0;
  virtual std::vector<PVOperandExt_SASS*> get_tmem_operands() const = 0;
  virtual std::vector<PVOperandExt_SASS*> get_umma_operands() const = 0;
  virtual std::vector<PVOperandExt_SASS*> get_constrains() const = 0;
  virtual std::map<std::string, PVOperandExt_SASS*> get_map_constrains() const = 0;
  virtual std::string get_enum_type() const = 0;
  virtual std::string get_enum_label() const = 0;

  // A new operand without value or sub-operands, owned by the caller; without a definition when
  // def is null or no SASS operand definition.
  static PVOperandExt_SASS* create(const PVOperandDefExt_SASS* def);
  // The interface of a SASS operand; null for null and for other families.
  static PVOperandExt_SASS* get_ext_ptr(PVOperand* operand);
  PVOperand_SASS* get_base_ptr();
};

class PVOperand_SASS : public PVOperand, public PVOperandExt_SASS {
 public:
  using list_operands_t = std::vector<PVOperand_SASS*>;
  using list_member_t = list_operands_t PVOperand_SASS::*;

  explicit PVOperand_SASS(const PVOperandDef_SASS* def);
  // A deep copy: sub-operand trees to any depth, constraints one per distinct name in
  // ascending name order; the definition is shared.
  PVOperand_SASS(const PVOperand_SASS& other);
  PVOperand_SASS& operator=(const PVOperand_SASS&) = delete;
  ~PVOperand_SASS() override;

  PVOperand_SASS* clone() const { return new PVOperand_SASS(*this); }

  // A decoded instruction is a tree of a dozen or more operand objects of one size, made and
  // released together: they come from a pool through a per-thread cache (block_pool.h).
  static void* operator new(size_t size);
  static void operator delete(void* pointer, size_t size) noexcept;
  // The SASS definition (null for an operand made without one).
  const PVOperandDef_SASS* get_def_sass() const { return static_cast<const PVOperandDef_SASS*>(_def); }

  // Text: short form "name=value", long form "type:name=value" followed by the constraints.
  std::string str(bool short_form) override;
  // {"list_constrains", "list_suboperands", "name", "type", "value"}; no "value" for a compound
  // operand or a "pr" one.
  nlohmann::json serialize() override;
  // The JSON form into either writer of json_writer.h: its tree is serialize().
  template <class Writer>
  void write_json(Writer& writer);

  std::vector<PVOperandExt_SASS*> get_mem_operands() const override;
  std::vector<PVOperandExt_SASS*> get_a_src_attr_operands() const override;
  std::vector<PVOperandExt_SASS*> get_c_first_operands() const override;
  std::vector<PVOperandExt_SASS*> get_c_second_operands() const override;
  std::vector<PVOperandExt_SASS*> get_cx_first_operands() const override;
  std::vector<PVOperandExt_SASS*> get_cx_second_operands() const override;
  std::vector<PVOperandExt_SASS*> get_tma_desc_operands() const override;
  std::vector<PVOperandExt_SASS*> get_rf_operands() const override;
  std::vector<PVOperandExt_SASS*> get_desc_first_operands() const override;
  std::vector<PVOperandExt_SASS*> get_desc_second_operands() const override;
  std::vector<PVOperandExt_SASS*> get_gmma_operands() const override;
  std::vector<PVOperandExt_SASS*> get_ttu_addr_operands() const override;
  std::vector<PVOperandExt_SASS*> get_tmem_operands() const override;
  std::vector<PVOperandExt_SASS*> get_umma_operands() const override;
  std::vector<PVOperandExt_SASS*> get_constrains() const override;
  std::map<std::string, PVOperandExt_SASS*> get_map_constrains() const override;
  std::string get_enum_type() const override { return enum_type; }
  std::string get_enum_label() const override { return enum_label; }

  list_operands_t mem_operands;
  list_operands_t a_src_attr_operands;
  list_operands_t c_first_operands;
  list_operands_t c_second_operands;
  list_operands_t cx_first_operands;
  list_operands_t cx_second_operands;
  list_operands_t tma_desc_operands;
  list_operands_t rf_operands;
  list_operands_t desc_first_operands;
  list_operands_t desc_second_operands;
  list_operands_t gmma_operands;
  list_operands_t ttu_addr_operands;
  list_operands_t tmem_operands;
  list_operands_t umma_operands;
  list_operands_t list_constrains;
  // The objects of list_constrains by their definition's name (with two of one name, the later).
  std::map<std::string, PVOperand_SASS*> map_constrains;
  // The instruction set's enumeration the value belongs to, and the value's label in it; set by
  // the decoder on constraints and modifiers only.
  std::string enum_type;
  std::string enum_label;

  // The fourteen sub-operand lists in field order.
  static const std::array<list_member_t, 14> sub_lists;

 private:
  static void __copy_suboperand_vector(const list_operands_t& from, list_operands_t& to);
  // No sub-operand, no constraint and no list block: true of most operands.
  bool __owns_nothing() const;
  void __release_tree();
};

extern template void PVOperand_SASS::write_json(pv_json_tree_writer_t&);
extern template void PVOperand_SASS::write_json(pv_json_text_writer_t&);
