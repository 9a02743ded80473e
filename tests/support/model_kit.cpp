/*
 * Gives the abstract instruction model bodies simple enough for tests to build and inspect by
 * hand. A KitInstructionDef holds operand and modifier definitions, and create_instruction_shell()
 * turns them into a KitInstruction with a KitOperand for each. The setters then find those
 * operands by name and write their values, while setter_log keeps a trace of the calls. Operands
 * can also be put straight into an instruction with add_operand(), which needs no shell.
 */
#include "support/model_kit.h"

#include <map>

#include "fenn/cuda_impl/arch/sass_registers.h"

namespace pv_test {

KitOperandDef::KitOperandDef(std::string type_text, std::string name_text,
                             std::string optype_text) {
  type = std::move(type_text);
  name = std::move(name_text);
  optype = std::move(optype_text);
}

PVOperandDef* KitOperandDef::clone() const { return new KitOperandDef(*this); }

KitOperand::KitOperand(const PVOperandDef* def) : PVOperand(def) {}

// The signed flag decides how the same 64 bits read: after set_operand_signed() with -1 the text
// ends in "=-1", while serialize() gives the bits unsigned, as 18446744073709551615.
std::string KitOperand::str(bool short_form) {
  return name + "=" + (is_signed ? std::to_string(value.s64) : std::to_string(value.u64));
}

nlohmann::json KitOperand::serialize() {
  return nlohmann::json{{"name", name}, {"value", value.u64}};
}

KitInstruction::KitInstruction(PVInstructionDef* def) : PVInstruction(def) {}

std::string KitInstruction::str(bool one_line, bool short_form) {
  std::string text = _def != nullptr ? _def->name : "?";
  for (auto& [name, operand] : map_operands) {
    if (operand != nullptr) text += " " + operand->str(short_form);
  }
  return text;
}

// Modifiers are left out and null operands skipped. The "operands" key appears with the first
// operand written, so an instruction without operands gives just "name".
nlohmann::json KitInstruction::serialize() {
  nlohmann::json out = nlohmann::json::object();
  out["name"] = _def != nullptr ? _def->name : "";
  for (auto& [name, operand] : map_operands) {
    if (operand != nullptr) out["operands"][name] = operand->serialize();
  }
  return out;
}

namespace {

// Looks the name up with find, so an unknown name adds no entry to the map; a missing or null
// entry gives PV_FAILED_NOT_EXIST and changes nothing. The operand and modifier setters share it.
pv_retval_t set_value(std::map<std::string, PVOperand*>& map, const std::string& name,
                      uint64_t bits, bool is_signed) {
  auto it = map.find(name);
  if (it == map.end() || it->second == nullptr) return PV_FAILED_NOT_EXIST;
  it->second->value.u64 = bits;
  it->second->is_signed = is_signed;
  it->second->has_value = 1;
  return PV_SUCCESS;
}

}  // namespace

pv_retval_t KitInstruction::set_operand_unsigned(std::string opname, std::string subop_type,
                                                 std::string subop_name, uint64_t value) {
  // Logged before the checks, so that a test also sees the calls that are refused.
  setter_log.push_back("operand:" + opname + "=" + std::to_string(value));
  if (!subop_type.empty() || !subop_name.empty()) return PV_FAILED_NOT_EXIST;
  return set_value(map_operands, opname, value, false);
}

pv_retval_t KitInstruction::set_operand_signed(std::string opname, std::string subop_type,
                                               std::string subop_name, int64_t value) {
  setter_log.push_back("operand:" + opname + "=" + std::to_string(value));
  if (!subop_type.empty() || !subop_name.empty()) return PV_FAILED_NOT_EXIST;
  return set_value(map_operands, opname, static_cast<uint64_t>(value), true);
}

pv_retval_t KitInstruction::set_constrain_unsigned(std::string opname, std::string subop_type,
                                                   std::string subop_name, std::string constrain,
                                                   uint64_t value) {
  setter_log.push_back("constrain:" + opname + "." + constrain + "=" + std::to_string(value));
  return PV_FAILED_NOT_EXIST;
}

pv_retval_t KitInstruction::set_constrain_signed(std::string opname, std::string subop_type,
                                                 std::string subop_name, std::string constrain,
                                                 int64_t value) {
  setter_log.push_back("constrain:" + opname + "." + constrain + "=" + std::to_string(value));
  return PV_FAILED_NOT_EXIST;
}

pv_retval_t KitInstruction::set_modifier(std::string modifier, uint64_t value) {
  setter_log.push_back("modifier:" + modifier + "=" + std::to_string(value));
  return set_value(map_modifiers, modifier, value, false);
}

// The cast gives null for another operand type or a null pointer, and those go to the base class.
// A KitOperand is copied as itself, which keeps its own str() and serialize().
PVOperand* KitInstruction::__clone_operand(const PVOperand* operand) const {
  if (auto kit = dynamic_cast<const KitOperand*>(operand)) return kit->clone();
  return PVInstruction::__clone_operand(operand);
}

KitInstruction* KitInstruction::clone() const {
  auto* copy = new KitInstruction(_def);
  *copy = *this;
  copy->setter_log = setter_log;
  return copy;
}

PVOperand* KitInstruction::add_operand(const PVOperandDef* def, uint64_t value,
                                       const std::string& reg_class, const std::string& name) {
  auto* operand = new KitOperand(def);
  operand->name = !name.empty() ? name : def != nullptr ? def->name : "";
  operand->value.u64 = value;
  operand->has_value = 1;
  PVOperand*& slot = map_operands[operand->name];
  // An operand already filed under this name is taken out of the register classes before it is
  // deleted, since those sets hold bare pointers that would otherwise dangle.
  if (slot != nullptr) {
    for (auto& [reg_class_name, operands] : map_register_operands) operands.erase(slot);
    delete slot;
  }
  slot = operand;
  if (!reg_class.empty()) map_register_operands[reg_class].insert(operand);
  return operand;
}

KitInstructionDef::KitInstructionDef(std::string class_name, uint32_t size)
    : PVInstructionDef(size) {
  name = class_name;
  readable_name = class_name;
  // The ids start from the SASS table but are held per definition, so a test can change one here
  // without touching other definitions.
  for (const pv_sass_register_class_t& reg_class : kPvSassRegisterClasses) {
    valueless_ids[reg_class.name] = reg_class.valueless;
  }
}

KitOperandDef* KitInstructionDef::add_operand_def(std::string operand_name, std::string type,
                                                  std::string optype) {
  auto* def = new KitOperandDef(std::move(type), operand_name, std::move(optype));
  // Indexing yields null for a new name, which delete ignores. For a repeated name the old
  // definition is freed, so a pointer returned for it earlier must no longer be used.
  delete list_operands[operand_name];
  list_operands[operand_name] = def;
  return def;
}

KitOperandDef* KitInstructionDef::add_modifier_def(std::string modifier_name) {
  auto* def = new KitOperandDef("Modifier", modifier_name, "");
  delete list_modifiers[modifier_name];
  list_modifiers[modifier_name] = def;
  return def;
}

PVInstructionDef* KitInstructionDef::clone() const {
  auto* copy = new KitInstructionDef(name, instruction_size);
  copy->readable_name = readable_name;
  copy->opcode = opcode;
  copy->map_pipe_opecode = map_pipe_opecode;
  copy->list_bytes = list_bytes;
  copy->valueless_ids = valueless_ids;
  // The pointer maps are cloned entry by entry, because add_operand_def() and add_modifier_def()
  // delete what they replace: with shared pointers, a replacement in one definition would free an
  // entry the other still holds. Null entries stay null.
  for (auto& [key, attr] : map_field_attrs) {
    copy->map_field_attrs[key] = attr != nullptr ? attr->clone() : nullptr;
  }
  for (auto& [key, def] : list_operands) {
    copy->list_operands[key] = def != nullptr ? def->clone() : nullptr;
  }
  for (auto& [key, def] : list_modifiers) {
    copy->list_modifiers[key] = def != nullptr ? def->clone() : nullptr;
  }
  return copy;
}

// The shell points back to this definition, and its str() and serialize() read the class name from
// there, so the definition must outlive their use. Each operand takes its map key as its name, the
// same key the setters search by.
pv_retval_t KitInstructionDef::create_instruction_shell(PVInstruction*& out) {
  auto* instruction = new KitInstruction(this);
  for (auto& [key, def] : list_operands) {
    auto* operand = new KitOperand(def);
    operand->name = key;
    instruction->map_operands[key] = operand;
  }
  for (auto& [key, def] : list_modifiers) {
    auto* modifier = new KitOperand(def);
    modifier->name = key;
    instruction->map_modifiers[key] = modifier;
  }
  out = instruction;
  return PV_SUCCESS;
}

uint64_t KitInstructionDef::valueless_register_id(const std::string& reg_class) const {
  auto found = valueless_ids.find(reg_class);
  return found != valueless_ids.end() ? found->second : UINT64_MAX;
}

// Goes from the operand's type to a class in the SASS table and then through
// valueless_register_id(), so ids changed in valueless_ids count here too. A type that belongs to
// no class has a negative index and must not reach the table.
uint64_t KitInstructionDef::valueless_register_id_of(const PVOperandDef& operand) const {
  const int index = pv_sass_register_class_index_of_type(operand.type);
  return index < 0 ? UINT64_MAX : valueless_register_id(kPvSassRegisterClasses[index].name);
}

}  // namespace pv_test
