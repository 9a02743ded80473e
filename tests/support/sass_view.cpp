/*
 * Reads one decoded instruction through its operand and modifier maps, and through the constraints
 * and sub-operand lists of its operands. The lookups by name return an empty optional when the
 * name is absent or carries no value, so a caller can tell a missing field from a zero.
 * footprint_of combines them: the operand's type gives the register class, the instruction's class
 * name and size code give the width, and the resulting spans are collected without duplicates.
 * Nothing is kept between calls and the instruction is not changed.
 */
#include "support/sass_view.h"

#include <algorithm>
#include <set>

#include "common/model/instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand.h"

namespace pv_test {

namespace {

// A null entry or an operand of another type also comes out of the cast as null, so callers need a
// single check.
const PVOperand_SASS* sass_operand(const PVInstruction* instruction, const std::string& name) {
  auto it = instruction->map_operands.find(name);
  if (it == instruction->map_operands.end()) return nullptr;
  return dynamic_cast<const PVOperand_SASS*>(it->second);
}

// Null means "not a register"; footprint_of relies on it to pass over immediates and other operand
// types.
const char* class_of_type(const std::string& type) {
  if (type == "Register") return "general";
  if (type == "UniformRegister") return "uniform_general";
  if (type == "Predicate") return "predicate";
  if (type == "UniformPredicate") return "uniform_predicate";
  return nullptr;
}

// The zero registers and the true predicates hold no state.
bool is_constant_register(const sass_reg_t& reg) {
  if (reg.cls == "general") return reg.id == 255;
  if (reg.cls == "uniform_general") return reg.id == 63;
  return reg.id == 7;
}

// Turns a size code into a count of 32-bit registers: code 5 (8 bytes) takes 2, code 6 (16 bytes)
// takes 4, and smaller or absent sizes still take a whole register.
uint64_t width_of_size(std::optional<uint64_t> sz) {
  if (!sz) return 1;
  if (*sz == 5) return 2;
  if (*sz == 6) return 4;
  return 1;
}

// How many consecutive registers the named operand of this class covers.
uint64_t width_of(const PVInstruction* instruction, const std::string& cls, const std::string& operand) {
  const auto sz = constraint_of(instruction, "Opcode", "sz");
  // When sz is absent the empty optional compares unequal to 1, so the width stays 1.
  if (cls.rfind("cs2r", 0) == 0 && operand == "Rd") return sz == 1u ? 2 : 1;
  if ((cls.rfind("ldc", 0) == 0 || cls.rfind("uldc", 0) == 0) && (operand == "Rd" || operand == "URd")) {
    return width_of_size(sz);
  }
  if (cls.rfind("stg", 0) == 0 && operand == "Rb") return width_of_size(sz);
  // Only the result and the addend are pairs in the wide forms; the two factors stay single
  // registers and fall through to 1.
  if (cls.find("wide") != std::string::npos && (operand == "Rd" || operand == "Rc" || operand == "URd" || operand == "URc")) {
    return 2;
  }
  return 1;
}

void add_span(std::vector<sass_reg_t>& out, const char* reg_class, uint64_t id, uint64_t width) {
  for (uint64_t i = 0; i < width; ++i) {
    sass_reg_t reg{reg_class, id + i};
    // Only the first register is tested, because an operand that names RZ means zero at any width
    // and must add nothing. R4 with width 2 adds R4 and R5.
    if (i == 0 && is_constant_register(reg)) return;
    if (std::find(out.begin(), out.end(), reg) == out.end()) out.push_back(reg);
  }
}

}  // namespace

std::string reg_text(const sass_reg_t& reg) {
  if (reg.cls == "general") return "R" + std::to_string(reg.id);
  if (reg.cls == "uniform_general") return "UR" + std::to_string(reg.id);
  if (reg.cls == "predicate") return "P" + std::to_string(reg.id);
  return "UP" + std::to_string(reg.id);
}

std::string class_of(const PVInstruction* instruction) { return instruction->get_def()->name; }

// Operands are searched before modifiers. An operand entry without a value does not end the
// search, so a modifier of the same name can still answer.
std::optional<uint64_t> value_of(const PVInstruction* instruction, const std::string& name) {
  for (const auto* map : {&instruction->map_operands, &instruction->map_modifiers}) {
    auto it = map->find(name);
    if (it != map->end() && it->second != nullptr && it->second->has_value) return it->second->value.u64;
  }
  return std::nullopt;
}

std::optional<uint64_t> constraint_of(const PVInstruction* instruction, const std::string& operand,
                                      const std::string& constraint) {
  const PVOperand_SASS* op = sass_operand(instruction, operand);
  if (op == nullptr) return std::nullopt;
  auto it = op->map_constrains.find(constraint);
  if (it == op->map_constrains.end() || it->second == nullptr || !it->second->has_value) return std::nullopt;
  return it->second->value.u64;
}

std::optional<int64_t> member_of(const PVInstruction* instruction, const std::string& operand,
                                 const std::string& list, const std::string& name) {
  const PVOperand_SASS* op = sass_operand(instruction, operand);
  if (op == nullptr) return std::nullopt;
  // A list name other than these five leaves the pointer null and gives the same empty result as a
  // missing member.
  const PVOperand_SASS::list_operands_t* members = nullptr;
  if (list == "c_first") members = &op->c_first_operands;
  if (list == "c_second") members = &op->c_second_operands;
  if (list == "desc_first") members = &op->desc_first_operands;
  if (list == "desc_second") members = &op->desc_second_operands;
  if (list == "gmma") members = &op->gmma_operands;
  if (members == nullptr) return std::nullopt;
  for (const PVOperand_SASS* member : *members) {
    if (member == nullptr || member->get_def() == nullptr || member->get_def()->name != name) continue;
    // The first member with the right name decides, even when it holds no value.
    if (!member->has_value) return std::nullopt;
    return member->get_def()->is_imm_signed ? member->value.s64 : static_cast<int64_t>(member->value.u64);
  }
  return std::nullopt;
}

sass_footprint_t footprint_of(const PVInstruction* instruction) {
  sass_footprint_t footprint;
  const std::string cls = class_of(instruction);
  for (const auto& [name, operand] : instruction->map_operands) {
    const auto* op = dynamic_cast<const PVOperand_SASS*>(operand);
    if (op == nullptr || op->get_def() == nullptr) continue;
    const PVOperandDef* def = op->get_def();
    // A plain register operand is finished here. One without a value goes on to the sub-lists
    // below, which add only members that do have values.
    if (const char* reg_class = class_of_type(def->type); reg_class != nullptr && op->has_value) {
      const uint64_t width = width_of(instruction, cls, name);
      if (def->optype.find('r') != std::string::npos) add_span(footprint.reads, reg_class, op->value.u64, width);
      if (def->optype.find('w') != std::string::npos) add_span(footprint.writes, reg_class, op->value.u64, width);
      continue;
    }
    // Compound operands: every register member is a source (addresses, indexes, descriptors).
    for (auto list : PVOperand_SASS::sub_lists) {
      for (const PVOperand_SASS* member : op->*list) {
        if (member == nullptr || member->get_def() == nullptr || !member->has_value) continue;
        const char* reg_class = class_of_type(member->get_def()->type);
        if (reg_class == nullptr) continue;
        // A memory descriptor is 64 bits, and so is the address it goes with.
        uint64_t width = 1;
        // With a descriptor member URa = 4 this records UR4 and UR5 as read; leaving the width at
        // 1 would hide the use of the upper half.
        if (cls.rfind("stg", 0) == 0 || def->type == "DESC") width = 2;
        add_span(footprint.reads, reg_class, member->value.u64, width);
      }
    }
  }
  return footprint;
}

bool is_variable_latency(const PVInstruction* instruction) {
  // Presence alone decides; the value held by the modifier plays no part.
  return instruction->map_modifiers.count("dst_wr_sb") != 0;
}

std::vector<std::string> reuse_flags_set(const PVInstruction* instruction) {
  std::vector<std::string> flags;
  for (const auto& [name, operand] : instruction->map_operands) {
    const auto* op = dynamic_cast<const PVOperand_SASS*>(operand);
    if (op == nullptr) continue;
    for (const auto& [constraint, value] : op->map_constrains) {
      // A flag that is present but zero is not reported. Each result joins the operand name and
      // the constraint name with a dot.
      if (constraint.rfind("reuse_src", 0) == 0 && value != nullptr && value->has_value && value->value.u64 != 0) {
        flags.push_back(name + "." + constraint);
      }
    }
  }
  return flags;
}

}  // namespace pv_test
