#pragma once

// Writes SASS description members in a few lines of C++, through the generated message
// classes, so that tests can define small synthetic architectures:
//
//   pv_test::SassDescBuilder desc;
//   desc.add_class("iadd_", 0x210)
//       .constant("op_ext", {{12, 15}}, 3)
//       .field("Rd", {{16, 23}})
//       .operand("Rd", pv_test::SassOperand("Register", "Rd").optype("w"));
//   desc.add_table("TABLES_x", {{{1, 2}, 7}});
//   auto list = desc.member_streams();   // (member name, stream) pairs in member order

#include <cstdint>
#include <filesystem>
#include <istream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/base/retval.h"
#include "instruction.pb.h"
#include "latency.pb.h"
#include "operand.pb.h"
#include "sreg.pb.h"

class PVInstructionSet_SASS;

namespace pv_test {

using BitRanges = std::vector<std::pair<int32_t, int32_t>>;
using MemberStreams = std::vector<std::pair<std::string, std::unique_ptr<std::istream>>>;

// One operand, modifier or constraint holder.
class SassOperand {
 public:
  SassOperand(const std::string& type, const std::string& name);

  SassOperand& optype(const std::string& access);
  SassOperand& imm(uint32_t bitlen, bool is_signed = false);
  SassOperand& size_control(const std::string& modifier_name);
  SassOperand& constrain(const std::string& type, const std::string& name);
  SassOperand& flags(bool negation, bool broadcast, bool attr_1, bool attr_2);
  // Appends a sub-operand to the list of a kind: "mem", "a_src_attr", "c_first", "c_second",
  // "cx_first", "cx_second", "tma_desc", "rf", "desc_first", "desc_second", "gmma", "ttu",
  // "tmem" or "umma".
  SassOperand& sub(const std::string& kind, const SassOperand& child);

  const OperandProto& proto() const { return _proto; }

 private:
  OperandProto _proto;
};

// One instruction class.
class SassClass {
 public:
  SassClass(const std::string& class_name, uint32_t opcode);

  SassClass& alternative(bool is_alternative = true);
  SassClass& pipe(const std::string& name, uint32_t value);
  // A plain field holding the value of the operand, constraint or modifier of that name.
  SassClass& field(const std::string& value, const BitRanges& ranges);
  SassClass& scaled_field(const std::string& value, const BitRanges& ranges, uint32_t scale);
  SassClass& combined_field(const std::string& value, const BitRanges& ranges, const std::string& table,
                            uint32_t param_id, uint32_t entry_id = 0);
  // A constant field; value_text defaults to the decimal text of value.
  SassClass& constant(const std::string& name, const BitRanges& ranges, uint64_t value);
  SassClass& constant_text(const std::string& name, const BitRanges& ranges, const std::string& value_text);
  // The default of the field added last: what an instruction built by name holds there.
  SassClass& with_default(uint64_t value);
  // A field of any kind, written as given.
  SassClass& raw_field(const InstructionField& field);
  SassClass& operand(const std::string& key, const SassOperand& operand);
  SassClass& modifier(const std::string& key, const SassOperand& modifier);

  InstructionProto& proto() { return _proto; }
  const InstructionProto& proto() const { return _proto; }

 private:
  InstructionProto _proto;
};

struct SassTableMapping {
  std::vector<int32_t> keys;
  int32_t value;
};

struct SassEnumEntry {
  std::string label;
  int32_t value;
  bool has_value = true;
};

// A description: members in the order they were added.
class SassDescBuilder {
 public:
  // The member is "instruction_" + class_name + ".bin".
  SassClass& add_class(const std::string& class_name, uint32_t opcode);
  void add_table(const std::string& name, const std::vector<SassTableMapping>& mappings);
  // Enumerations go into the one "enum_defs.bin" member, added where the first one is added.
  void add_enum(const std::string& name, const std::vector<SassEnumEntry>& entries);
  // Special registers go into "special_register_map.bin", added where the first one is added.
  void add_special_register(const std::string& name, int32_t index);
  void set_latency(const SchedulingModelProto& model);
  void add_raw_member(const std::string& name, const std::string& bytes);

  // (member name, serialized bytes), in member order.
  std::vector<std::pair<std::string, std::string>> members() const;
  // The same as fresh streams, ready for the loader.
  MemberStreams member_streams() const;
  // Writes every member as a file of that name into folder.
  void write_dir(const std::filesystem::path& folder) const;
  // Loads every member into set through its list loader.
  pv_retval_t load(PVInstructionSet_SASS& set) const;

 private:
  enum class Kind { Class, Table, Enums, SpecialRegisters, Latency, Raw };
  struct Member {
    Kind kind;
    std::string name;
    size_t index;  // into the list of its kind
  };
  std::vector<Member> _members;
  std::vector<std::unique_ptr<SassClass>> _classes;
  std::vector<FieldTableProto> _tables;
  EnumDefsProto _enums;
  bool _has_enums = false;
  SpecialRegisterMapProto _special_registers;
  bool _has_special_registers = false;
  std::vector<SchedulingModelProto> _latencies;
  std::vector<std::string> _raw;
};

// A set registered in the process-wide registry for the life of the object, so that code which
// finds the set through the registry (field tables, enumerations) sees it; the registration is
// undone and the set destroyed at the end.
class RegisteredSassSet {
 public:
  RegisteredSassSet(const std::string& arch, unsigned int instruction_size);
  ~RegisteredSassSet();
  RegisteredSassSet(const RegisteredSassSet&) = delete;
  RegisteredSassSet& operator=(const RegisteredSassSet&) = delete;

  PVInstructionSet_SASS& set() { return *_set; }
  PVInstructionSet_SASS* operator->() { return _set.get(); }

 private:
  std::string _arch;
  std::unique_ptr<PVInstructionSet_SASS> _set;
  bool _registered = false;
};

// Streams of the given (name, bytes) pairs.
MemberStreams to_member_streams(const std::vector<std::pair<std::string, std::string>>& members);

}  // namespace pv_test
