/*
 * Pins the TPU instruction and microarchitecture messages against hand-written field tables and
 * golden wire bytes. The table tests go through expect_fields, which walks descriptor and rows by
 * the same index, so a row's place matters as much as its number. The wire tests build or parse
 * small messages and compare the output as hex text, which catches changes in presence, ordering
 * and varint width that a table can't show. Output with map entries goes through
 * deterministic_bytes, because map order is otherwise unspecified.
 */
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include "schema_table.h"
#include "tpu_instruction.pb.h"

namespace {

using pv_schema_test::expect_fields;
using pv_schema_test::FieldRow;
using pv_schema_test::hex;

// Message order is part of the check: names[i] is compared with message i of the file, so a new
// message must be added to the list at the place where it is declared.
TEST(TpuSchemaTest, FileHoldsTheMessagesInOrder) {
  const google::protobuf::FileDescriptor* file = TpuFieldDefProto::descriptor()->file();
  EXPECT_EQ(file->name(), "tpu_instruction.proto");
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->package(), "");
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->enum_type_count(), 0);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  const std::vector<std::string> names = {
      "TpuFieldDefProto",   "TpuEncodingDefProto", "TpuOperandProto",          "TpuResourceFlags",
      "TpuInstructionProto", "TpuEncodingDefsProto", "TpuLloOpProto",          "TpuLloOpsProto",
      "TpuMicroarchProto",  "TpuBundleSizeEntry",  "TpuBundleRestrictionsProto", "TpuXluConflictEntryProto",
      "TpuRawStoreEntry",   "TpuSparseCoreProto"};
  // Stops the test before the loop can index past the end of names.
  ASSERT_EQ(file->message_type_count(), static_cast<int>(names.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    const google::protobuf::Descriptor* message = file->message_type(i);
    EXPECT_EQ(message->full_name(), names[i]);
    // A map field makes protoc generate a nested entry message. The capabilities map in
    // TpuMicroarchProto is the only one here, so that message has one nested type and the others
    // have none.
    EXPECT_EQ(message->nested_type_count(), message->name() == "TpuMicroarchProto" ? 1 : 0) << names[i];
    EXPECT_FALSE(message->options().map_entry());
  }
  // The generated entry is an ordinary message with key as field 1 and value as field 2, so
  // expect_fields can check it like the others. Nested type 0 exists only if the loop above found
  // the count of 1.
  const google::protobuf::Descriptor* entry = TpuMicroarchProto::descriptor()->nested_type(0);
  EXPECT_EQ(entry->full_name(), "TpuMicroarchProto.CapabilitiesEntry");
  EXPECT_TRUE(entry->options().map_entry());
  expect_fields(entry, {{"key", 1, "string"}, {"value", 2, "bool"}});
}

TEST(TpuSchemaTest, InstructionMessagesMatchTheirFieldTables) {
  // Each table lists the complete message, since expect_fields first compares the field count. If
  // that count differs, only that call returns early and the tables after it are still checked.
  expect_fields(TpuFieldDefProto::descriptor(),
                {{"field_name", 1, "string"}, {"bit_count", 2, "uint32"}, {"bit_offset", 3, "uint32"},
                 {"padding_bits", 4, "uint32"}, {"padding_value", 5, "uint32"}, {"source_word", 6, "string"},
                 {"mask", 7, "uint32"}});
  expect_fields(TpuEncodingDefProto::descriptor(),
                {{"encoding_name", 1, "string"}, {"slot_name", 2, "string"}, {"bit_count", 3, "uint32"},
                 {"is_compact", 4, "bool"}, {"fields", 5, "TpuFieldDefProto*"}});
  expect_fields(TpuOperandProto::descriptor(),
                {{"operand_name", 1, "string"}, {"operand_type", 2, "string"}, {"memory_space", 3, "string"},
                 {"operand_size", 4, "uint32"}, {"is_input", 5, "bool"}, {"is_output", 6, "bool"},
                 {"is_implicit", 7, "bool"}, {"order", 8, "uint32"}, {"category", 9, "string"},
                 {"description", 10, "string"}, {"enum_type", 11, "string"}});
  // Names are in field order without their numbers; the blocks below supply those. Inserting a
  // name shifts the number of every name after it, so the matching block must grow at the same
  // time.
  const char* flag_names[] = {
      "uses_mxu", "uses_rpu", "uses_transpose", "uses_source_bus", "reads_memory", "writes_memory", "reads_vmem",
      "is_memory_load_or_store", "is_memory_barrier", "is_indexed_load_or_store", "is_masked_vector_store",
      "is_masked_vector_latch", "supports_vmem_broadcast", "can_have_cross_slot_vmem_bank_conflict",
      "has_sublane_stride", "reads_iar", "writes_iar", "creates_scheduling_barrier_before_bundle",
      "creates_scheduling_barrier_after_bundle", "has_unmodeled_side_effects", "result_fifo_internal",
      "supports_dma_execution_order_required", "supports_dma_priority_threads",
      "preserves_bf16_operand_precision", "has_bit_data_format", "is_call", "is_compare", "is_complement",
      "is_constant", "is_cycle_counter", "is_nullary_op", "is_predicate", "is_pseudo_instruction",
      "is_pseudo_eup_instruction", "is_scalar", "is_scalar_unary_op", "is_scalar_binary_op", "is_vector",
      "is_vector_unop", "is_vector_binop", "is_vector_load", "is_vector_store", "is_vector_matmul_mubr",
      "is_vector_matprep_mubr", "is_vector_matprep_subr", "is_permute_rotate_or_broadcast",
      "is_segmented_reduction", "is_rpu_control", "is_rpu_result", "is_gsf_latch", "is_multi_quadrant_latch",
      "lowers_to_sload", "lowers_to_sstore"};
  // The flag numbers come in blocks.
  const std::pair<int, int> blocks[] = {{1, 4}, {10, 20}, {30, 31}, {40, 45}, {50, 51}, {60, 85}, {90, 91}};
  // Pairs names with numbers by walking the blocks while next runs on across them. The first block
  // gives 1 to 4 to the first four names, then reads_memory, at index 4, gets number 10, and
  // reads_iar, at index 15, gets 30.
  std::vector<FieldRow> flags;
  size_t next = 0;
  for (auto [first, last] : blocks) {
    for (int number = first; number <= last; ++number) flags.push_back({flag_names[next++], number, "bool"});
  }
  // Every name must have been used up. The block sizes 4 + 11 + 2 + 6 + 2 + 26 + 2 add up to 53,
  // the number of names and of rows.
  ASSERT_EQ(next, std::size(flag_names));
  ASSERT_EQ(flags.size(), 53u);
  expect_fields(TpuResourceFlags::descriptor(), flags);

  // The gaps in the numbers, such as 7 to 10 or 34 to 40, are part of the schema. Numbers identify
  // fields on the wire, so closing a gap would make stored messages unreadable under the new
  // schema.
  expect_fields(
      TpuInstructionProto::descriptor(),
      {{"chip", 1, "string"}, {"isa_namespace", 2, "string"}, {"class_name", 3, "string"},
       {"unit_name", 4, "string"}, {"mnemonic", 5, "string"}, {"slot_name", 6, "string"},
       {"is_compact", 7, "bool"}, {"core", 10, "string"}, {"functional_group", 11, "string"},
       {"slot_index", 12, "uint32"}, {"primary_dtype", 20, "string"}, {"secondary_dtype", 21, "string"},
       {"modifier_tokens", 22, "string*"}, {"masked", 23, "bool"}, {"transposed", 24, "bool"},
       {"diagonal_packed", 25, "bool"}, {"stochastic_rounded", 26, "bool"}, {"high_half", 27, "bool"},
       {"low_half", 28, "bool"}, {"lgmr_source", 29, "bool"}, {"dwg", 30, "bool"}, {"cross_lane", 31, "bool"},
       {"cross_sublane", 32, "bool"}, {"mxu_index", 33, "uint32"}, {"vmsk_index", 34, "uint32"},
       {"num_sreg_inputs", 40, "uint32"}, {"num_vreg_inputs", 41, "uint32"}, {"num_imm_inputs", 42, "uint32"},
       {"num_outputs", 43, "uint32"}, {"operands", 44, "TpuOperandProto*"}, {"flags", 50, "TpuResourceFlags"},
       {"llo_textual_op", 60, "string"}, {"llo_link_confident", 61, "bool"},
       {"encoding", 70, "TpuEncodingDefProto"}, {"latency_cycles", 80, "uint32"},
       {"issue_throughput", 81, "uint32"}, {"opcode_value", 90, "uint64"}, {"opcode_bit_offset", 91, "uint32"},
       {"opcode_bit_width", 92, "uint32"}, {"opcode_mask", 93, "uint64"}, {"is_operand_less", 100, "bool"},
       {"source_symbol", 101, "string"}});
  expect_fields(TpuEncodingDefsProto::descriptor(),
                {{"chip", 1, "string"}, {"isa_namespace", 2, "string"}, {"encodings", 3, "TpuEncodingDefProto*"}});
  // flags uses the same TpuResourceFlags message as TpuInstructionProto, so a change to that
  // message affects both users.
  expect_fields(TpuLloOpProto::descriptor(),
                {{"llo_op_name", 1, "string"}, {"mnemonic_stem", 2, "string"}, {"primary_dtype", 3, "string"},
                 {"secondary_dtype", 4, "string"}, {"modifier_tokens", 5, "string*"}, {"family", 6, "string"},
                 {"flags", 7, "TpuResourceFlags"}, {"lowered_class_names", 8, "string*"}});
  expect_fields(TpuLloOpsProto::descriptor(), {{"ops", 1, "TpuLloOpProto*"}});
}

TEST(TpuSchemaTest, MicroarchMessagesMatchTheirFieldTables) {
  // capabilities carries no trailing '*' although a map field counts as repeated: type_text
  // returns the map text before it gets to the repeated suffix. For the same reason the presence
  // check expects none for it.
  expect_fields(
      TpuMicroarchProto::descriptor(),
      {{"chip", 1, "string"}, {"isa_namespace", 2, "string"}, {"lane_count", 10, "uint32"},
       {"sublane_count", 11, "uint32"}, {"bits_per_vmreg_lane_and_sublane", 12, "uint32"},
       {"vreg_count", 20, "uint32"}, {"sreg_count", 21, "uint32"}, {"vmsk_count", 22, "uint32"},
       {"preg_count", 23, "uint32"}, {"accumulators_per_tensor_core", 24, "uint32"}, {"mxu_count", 30, "uint32"},
       {"mxu_contracting_size", 31, "uint32"}, {"mxu_noncontracting_size", 32, "uint32"},
       {"mxu_sparse_contracting_size", 33, "uint32"}, {"mxu_contracting_size_is_doubled", 34, "bool"},
       {"mxu_supported_dtypes", 35, "string*"}, {"mxu_supported_modifiers", 36, "string*"},
       {"vmem_size_bytes", 40, "uint64"}, {"cmem_size_bytes", 41, "uint64"}, {"smem_size_bytes", 42, "uint64"},
       {"hbm_size_bytes", 43, "uint64"}, {"spmem_size_bytes", 44, "uint64"}, {"bmem_size_bytes", 45, "uint64"},
       {"vmem_word_size_bytes", 46, "uint32"}, {"cmem_word_size_bytes", 47, "uint32"},
       {"smem_word_size_bytes", 48, "uint32"}, {"hbm_word_size_bytes", 49, "uint32"},
       {"hbm_count_per_chip", 50, "uint32"}, {"hbm_frequency_mhz", 51, "uint32"}, {"bundle_bytes", 60, "uint32"},
       {"slot_names", 61, "string*"}, {"bundle_sizes", 62, "TpuBundleSizeEntry*"},
       {"bundle_restrictions", 63, "TpuBundleRestrictionsProto"}, {"compact_bundle_slots", 64, "string*"},
       {"capabilities", 70, "map<string,bool>"}, {"xlu_conflicts", 80, "TpuXluConflictEntryProto*"},
       {"perf_latency_stores", 81, "TpuRawStoreEntry*"}, {"mxu_latency_stores", 82, "TpuRawStoreEntry*"}});
  expect_fields(TpuBundleSizeEntry::descriptor(), {{"sequencer_id", 1, "uint32"},
                                                   {"sequencer_name", 2, "string"},
                                                   {"dma_bytes", 3, "uint32"},
                                                   {"hbm_bytes", 4, "uint32"}});
  expect_fields(TpuBundleRestrictionsProto::descriptor(),
                {{"has_eup_restrictions", 1, "bool"}, {"has_vector_slot_restrictions", 2, "bool"},
                 {"has_vector_odd_slot_restrictions", 3, "bool"}, {"has_vector_even_slot_restrictions", 4, "bool"}});
  // penalty_cycles is the one signed field in these tables; the wire test below shows what a
  // negative value costs in bytes.
  expect_fields(TpuXluConflictEntryProto::descriptor(), {{"type_a", 1, "uint32"},
                                                         {"type_b", 2, "uint32"},
                                                         {"distance", 3, "uint32"},
                                                         {"penalty_cycles", 4, "int32"}});
  expect_fields(TpuRawStoreEntry::descriptor(),
                {{"base_reg", 1, "string"}, {"offset", 2, "uint32"}, {"value", 3, "uint64"}, {"width", 4, "uint32"}});
  expect_fields(TpuSparseCoreProto::descriptor(),
                {{"chip", 1, "string"}, {"sc_lane_count", 2, "uint32"}, {"sc_barrier_sync_flag_count", 3, "uint32"},
                 {"sc_global_barrier_sync_flag_number", 4, "uint32"}, {"sc_subunits", 5, "string*"}});
}

// Serializes with map entries in a fixed order, so that a message holding a map can be compared
// with a golden string. SerializeAsString gives no such promise.
std::string deterministic_bytes(const google::protobuf::Message& message) {
  std::string out;
  {
    // The inner scope makes both streams end before out is returned. CodedOutputStream writes
    // through a buffer borrowed from the string and gives back the unused part when destroyed;
    // reading out earlier could show surplus bytes at the end. It is declared last and therefore
    // destroyed first, while the stream below it still exists.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Must be set before the message is written, because it applies to this stream's later output.
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return out;
}

TEST(TpuSchemaTest, WireFormGoldens) {
  // Default values take no bytes in proto3, and a sub-message that was never touched reads as
  // absent.
  TpuMicroarchProto empty;
  EXPECT_EQ(empty.SerializeAsString(), "");
  EXPECT_FALSE(empty.has_bundle_restrictions());

  // A negative int32 is a ten-byte varint.
  TpuXluConflictEntryProto conflict;
  conflict.set_penalty_cycles(-1);
  // 20 is field 4 as a varint. The value is sign-extended to 64 bits, and at 7 bits per byte that
  // takes nine ff bytes and a last 01.
  EXPECT_EQ(hex(conflict.SerializeAsString()), "20 ff ff ff ff ff ff ff ff ff 01");

  // A map entry with value false keeps both its key and its value; entries come in key order.
  TpuMicroarchProto arch;
  (*arch.mutable_capabilities())["y"] = true;
  (*arch.mutable_capabilities())["x"] = false;
  // b2 04 is the tag of field 70 (70 * 8 + 2 = 562) and 05 the entry length. 78 is "x" and 79 is
  // "y", so x comes first although y was inserted first.
  EXPECT_EQ(hex(deterministic_bytes(arch)), "b2 04 05 0a 01 78 10 00 b2 04 05 0a 01 79 10 01");

  // A set sub-message with all defaults is written with length zero and reads back as set;
  // empty list elements survive.
  TpuMicroarchProto sparse;
  // Calling the mutable accessor is enough to mark the sub-message as set, even though none of its
  // fields is assigned.
  sparse.mutable_bundle_restrictions();
  sparse.add_slot_names("");
  sparse.add_perf_latency_stores();
  sparse.set_hbm_size_bytes(1ull << 40);
  std::string bytes = sparse.SerializeAsString();
  // Fields come out in number order, not in the order they were set: d8 02 is field 43, ea 03
  // field 61, fa 03 field 63 and 8a 05 field 81. 1 << 40 needs six bytes, five 80 for the low 35
  // bits and then 20, which is bit 5 of the sixth group.
  EXPECT_EQ(hex(bytes), "d8 02 80 80 80 80 80 20 ea 03 00 fa 03 00 8a 05 00");
  TpuMicroarchProto back;
  ASSERT_TRUE(back.ParseFromString(bytes));
  EXPECT_TRUE(back.has_bundle_restrictions());
  EXPECT_EQ(back.slot_names_size(), 1);
  EXPECT_EQ(back.perf_latency_stores_size(), 1);
  EXPECT_EQ(back.hbm_size_bytes(), 1ull << 40);

  // Unknown fields are kept and written after the declared ones; any non-zero varint is true.
  TpuBundleRestrictionsProto flags;
  ASSERT_TRUE(flags.ParseFromString(std::string("\xf8\x3e\x07\x08\x05", 5)));  // field 999 = 7, field 1 = 5
  EXPECT_TRUE(flags.has_eup_restrictions());
  // The unknown record came first in the input but is written last. The 5 read for field 1 is not
  // kept: a bool holds only true, so it is written back as 01.
  EXPECT_EQ(hex(flags.SerializeAsString()), "08 01 f8 3e 07");
}

TEST(TpuSchemaTest, InvalidUtf8FailsTheParseAndNamesTheField) {
  // 0a 01 announces one byte for field 1, chip, and ff can't occur anywhere in valid UTF-8. The
  // parse must fail, and the report on stderr must name the message and field.
  TpuInstructionProto instruction;
  testing::internal::CaptureStderr();
  bool parsed = instruction.ParseFromString(std::string("\x0a\x01\xff", 3));
  // Fetching the text also ends the capture, so it is done before the expectations and their own
  // output isn't swallowed.
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(parsed);
  EXPECT_NE(err.find("TpuInstructionProto.chip"), std::string::npos) << err;
}

}  // namespace
