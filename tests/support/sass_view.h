#pragma once

// A test-side reading of decoded sm_90 instructions, written from the instruction set's own
// meaning of the few classes that instrumentation emits, independent of the code that builds
// them: which registers an instruction reads and writes (with the widths its size fields
// give), its guard, its scheduling control fields and its reuse flags.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class PVInstruction;
class PVOperand_SASS;

namespace pv_test {

struct sass_reg_t {
  std::string cls;  // "general", "uniform_general", "predicate", "uniform_predicate"
  uint64_t id = 0;
  bool operator<(const sass_reg_t& other) const { return cls != other.cls ? cls < other.cls : id < other.id; }
  bool operator==(const sass_reg_t& other) const { return cls == other.cls && id == other.id; }
};

std::string reg_text(const sass_reg_t& reg);

// The class name of the instruction's definition.
std::string class_of(const PVInstruction* instruction);

// The value of an operand or modifier by name, if the instruction has it.
std::optional<uint64_t> value_of(const PVInstruction* instruction, const std::string& name);
// A constraint of an operand ("Opcode"/"sz"), if present.
std::optional<uint64_t> constraint_of(const PVInstruction* instruction, const std::string& operand,
                                      const std::string& constraint);
// A member of a compound operand's sub-operand list by its definition's name ("Sa", "c_second",
// "Ra_offset"); the value is read as signed when the member says so.
std::optional<int64_t> member_of(const PVInstruction* instruction, const std::string& operand,
                                 const std::string& list, const std::string& name);

struct sass_footprint_t {
  std::vector<sass_reg_t> reads;   // registers read, each of a multi-register operand
  std::vector<sass_reg_t> writes;  // registers written (predicates included, PT/UPT left out)
};

// Registers read and written; the zero registers (RZ, URZ) and PT/UPT are left out. An "rw"
// operand is both read and written. Widths: 64-bit forms (".64" loads and stores, CS2R of the
// 64-bit timer, IMAD.WIDE) cover the register pair; so do the address and the uniform
// descriptor of every access through a memory descriptor.
sass_footprint_t footprint_of(const PVInstruction* instruction);

// Whether the class has the variable-latency control fields (a destination scoreboard).
bool is_variable_latency(const PVInstruction* instruction);

// Every reuse flag of the instruction that is set.
std::vector<std::string> reuse_flags_set(const PVInstruction* instruction);

}  // namespace pv_test
