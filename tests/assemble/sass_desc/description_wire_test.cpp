// The description messages as real protobuf bytes: the wire forms a description writer may
// choose, defaults of empty members, and what the parser refuses or sets aside.

#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>

#include <sstream>
#include <string>

#include "instruction.pb.h"
#include "latency.pb.h"
#include "operand.pb.h"
#include "sreg.pb.h"
#include "support/proto_wire.h"
#include "support/sass_desc_builder.h"

namespace {

using proto_wire::length_delimited;
using proto_wire::tag;
using proto_wire::varint;

// ParseFromIstream clears the message before reading, so a message used twice holds only the later
// bytes. It returns false on malformed input.
template <typename Message>
bool parse(const std::string& bytes, Message& message) {
  std::istringstream stream(bytes);
  return message.ParseFromIstream(&stream);
}

TEST(SassDescriptionWireTest, RepeatedScalarsReadPackedAndUnpacked) {
  // keys of a table mapping (field 1) and latencies of a dependency row (field 3), negative
  // values included: an int32 of -1 takes ten bytes.
  const std::string unpacked_keys = tag(1, 0) + varint(300) + tag(1, 0) + varint(static_cast<uint64_t>(-1)) +
                                    tag(2, 0) + varint(7);
  // Packed form: one length-delimited record holds all the elements back to back. The scalar in
  // field 2 is written the same way in both forms.
  const std::string packed_keys =
      length_delimited(1, varint(300) + varint(static_cast<uint64_t>(-1))) + tag(2, 0) + varint(7);
  for (const std::string& bytes : {unpacked_keys, packed_keys}) {
    FieldTableMappingEntry entry;
    ASSERT_TRUE(parse(bytes, entry));
    ASSERT_EQ(entry.keys_size(), 2);
    EXPECT_EQ(entry.keys(0), 300);
    EXPECT_EQ(entry.keys(1), -1);
    EXPECT_EQ(entry.value(), 7);
  }

  const std::string unpacked_latencies = tag(3, 0) + varint(4) + tag(3, 0) + varint(static_cast<uint64_t>(-5));
  const std::string packed_latencies = length_delimited(3, varint(4) + varint(static_cast<uint64_t>(-5)));
  for (const std::string& bytes : {unpacked_latencies, packed_latencies}) {
    DepTableRowProto row;
    ASSERT_TRUE(parse(bytes, row));
    ASSERT_EQ(row.latencies_size(), 2);
    EXPECT_EQ(row.latencies(0), 4);
    EXPECT_EQ(row.latencies(1), -5);
  }

  // The generated writer always packs.
  FieldTableMappingEntry written;
  written.add_keys(1);
  written.add_keys(2);
  // The mapping's value was never set, so the output holds the packed keys and nothing else.
  EXPECT_EQ(written.SerializeAsString(), length_delimited(1, varint(1) + varint(2)));
}

TEST(SassDescriptionWireTest, EmptyMembersParseToDefaults) {
  InstructionProto instruction;
  // Zero bytes are a valid message, so success here does not show that a member has any content.
  ASSERT_TRUE(parse("", instruction));
  EXPECT_EQ(instruction.class_name(), "");
  EXPECT_EQ(instruction.opcode(), 0u);
  EXPECT_EQ(instruction.encoding_size(), 0);
  EXPECT_EQ(instruction.list_operands_size(), 0);

  SchedulingModelProto model;
  ASSERT_TRUE(parse("", model));
  EXPECT_EQ(model.operation_sets_size(), 0);

  // An operand entry without a value reads the empty default operand.
  ListOperandEntry entry;
  // Only the key is on the wire. Reading value() returns the default operand without making it
  // present, which is why has_value() stays false.
  ASSERT_TRUE(parse(length_delimited(1, "Rd"), entry));
  EXPECT_FALSE(entry.has_value());
  EXPECT_EQ(entry.value().type_str(), "");
  EXPECT_EQ(entry.value().constrain_list_size(), 0);
}

TEST(SassDescriptionWireTest, InvalidUtf8FailsTheWholeMember) {
  // The bytes 0xff and 0xfe never occur in valid UTF-8.
  const std::string bad = "\xff\xfe";
  // A constraint's type text deep inside an instruction's operand.
  std::string constrain = length_delimited(1, bad);
  std::string operand = length_delimited(3, constrain);
  std::string entry = length_delimited(1, "Rd") + length_delimited(2, operand);
  InstructionProto instruction;
  // The valid class name in front does not help: one bad string at any depth fails the parse.
  EXPECT_FALSE(parse(length_delimited(1, "iadd_") + length_delimited(6, entry), instruction));

  SpecialRegisterMapProto registers;
  EXPECT_FALSE(parse(length_delimited(1, length_delimited(1, bad)), registers));
  SchedulingModelProto model;
  EXPECT_FALSE(parse(length_delimited(2, length_delimited(2, bad)), model));
}

TEST(SassDescriptionWireTest, MalformedRecordsFailTheParse) {
  InstructionProto instruction;
  // The length promises 50 bytes and only five follow.
  EXPECT_FALSE(parse(tag(1, 2) + varint(50) + "short", instruction));  // length past the end
  // Each 0xff byte has its continuation bit set, and a varint may take at most ten bytes.
  EXPECT_FALSE(parse(tag(4, 0) + std::string(11, '\xff'), instruction));  // varint never ends
  // A zero byte reads as a tag with field number 0, which the wire format does not allow.
  EXPECT_FALSE(parse(std::string(1, '\0'), instruction));                  // field number 0
}

TEST(SassDescriptionWireTest, UnknownFieldsAreSetAsideAndChangeNothing) {
  pv_test::SassClass cls("iadd_", 0x210);
  cls.field("Rd", {{16, 23}}).operand("Rd", pv_test::SassOperand("Register", "Rd").optype("w"));
  std::string bytes = cls.proto().SerializeAsString();
  // An unknown number, and a known number (opcode, a varint) sent with another wire type.
  std::string extended = bytes + tag(99, 0) + varint(5) + length_delimited(4, "xy");

  InstructionProto parsed;
  ASSERT_TRUE(parse(extended, parsed));
  EXPECT_EQ(parsed.opcode(), 0x210u);
  EXPECT_FALSE(parsed.GetReflection()->GetUnknownFields(parsed).empty());
  // MessageDifferencer also compares unknown fields, so they have to go before the known ones can
  // be shown to be equal.
  parsed.GetReflection()->MutableUnknownFields(&parsed)->Clear();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, cls.proto()));
}

TEST(SassDescriptionWireTest, PipeMapAndNestedOperandsRoundTrip) {
  pv_test::SassClass cls("ldc__RaNonRZ", 0x1b82);
  // 70000 does not fit in 16 bits, so a narrower map value would show up as a changed number.
  cls.pipe("fma", 70000)
      .operand("Sa", pv_test::SassOperand("C", "Sa")
                         .sub("c_first", pv_test::SassOperand("Integer", "Sa_bank"))
                         .sub("c_second", pv_test::SassOperand("Register", "Ra")
                                              .sub("mem", pv_test::SassOperand("Integer", "deep"))))
      .modifier("sz", pv_test::SassOperand("SZ_U8_S8(U8)", "sz"));
  InstructionProto parsed;
  ASSERT_TRUE(parse(cls.proto().SerializeAsString(), parsed));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(parsed, cls.proto()));
  EXPECT_EQ(parsed.pipe_opecode().at("fma"), 70000u);
  // Reaches the operand two levels down, through c_second and then mem, to show that operands nest
  // inside operands.
  EXPECT_EQ(parsed.list_operands(0).value().c_second_operands(0).mem_operands(0).name_str(), "deep");
  // Protobuf represents a map field as a generated nested entry message, named after the field.
  EXPECT_STREQ(InstructionProto::descriptor()->nested_type(0)->full_name().c_str(),
               "InstructionProto.PipeOpecodeEntry");
}

}  // namespace
