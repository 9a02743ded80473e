/*
 * Implements the PTX operand as the owner of a tree of sub-operands: copying duplicates the tree,
 * destruction frees it, and the definition pointer is shared between copies. The host interface's
 * functions create such operands and convert between interface and concrete class by checked
 * casts.
 */
#include "fenn/cuda_impl/assemble/ptx/operand_ptx.h"

#include "common/base/report.h"
#include "fenn/cuda_impl/assemble/ptx/instruction_def_ptx.h"

PVOperand_PTX::PVOperand_PTX(const PVOperandDef_PTX* def) : PVOperand(def) {}

PVOperand_PTX::PVOperand_PTX(const PVOperand_PTX& other) : PVOperand(other.get_def()), PVOperandExt_PTX() {
  name = other.name;
  is_signed = other.is_signed;
  has_value = other.has_value;
  value = other.value;
  list_addr_operands.reserve(other.list_addr_operands.size());
  for (const PVOperand_PTX* sub : other.list_addr_operands) {
    // A null entry stays null, so each sub-operand keeps its index in the copy.
    list_addr_operands.push_back(sub != nullptr ? new PVOperand_PTX(*sub) : nullptr);
  }
}

PVOperand_PTX::~PVOperand_PTX() {
  for (PVOperand_PTX* sub : list_addr_operands) delete sub;
}

PVOperand_PTX* PVOperand_PTX::clone() const { return new PVOperand_PTX(*this); }

std::string PVOperand_PTX::str(bool verbose) { return "PVOperand_PTX"; }

// PTX operands have no JSON form of their own: reported, and an empty result instead of the
// end of the host's process.
nlohmann::json PVOperand_PTX::serialize() {
  PV_ERROR_M("not implemented\n");
  return nlohmann::json();
}

std::vector<PVOperandExt_PTX*> PVOperand_PTX::get_addr_operands() const {
  std::vector<PVOperandExt_PTX*> out;
  out.reserve(list_addr_operands.size());
  // Each pointer is converted to its interface base, which is why a new vector is built; the
  // operands themselves are not copied.
  for (PVOperand_PTX* sub : list_addr_operands) out.push_back(sub);
  return out;
}

PVOperandExt_PTX::~PVOperandExt_PTX() = default;

PVOperandExt_PTX* PVOperandExt_PTX::create(const PVOperandDefExt_PTX* def) {
  // A definition of another class also ends up as null here, and the operand is then created
  // without one.
  const PVOperandDef_PTX* base = def != nullptr ? dynamic_cast<const PVOperandDef_PTX*>(def) : nullptr;
  return new PVOperand_PTX(base);
}

PVOperandExt_PTX* PVOperandExt_PTX::get_ext_ptr(PVOperand* operand) { return dynamic_cast<PVOperand_PTX*>(operand); }

PVOperand_PTX* PVOperandExt_PTX::get_base_ptr() { return dynamic_cast<PVOperand_PTX*>(this); }
