/*
 * Checks how an instruction set is assembled from a list of named member streams, and how sets are
 * registered per architecture. The member name decides which reader gets a stream; members are
 * taken in list order and the first failure ends the load. Whatever the outcome, the load uses up
 * the list's streams, which a stream type counting its destructions makes visible. Definitions
 * land in an owning list, a map by name and a multimap by opcode, and the tests show how these
 * differ for duplicates and failures.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "support/sass_desc_builder.h"

namespace {

using pv_test::SassDescBuilder;
using pv_test::SassOperand;

// A stream that counts its own destruction, to prove every member stream is released once.
class CountedStream : public std::istringstream {
 public:
  CountedStream(const std::string& bytes, int* destroyed)
      : std::istringstream(bytes, std::ios::binary), _destroyed(destroyed) {}
  // Runs through the virtual destructor of the stream base, so it counts even when the owner holds
  // only a base pointer.
  ~CountedStream() override { ++*_destroyed; }

 private:
  // Points at a counter owned by the test, which must outlive the streams; the tests therefore
  // declare the counter before the list.
  int* _destroyed;
};

// Turns pairs of name and bytes into a member list whose streams all report to one counter.
PVInstructionSet_SASS::list_member_streams_t counted_streams(
    const std::vector<std::pair<std::string, std::string>>& members, int* destroyed) {
  PVInstructionSet_SASS::list_member_streams_t list;
  for (const auto& [name, bytes] : members) {
    list.emplace_back(name, std::make_unique<CountedStream>(bytes, destroyed));
  }
  return list;
}

// The class name goes into the message only; the member name is chosen separately, so the two can
// differ.
std::string class_member(const std::string& class_name, uint32_t opcode) {
  pv_test::SassClass cls(class_name, opcode);
  return cls.proto().SerializeAsString();
}

// A multimap keeps equal keys in insertion order, so the result shows the order in which
// candidates were indexed.
std::vector<std::string> names_under(const PVInstructionSet_SASS& set, uint16_t opcode) {
  std::vector<std::string> names;
  auto [first, last] = set.map_opcode_instruction_defs.equal_range(opcode);
  for (auto it = first; it != last; ++it) names.push_back(it->second->name);
  return names;
}

TEST(SassInstructionSetTest, ClassifiesMembersByName) {
  FieldTableProto table;
  table.add_mappings()->add_keys(1);
  SpecialRegisterMapProto registers;
  registers.add_registers()->set_name("SR_TID.X");
  EnumDefsProto enums;
  enums.add_enums()->set_name("E");
  SchedulingModelProto model;
  model.add_operation_sets()->set_name("ALU");
  const std::string bad = "\xff";  // would fail any reader that took it

  int destroyed = 0;
  // The first seven names are accepted, even with an empty part between prefix and ".bin". The
  // other nine miss by letter case, by a missing underscore or by their ending, and carry bytes
  // that would make the load fail if they were read.
  auto list = counted_streams({{"instruction_.bin", class_member("", 1)},
                               {"instruction_iadd_.bin", class_member("named_in_message", 2)},
                               {"table_.bin", table.SerializeAsString()},
                               {"table_T.bin", table.SerializeAsString()},
                               {"special_register_other.bin", registers.SerializeAsString()},
                               {"enum_defs.bin", enums.SerializeAsString()},
                               {"latency_scheduling_model.bin", model.SerializeAsString()},
                               {"Instruction_x.bin", bad},
                               {"instruction_x.BIN", bad},
                               {"instruction_x.bin.bak", bad},
                               {"instruction.bin", bad},
                               {"table.bin", bad},
                               {"enum_defs", bad},
                               {"Enum_defs.bin", bad},
                               {"latency_scheduling_model.bin2", bad},
                               {"meta.json", bad}},
                              &destroyed);
  PVInstructionSet_SASS set("90", 16);
  ASSERT_EQ(set.load_metadata_from_list_istreams(list), PV_SUCCESS);
  // All 16 streams are gone, including those of the nine members that no reader took.
  EXPECT_EQ(destroyed, 16);
  // The list itself still exists here, so the load must have reset each pointer and not merely
  // read the streams.
  for (const auto& [name, stream] : list) EXPECT_EQ(stream, nullptr) << name;

  // Definitions are filed under the member's name part, not the message's class name.
  EXPECT_EQ(set.list_instruction_defs.size(), 2u);
  ASSERT_EQ(set.map_instruction_defs.count(""), 1u);
  ASSERT_EQ(set.map_instruction_defs.count("iadd_"), 1u);
  EXPECT_EQ(set.map_instruction_defs.at("iadd_")->name, "named_in_message");
  EXPECT_EQ(set.map_instruction_defs.at("iadd_")->instruction_size, 16u);
  EXPECT_EQ(static_cast<PVInstructionDef_SASS*>(set.map_instruction_defs.at("iadd_"))->params().arch, "90");
  // table_.bin and table_T.bin hold the same bytes but are filed apart, under "" and "T".
  EXPECT_EQ(set.map_field_tables.size(), 2u);
  EXPECT_EQ(set.map_field_tables.count("T"), 1u);
  EXPECT_EQ(set.map_special_registers_name2id.count("SR_TID.X"), 1u);
  EXPECT_EQ(set.map_enum_entries.count("E"), 1u);
  ASSERT_NE(set.scheduling_model, nullptr);
  // The version comes from the set's own architecture.
  EXPECT_EQ(set.scheduling_model->get_arch_version(), "90");
}

TEST(SassInstructionSetTest, FirstFailingMemberStopsTheLoadAndEveryStreamIsReleased) {
  int destroyed = 0;
  // The second member claims 9 bytes and holds 5, so the load stops there with two members still
  // waiting.
  auto list = counted_streams({{"instruction_a.bin", class_member("a", 5)},
                               {"instruction_b.bin", "\x0a\x09short"},
                               {"instruction_c.bin", class_member("c", 6)},
                               {"enum_defs.bin", ""}},
                              &destroyed);
  PVInstructionSet_SASS set("90", 16);
  testing::internal::CaptureStderr();
  EXPECT_EQ(set.load_metadata_from_list_istreams(list), PV_FAILED);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("failed to call new_instruction_def_sass->from_proto(*file_stream): retval(1)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("failed to load instruction metadata: filename(instruction_b.bin)"), std::string::npos);
  // The two members after the failure are released as well, although they are not read.
  EXPECT_EQ(destroyed, 4);
  for (const auto& [name, stream] : list) EXPECT_EQ(stream, nullptr) << name;

  // a is loaded; b is owned and named but not a decoding candidate; c and the enums are not read.
  EXPECT_EQ(set.list_instruction_defs.size(), 2u);
  EXPECT_EQ(set.map_instruction_defs.count("b"), 1u);
  EXPECT_EQ(set.map_instruction_defs.count("c"), 0u);
  EXPECT_EQ(names_under(set, 5), std::vector<std::string>{"a"});
  // Opcode 5 of class a is the only key: a definition enters this index after its message was
  // read, so b is left out.
  EXPECT_EQ(set.map_opcode_instruction_defs.size(), 1u);
  EXPECT_TRUE(set.map_enum_entries.empty());

  // Each reader's failure stops the load with its code; a member without a stream too.
  const std::pair<std::string, pv_retval_t> failing[] = {
      {"table_T.bin", PV_FAILED},
      {"special_register_map.bin", PV_FAILED},
      {"enum_defs.bin", PV_FAILED},
      {"latency_scheduling_model.bin", PV_FAILED},
  };
  for (const auto& [name, code] : failing) {
    PVInstructionSet_SASS other("90", 16);
    // Empty bytes are a valid protobuf message, so reading instruction_z.bin would add a
    // definition; the empty list below proves that the load stopped before it.
    auto members = pv_test::to_member_streams({{name, "\x0a\x09short"}, {"instruction_z.bin", ""}});
    testing::internal::CaptureStderr();
    EXPECT_EQ(other.load_metadata_from_list_istreams(members), code) << name;
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(other.list_instruction_defs.empty()) << name;
  }
  PVInstructionSet_SASS other("90", 16);
  PVInstructionSet_SASS::list_member_streams_t without_stream;
  // A null stream under an instruction name gives PV_FAILED_INVALID_INPUT, which sets it apart
  // from bytes that do not parse.
  without_stream.emplace_back("instruction_a.bin", nullptr);
  without_stream.emplace_back("unrelated.txt", nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(other.load_metadata_from_list_istreams(without_stream), PV_FAILED_INVALID_INPUT);
  testing::internal::GetCapturedStderr();
}

TEST(SassInstructionSetTest, CandidatesOfOneKeyKeepLoadOrder) {
  // B comes before A so that load order and alphabetical order give different results; A is also
  // marked alternative, which must not move it.
  SassDescBuilder desc;
  desc.add_class("B", 0x42);
  desc.add_class("A", 0x42).alternative();
  desc.add_class("C", 0x42);
  // A second member named instruction_A.bin, whose message has another class name and another
  // opcode.
  desc.add_raw_member("instruction_A.bin", class_member("A_again", 0x43));
  PVInstructionSet_SASS set("90", 16);
  ASSERT_EQ(desc.load(set), PV_SUCCESS);
  EXPECT_EQ(names_under(set, 0x42), (std::vector<std::string>{"B", "A", "C"}));
  // The later class of a name takes the name; both stay owned and indexed.
  EXPECT_EQ(set.map_instruction_defs.at("A")->name, "A_again");
  EXPECT_EQ(names_under(set, 0x43), std::vector<std::string>{"A_again"});
  // B, A, C and A_again: losing its place in the name map does not remove the first A.
  EXPECT_EQ(set.list_instruction_defs.size(), 4u);

  PVInstructionSet_SASS::list_member_streams_t empty;
  EXPECT_EQ(set.load_metadata_from_list_istreams(empty), PV_SUCCESS);
}

TEST(SassInstructionSetTest, EnumerationsSpecialRegistersAndLatencyModels) {
  SassDescBuilder desc;
  // U8 and S8 share 0, so the later S8 keeps it in the value map, while the entry list keeps all
  // four in order.
  desc.add_enum("SZ", {{"U8", 0}, {"NOVALUE", 0, false}, {"S8", 0}, {"64", 5}});
  desc.add_enum("GONE", {{"x", 1}});
  // SR_A and SR_B share the number 3, SR_TID.X is given two numbers, and -1 tests the conversion
  // to 64 unsigned bits.
  desc.add_special_register("SR_TID.X", 33);
  desc.add_special_register("SR_A", 3);
  desc.add_special_register("SR_B", 3);
  desc.add_special_register("SR_TID.X", 34);
  desc.add_special_register("SR_NEG", -1);
  SchedulingModelProto first;
  first.add_operation_sets()->set_name("FIRST");
  first.mutable_operation_sets(0)->add_opcodes("IADD");
  SchedulingModelProto second;
  second.add_operation_sets()->set_name("SECOND");
  second.mutable_operation_sets(0)->add_opcodes("IADD");
  // Both models put IADD in a set, so a merge of the two would answer with FIRST as well as
  // SECOND.
  desc.set_latency(first);
  desc.set_latency(second);
  EnumDefsProto later;  // a later enumeration of a name replaces the earlier one whole
  EnumDefProto* gone = later.add_enums();
  gone->set_name("GONE");
  gone->add_entries()->set_label("y");
  desc.add_raw_member("enum_defs.bin", later.SerializeAsString());

  PVInstructionSet_SASS set("90a", 16);
  ASSERT_EQ(desc.load(set), PV_SUCCESS);
  EXPECT_EQ(set.map_enum_value2label.at("SZ"), (std::map<int32_t, std::string>{{0, "S8"}, {5, "64"}}));
  const auto& entries = set.map_enum_entries.at("SZ");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].label, "NOVALUE");
  EXPECT_FALSE(entries[1].has_value);
  // Entry y has a label but no has_value, so it appears in the entry list and not in the value
  // map; x from the earlier GONE is gone from both.
  EXPECT_TRUE(set.map_enum_value2label.at("GONE").empty());
  ASSERT_EQ(set.map_enum_entries.at("GONE").size(), 1u);
  EXPECT_EQ(set.map_enum_entries.at("GONE")[0].label, "y");

  EXPECT_EQ(set.map_special_registers_name2id,
            (std::map<std::string, uint64_t>{
                {"SR_A", 3}, {"SR_B", 3}, {"SR_NEG", 18446744073709551615ull}, {"SR_TID.X", 34}}));
  // The two directions are not inverses: 3 leads to SR_B only, though SR_A also has 3, and the old
  // number 33 still leads to SR_TID.X, whose own number is now 34.
  EXPECT_EQ(set.map_special_registers_id2name,
            (std::map<uint64_t, std::string>{
                {3, "SR_B"}, {33, "SR_TID.X"}, {34, "SR_TID.X"}, {18446744073709551615ull, "SR_NEG"}}));

  ASSERT_NE(set.scheduling_model, nullptr);
  EXPECT_EQ(set.scheduling_model->get_operation_sets_for_opcode("IADD"), std::vector<std::string>{"SECOND"});
  EXPECT_EQ(set.scheduling_model->get_arch_version(), "90a");
}

TEST(SassInstructionSetTest, RegistryKeepsTheFirstSetPerArchitecture) {
  auto& map = PVKernelDef_CUDA_SASS::get_instruction_set_map();
  // The registry is shared by the whole process, so the test needs it empty to begin with.
  ASSERT_TRUE(map.empty());
  PVInstructionSet_SASS first("90", 16);
  PVInstructionSet_SASS second("90", 16);
  EXPECT_TRUE(PVKernelDef_CUDA_SASS::register_instruction_set("90", &first));
  // A second set for "90" is refused and the first stays registered, as the lookup below confirms.
  EXPECT_FALSE(PVKernelDef_CUDA_SASS::register_instruction_set("90", &second));
  EXPECT_EQ(PVKernelDef_CUDA_SASS::find_instruction_set("90"), &first);
  EXPECT_EQ(PVKernelDef_CUDA_SASS::find_instruction_set("75"), nullptr);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(&PVKernelDef_CUDA_SASS::get_instruction_set_map(), &map);
  // The registry holds pointers to the two local sets' addresses, not copies, so it is emptied
  // before they go out of scope.
  map.clear();
}

}  // namespace
