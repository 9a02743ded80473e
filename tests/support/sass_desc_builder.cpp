/*
 * Puts together a SASS instruction-set description in memory, as protobuf messages under member
 * file names, so that tests can load small sets of their own. SassOperand and SassClass fill their
 * messages through chained calls; SassDescBuilder collects these and the other kinds of member,
 * with _members recording their order. Messages are serialized when members() runs, and
 * member_streams(), write_dir() and load() all take their bytes from it. RegisteredSassSet is
 * separate: it keeps a set registered under an architecture name for as long as it lives.
 */
#include "support/sass_desc_builder.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"

namespace pv_test {

namespace {

IntPair* add_range(InstructionField* field, const std::pair<int32_t, int32_t>& range) {
  IntPair* pair = field->add_ranges();
  pair->set_first(range.first);
  pair->set_second(range.second);
  return pair;
}

// Fills what the field types share: type, value text and bit ranges, in the order given. The
// callers add what their own type needs, such as a scale or a table name.
InstructionField make_field(const std::string& type, const std::string& value, const BitRanges& ranges) {
  InstructionField field;
  field.set_type(type);
  field.set_value(value);
  for (const auto& range : ranges) {
    add_range(&field, range);
  }
  return field;
}

std::string serialize(const google::protobuf::Message& message) {
  std::string bytes;
  // A failure becomes an exception, so an incomplete message cannot pass for a member.
  if (!message.SerializeToString(&bytes)) {
    throw std::runtime_error("cannot serialize " + message.GetTypeName());
  }
  return bytes;
}

}  // namespace

SassOperand::SassOperand(const std::string& type, const std::string& name) {
  _proto.set_type_str(type);
  _proto.set_name_str(name);
}

SassOperand& SassOperand::optype(const std::string& access) {
  _proto.set_optype(access);
  return *this;
}

SassOperand& SassOperand::imm(uint32_t bitlen, bool is_signed) {
  _proto.set_is_imm(true);
  _proto.set_is_imm_signed(is_signed);
  _proto.set_imm_bitlen(bitlen);
  return *this;
}

SassOperand& SassOperand::size_control(const std::string& modifier_name) {
  _proto.set_size_control_modifier_name(modifier_name);
  return *this;
}

SassOperand& SassOperand::constrain(const std::string& type, const std::string& name) {
  ConstrainProto* constrain = _proto.add_constrain_list();
  constrain->set_type_str(type);
  constrain->set_name_str(name);
  return *this;
}

SassOperand& SassOperand::flags(bool negation, bool broadcast, bool attr_1, bool attr_2) {
  _proto.set_negation(negation);
  _proto.set_broadcast(broadcast);
  _proto.set_attr_1(attr_1);
  _proto.set_attr_2(attr_2);
  return *this;
}

// The kind picks the repeated field by name through protobuf reflection: kind K goes to
// "K_operands", except "ttu", which goes to "ttu_addr_operands". The child is copied, so it must
// be complete by now; later changes to it do not show here.
SassOperand& SassOperand::sub(const std::string& kind, const SassOperand& child) {
  std::string field_name = (kind == "ttu" ? "ttu_addr" : kind) + "_operands";
  const google::protobuf::FieldDescriptor* field = _proto.GetDescriptor()->FindFieldByName(field_name);
  if (field == nullptr) {
    throw std::invalid_argument("unknown sub-operand kind: " + kind);
  }
  _proto.GetReflection()->AddMessage(&_proto, field)->CopyFrom(child.proto());
  return *this;
}

SassClass::SassClass(const std::string& class_name, uint32_t opcode) {
  _proto.set_class_name(class_name);
  _proto.set_opcode(opcode);
}

SassClass& SassClass::alternative(bool is_alternative) {
  _proto.set_is_alternative_class(is_alternative);
  return *this;
}

SassClass& SassClass::pipe(const std::string& name, uint32_t value) {
  (*_proto.mutable_pipe_opecode())[name] = value;
  return *this;
}

SassClass& SassClass::field(const std::string& value, const BitRanges& ranges) {
  return raw_field(make_field("normal", value, ranges));
}

SassClass& SassClass::scaled_field(const std::string& value, const BitRanges& ranges, uint32_t scale) {
  InstructionField field = make_field("normal_with_scale", value, ranges);
  field.set_scale_value(scale);
  return raw_field(field);
}

SassClass& SassClass::combined_field(const std::string& value, const BitRanges& ranges,
                                     const std::string& table, uint32_t param_id, uint32_t entry_id) {
  InstructionField field = make_field("combined", value, ranges);
  field.set_table_name(table);
  field.set_table_param_id(param_id);
  field.set_table_entry_id(entry_id);
  return raw_field(field);
}

// Unlike the other field calls, the name goes into constant_value_name and the number into the
// field's value as decimal text, so 5 is stored as "5".
SassClass& SassClass::constant(const std::string& name, const BitRanges& ranges, uint64_t value) {
  return constant_text(name, ranges, std::to_string(value));
}

SassClass& SassClass::constant_text(const std::string& name, const BitRanges& ranges,
                                    const std::string& value_text) {
  InstructionField field = make_field("constant", value_text, ranges);
  field.set_constant_value_name(name);
  return raw_field(field);
}

// Applies to the field added last, so it belongs right after the call that adds the field. At
// least one field must exist, or the index would be -1.
SassClass& SassClass::with_default(uint64_t value) {
  _proto.mutable_encoding(_proto.encoding_size() - 1)->set_default_value(value);
  return *this;
}

SassClass& SassClass::raw_field(const InstructionField& field) {
  *_proto.add_encoding() = field;
  return *this;
}

SassClass& SassClass::operand(const std::string& key, const SassOperand& operand) {
  ListOperandEntry* entry = _proto.add_list_operands();
  entry->set_key(key);
  *entry->mutable_value() = operand.proto();
  return *this;
}

SassClass& SassClass::modifier(const std::string& key, const SassOperand& modifier) {
  ListOperandEntry* entry = _proto.add_list_modifiers();
  entry->set_key(key);
  *entry->mutable_value() = modifier.proto();
  return *this;
}

// The index is taken before the class is pushed, so it is the new class's position. Classes sit
// behind unique_ptr, which keeps the returned reference valid as more are added, and what is set
// through it later still reaches members().
SassClass& SassDescBuilder::add_class(const std::string& class_name, uint32_t opcode) {
  _members.push_back({Kind::Class, "instruction_" + class_name + ".bin", _classes.size()});
  _classes.push_back(std::make_unique<SassClass>(class_name, opcode));
  return *_classes.back();
}

void SassDescBuilder::add_table(const std::string& name, const std::vector<SassTableMapping>& mappings) {
  FieldTableProto table;
  table.set_table_name(name);
  for (const SassTableMapping& mapping : mappings) {
    FieldTableMappingEntry* entry = table.add_mappings();
    for (int32_t key : mapping.keys) {
      entry->add_keys(key);
    }
    entry->set_value(mapping.value);
  }
  _members.push_back({Kind::Table, "table_" + name + ".bin", _tables.size()});
  _tables.push_back(std::move(table));
}

// All enums share one member, which takes its place in the order at the first call; later calls
// extend the same message. Special registers work the same way.
void SassDescBuilder::add_enum(const std::string& name, const std::vector<SassEnumEntry>& entries) {
  if (!_has_enums) {
    _members.push_back({Kind::Enums, "enum_defs.bin", 0});
    _has_enums = true;
  }
  EnumDefProto* def = _enums.add_enums();
  def->set_name(name);
  for (const SassEnumEntry& entry : entries) {
    EnumEntryProto* entry_proto = def->add_entries();
    entry_proto->set_label(entry.label);
    entry_proto->set_value(entry.value);
    entry_proto->set_has_value(entry.has_value);
  }
}

void SassDescBuilder::add_special_register(const std::string& name, int32_t index) {
  if (!_has_special_registers) {
    _members.push_back({Kind::SpecialRegisters, "special_register_map.bin", 0});
    _has_special_registers = true;
  }
  SpecialRegisterProto* reg = _special_registers.add_registers();
  reg->set_name(name);
  reg->set_index(index);
}

// Each call adds another member under the same name, so a second model does not replace the first
// in members().
void SassDescBuilder::set_latency(const SchedulingModelProto& model) {
  _members.push_back({Kind::Latency, "latency_scheduling_model.bin", _latencies.size()});
  _latencies.push_back(model);
}

// The bytes are passed on without parsing, which lets a test supply a malformed member or repeat a
// name already used.
void SassDescBuilder::add_raw_member(const std::string& name, const std::string& bytes) {
  _members.push_back({Kind::Raw, name, _raw.size()});
  _raw.push_back(bytes);
}

// Serializes the state as it is now, in the order the members were first added. The builder is
// left unchanged, so it can be extended and asked again.
std::vector<std::pair<std::string, std::string>> SassDescBuilder::members() const {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(_members.size());
  for (const Member& member : _members) {
    std::string bytes;
    switch (member.kind) {
      case Kind::Class: bytes = serialize(_classes[member.index]->proto()); break;
      case Kind::Table: bytes = serialize(_tables[member.index]); break;
      case Kind::Enums: bytes = serialize(_enums); break;
      case Kind::SpecialRegisters: bytes = serialize(_special_registers); break;
      case Kind::Latency: bytes = serialize(_latencies[member.index]); break;
      case Kind::Raw: bytes = _raw[member.index]; break;
    }
    out.emplace_back(member.name, std::move(bytes));
  }
  return out;
}

MemberStreams SassDescBuilder::member_streams() const { return to_member_streams(members()); }

void SassDescBuilder::write_dir(const std::filesystem::path& folder) const {
  for (const auto& [name, bytes] : members()) {
    // The folder must exist, as ofstream does not create it. Opening truncates, so of two members
    // with the same name the later one is left on disk, while members() gives both.
    std::ofstream file(folder / name, std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file) {
      throw std::runtime_error("cannot write " + (folder / name).string());
    }
  }
}

pv_retval_t SassDescBuilder::load(PVInstructionSet_SASS& set) const {
  MemberStreams streams = member_streams();
  return set.load_metadata_from_list_istreams(streams);
}

RegisteredSassSet::RegisteredSassSet(const std::string& arch, unsigned int instruction_size)
    : _arch(arch), _set(std::make_unique<PVInstructionSet_SASS>(arch, instruction_size)) {
  // The registry is handed a bare pointer and _set keeps ownership. When the name is taken, the
  // exception leaves the constructor and the destructor does not run, so the earlier registration
  // under that name stays in place.
  _registered = PVKernelDef_CUDA_SASS::register_instruction_set(arch, _set.get());
  if (!_registered) {
    throw std::logic_error("architecture already registered: " + arch);
  }
}

// Members are destroyed after the destructor's body, so the entry is gone from the map before the
// set it refers to is freed.
RegisteredSassSet::~RegisteredSassSet() {
  if (_registered) {
    PVKernelDef_CUDA_SASS::get_instruction_set_map().erase(_arch);
  }
}

// Each stream holds its own copy of the bytes, so the list may be a temporary, as it is in
// member_streams().
MemberStreams to_member_streams(const std::vector<std::pair<std::string, std::string>>& members) {
  MemberStreams streams;
  streams.reserve(members.size());
  for (const auto& [name, bytes] : members) {
    streams.emplace_back(name, std::make_unique<std::istringstream>(bytes, std::ios::binary));
  }
  return streams;
}

}  // namespace pv_test
