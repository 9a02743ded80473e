#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "fenn/cuda_impl/assemble/sass/sass_scheduling_model.h"
#include "latency.pb.h"

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;
using Names = std::vector<std::string>;

void add_set(SchedulingModelProto& model, const std::string& name, const Names& opcodes) {
  OperationSetProto* set = model.add_operation_sets();
  set->set_name(name);
  for (const std::string& opcode : opcodes) set->add_opcodes(opcode);
}

DependencyTableProto* add_table(SchedulingModelProto& model, const std::string& dep_type,
                                const std::string& resource, const Names& columns) {
  DependencyTableProto* table = model.add_dependency_tables();
  table->set_dep_type(dep_type);
  table->set_resource_name(resource);
  for (const std::string& column : columns) {
    table->add_columns()->set_operation_set_name(column);
  }
  return table;
}

void add_row(DependencyTableProto* table, const std::string& set, const std::vector<int32_t>& latencies) {
  DepTableRowProto* row = table->add_rows();
  row->set_operation_set_name(set);
  for (int32_t latency : latencies) row->add_latencies(latency);
}

void add_assignment(SchedulingModelProto& model, const std::string& set, const std::string& pipe, int32_t cycles) {
  PipelineAssignmentProto* assignment = model.add_pipeline_assignments();
  assignment->set_operation_set_name(set);
  assignment->set_pipeline_resource_name(pipe);
  assignment->set_cycles(cycles);
}

pv_retval_t load(PVSchedulingModel_SASS& model, const SchedulingModelProto& proto) {
  std::istringstream stream(proto.SerializeAsString());
  return model.from_proto(stream);
}

// A small model:
//   sets  ALU {IADD, IMAD, IADD}  MEM {LDG}  BOTH {IMAD, LDG}  ALU again {FADD}  NOPIPE {}
//   RAW/GPR #1  columns ALU, MEM, BOTH    rows BOTH [1, 2, 3], ALU [4, -5], MEM [0, 6]
//   RAW/GPR #2  columns MEM, ALU          rows ALU [7, 8]
//   WAR/GPR     columns ALU               rows ALU [9]
//   WAR/PRED, WAR/GPR (keys for ordering)
SchedulingModelProto small_model() {
  SchedulingModelProto proto;
  proto.set_arch("75");
  add_set(proto, "ALU", {"IADD", "IMAD", "IADD"});
  add_set(proto, "MEM", {"LDG"});
  add_set(proto, "BOTH", {"IMAD", "LDG"});
  add_set(proto, "ALU", {"FADD"});
  DependencyTableProto* first = add_table(proto, "RAW", "GPR", {"ALU", "MEM", "BOTH"});
  add_row(first, "BOTH", {1, 2, 3});
  add_row(first, "ALU", {4, -5});
  add_row(first, "MEM", {0, 6});
  DependencyTableProto* second = add_table(proto, "RAW", "GPR", {"MEM", "ALU"});
  add_row(second, "ALU", {7, 8});
  add_row(add_table(proto, "WAR", "PRED", {"ALU"}), "ALU", {9});
  add_table(proto, "WAR", "GPR", {});
  add_table(proto, "RAW", "GPR", {});
  add_assignment(proto, "ALU", "fmaheavy", 2);  // the later ALU set: FADD only
  add_assignment(proto, "BOTH", "lsu", 4);
  add_assignment(proto, "MEM", "other", 8);   // LDG already assigned
  add_assignment(proto, "NOSUCH", "x", 1);
  return proto;
}

TEST(SassSchedulingModelTest, LatencyQueries) {
  PVSchedulingModel_SASS model("90");
  ASSERT_EQ(load(model, small_model()), PV_SUCCESS);
  struct Case {
    const char *first, *second, *dep, *resource;
    int32_t expected;
  };
  const Case cases[] = {
      {"IADD", "IADD", "RAW", "GPR", 4},   // row ALU, column ALU
      {"IADD", "LDG", "RAW", "GPR", 7},    // table 1 stores -5: the next table of the key answers
      {"IMAD", "IADD", "RAW", "GPR", 1},   // IMAD is ALU and BOTH: the table's first matching row is BOTH
      {"LDG", "IADD", "RAW", "GPR", 1},    // LDG is MEM and BOTH: row BOTH comes first
      {"IMAD", "LDG", "RAW", "GPR", 2},    // column MEM (position 1) before BOTH
      {"FADD", "FADD", "RAW", "GPR", 4},   // both ALU sets count for matching
      {"IADD", "IADD", "WAR", "PRED", 9},
      {"IADD", "IADD", "WAR", "GPR", -1},  // table without columns
      {"IADD", "NOSUCH", "RAW", "GPR", -1},
      {"NOSUCH", "IADD", "RAW", "GPR", -1},
      {"IADD", "IADD", "RAW", "PRED", -1},  // unknown key
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model.query_latency(c.first, c.second, c.dep, c.resource), c.expected)
        << c.first << " -> " << c.second << " " << c.dep << "/" << c.resource;
  }
}

TEST(SassSchedulingModelTest, ShortRowsAndStoredZeroOrNegative) {
  SchedulingModelProto proto;
  add_set(proto, "A", {"X"});
  add_set(proto, "B", {"Y"});
  add_set(proto, "C", {"Z"});
  // The matching column is the third: the row of A has only two values, and a later row of A
  // with more values is never consulted.
  DependencyTableProto* table = add_table(proto, "RAW", "GPR", {"B", "C", "A"});
  add_row(table, "A", {0, -5});
  add_row(table, "A", {1, 1, 1});
  PVSchedulingModel_SASS model("90");
  ASSERT_EQ(load(model, proto), PV_SUCCESS);
  EXPECT_EQ(model.query_latency("X", "Y", "RAW", "GPR"), 0);  // 0 is an answer
  EXPECT_EQ(model.query_latency("X", "Z", "RAW", "GPR"), -1);
  EXPECT_EQ(model.query_latency("X", "X", "RAW", "GPR"), -1);
}

TEST(SassSchedulingModelTest, SetsPipelinesAndKeys) {
  PVSchedulingModel_SASS model("90");
  ASSERT_EQ(load(model, small_model()), PV_SUCCESS);
  EXPECT_EQ(model.get_operation_sets_for_opcode("IADD"), (Names{"ALU", "ALU"}));
  EXPECT_EQ(model.get_operation_sets_for_opcode("IMAD"), (Names{"ALU", "BOTH"}));
  EXPECT_EQ(model.get_operation_sets_for_opcode("NOSUCH"), Names{});

  EXPECT_EQ(model.get_pipeline_occupancy("FADD"), (std::pair<std::string, int32_t>{"fmaheavy", 2}));
  EXPECT_EQ(model.get_pipeline_occupancy("IADD"), (std::pair<std::string, int32_t>{"", 0}));
  EXPECT_EQ(model.get_pipeline_occupancy("LDG"), (std::pair<std::string, int32_t>{"lsu", 4}));

  EXPECT_EQ(model.get_dependency_table_keys(), (Keys{{"RAW", "GPR"}, {"WAR", "GPR"}, {"WAR", "PRED"}}));
  EXPECT_EQ(model.map_dep_table_indices.at({"RAW", "GPR"}), (std::vector<uint64_t>{0, 1, 4}));
  EXPECT_EQ(model.get_arch_version(), "90");  // not the message's "75"

  // Loading again adds: opcode lists grow, tables are appended, assignments stay.
  ASSERT_EQ(load(model, small_model()), PV_SUCCESS);
  EXPECT_EQ(model.get_operation_sets_for_opcode("IMAD"), (Names{"ALU", "BOTH", "ALU", "BOTH"}));
  EXPECT_EQ(model.list_dep_tables.size(), 10u);
  EXPECT_EQ(model.get_dependency_table_keys().size(), 3u);
}

TEST(SassSchedulingModelTest, EmptyAndCreatedModelsAnswerNothing) {
  SchedulingModelProto carried;  // only the fields the model does not read
  carried.set_arch("90");
  carried.add_resources()->set_name("GPR");
  carried.add_connectors()->set_name("c");
  carried.add_connector_conditions()->set_name("cond");
  carried.add_pipeline_resources()->set_name("fma");
  PVSchedulingModel_SASS loaded("90");
  ASSERT_EQ(load(loaded, carried), PV_SUCCESS);
  std::istringstream empty("");
  ASSERT_EQ(loaded.from_proto(empty), PV_SUCCESS);

  std::unique_ptr<PVSchedulingModelExt_SASS> created(PVSchedulingModelExt_SASS::create("90"));
  for (const PVSchedulingModelExt_SASS* model : {static_cast<const PVSchedulingModelExt_SASS*>(&loaded),
                                                 static_cast<const PVSchedulingModelExt_SASS*>(created.get())}) {
    EXPECT_EQ(model->query_latency("A", "B", "RAW", "GPR"), -1);
    EXPECT_TRUE(model->get_operation_sets_for_opcode("A").empty());
    EXPECT_EQ(model->get_pipeline_occupancy("A"), (std::pair<std::string, int32_t>{"", 0}));
    EXPECT_TRUE(model->get_dependency_table_keys().empty());
    EXPECT_EQ(model->get_arch_version(), "90");
  }
}

TEST(SassSchedulingModelTest, UnparsableMemberAddsNothing) {
  PVSchedulingModel_SASS model("90");
  std::istringstream stream(std::string("\x12\x03\x0a\x01\xff", 5));  // set name of invalid UTF-8
  testing::internal::CaptureStderr();
  EXPECT_EQ(model.from_proto(stream), PV_FAILED);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to parse scheduling model from proto stream"),
            std::string::npos);
  EXPECT_TRUE(model.map_opcode_operation_sets.empty());
}

}  // namespace
