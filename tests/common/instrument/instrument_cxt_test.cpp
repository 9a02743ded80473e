/*
 * Checks what the base instrumentation context and the base register-allocation context do before
 * a tool specialises them. Their placeholder operations answer "not implemented" and leave outputs
 * alone, while the small helpers for types, trace results and register counts already work. A
 * subclass that hands out predictable register ids shows that the base's single-id helper reaches
 * an overridden allocator. The context also owns its allocation object, so destroying the first
 * must destroy the second.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "common/instrument/instrument_cxt.h"
#include "common/instrument/reg_alloc_cxt.h"
#include "common/kernel/kernel.h"
#include "support/kernel_kit.h"

namespace {

TEST(InstrumentCxtTest, NewContextIsEmptyAndItsPlaceholdersReturnNotImplemented) {
  pv_test::KitKernelDef def;
  PVKernel kernel(&def);
  // The address is only stored and compared. No task lives there, so nothing may read through this
  // pointer.
  const auto* task = reinterpret_cast<const PVTraceTask*>(0x40);
  PVInstrumentCxt cxt(task, &kernel);
  EXPECT_EQ(cxt._task, task);
  EXPECT_EQ(cxt._kernel, &kernel);
  EXPECT_EQ(cxt._reg_alloc_cxt, nullptr);
  EXPECT_EQ(cxt.extra_dmem, nullptr);
  EXPECT_TRUE(cxt.tag.empty() && cxt.type.empty() && cxt.output_instructions.empty() &&
              cxt.map_trace_result.empty() && cxt.map_sub_cxt.empty());
  // One sum of 0 stands for all five fields being 0. A failure here shows that some field is set
  // but not which one.
  EXPECT_EQ(cxt.nb_extra_general_register + cxt.nb_updated_general_register + cxt.size_extra_dmem +
                cxt.aux_value + cxt.idx_origin_instruction,
            0u);
  EXPECT_EQ(cxt.adopt(), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(cxt.collect(), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(cxt.get_type(), "");
  cxt.type = "trace_dmem_cycle";
  EXPECT_EQ(cxt.get_type(), "trace_dmem_cycle");
}

TEST(InstrumentCxtTest, BaseSerializeReportsAndReturnsNothing) {
  PVInstrumentCxt cxt(nullptr, nullptr);
  testing::internal::CaptureStderr();
  const nlohmann::json out = cxt.serialize();
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(out.is_null());
  // The report is checked in pieces because the object's address, which stands between them,
  // changes from run to run.
  EXPECT_NE(report.find("PIVANE Error"), std::string::npos) << report;
  EXPECT_NE(report.find("[PVInstrumentCxt @ 0x"), std::string::npos) << report;
  EXPECT_NE(report.find("]  not implemented\n"), std::string::npos) << report;
}

TEST(InstrumentCxtTest, TraceResultsAreStoredByGroupAndKeyThroughTheBase) {
  PVInstrumentCxt cxt(nullptr, nullptr);
  PVInstrumentCxt& base = cxt;
  base.set_trace_result("task", "count", 3);
  base.set_trace_result("task", "pcs", nlohmann::json::array({16, 32}));
  base.set_trace_result("task", "count", 4);  // replaces, keeps the group's other key
  base.set_trace_result("other", "count", "x");
  // The second "count" replaces 3 with 4 and "pcs" survives. The same key in group "other" is
  // independent and may hold another JSON type.
  const std::map<std::string, std::map<std::string, nlohmann::json>> expected = {
      {"other", {{"count", "x"}}}, {"task", {{"count", 4}, {"pcs", nlohmann::json::array({16, 32})}}}};
  EXPECT_EQ(cxt.map_trace_result, expected);
}

// A register-allocation context that hands out registers from 100 on.
struct CountingRegAlloc : PVInstrumentRegAllocCxt {
  using PVInstrumentRegAllocCxt::PVInstrumentRegAllocCxt;
  using PVInstrumentRegAllocCxt::alloc_extra;
  // Appends count consecutive ids, so a first call for 2 gives 100 and 101, then records the
  // vector's ids under the class. The using-declaration above is needed because this override
  // would otherwise hide the base's overload for a single id, which a test below calls.
  pv_retval_t alloc_extra(std::string reg_class, uint32_t count,
                          std::vector<uint64_t>& reg_ids) override {
    for (uint32_t i = 0; i < count; ++i) reg_ids.push_back(next++);
    _map_extra_reg[reg_class].insert(reg_ids.begin(), reg_ids.end());
    return PV_SUCCESS;
  }
  uint64_t next = 100;
  // Heap memory owned by the subclass alone, so that a destructor run only for the base part would
  // leave something behind.
  std::vector<uint64_t> payload = std::vector<uint64_t>(8);
};

TEST(InstrumentCxtTest, ContextDestroysItsRegisterAllocationThroughTheBase) {
  pv_test::KitKernelDef def;
  PVKernel kernel(&def);
  auto cxt = std::make_unique<PVInstrumentCxt>(nullptr, &kernel);
  // The context takes ownership of this raw pointer, so the test must not delete it.
  cxt->_reg_alloc_cxt = new CountingRegAlloc(&kernel);
  EXPECT_EQ(cxt->_reg_alloc_cxt->_kernel_def, &def);
  cxt.reset();  // the leak checker sees the subclass's member if it is not destroyed whole
}

TEST(RegAllocCxtTest, BasePlaceholdersAndHelpers) {
  PVInstrumentRegAllocCxt base(nullptr);
  EXPECT_EQ(base._kernel, nullptr);
  EXPECT_EQ(base._kernel_def, nullptr);
  // A marker value: the failed calls that take id by reference must leave it at 77.
  uint64_t id = 77;
  std::vector<uint64_t> ids;
  EXPECT_EQ(base.get_max_reg_id("general", id, true), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(base.alloc_extra("general", 2, ids), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(base.record_operation("general", 1, 0, "w"), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(base.alloc_reused(0, 0, "general"), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(base.get_nb_extra_reg("general"), 0u);
  EXPECT_EQ(base.alloc_extra("general", id), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_EQ(id, 77u);
  EXPECT_EQ(base.get_nb_used_reg("general"), 0u);
  // Asking for the counts of an unknown class must not create an entry for it.
  EXPECT_TRUE(base._map_reg_op.empty());

  base._map_reg_op["general"][3] = {{0, "w"}, {16, "r"}};
  base._map_reg_op["general"][5] = {{32, "rw"}};
  // Registers are counted, not operations: 3 and 5 make two, although three operations are
  // recorded.
  EXPECT_EQ(base.get_nb_used_reg("general"), 2u);

  CountingRegAlloc counting(nullptr);
  // The single-id overload comes from the base, yet it returns the 100 that the subclass hands
  // out, so it must go through the virtual vector overload.
  ASSERT_EQ(counting.alloc_extra("general", id), PV_SUCCESS);
  EXPECT_EQ(id, 100u);
  EXPECT_EQ(counting._map_extra_reg.at("general"), (std::set<uint64_t>{100}));
}

}  // namespace
