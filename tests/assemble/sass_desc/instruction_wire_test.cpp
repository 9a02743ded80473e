// The direct read of a class's bytes against the read through the protobuf message: the same
// model from every class of the sm_90 description, and from damaged or unusual bytes either
// the same model or the same refusal.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fenn/cuda_impl/assemble/sass/sass_instruction_def.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_wire.h"
#include "instruction.pb.h"
#include "sass90/sm90_kit.h"
#include "support/proto_wire.h"
#include "support/sass_desc_builder.h"

namespace {

using pv_test::SassClass;
using pv_test::SassOperand;

// Recursive step of describe(): writes one operand, then its children one level deeper. It returns
// void and takes the stream as a parameter because gtest's ASSERT_ macros can only leave a void
// function. A failed cast therefore ends just this call, while the caller goes on with the text
// written so far.
void describe_operand(std::ostream& out, const PVOperandDef* base, int depth) {
  const auto* def = dynamic_cast<const PVOperandDef_SASS*>(base);
  ASSERT_NE(def, nullptr);
  const PVOperandDefExt_SASS::Params& params = def->params();
  out << std::string(static_cast<size_t>(depth) * 2, ' ') << '[' << def->type << "|" << def->name << "|"
      << def->optype << "|" << def->size_control_modifier_name << "|" << def->is_imm << def->is_imm_signed
      << def->imm_bitlen << def->is_pc_relative << "|" << params.arch << params.negation << params.broadcast
      << params.attr_1 << params.attr_2 << "]\n";
  // The position of the list is printed with the child, so an operand that lands in the wrong
  // sub-operand list changes the text even when its own fields are right. An empty list prints
  // nothing.
  for (size_t list = 0; list < PVOperandDef_SASS::all_lists.size(); ++list) {
    for (const PVOperandDef_SASS* child : def->*PVOperandDef_SASS::all_lists[list]) {
      out << std::string(static_cast<size_t>(depth) * 2, ' ') << "list " << list << ":\n";
      describe_operand(out, child, depth + 1);
    }
  }
}

// Every part of the model a load fills, as text, so that two models compare with a readable
// difference.
std::string describe(const PVInstructionDef_SASS& def) {
  // The text is the sole basis of comparison in these tests: a model field that is not written
  // here can differ between the two readers unnoticed. Extend this function together with the
  // model.
  std::ostringstream out;
  out << def.name << "|" << def.readable_name << "|" << def.opcode << "|" << def.params().arch << "|"
      << def.params().is_alternative_class << "\n";
  for (const auto& [pipe, value] : def.map_pipe_opecode) out << "pipe " << pipe << "=" << value << "\n";
  // The function returns a string, so ASSERT_ cannot be used here. EXPECT_NE records the failure,
  // and the continue keeps the null attr from being dereferenced below.
  for (const auto& [key, base] : def.map_field_attrs) {
    const auto* attr = dynamic_cast<const PVInstructionFieldAttr_SASS*>(base);
    EXPECT_NE(attr, nullptr);
    if (attr == nullptr) continue;
    // An absent default is written as "none", which keeps it apart from a default whose value is
    // 0.
    out << "field " << key << ": " << attr->type << "|" << attr->value << "|" << attr->scale_value << "|"
        << attr->table_name << "|" << attr->table_param_id << "|" << attr->table_entry_id << "|"
        << attr->constant_value_name << "|"
        << (attr->default_value ? std::to_string(*attr->default_value) : std::string("none")) << "|";
    for (const auto& [first, last] : attr->ranges) out << first << "-" << last << ",";
    out << "\n";
  }
  // The loop takes the addresses of the two maps, not copies, and the comparison of addresses
  // picks the heading. The same key under operands and under modifiers thus gives different text.
  for (const auto* defs : {&def.list_operands, &def.list_modifiers}) {
    out << (defs == &def.list_operands ? "operands\n" : "modifiers\n");
    for (const auto& [key, operand] : *defs) {
      out << key << ":\n";
      describe_operand(out, operand, 1);
    }
  }
  return out.str();
}

// Outcome of one read. The model text is taken after a failed read too, so comparing two results
// also compares what a refusal left behind in the definition.
struct read_result_t {
  pv_retval_t retval;
  std::string model;
};

// The reference side: a fresh definition filled through the protobuf message alone, without a try
// at the direct read. The expectations on the other path are measured against this one.
read_result_t read_with_protobuf(const std::string& bytes) {
  PVInstructionDef_SASS def("90", 16);
  std::istringstream stream(bytes);
  const pv_retval_t retval = def.__from_parsed_stream(stream);
  return {retval, describe(def)};
}

// The side under test: the public entry point, whichever path it takes for these bytes. The stream
// must also end with eof set, which happens only when a read runs into the end, so taking exactly
// the available bytes would not be enough.
read_result_t read_with_from_proto(const std::string& bytes) {
  PVInstructionDef_SASS def("90", 16);
  std::istringstream stream(bytes);
  const pv_retval_t retval = def.from_proto(stream);
  EXPECT_TRUE(stream.eof()) << "the member is left read to its end";
  return {retval, describe(def)};
}

// Loads the class members of the sm_90 description as raw bytes, opened in binary mode so nothing
// is translated. directory_iterator promises no order, so positions in the returned vector may
// differ between machines.
std::vector<std::string> sm90_class_members() {
  std::vector<std::string> members;
  for (const auto& entry : std::filesystem::directory_iterator(sm90_kit::members_dir())) {
    const std::string file_name = entry.path().filename().string();
    if (!file_name.starts_with("instruction_")) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    members.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return members;
}

TEST(SassInstructionWireTest, EveryClassOfTheDescriptionIsReadDirectlyIntoTheSameModel) {
  const std::vector<std::string> members = sm90_class_members();
  // Without this bound a wrong or nearly empty directory would let the loop below pass with little
  // or nothing compared.
  ASSERT_GT(members.size(), 1000u);
  for (const std::string& bytes : members) {
    PVInstructionDef_SASS direct("90", 16);
    // The direct reader is called by itself here because from_proto would hide a refusal: it would
    // fall back to protobuf and still give the right model.
    ASSERT_TRUE(pv_sass_read_instruction_wire(bytes, direct)) << "a description class left to protobuf";
    const read_result_t reference = read_with_protobuf(bytes);
    ASSERT_EQ(reference.retval, PV_SUCCESS);
    ASSERT_EQ(describe(direct), reference.model);
  }
}

// A small class with every kind of message the reader walks.
SassClass small_class() {
  // The parts are chosen to agree with one another: the range 40 to 63 is 24 bits wide, like the
  // 24-bit Ra_offset immediate, and the opcode 0x381 stays below the 13-bit limit of 0x2000.
  SassClass cls("ldg__sImmOffset", 0x381);
  cls.alternative()
      .pipe("lsu", 5)
      .constant("op_ext", {{12, 15}}, 9)
      .scaled_field("Ra_offset", {{40, 63}}, 4)
      .combined_field("size", {{73, 75}}, "TABLES_mem_0", 1, 2)
      .field("u104_111", {{104, 111}})
      .with_default(0x8f)
      .operand("Rd", SassOperand("Register", "Rd").optype("w").constrain("RegClass", "pair"))
      .operand("mem", SassOperand("mem", "Sa")
                          .sub("mem", SassOperand("Register", "Ra").optype("r"))
                          .sub("mem", SassOperand("UImm", "Ra_offset").imm(24, true)))
      .modifier("E", SassOperand("Modifier", "E").size_control("SZ"));
  return cls;
}

using proto_wire::length_delimited;
using proto_wire::varint;

TEST(SassInstructionWireTest, UnusualBytesAreLeftToProtobufWithTheSameResult) {
  // The plain class must be read directly first. Only then does a refusal further down come from
  // the bytes a case adds or changes, and not from the class itself.
  const std::string plain = small_class().proto().SerializeAsString();
  PVInstructionDef_SASS direct("90", 16);
  ASSERT_TRUE(pv_sass_read_instruction_wire(plain, direct));

  InstructionField out_of_word;
  out_of_word.set_type("normal");
  out_of_word.set_value("Rb");
  // Bits count from 0, so 128 is the first index past a 128-bit instruction word. The message
  // itself is well formed: protobuf parses it, and the refusal comes from checking the value.
  out_of_word.add_ranges()->set_first(128);
  SassClass refused = small_class();
  refused.raw_field(out_of_word);

  // One map entry with key "Rb" whose value field occurs twice, the first carrying only the type
  // and the second only the name. Protobuf merges repeated occurrences of a singular message
  // field, which a reader that takes one value per entry would not reproduce.
  const std::string operand_entry_twice =
      length_delimited(6, length_delimited(1, "Rb") + length_delimited(2, length_delimited(1, "Register")) +
                              length_delimited(2, length_delimited(2, "Rb")));
  struct case_t {
    const char* what;
    std::string bytes;
    pv_retval_t retval;
  };
  // Appending works because a serialized message may be followed by more fields, and a later
  // scalar replaces an earlier one. The overlong varint 81 80 00 decodes to 1 + 0 + 0 = 1, the
  // value a single byte 01 would give. 0x2000 is 8192, one more than the largest 13-bit value.
  // PV_FAILED marks bytes protobuf cannot parse, PV_FAILED_INVALID_INPUT a parsed message whose
  // values are refused.
  const case_t cases[] = {
      {"a name beyond ASCII", plain + length_delimited(1, "ldg_\xc3\xa9"), PV_SUCCESS},
      {"a name that is not UTF-8", plain + length_delimited(1, "ldg_\xff"), PV_FAILED},
      {"an unknown field", plain + varint(99 << 3) + varint(1), PV_SUCCESS},
      {"an operand entry with two operand messages", plain + operand_entry_twice, PV_SUCCESS},
      {"an overlong varint", plain + varint(4 << 3) + std::string("\x81\x80\x00", 3), PV_SUCCESS},
      {"a truncated class", plain.substr(0, plain.size() - 3), PV_FAILED},
      {"a range outside the word", refused.proto().SerializeAsString(), PV_FAILED_INVALID_INPUT},
      {"an opcode key above 13 bits", plain + varint(4 << 3) + varint(0x2000), PV_FAILED_INVALID_INPUT},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    PVInstructionDef_SASS untouched("90", 16);
    EXPECT_FALSE(pv_sass_read_instruction_wire(c.bytes, untouched));
    // A refused direct read must leave the definition as constructed. Anything it had already
    // stored would be merged with what the protobuf path then loads.
    EXPECT_EQ(describe(untouched), describe(PVInstructionDef_SASS("90", 16)));
    const read_result_t reference = read_with_protobuf(c.bytes);
    EXPECT_EQ(reference.retval, c.retval);
    const read_result_t result = read_with_from_proto(c.bytes);
    EXPECT_EQ(result.retval, reference.retval);
    EXPECT_EQ(result.model, reference.model);
  }
}

TEST(SassInstructionWireTest, DamagedClassesGiveTheResultOfProtobuf) {
  // Real classes with bytes overwritten, cut or repeated: whichever path reads them, the
  // outcome is protobuf's.
  const std::vector<std::string> members = sm90_class_members();
  // The size is used as a divisor when a class is picked below, so an empty list has to stop the
  // test here.
  ASSERT_FALSE(members.empty());
  // A fixed seed repeats the same draws on each run. The class a draw selects still depends on the
  // order in which the directory was listed.
  std::mt19937 random(20261215);
  for (int round = 0; round < 600; ++round) {
    std::string bytes = members[random() % members.size()];
    const size_t at = random() % bytes.size();
    // The three kinds of damage take turns, 200 rounds each. The overwritten byte may happen to
    // keep its value, a cut at 0 leaves an empty member, and the repeated piece is shorter than 40
    // bytes when it starts near the end.
    switch (round % 3) {
      case 0: bytes[at] = static_cast<char>(random()); break;
      case 1: bytes.resize(at); break;
      case 2: bytes += bytes.substr(at, 40); break;
    }
    // No particular code is expected, since damaged bytes can still form a valid message. Only
    // agreement between the two paths is required, on the code and on the model.
    const read_result_t reference = read_with_protobuf(bytes);
    const read_result_t result = read_with_from_proto(bytes);
    ASSERT_EQ(result.retval, reference.retval) << "round " << round;
    ASSERT_EQ(result.model, reference.model) << "round " << round;
  }
}

TEST(SassInstructionWireTest, AFilledDefinitionIsLeftToProtobuf) {
  // A second class read into a definition merges with the first: that is protobuf's path.
  const std::string plain = small_class().proto().SerializeAsString();
  PVInstructionDef_SASS def("90", 16);
  ASSERT_TRUE(pv_sass_read_instruction_wire(plain, def));
  const std::string before = describe(def);
  // The same bytes were accepted by the empty definition just above, so the refusal here comes
  // from the state of the definition. The text taken before shows that the refused call changed
  // nothing.
  EXPECT_FALSE(pv_sass_read_instruction_wire(plain, def));
  EXPECT_EQ(describe(def), before);
}

}  // namespace
