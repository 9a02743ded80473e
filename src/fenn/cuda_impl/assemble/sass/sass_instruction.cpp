/*
 * Copies SASS instructions and changes the values held in their operands, constraints and
 * modifiers. The four operand and constraint setters only choose a target and a signedness;
 * __set_value does the search and stores the result through assign_value, while set_modifier has
 * its own shorter search. A clone takes the base copy first and then files the members of
 * composite operands in the register classes, since that second step looks up operands the first
 * one made. The last functions convert between the instruction and its host interface.
 */
#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"

#include <typeinfo>

#include "common/base/report.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_kinds.h"

PVInstruction_SASS::PVInstruction_SASS(PVInstructionDef_SASS* def) : PVInstruction(def) {}

namespace {

// The copy of an instruction files the copies of its operands in the register classes of the
// originals. The base copy does so for the operands by name; the members of composite operands
// that decoding filed there (an address, a constant-bank index, a descriptor and the registers it
// covers) are copied with their composite, list for list and place for place, and are filed here.
void file_member_copies(const PVInstruction& source, PVInstruction& copy) {
  // Without filed registers in the source there is nothing to mirror, so the walk over operands
  // and lists is skipped.
  if (source.map_register_operands.empty()) return;
  for (const auto& [name, operand] : source.map_operands) {
    const auto* from = dynamic_cast<const PVOperand_SASS*>(operand);
    auto found = copy.map_operands.find(name);
    auto* to = found == copy.map_operands.end() ? nullptr : dynamic_cast<PVOperand_SASS*>(found->second);
    if (from == nullptr || to == nullptr) continue;
    for (const pv_sass_sublist_t& sublist : pv_sass_sublists) {
      const PVOperand_SASS::list_operands_t& members = from->*sublist.operand_list;
      const PVOperand_SASS::list_operands_t& copies = to->*sublist.operand_list;
      for (size_t i = 0; i < members.size() && i < copies.size(); ++i) {
        // Membership is tested with the original's pointer and the copy's pointer is inserted. A
        // member filed under two classes is therefore entered in both for the copy.
        for (const auto& [reg_class, operands] : source.map_register_operands) {
          if (operands.count(members[i]) != 0 && copies[i] != nullptr) {
            copy.map_register_operands[reg_class].insert(copies[i]);
          }
        }
      }
    }
  }
}

}  // namespace

// The definition is shared with the original, not cloned; the operands are the copy's own.
PVInstruction_SASS* PVInstruction_SASS::clone() const {
  auto* copy = new PVInstruction_SASS(get_def_sass());
  copy->PVInstruction::operator=(*this);
  file_member_copies(*this, *copy);
  return copy;
}

// A SASS operand is cloned by its own class, which brings its sub-operand lists along; another
// kind is left to the base class.
PVOperand* PVInstruction_SASS::__clone_operand(const PVOperand* operand) const {
  if (operand == nullptr) return nullptr;
  if (const auto* operand_sass = dynamic_cast<const PVOperand_SASS*>(operand)) return operand_sass->clone();
  return PVInstruction::__clone_operand(operand);
}

// Returns true when the caller must stop. It has to run before the searches, whose warnings read
// _def->name.
bool PVInstruction_SASS::__refuse_without_def(const char* action) {
  if (_def != nullptr) return false;
  PV_WARN_M("failed to %s, instruction has no definition", action);
  return true;
}

namespace {

// Stores the bits as given, without checking them against a field's width. The three members
// change together, so that an operand given a value also counts as having one, with the signedness
// of its latest setter.
void assign_value(PVOperand_SASS* operand, uint64_t value, bool is_signed) {
  operand->value.u64 = value;
  operand->has_value = 1;
  operand->is_signed = is_signed ? 1 : 0;
}

// The cast is unchecked: it relies on a SASS instruction's maps holding SASS operands. Null stays
// null.
PVOperand_SASS* as_sass(PVOperand* operand) { return static_cast<PVOperand_SASS*>(operand); }

// An operand that is null or has no definition matches no name, not even an empty one.
bool def_named(const PVOperand_SASS* operand, const std::string& name) {
  return operand != nullptr && operand->get_def() != nullptr && operand->get_def()->name == name;
}

PVOperand_SASS* first_named(const PVOperand_SASS::list_operands_t& list, const std::string& name) {
  for (PVOperand_SASS* element : list) {
    if (def_named(element, name)) return element;
  }
  return nullptr;
}

}  // namespace

// Resolves the target in up to three steps: the operand by its key, then the operand itself or a
// sub-operand list, then an optional constraint. The value is stored only once a target is found,
// so a failed call changes nothing.
pv_retval_t PVInstruction_SASS::__set_value(const std::string& operand_name, const std::string& suboperand_kind,
                                            const std::string& suboperand_name, const std::string* constrain_name,
                                            uint64_t value, bool is_signed) {
  if (__refuse_without_def(constrain_name == nullptr ? "set an operand value" : "set a constrain value")) {
    return PV_FAILED_INVALID_INPUT;
  }
  auto it = map_operands.find(operand_name);
  if (it == map_operands.end() || it->second == nullptr) {
    PV_WARN_M("no %s operand found in %s", operand_name.c_str(), _def->name.c_str());
    return PV_FAILED_NOT_EXIST;
  }
  PVOperand_SASS* operand = as_sass(it->second);
  if (suboperand_kind.empty()) {
    if (constrain_name == nullptr) {
      assign_value(operand, value, is_signed);
      return PV_SUCCESS;
    }
    // The operand's own constraints are looked up by map key, whereas those of a sub-operand are
    // searched below by definition name.
    auto constrain_it = operand->map_constrains.find(*constrain_name);
    if (constrain_it == operand->map_constrains.end() || constrain_it->second == nullptr) {
      PV_WARN_M("no %s constrain found in %s:%s", constrain_name->c_str(), _def->name.c_str(),
                operand_name.c_str());
      return PV_FAILED_NOT_EXIST;
    }
    assign_value(constrain_it->second, value, is_signed);
    return PV_SUCCESS;
  }
  const pv_sass_sublist_t* sublist = pv_sass_sublist_of_kind(suboperand_kind);
  if (sublist == nullptr) {
    // A kind comes from a caller's recipe: refused, never the end of the process.
    PV_WARN_M("invalid suboperand type for instruction %s: %s", _def->name.c_str(), suboperand_kind.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  // The loop does not stop at the first match. If two elements bear the name and only one has the
  // constraint, that one is set, the other is passed over, and the call succeeds.
  bool found = false;
  for (PVOperand_SASS* element : operand->*sublist->operand_list) {
    if (!def_named(element, suboperand_name)) continue;
    PVOperand_SASS* target =
        constrain_name == nullptr ? element : first_named(element->list_constrains, *constrain_name);
    if (target != nullptr) {
      assign_value(target, value, is_signed);
      found = true;
    }
  }
  return found ? PV_SUCCESS : PV_FAILED_NOT_EXIST;
}

pv_retval_t PVInstruction_SASS::set_operand_unsigned(std::string operand_name, std::string suboperand_kind,
                                                     std::string suboperand_name, uint64_t value) {
  return __set_value(operand_name, suboperand_kind, suboperand_name, nullptr, value, false);
}

// The cast keeps the two's complement bits: -2 is stored as 0xfffffffffffffffe, and is_signed
// records how to read them.
pv_retval_t PVInstruction_SASS::set_operand_signed(std::string operand_name, std::string suboperand_kind,
                                                   std::string suboperand_name, int64_t value) {
  return __set_value(operand_name, suboperand_kind, suboperand_name, nullptr, static_cast<uint64_t>(value), true);
}

pv_retval_t PVInstruction_SASS::set_constrain_unsigned(std::string operand_name, std::string suboperand_kind,
                                                       std::string suboperand_name, std::string constrain_name,
                                                       uint64_t value) {
  return __set_value(operand_name, suboperand_kind, suboperand_name, &constrain_name, value, false);
}

pv_retval_t PVInstruction_SASS::set_constrain_signed(std::string operand_name, std::string suboperand_kind,
                                                     std::string suboperand_name, std::string constrain_name,
                                                     int64_t value) {
  return __set_value(operand_name, suboperand_kind, suboperand_name, &constrain_name, static_cast<uint64_t>(value),
                     true);
}

// Modifiers are addressed by name alone and their values are stored as unsigned.
pv_retval_t PVInstruction_SASS::set_modifier(std::string modifier_name, uint64_t value) {
  if (__refuse_without_def("set a modifier value")) return PV_FAILED_INVALID_INPUT;
  auto it = map_modifiers.find(modifier_name);
  if (it == map_modifiers.end() || it->second == nullptr) {
    PV_WARN_M("no %s modifier found in %s", modifier_name.c_str(), _def->name.c_str());
    return PV_FAILED_NOT_EXIST;
  }
  assign_value(as_sass(it->second), value, false);
  return PV_SUCCESS;
}

// When the cast yields no SASS definition, the new instruction still exists, but its value setters
// refuse to work.
PVInstructionExt_SASS* PVInstructionExt_SASS::create(PVInstructionDefExt_SASS* def) {
  auto* def_sass = def == nullptr ? nullptr : dynamic_cast<PVInstructionDef_SASS*>(def);
  return new PVInstruction_SASS(def_sass);
}

PVInstructionExt_SASS* PVInstructionExt_SASS::get_ext_ptr(PVInstruction* instruction) {
  if (instruction == nullptr) return nullptr;
  // A listing asks this of every word it writes: the decoder's own kind is told by its type
  // alone, without the search of the hierarchy that the cross-cast makes.
  if (typeid(*instruction) == typeid(PVInstruction_SASS)) return static_cast<PVInstruction_SASS*>(instruction);
  // The type test above matches the exact class only, so a class derived from PVInstruction_SASS
  // is still found here.
  return dynamic_cast<PVInstructionExt_SASS*>(instruction);
}

// A static downcast: valid only while the interface belongs to a PVInstruction_SASS, as it does
// for what create returns.
PVInstruction_SASS* PVInstructionExt_SASS::get_base_ptr() { return static_cast<PVInstruction_SASS*>(this); }
