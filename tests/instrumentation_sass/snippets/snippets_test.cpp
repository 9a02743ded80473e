// Snippets built on a kernel that nvcc made, read back from their words: the snippet machine
// runs them for chosen threads and the hazard checker reads them in place, between the kernel's
// instructions. The record chain is what a trace task writes per thread: global index, record
// address (buffer base plus index * 32, the carry across 32 bits kept), descriptor, timer and
// SM id stored into the record.

#include <gtest/gtest.h>

#include <memory>

#include "instr_kit.h"
#include "support/probe_kernel.h"

namespace {

using namespace instr_kit;
using reg_t = PVInstrumentCxt_CUDA::reg_arg_t;
using pools_t = PVInstrumentCxt_CUDA::map_idle_reg_t;

constexpr uint64_t kBufferParam = 0x210;
constexpr uint64_t kDescriptorOffset = 0x208;
constexpr uint64_t kBufferBase = 0x7f12fffff000ull;
constexpr uint64_t kDescriptor = 0x000000a0'12345678ull;
constexpr uint64_t kTimer = 0x12345678'9abcdef0ull;
constexpr uint32_t kSmid = 17;

std::unique_ptr<TestKernelDef> probe_kernel() {
  if (set_with_limits() == nullptr) return nullptr;
  auto kernels = compile_kernels(pv_test::kProbeKernelSource, "sm_90");
  if (kernels.empty()) return nullptr;
  return kernel_from_text(kernels.front());
}

class Snippets : public testing::Test {
 protected:
  void SetUp() override {
    auto def = probe_kernel();
    ASSERT_NE(def, nullptr);
    // The kernel holds R2 and R3 live at instruction 1, UR4 after instruction 0.
    def->list_instructions[1]->map_register_set_IN["general"] = {2, 3};
    def->list_instructions[0]->map_register_set_OUT["uniform_general"] = {4};
    rig = std::make_unique<Rig>(std::move(def));
    ASSERT_EQ(rig->cxt.__instrument_begin(nb), PV_SUCCESS);
    ASSERT_EQ(rig->cxt.__helper_reg_reused_begin(pools), PV_SUCCESS);
  }

  // The kernel's instructions 0 and 1 with everything inserted between them, as the checker
  // reads them: inserted instructions with what the kernel holds live at instruction 1.
  std::vector<pv_test::hazard_item_t> in_place() {
    std::vector<pv_test::hazard_item_t> items;
    const auto& live = rig->def->list_instructions[1]->map_register_set_IN;
    std::set<pv_test::sass_reg_t> live_regs;
    for (const auto& [cls, ids] : live) {
      for (uint64_t id : ids) live_regs.insert({cls, id});
    }
    live_regs.insert({"uniform_general", 4});  // live out of instruction 0
    for (size_t i = 0; i < rig->cxt.output_instructions.size(); ++i) {
      PVInstruction* instruction = rig->cxt.output_instructions[i];
      const bool origin = instruction == rig->def->list_instructions[0] || instruction == rig->def->list_instructions[1];
      items.push_back({instruction, !origin, origin ? std::set<pv_test::sass_reg_t>{} : live_regs});
    }
    return items;
  }

  std::unique_ptr<Rig> rig;
  uint64_t nb = 0;
  pools_t pools;
};

TEST_F(Snippets, RecordChainStoresWhatItMeansWithoutHazards) {
  TestCxt& cxt = rig->cxt;
  reg_t gtid, addr_l, addr_h, desc_l, desc_h, ts_l, ts_h, smid, none;
  ASSERT_EQ(cxt.__instrument_get_thread_global_id(gtid, 7, 7, nb, pools), PV_SUCCESS);
  ASSERT_EQ(cxt.__instrument_shl_RuIR(gtid, gtid, 5, nb, pools), PV_SUCCESS);
  ASSERT_EQ(cxt.__instrument_load_from_cmem(addr_l, addr_h, gtid, 7, 7, false, "64", 0, kBufferParam, nb, pools),
            PV_SUCCESS);
  ASSERT_EQ(cxt.__instrument_load_from_cmem(desc_l, desc_h, none, 7, 7, true, "64", 0, kDescriptorOffset, nb, pools),
            PV_SUCCESS);
  ASSERT_EQ(cxt.__instrument_get_64b_timestamp(ts_l, ts_h, nb, pools), PV_SUCCESS);
  ASSERT_EQ(cxt.__instrument_store_to_dmem(ts_l, ts_h, addr_l, addr_h, desc_l, desc_h, 7, 8, "64", nb, pools),
            PV_SUCCESS);
  ASSERT_EQ(cxt.__instrument_get_smid(smid, nb, pools), PV_SUCCESS);
  ASSERT_EQ(cxt.__instrument_store_to_dmem(smid, none, addr_l, addr_h, desc_l, desc_h, 7, 0, "32", nb, pools),
            PV_SUCCESS);
  ASSERT_EQ(cxt.__helper_reg_reused_end(pools), PV_SUCCESS);
  ASSERT_EQ(cxt.__instrument_copy_origin(nb), PV_SUCCESS);
  ASSERT_EQ(nb, cxt.output_instructions.size());
  ASSERT_EQ(cxt.inserted_instruction_pcs.size(), nb - 2);
  for (size_t i = 0; i < cxt.inserted_instruction_pcs.size(); ++i) EXPECT_EQ(cxt.inserted_instruction_pcs[i], 16 * (i + 1));

  // The words, read back, run for three threads of grid (4,3,2) x block (8,2,2).
  std::vector<std::unique_ptr<PVInstruction>> keep;
  std::vector<PVInstruction*> snippet(cxt.output_instructions.begin() + 1, cxt.output_instructions.end() - 1);
  std::vector<PVInstruction*> words = redecode(snippet, keep);
  ASSERT_EQ(words.size(), snippet.size());
  pv_test::launch_shape_t shape;
  shape.grid[0] = 4, shape.grid[1] = 3, shape.grid[2] = 2;
  shape.block[0] = 8, shape.block[1] = 2, shape.block[2] = 2;
  struct case_t {
    std::array<uint32_t, 3> ctaid, tid;
    uint64_t gtid;
  };
  for (const case_t& c : {case_t{{1, 2, 1}, {5, 1, 1}, 701}, case_t{{0, 0, 0}, {0, 0, 0}, 0},
                          case_t{{3, 2, 1}, {7, 1, 1}, 767}}) {
    pv_test::SnippetMachine machine(sm90_set());
    machine.set_thread(shape, c.ctaid, c.tid);
    machine.set_constant(0, kBufferParam, kBufferBase, 8);
    machine.set_constant(0, kDescriptorOffset, kDescriptor, 8);
    machine.set_special("SR_GLOBALTIMERLO", kTimer);
    machine.set_special("SR_VIRTUALSMID", kSmid);
    machine.run(words);
    const uint64_t record = kBufferBase + c.gtid * 32;  // 701 * 32 carries into the high word
    EXPECT_EQ(machine.read_memory(record + 8, 8), kTimer) << c.gtid;
    EXPECT_EQ(machine.read_memory(record, 4), kSmid) << c.gtid;
    EXPECT_EQ(machine.memory().size(), 12u);
    for (uint64_t descriptor : machine.store_descriptors()) EXPECT_EQ(descriptor, kDescriptor);
    // Only registers free at the point were written.
    for (const std::string& reg : machine.written()) {
      EXPECT_NE(reg, "R1");  // the kernel's stack pointer load may still be in flight
      EXPECT_NE(reg, "R2");
      EXPECT_NE(reg, "R3");
      EXPECT_NE(reg, "UR4");
    }
  }

  std::vector<std::string> hazards = pv_test::check_hazards(in_place());
  EXPECT_TRUE(hazards.empty()) << testing::PrintToString(hazards);
}

TEST_F(Snippets, TraceAddressFormRecordsAndReturnsThePair) {
  TestCxt& cxt = rig->cxt;
  reg_t bias{"general", 6}, low, high;
  pools["general"] = {1, 2, 5, 8, 9};
  nb = cxt.output_instructions.size();
  const size_t first = nb;
  ASSERT_EQ(cxt.__instrument_load_from_cmem(low, high, bias, 7, 7, false, "64", 0, 0x220, nb, pools), PV_SUCCESS);
  EXPECT_EQ(low, (reg_t{"general", 8}));  // the lowest aligned pair
  EXPECT_EQ(high, (reg_t{"general", 9}));
  auto added = appended(cxt, first);
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0]->get_def()->name, "ldc__RaNonRZ");
  EXPECT_EQ(added[1]->get_def()->name, "imad_wide__RIR_RIR");
}

TEST_F(Snippets, RefusalsLeaveTheOutputUnchanged) {
  TestCxt& cxt = rig->cxt;
  const size_t before = cxt.output_instructions.size();
  reg_t r, h, none, bias{"general", 6};
  // No free register.
  pools_t empty;
  EXPECT_EQ(cxt.__instrument_get_smid(r, nb, empty), PV_FAILED);
  // A 128-bit load would need four registers.
  EXPECT_EQ(cxt.__instrument_load_from_cmem(r, h, bias, 7, 7, false, "128", 0, 0x210, nb, pools),
            PV_FAILED_INVALID_INPUT);
  // A caller's timer pair must be aligned.
  reg_t odd_l{"general", 5}, odd_h{"general", 6};
  EXPECT_EQ(cxt.__instrument_get_64b_timestamp(odd_l, odd_h, nb, pools), PV_FAILED_INVALID_INPUT);
  // Store registers must be pairs.
  reg_t a{"general", 9}, b{"general", 10}, d{"uniform_general", 4}, dh{"uniform_general", 5};
  EXPECT_EQ(cxt.__instrument_store_to_dmem(r, none, a, b, d, dh, 7, 0, "32", nb, pools), PV_FAILED_INVALID_INPUT);
  // A special register the description does not know is refused, not read as register 0.
  auto& names = sm90_set()->map_special_registers_name2id;
  const uint64_t saved = names.at("SR_VIRTUALSMID");
  names.erase("SR_VIRTUALSMID");
  EXPECT_EQ(cxt.__instrument_get_smid(r, nb, pools), PV_FAILED_INVALID_INPUT);
  names["SR_VIRTUALSMID"] = saved;
  EXPECT_EQ(cxt.output_instructions.size(), before);
  EXPECT_EQ(nb, before);
}

TEST(ReusePools, LiveSetsInFlightLoadsAndZeroRegistersStayOut) {
  auto def = probe_kernel();
  ASSERT_NE(def, nullptr);
  ASSERT_GE(def->list_instructions.size(), 3u);
  // nvcc's first instruction loads R1 (the stack pointer) without a scoreboard.
  ASSERT_EQ(def->list_instructions[0]->get_def()->name, "ldc__RaNonRZ");
  def->list_instructions[1]->map_register_set_OUT["general"] = {0, 5};
  def->list_instructions[2]->map_register_set_IN["general"] = {4};
  def->list_instructions[2]->map_register_set_IN["uniform_general"] = {0};
  Rig rig(std::move(def));
  rig.cxt.idx_origin_instruction = 2;
  pools_t pools;
  ASSERT_EQ(rig.cxt.__helper_reg_reused_begin(pools), PV_SUCCESS);
  for (uint64_t taken : {0u, 1u, 4u, 5u, 255u}) EXPECT_EQ(pools["general"].count(taken), 0u) << taken;
  EXPECT_EQ(pools["general"].count(2), 1u);
  EXPECT_EQ(pools["uniform_general"].count(0), 0u);
  EXPECT_EQ(pools["uniform_general"].count(63), 0u);
  EXPECT_EQ(pools["uniform_general"].count(62), 1u);
  uint64_t low = 0, high = 0, one = 0;
  ASSERT_EQ(rig.cxt.__alloc_reg("general", pools, one), PV_SUCCESS);
  EXPECT_EQ(one, 2u);
  ASSERT_EQ(rig.cxt.__alloc_reg_pair("general", pools, low, high), PV_SUCCESS);
  EXPECT_EQ(low % 2, 0u);
  EXPECT_EQ(high, low + 1);

  // Past the end, and before the liveness is known.
  rig.cxt.idx_origin_instruction = rig.def->list_instructions.size();
  EXPECT_EQ(rig.cxt.__helper_reg_reused_begin(pools), PV_FAILED_INVALID_INPUT);
  rig.cxt.idx_origin_instruction = 1;
  rig.def->is_register_liveness_parsed = false;
  EXPECT_EQ(rig.cxt.__helper_reg_reused_begin(pools), PV_FAILED_NOT_READY);
  EXPECT_TRUE(pools.empty());
}

// R1 is the stack pointer: never lent, also where it is not live and no load in flight writes
// it.
TEST(ReusePools, StackPointerIsNeverLent) {
  auto def = probe_kernel();
  ASSERT_NE(def, nullptr);
  PVOperand* scoreboard = def->list_instructions[0]->map_modifiers.at("dst_wr_sb");
  scoreboard->value.u64 = 0;
  scoreboard->has_value = 1;
  def->list_instructions[1]->map_register_set_OUT["general"] = {};
  def->list_instructions[2]->map_register_set_IN["general"] = {};
  Rig rig(std::move(def));
  rig.cxt.idx_origin_instruction = 2;
  pools_t pools;
  ASSERT_EQ(rig.cxt.__helper_reg_reused_begin(pools), PV_SUCCESS);
  EXPECT_EQ(pools["general"].count(1), 0u);
  EXPECT_EQ(pools["general"].count(0), 1u);
  uint64_t low = 0, high = 0;
  ASSERT_EQ(rig.cxt.__alloc_reg_pair("general", pools, low, high), PV_SUCCESS);
  EXPECT_EQ(low, 2u) << "R0 alone makes no pair";
}

// The general pool reaches past the kernel's count up to what the rewrite may raise it to (64,
// which any block shape launches with), never past a count above that, nor past the smallest
// budget a warp switches to.
TEST(ReusePools, GeneralPoolEndsWhereTheKernelCanOwnTheRegisters) {
  struct case_t {
    uint32_t count;
    int64_t budget;  // the USETMAXREG count, or -1 for none
    int64_t last;    // the highest id of the pool, or -1 for no pool
  };
  const case_t cases[] = {{32, -1, 63}, {72, -1, 71}, {32, 24, 23}, {0, -1, -1}};
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << ", budget " << c.budget);
    auto def = probe_kernel();
    ASSERT_NE(def, nullptr);
    def->nb_reg_per_thread = c.count;
    if (c.budget >= 0) {
      PVInstruction* budget = nullptr;
      ASSERT_EQ(sm90_set()->create_instruction("usetmaxreg_dealloc__I_I", {{{"Sb", "", ""}, uint64_t(c.budget)}}, {},
                                               {}, {}, {}, budget),
                PV_SUCCESS);
      def->list_instructions.push_back(budget);
    }
    Rig rig(std::move(def));
    rig.cxt.idx_origin_instruction = 2;
    pools_t pools;
    ASSERT_EQ(rig.cxt.__helper_reg_reused_begin(pools), PV_SUCCESS);
    if (c.last < 0) {
      EXPECT_EQ(pools.count("general"), 0u);
    } else {
      ASSERT_FALSE(pools["general"].empty());
      EXPECT_EQ(*pools["general"].rbegin(), uint64_t(c.last));
    }
  }
}

// A register past what the kernel names joins the accounting quietly, so the highest id (and
// with it the rewritten register count) covers it; one the kernel could not own is refused.
TEST_F(Snippets, LentRegistersAreCountedAndOthersRefused) {
  TestCxt& cxt = rig->cxt;
  pools["general"] = {40};
  reg_t smid;
  testing::internal::CaptureStderr();
  ASSERT_EQ(cxt.__instrument_get_smid(smid, nb, pools), PV_SUCCESS);
  const std::string reports = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reports.find("failed to record"), std::string::npos) << reports;
  EXPECT_EQ(smid, (reg_t{"general", 40}));
  uint64_t highest = 0;
  ASSERT_EQ(cxt._reg_alloc_cxt->get_max_reg_id("general", highest, true), PV_SUCCESS);
  EXPECT_EQ(highest, 40u);
  EXPECT_EQ(cxt._reg_alloc_cxt->get_nb_extra_reg("general"), 1u);

  const size_t before = cxt.output_instructions.size();
  for (reg_t outside : {reg_t{"general", 64}, reg_t{"general", 255}}) {
    EXPECT_EQ(cxt.__instrument_shl_RuIR(outside, smid, 5, nb, pools), PV_FAILED_INVALID_INPUT) << outside.second;
  }
  EXPECT_EQ(cxt.output_instructions.size(), before);
}

TEST(InstrumentCxt, SerializeListsOriginAndOutputWithHexPcs) {
  auto def = probe_kernel();
  ASSERT_NE(def, nullptr);
  Rig rig(std::move(def));
  nlohmann::json before = rig.cxt.serialize();
  const auto& origin = before["map_trace_result"]["sass_analysis"]["list_origin_instructions"];
  ASSERT_GT(origin.size(), 10u);
  EXPECT_EQ(origin[0]["pc"], "0");
  EXPECT_EQ(origin[10]["pc"], "A0");
  EXPECT_TRUE(before["map_trace_result"]["sass_analysis"]["list_output_instructions"].empty());
  uint64_t nb = 0;
  ASSERT_EQ(rig.cxt.__instrument_begin(nb), PV_SUCCESS);
  EXPECT_EQ(rig.cxt.output_instructions.front(), rig.def->list_instructions.front());
  EXPECT_EQ(nb, 1u);
  EXPECT_EQ(rig.cxt.__instrument_begin(nb), PV_FAILED_INVALID_INPUT);  // begun already
  rig.cxt.set_trace_result("task", "count", 3);
  nlohmann::json after = rig.cxt.serialize();
  EXPECT_EQ(after, rig.cxt.serialize());
  EXPECT_EQ(after["map_trace_result"]["task"]["count"], 3);
  EXPECT_EQ(after["map_trace_result"]["sass_analysis"].size(), 3u);

  // A kernel without instructions is refused.
  Rig empty(std::make_unique<TestKernelDef>());
  nb = 0;
  EXPECT_EQ(empty.cxt.__instrument_begin(nb), PV_FAILED_INVALID_INPUT);
  EXPECT_TRUE(empty.cxt.output_instructions.empty());
}

}  // namespace
