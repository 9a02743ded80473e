// trace_dmem_cycle on a kernel that nvcc made: the snippets around pcs 0xF0 and 0x100 run for
// chosen threads as a launch would run them, and the trace file holds exactly the timer values
// those threads read; refusals of spans and launches that cannot be measured safely.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "fenn/cuda_impl/instrumentation_sass/trace_buffer.h"
#include "task_kit.h"

namespace {

using namespace task_kit;

// probe(float*, const float*, int): the added pointer follows at 0x228.
constexpr uint64_t kProbeBufferParam = 0x228;

TEST(TraceDmemCycle, StandInRunGivesTheTimersOfEachThread) {
  ASSERT_NE(sm90(), nullptr);
  PVKernelDef_CUDA_SASS* def = kernels().kernel("probe");
  ASSERT_NE(def, nullptr);
  ASSERT_GT(def->list_instructions.size(), 18u);
  pv_test::CudaStandIn cuda;
  PrivateDir private_dir;
  Launch launch(def, "trace_dmem_cycle");
  ASSERT_NE(launch.cxt, nullptr);
  PVInstrumentCxt_CUDA& cxt = *launch.cxt;
  ASSERT_EQ(cxt.adopt(), PV_SUCCESS);

  EXPECT_EQ(cxt.size_extra_dmem, 128u * 32);
  EXPECT_EQ(cxt.extra_param_sizes, std::vector<uint32_t>{8});
  EXPECT_EQ(cxt.extra_param_values, std::vector<uint64_t>{reinterpret_cast<uint64_t>(cxt.extra_dmem)});
  size_t available = 0;
  const uint8_t* buffer = cuda.device_bytes(cxt.extra_dmem, &available);
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(available, 4096u);
  EXPECT_EQ(std::count(buffer, buffer + available, 0), 4096);

  // Two snippets: before origin 15 (pc 0xF0) and after origin 16 (pc 0x100).
  auto found = snippets(cxt);
  ASSERT_EQ(found.size(), 2u);
  ASSERT_EQ(found.count(15), 1u);
  ASSERT_EQ(found.count(17), 1u);
  std::vector<std::string> hazards = pv_test::check_hazards(hazard_items(cxt, *def));
  EXPECT_TRUE(hazards.empty()) << testing::PrintToString(hazards);
  // Nothing the begin snippet holds for the end snippet is written by the measured
  // instructions in between.
  std::set<pv_test::sass_reg_t> held;
  for (PVInstruction* instruction : found[15]) {
    for (const auto& reg : pv_test::footprint_of(instruction).writes) held.insert(reg);
  }
  for (uint64_t k : {15u, 16u}) {
    for (const auto& [cls, operands] : def->list_instructions[k]->map_register_operands) {
      for (const PVOperand* operand : operands) {
        if (operand->get_def()->optype.find('w') == std::string::npos) continue;
        EXPECT_EQ(held.count({cls, operand->value.u64}), 0u) << "origin " << k << " writes " << cls << operand->value.u64;
      }
    }
  }

  // Chosen threads of both blocks run the snippets; the others never reach them.
  std::map<uint64_t, record_t> records;
  for (uint64_t index : {0u, 5u, 63u, 64u, 127u}) {
    Thread thread(cuda, cxt, kProbeBufferParam, launch, index);
    const uint64_t begin = 0x1000'0000'0000ull + index * 1000;
    const uint64_t end = begin + 77 + index;
    thread.run(found[15], begin);
    thread.run(found[17], end);
    EXPECT_EQ(thread.nb_bytes_stored(), 16u);
    records[index] = {0, begin, end};
  }
  ASSERT_EQ(cxt.collect(), PV_SUCCESS);
  EXPECT_EQ(cxt.extra_dmem, nullptr);
  EXPECT_EQ(cuda.nb_live_allocations(), 0u);
  const auto file = private_dir.trace_file(def->mangled_prototype);
  EXPECT_EQ(read_text(file), expected_trace(def->mangled_prototype, 128, records));
  struct stat status {};
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // Nothing left to collect.
  EXPECT_EQ(cxt.collect(), PV_FAILED_NOT_READY);
  EXPECT_EQ(cuda.nb_calls(pv_test::cuda_call_t::free), 1u);
}

TEST(TraceDmemCycle, SpansAndLaunchesThatCannotBeMeasuredAreRefused) {
  ASSERT_NE(sm90(), nullptr);
  pv_test::CudaStandIn cuda;
  // n instructions, NOPs but for one, an EXIT last.
  enum special_t { none, branch_to_16, guarded_exit_at_15, branch_at_16 };
  struct case_t {
    const char* what;
    size_t n;
    special_t special;
    pv_retval_t expected;
  };
  const case_t cases[] = {
      // Shorter than the first point: nothing inserted, a buffer of zeros.
      {"15 instructions", 15, none, PV_SUCCESS},
      // The end point would follow the last instruction, or the last instruction would be measured.
      {"16 instructions", 16, none, PV_FAILED_INVALID_INPUT},
      {"17 instructions", 17, none, PV_FAILED_INVALID_INPUT},
      {"branch into the middle", 20, branch_to_16, PV_FAILED_INVALID_INPUT},
      {"guarded exit inside", 20, guarded_exit_at_15, PV_FAILED_INVALID_INPUT},
      {"branch inside", 20, branch_at_16, PV_FAILED_INVALID_INPUT},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PVInstruction*> words;
    for (size_t i = 0; i + 1 < c.n; ++i) {
      words.push_back(i == 0                                       ? registers()
                      : c.special == branch_to_16 && i == 2         ? bra(2, 16, 0)
                      : c.special == guarded_exit_at_15 && i == 15 ? exit_(0)
                      : c.special == branch_at_16 && i == 16       ? bra(16, 18, 0)
                                                                   : nop());
    }
    words.push_back(exit_());
    auto def = kernel_of_words(words);
    Launch launch(def.get(), "trace_dmem_cycle");
    EXPECT_EQ(launch.cxt->adopt(), c.expected);
    if (c.expected == PV_SUCCESS) {
      EXPECT_EQ(launch.cxt->output_instructions, def->list_instructions);
      EXPECT_NE(launch.cxt->extra_dmem, nullptr);
      pv_trace_buffer_discard(*launch.cxt);
    } else {
      EXPECT_EQ(launch.cxt->extra_dmem, nullptr);
      EXPECT_TRUE(launch.cxt->extra_param_sizes.empty());
    }
  }
  EXPECT_EQ(cuda.nb_live_allocations(), 0u);

  // Branches to the first point run the begin snippet; to the instruction after the second
  // they skip the end snippet.
  std::vector<PVInstruction*> words;
  for (int i = 0; i < 20; ++i) {
    words.push_back(i == 0 ? registers() : i == 2 ? bra(2, 15, 0) : i == 3 ? bra(3, 17, 1) : i == 19 ? exit_() : nop());
  }
  auto def = kernel_of_words(words);
  Launch launch(def.get(), "trace_dmem_cycle");
  ASSERT_EQ(launch.cxt->adopt(), PV_SUCCESS);
  auto found = snippets(*launch.cxt);
  std::vector<std::unique_ptr<PVInstruction>> keep;
  std::vector<PVInstruction*> output = instr_kit::redecode(launch.cxt->output_instructions, keep);
  auto index_of = [&](PVInstruction* instruction) {
    return std::find(launch.cxt->output_instructions.begin(), launch.cxt->output_instructions.end(), instruction) -
           launch.cxt->output_instructions.begin();
  };
  auto target_of = [&](int64_t j) { return j + 1 + static_cast<int64_t>(output[j]->map_operands.at("sImm")->value.s64) / 16; };
  EXPECT_EQ(target_of(2), index_of(found[15].front()));
  EXPECT_EQ(target_of(3), index_of(def->list_instructions[17]));
  pv_trace_buffer_discard(*launch.cxt);
}

TEST(TraceDmemCycle, RegistersHeldOverTheSpanSurviveItsInstructions) {
  ASSERT_NE(sm90(), nullptr);
  pv_test::CudaStandIn cuda;
  // The measured instructions write R4 and R5, which nothing reads afterwards: free at both
  // points, yet not free over the span.
  std::vector<PVInstruction*> words;
  const uint64_t tid_x = instr_kit::sm90_set()->map_special_registers_name2id.at("SR_TID.X");
  for (int i = 0; i < 20; ++i) {
    words.push_back(i == 15 || i == 16 ? make("s2r_", {{{"Pg", "", ""}, 7}, {{"Rd", "", ""}, 4u + (i - 15)}, {{"SRa", "", ""}, tid_x}})
                    : i == 19           ? exit_()
                    : i == 0            ? registers()
                                        : nop());
  }
  auto def = kernel_of_words(words);
  Launch launch(def.get(), "trace_dmem_cycle");
  ASSERT_EQ(launch.cxt->adopt(), PV_SUCCESS);
  auto found = snippets(*launch.cxt);
  ASSERT_EQ(found.count(15), 1u);
  for (PVInstruction* instruction : found[15]) {
    for (const auto& reg : pv_test::footprint_of(instruction).writes) {
      EXPECT_FALSE(reg.cls == "general" && (reg.id == 4 || reg.id == 5)) << pv_test::reg_text(reg);
    }
  }
  pv_trace_buffer_discard(*launch.cxt);
}

TEST(TraceDmemCycle, ThreadCountsTheRecordOffsetCannotHoldAreRefused) {
  ASSERT_NE(sm90(), nullptr);
  PVKernelDef_CUDA_SASS* def = kernels().kernel("probe");
  ASSERT_NE(def, nullptr);
  pv_test::CudaStandIn cuda;
  struct case_t {
    uint32_t grid[3], block[3];
  };
  // No thread; 2^27 + 1024 threads (the last record lies past 4 GiB); 2^32 threads, which a
  // 32-bit product wraps to 0.
  for (const case_t& c : {case_t{{0, 1, 1}, {64, 1, 1}}, case_t{{131073, 1, 1}, {1024, 1, 1}},
                          case_t{{65536, 65536, 1}, {1, 1, 1}}}) {
    Launch launch(def, "trace_dmem_cycle");
    launch.kernel.grid_dim_x = c.grid[0], launch.kernel.grid_dim_y = c.grid[1], launch.kernel.grid_dim_z = c.grid[2];
    launch.kernel.block_dim_x = c.block[0], launch.kernel.block_dim_y = c.block[1], launch.kernel.block_dim_z = c.block[2];
    EXPECT_EQ(launch.cxt->adopt(), PV_FAILED_INVALID_INPUT) << c.grid[0] << "x" << c.grid[1] << "x" << c.block[0];
    EXPECT_TRUE(launch.cxt->output_instructions.empty());
  }
  EXPECT_EQ(cuda.nb_calls(pv_test::cuda_call_t::malloc), 0u);
}

}  // namespace

namespace {

using namespace task_kit;

std::unique_ptr<PVKernelDef_CUDA_SASS> short_kernel() {
  std::vector<PVInstruction*> words;
  words.push_back(registers());
  for (int i = 0; i < 3; ++i) words.push_back(nop());
  words.push_back(exit_());
  return kernel_of_words(words);
}

TEST(TraceBuffer, AdoptLeavesNoBufferBehindAndCollectNeedsOne) {
  ASSERT_NE(sm90(), nullptr);
  auto def = short_kernel();
  pv_test::CudaStandIn cuda;
  PrivateDir private_dir;
  {
    // A failed clear frees what was allocated.
    Launch launch(def.get(), "trace_dmem_cycle");
    cuda.fail(pv_test::cuda_call_t::memset, 700);
    EXPECT_EQ(launch.cxt->adopt(), PV_FAILED_SDK);
    cuda.fail(pv_test::cuda_call_t::memset, 0);
    EXPECT_EQ(launch.cxt->extra_dmem, nullptr);
    EXPECT_TRUE(launch.cxt->extra_param_values.empty());
    EXPECT_EQ(cuda.nb_live_allocations(), 0u);
    EXPECT_EQ(launch.cxt->collect(), PV_FAILED_NOT_READY);
  }
  Launch launch(def.get(), "trace_dmem_cycle");
  EXPECT_EQ(launch.cxt->collect(), PV_FAILED_NOT_READY);  // before adopt()
  ASSERT_EQ(launch.cxt->adopt(), PV_SUCCESS);
  void* const buffer = launch.cxt->extra_dmem;
  // A second adopt() would rebuild the list and take a second buffer.
  EXPECT_EQ(launch.cxt->adopt(), PV_FAILED_ALREADY_EXIST);
  EXPECT_EQ(cuda.nb_live_allocations(), 1u);

  // Failures before the file is written keep the buffer for another try.
  cuda.fail(pv_test::cuda_call_t::memcpy, 700);
  EXPECT_EQ(launch.cxt->collect(), PV_FAILED_SDK);
  cuda.fail(pv_test::cuda_call_t::memcpy, 0);
  cuda.set_no_context(true);
  EXPECT_EQ(launch.cxt->collect(), PV_FAILED_SDK);
  cuda.set_no_context(false);
  // The private folder is refused when something else holds its name.
  pv_test::write_file(private_dir.dir / "pivane", std::string("not a folder"));
  EXPECT_EQ(launch.cxt->collect(), PV_FAILED);
  EXPECT_EQ(launch.cxt->extra_dmem, buffer);
  std::filesystem::remove(private_dir.dir / "pivane");
  EXPECT_FALSE(std::filesystem::exists(private_dir.trace_file(def->mangled_prototype)));

  ASSERT_EQ(launch.cxt->collect(), PV_SUCCESS);
  EXPECT_EQ(launch.cxt->extra_dmem, nullptr);
  EXPECT_EQ(cuda.nb_live_allocations(), 0u);
  EXPECT_EQ(read_text(private_dir.trace_file(def->mangled_prototype)), expected_trace(def->mangled_prototype, 128, {}));
  EXPECT_EQ(launch.cxt->collect(), PV_FAILED_NOT_READY);
  EXPECT_EQ(cuda.nb_calls(pv_test::cuda_call_t::free), 2u);  // the failed adopt's and this one
}

}  // namespace
