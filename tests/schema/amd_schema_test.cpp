/*
 * Pins the AMD instruction messages in two ways: by their descriptors, and by the exact bytes that
 * generated messages write and read. The descriptor test hands row tables to expect_fields, which
 * compares by position, so rows must follow declaration order. The other tests serialize, parse
 * and merge small messages and compare hex text or values. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include "amd_instruction.pb.h"
#include "schema_table.h"

namespace {

using pv_schema_test::expect_fields;
using pv_schema_test::hex;

TEST(AmdSchemaTest, FileAndFieldTables) {
  const google::protobuf::FileDescriptor* file = AmdFieldDefProto::descriptor()->file();
  EXPECT_EQ(file->name(), "amd_instruction.proto");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->package(), "");
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  const std::vector<std::string> names = {"AmdFieldDefProto", "AmdEncodingDefProto", "AmdOperandProto",
                                          "AmdInstructionProto", "AmdEncodingDefsProto"};
  // An assertion, because the loop indexes both the file's messages and names up to 5; a different
  // count has to stop the test first.
  ASSERT_EQ(file->message_type_count(), 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(file->message_type(i)->full_name(), names[i]);
    EXPECT_EQ(file->message_type(i)->nested_type_count(), 0);
  }

  // A count mismatch ends only that expect_fields call, so the later messages are still checked.
  expect_fields(AmdFieldDefProto::descriptor(),
                {{"field_name", 1, "string"}, {"bit_count", 2, "uint32"}, {"bit_offset", 3, "uint32"},
                 {"padding_bits", 4, "uint32"}, {"padding_value", 5, "uint32"}});
  expect_fields(AmdEncodingDefProto::descriptor(),
                {{"encoding_name", 1, "string"}, {"bit_count", 2, "uint32"}, {"identifier_mask", 3, "uint64"},
                 {"identifier_values", 4, "uint64*"}, {"fields", 5, "AmdFieldDefProto*"}, {"order", 6, "uint32"}});
  expect_fields(AmdOperandProto::descriptor(),
                {{"field_name", 1, "string"}, {"data_format", 2, "string"}, {"operand_type", 3, "string"},
                 {"operand_size", 4, "uint32"}, {"is_input", 5, "bool"}, {"is_output", 6, "bool"},
                 {"is_implicit", 7, "bool"}, {"order", 8, "uint32"}});
  expect_fields(AmdInstructionProto::descriptor(),
                {{"instruction_name", 1, "string"}, {"encoding_name", 2, "string"}, {"opcode", 3, "uint32"},
                 {"operands", 4, "AmdOperandProto*"}, {"functional_group", 5, "string"},
                 {"functional_subgroup", 6, "string"}, {"is_branch", 7, "bool"},
                 {"is_conditional_branch", 8, "bool"}, {"is_indirect_branch", 9, "bool"},
                 {"is_program_terminator", 10, "bool"}, {"pipe", 11, "string"}});
  expect_fields(AmdEncodingDefsProto::descriptor(), {{"encodings", 1, "AmdEncodingDefProto*"}});
}

TEST(AmdSchemaTest, IdentifierValuesArePackedAndReadEitherWay) {
  AmdEncodingDefProto encoding;
  EXPECT_EQ(encoding.SerializeAsString(), "");
  encoding.add_identifier_values(1);
  encoding.add_identifier_values(300);
  encoding.add_identifier_values(1ull << 63);
  // 22 is field 4 with wire type 2 (4 * 8 + 2 = 34), and 0d is the payload length 13: one byte for
  // 1, two for 300 (ac 02) and ten for the top bit of a uint64.
  EXPECT_EQ(hex(encoding.SerializeAsString()), "22 0d 01 ac 02 80 80 80 80 80 80 80 80 80 01");

  // A packed record, then an unpacked value, then another packed record: all append in order.
  AmdEncodingDefProto mixed;
  // 22 02 05 06 is a packed record with 5 and 6, 20 07 is the same field as a plain varint, and 22
  // 01 08 is a packed record again.
  ASSERT_TRUE(mixed.ParseFromString(std::string("\x22\x02\x05\x06\x20\x07\x22\x01\x08", 9)));
  ASSERT_EQ(mixed.identifier_values_size(), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(mixed.identifier_values(i), static_cast<uint64_t>(5 + i));

  // An all-zero operand is still a list element.
  AmdInstructionProto instruction;
  instruction.add_operands();
  instruction.set_is_branch(true);
  std::string bytes = instruction.SerializeAsString();
  // 22 00 is operand field 4 with length zero, and 38 01 is field 7, is_branch. Dropping the empty
  // operand would change the list size after a round trip.
  EXPECT_EQ(hex(bytes), "22 00 38 01");
  AmdInstructionProto back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_EQ(back.operands_size(), 1);

  // Merge keeps target values where the source holds zero and appends lists.
  AmdEncodingDefProto target;
  target.set_encoding_name("VOP1");
  target.set_order(3);
  target.add_identifier_values(9);
  AmdEncodingDefProto source;
  source.set_order(4);
  source.add_identifier_values(10);
  target.MergeFrom(source);
  EXPECT_EQ(target.encoding_name(), "VOP1");
  EXPECT_EQ(target.order(), 4u);
  ASSERT_EQ(target.identifier_values_size(), 2);
  EXPECT_EQ(target.identifier_values(1), 10u);
}

TEST(AmdSchemaTest, InvalidUtf8FailsTheParseAndNamesTheField) {
  AmdInstructionProto instruction;
  testing::internal::CaptureStderr();
  // 32 02 announces two bytes for field 6. c3 opens a two-byte UTF-8 sequence, but 28 is not a
  // continuation byte, so the string is invalid.
  bool parsed = instruction.ParseFromString(std::string("\x32\x02\xc3\x28", 4));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(parsed);
  EXPECT_NE(err.find("AmdInstructionProto.functional_subgroup"), std::string::npos) << err;
}

}  // namespace
