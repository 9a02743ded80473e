// count_control_flow on kernels that nvcc made: the entry snippet and the exit snippets run for
// chosen threads, each thread leaving through one EXIT under the predicate values that make it
// take that EXIT; the trace file holds exactly their SM ids and timers. An EXIT under a negated
// predicate, branches to an EXIT, kernels the entry snippet cannot follow, and the
// trace_control_flow task.

#include <gtest/gtest.h>

#include "fenn/cuda_impl/instrumentation_sass/kernel_facts.h"
#include "fenn/cuda_impl/instrumentation_sass/trace_buffer.h"
#include "support/sass_view.h"
#include "task_kit.h"

namespace {

using namespace task_kit;


std::vector<uint64_t> exit_indexes(const PVKernelDef& def) {
  std::vector<uint64_t> found;
  for (uint64_t k = 0; k < def.list_instructions.size(); ++k) {
    if (def.list_instructions[k]->get_def()->name.rfind("exit", 0) == 0) found.push_back(k);
  }
  return found;
}

struct guard_t {
  uint64_t pg, pg_not;
};

guard_t guard_of(const PVInstruction* instruction) {
  return {pv_test::value_of(instruction, "Pg").value(), pv_test::value_of(instruction, "Pg@not").value()};
}

// Runs the launch's snippets for chosen threads: thread i leaves through the EXIT chosen[i];
// every EXIT snippet before it runs with the guard false (the thread passes by), its own with
// the guard true. Returns the records the trace file must show.
std::map<uint64_t, record_t> run_threads(pv_test::CudaStandIn& cuda, Launch& launch, const PVKernelDef& def,
                                         uint64_t param_address, const std::map<uint64_t, size_t>& chosen) {
  const PVInstrumentCxt_CUDA& cxt = *launch.cxt;
  auto found = snippets(cxt);
  const std::vector<uint64_t> exits = exit_indexes(def);
  std::map<uint64_t, record_t> records;
  for (const auto& [index, exit_taken] : chosen) {
    SCOPED_TRACE("thread " + std::to_string(index) + " exits at origin " + std::to_string(exits[exit_taken]));
    Thread thread(cuda, cxt, param_address, launch, index);
    const record_t record{index % 132, 0x2000'0000ull + index * 10, 0x2000'0000ull + index * 10 + 500 + index};
    thread.run(found[1], record.begin, record.smid);
    EXPECT_EQ(thread.nb_bytes_stored(), 12u);  // SM id and start
    for (size_t e = 0; e <= exit_taken; ++e) {
      const guard_t guard = guard_of(def.list_instructions[exits[e]]);
      const bool takes = e == exit_taken;
      // The guard predicate's value that makes the EXIT run (PT always does).
      if (guard.pg != 7) thread.machine().set_p(guard.pg, takes != (guard.pg_not != 0));
      const size_t before = thread.nb_bytes_stored();
      thread.run(found[exits[e]], record.end + e);
      EXPECT_EQ(thread.nb_bytes_stored() - before, takes ? 8u : 0u) << "EXIT at origin " << exits[e];
    }
    records[index] = {record.smid, record.begin, record.end + exit_taken};
  }
  return records;
}

TEST(CountControlFlow, StandInRunGivesEachThreadItsStartAndItsExit) {
  ASSERT_NE(sm90(), nullptr);
  struct case_t {
    const char* kernel;
    uint64_t param_address;             // where the added pointer follows the kernel's own
    std::map<uint64_t, size_t> chosen;  // thread -> which EXIT it takes
  };
  // probe: @P0 EXIT (i >= n), EXIT. negexit: @!P0 EXIT (q[i] <= 0), EXIT.
  const case_t cases[] = {
      {"probe", 0x228, {{0, 0}, {1, 1}, {2, 1}, {64, 1}, {127, 0}}},
      {"negexit", 0x228, {{0, 0}, {3, 1}, {70, 0}, {127, 1}}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.kernel);
    PVKernelDef_CUDA_SASS* def = kernels().kernel(c.kernel);
    ASSERT_NE(def, nullptr);
    pv_test::CudaStandIn cuda;
    PrivateDir private_dir;
    Launch launch(def, "count_control_flow");
    ASSERT_EQ(launch.cxt->adopt(), PV_SUCCESS);
    EXPECT_EQ(launch.cxt->extra_param_sizes, std::vector<uint32_t>{8});
    auto found = snippets(*launch.cxt);
    // The entry snippet after origin 0, and one snippet before every EXIT after it.
    std::set<uint64_t> expected_points = {1};
    for (uint64_t k : exit_indexes(*def)) expected_points.insert(k);
    std::set<uint64_t> points;
    for (const auto& [k, list] : found) points.insert(k);
    EXPECT_EQ(points, expected_points);
    std::vector<std::string> hazards = pv_test::check_hazards(hazard_items(*launch.cxt, *def));
    EXPECT_TRUE(hazards.empty()) << testing::PrintToString(hazards);
    // Each exit snippet opens with a branch to its EXIT under the EXIT's guard negated.
    for (uint64_t k : exit_indexes(*def)) {
      const PVInstruction* branch = found[k].front();
      ASSERT_EQ(branch->get_def()->name, "bra__CONV_DIV");
      const guard_t exit_guard = guard_of(def->list_instructions[k]);
      EXPECT_EQ(pv_test::value_of(branch, "Pg"), exit_guard.pg);
      EXPECT_EQ(pv_test::value_of(branch, "Pg@not"), exit_guard.pg_not == 0 ? 1u : 0u);
    }

    std::map<uint64_t, record_t> records = run_threads(cuda, launch, *def, c.param_address, c.chosen);
    ASSERT_EQ(launch.cxt->collect(), PV_SUCCESS);
    EXPECT_EQ(read_text(private_dir.trace_file(def->mangled_prototype)),
              expected_trace(def->mangled_prototype, 128, records));
    EXPECT_EQ(cuda.nb_live_allocations(), 0u);
  }
}

TEST(CountControlFlow, KernelWithoutParametersGetsTheBufferAsItsFirst) {
  ASSERT_NE(sm90(), nullptr);
  PVKernelDef_CUDA_SASS* def = kernels().kernel("no_params");
  ASSERT_NE(def, nullptr);
  ASSERT_TRUE(def->list_param_sizes_reversed.empty());
  pv_test::CudaStandIn cuda;
  PrivateDir private_dir;
  Launch launch(def, "count_control_flow", 1, 32);
  ASSERT_EQ(launch.cxt->adopt(), PV_SUCCESS);
  auto found = snippets(*launch.cxt);
  Thread thread(cuda, *launch.cxt, 0x210, launch, 7);
  thread.run(found[1], 1234, 3);
  thread.run(found[exit_indexes(*def).back()], 5678);
  ASSERT_EQ(launch.cxt->collect(), PV_SUCCESS);
  EXPECT_EQ(read_text(private_dir.trace_file(def->mangled_prototype)),
            expected_trace(def->mangled_prototype, 32, {{7, {3, 1234, 5678}}}));
}

// Where every register of the kernel's count holds a value, the entry snippet borrows past the
// count, and the rewritten cubin carries a count that covers what it borrowed (even, as pairs
// are aligned).
TEST(CountControlFlow, RegistersBorrowedPastTheCountRaiseIt) {
  ASSERT_NE(sm90(), nullptr);
  Cubin cubin(kSource);
  PVKernelDef_CUDA_SASS* def = cubin.kernel("probe");
  ASSERT_NE(def, nullptr);
  const uint32_t count = def->nb_reg_per_thread;
  PVInstruction::register_sets_t::mapped_type all;
  for (uint64_t id = 0; id < count; ++id) all.insert(id);
  def->list_instructions[0]->map_register_set_OUT["general"] = all;
  def->list_instructions[1]->map_register_set_IN["general"] = all;
  pv_test::CudaStandIn cuda;
  Launch launch(def, "count_control_flow");
  ASSERT_EQ(cubin.image.dynamic_instrument(launch.cxt.get()), PV_SUCCESS);
  uint64_t highest = 0;
  auto found = snippets(*launch.cxt);
  for (PVInstruction* instruction : found[1]) {
    for (const auto& [name, operand] : instruction->map_operands) {
      const bool general = operand != nullptr && operand->get_def() != nullptr && operand->get_def()->type == "Register";
      if (general && operand->value.u64 != 255) highest = std::max(highest, operand->value.u64);
    }
  }
  EXPECT_GE(highest, count);
  Cubin again(launch.cxt->instrumented_binary_bytes);
  const auto* parsed = static_cast<const PVKernelDef_CUDA_SASS*>(again.defs.at(def->mangled_prototype));
  EXPECT_EQ(parsed->nb_reg_per_thread, (highest + 2) & ~uint64_t{1});
  pv_trace_buffer_discard(*launch.cxt);
}

TEST(CountControlFlow, BranchesToAnExitLandOnItsSnippet) {
  ASSERT_NE(sm90(), nullptr);
  pv_test::CudaStandIn cuda;
  // 0 S2R R31; 1 @P1 BRA 4; 2 NOP; 3 @P0 EXIT; 4 EXIT; 5 BRA 5.
  auto def = kernel_of_words({registers(), bra(1, 4, 1), nop(), exit_(0), exit_(), bra(5, 5)});
  Launch launch(def.get(), "count_control_flow");
  ASSERT_EQ(launch.cxt->adopt(), PV_SUCCESS);
  auto found = snippets(*launch.cxt);
  ASSERT_EQ(found.count(4), 1u);
  const auto& output = launch.cxt->output_instructions;
  std::vector<std::unique_ptr<PVInstruction>> keep;
  std::vector<PVInstruction*> words = instr_kit::redecode(output, keep);
  auto index_of = [&](const PVInstruction* instruction) { return std::find(output.begin(), output.end(), instruction) - output.begin(); };
  auto target_of = [&](int64_t j) { return j + 1 + static_cast<int64_t>(words[j]->map_operands.at("sImm")->value.s64) / 16; };
  // The kernel's branch to the EXIT reaches the snippet's guarding branch; that branch reaches
  // the EXIT itself; the closing self-loop keeps its target.
  const int64_t kernel_branch = index_of(def->list_instructions[2]) - 1;
  EXPECT_EQ(target_of(kernel_branch), index_of(found[4].front()));
  EXPECT_EQ(target_of(index_of(found[4].front())), index_of(def->list_instructions[4]));
  EXPECT_EQ(target_of(index_of(found[3].front())), index_of(def->list_instructions[3]));
  const int64_t loop = static_cast<int64_t>(output.size()) - 1;
  EXPECT_EQ(target_of(loop), loop);
  pv_trace_buffer_discard(*launch.cxt);
}

TEST(CountControlFlow, KernelsTheSnippetsCannotFollowAreRefused) {
  ASSERT_NE(sm90(), nullptr);
  pv_test::CudaStandIn cuda;
  struct case_t {
    const char* what;
    std::vector<PVInstruction*> (*words)();
  };
  const case_t cases[] = {
      {"one instruction", [] { return std::vector<PVInstruction*>{exit_()}; }},
      {"an EXIT first", [] { return std::vector<PVInstruction*>{exit_(0), nop(), exit_()}; }},
      {"a branch first", [] { return std::vector<PVInstruction*>{bra(0, 2, 0), nop(), exit_()}; }},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.what);
    auto def = kernel_of_words(c.words());
    Launch launch(def.get(), "count_control_flow");
    EXPECT_EQ(launch.cxt->adopt(), PV_FAILED_INVALID_INPUT);
    EXPECT_EQ(launch.cxt->extra_dmem, nullptr);
  }
  EXPECT_EQ(cuda.nb_calls(pv_test::cuda_call_t::malloc), 0u);
}

// @P0 EXIT P1 leaves where both predicates hold: its snippet is skipped by a branch on !P0 and
// one on !P1, both to the EXIT.
TEST(CountControlFlow, ExitWithASecondPredicateIsSkippedWhereEitherFails) {
  ASSERT_NE(sm90(), nullptr);
  pv_test::CudaStandIn cuda;
  // 0 S2R R31; 1 NOP; 2 @!P0 EXIT P1; 3 EXIT.
  auto def = kernel_of_words({registers(), nop(), exit_(0, 1, 1), exit_()});
  Launch launch(def.get(), "count_control_flow");
  ASSERT_EQ(launch.cxt->adopt(), PV_SUCCESS);
  const auto& output = launch.cxt->output_instructions;
  std::vector<std::unique_ptr<PVInstruction>> keep;
  std::vector<PVInstruction*> words = instr_kit::redecode(output, keep);
  auto found = snippets(*launch.cxt);
  ASSERT_GE(found[2].size(), 2u);
  const int64_t exit_index = std::find(output.begin(), output.end(), def->list_instructions[2]) - output.begin();
  const uint64_t expected[2][2] = {{0, 0}, {1, 1}};  // (Pg, Pg@not) of each branch
  for (size_t b = 0; b < 2; ++b) {
    const int64_t j = std::find(output.begin(), output.end(), found[2][b]) - output.begin();
    EXPECT_EQ(words[j]->get_def()->name, "bra__CONV_DIV");
    EXPECT_EQ(pv_test::value_of(words[j], "Pg"), expected[b][0]) << "branch " << b;
    EXPECT_EQ(pv_test::value_of(words[j], "Pg@not"), expected[b][1]) << "branch " << b;
    EXPECT_EQ(pv_test::value_of(words[j], "Pp"), 7u) << "branch " << b;
    EXPECT_EQ(j + 1 + static_cast<int64_t>(words[j]->map_operands.at("sImm")->value.s64) / 16, exit_index);
  }
  EXPECT_EQ(found[3].front()->get_def()->name, "bra__CONV_DIV");
  EXPECT_NE(found[3][1]->get_def()->name, "bra__CONV_DIV") << "an EXIT without a second predicate has one branch";
  pv_trace_buffer_discard(*launch.cxt);
}

// What the points ask of the whole kernel is gathered once: a walk of the kernel per point (for
// every instruction a snippet inserts) made a kernel of 3,000 EXITs take minutes.
TEST(CountControlFlow, TheKernelIsWalkedOnceWhateverTheNumberOfExits) {
  ASSERT_NE(sm90(), nullptr);
  pv_test::CudaStandIn cuda;
  constexpr size_t kNbExits = 200;
  std::vector<PVInstruction*> words{registers(), nop()};
  for (size_t i = 0; i < kNbExits; ++i) words.push_back(exit_(0));
  words.push_back(exit_());
  auto def = kernel_of_words(words);
  Launch launch(def.get(), "count_control_flow");
  const uint64_t before = pv_sass_kernel_walk_steps();
  ASSERT_EQ(launch.cxt->adopt(), PV_SUCCESS);
  const uint64_t steps = pv_sass_kernel_walk_steps() - before;
  EXPECT_EQ(snippets(*launch.cxt).size(), kNbExits + 2);  // the entry's and each EXIT's
  EXPECT_LE(steps, 8 * def->list_instructions.size());
  pv_trace_buffer_discard(*launch.cxt);
}

// A relative call returns to the offset its caller puts in R20: the MOV that sets it follows the
// return site, for calls to a known callee and for calls through a table of device-function
// pointers alike.
TEST(CountControlFlow, CallsReturnWhereTheirReturnSiteWent) {
  ASSERT_NE(sm90(), nullptr);
  pv_test::CudaStandIn cuda;
  Cubin cubin(R"(
typedef int (*fn_t)(int);
__device__ __noinline__ int factorial(int n) { return n <= 1 ? 1 : n * factorial(n - 1); }
__device__ __noinline__ int twice(int n) { return 2 * n; }
__device__ fn_t table[2] = {factorial, twice};
__global__ void recursion(int* o, int n) { o[threadIdx.x] = factorial(n + threadIdx.x); }
__global__ void pointers(int* o, int k) { o[threadIdx.x] = table[k & 1](o[threadIdx.x]); }
)");
  for (const char* kernel : {"recursion", "pointers"}) {
    SCOPED_TRACE(kernel);
    PVKernelDef_CUDA_SASS* def = cubin.kernel(kernel);
    ASSERT_NE(def, nullptr);
    Launch launch(def, "count_control_flow");
    ASSERT_EQ(launch.cxt->adopt(), PV_SUCCESS);
    std::set<uint64_t> inserted;
    for (uint64_t pc : launch.cxt->inserted_instruction_pcs) inserted.insert(pc / 16);
    std::vector<uint64_t> output_of;  // origin index -> output index
    for (uint64_t j = 0; j < launch.cxt->output_instructions.size(); ++j) {
      if (inserted.count(j) == 0) output_of.push_back(j);
    }
    const auto& origin = def->list_instructions;
    ASSERT_EQ(output_of.size(), origin.size());
    size_t nb_calls = 0;
    for (size_t k = 0; k < origin.size(); ++k) {
      if (origin[k]->get_def()->name.rfind("call_rel", 0) != 0) continue;
      ++nb_calls;
      // The MOV of the return site's pc before the call now holds the return site's new pc.
      bool moved = false;
      for (size_t i = k; i-- > 0 && !moved;) {
        auto sb = origin[i]->map_operands.find("Sb");
        if (origin[i]->get_def()->name.rfind("mov", 0) != 0 || sb == origin[i]->map_operands.end() ||
            sb->second->value.u64 != (k + 1) * 16) {
          continue;
        }
        moved = true;
        EXPECT_EQ(pv_test::value_of(launch.cxt->output_instructions[output_of[i]], "Sb"), output_of[k + 1] * 16);
      }
      EXPECT_TRUE(moved) << "call at origin " << k;
    }
    EXPECT_GT(nb_calls, 0u);
    pv_trace_buffer_discard(*launch.cxt);
  }
}

TEST(TraceControlFlow, AdoptHandsTheKernelOverOnceAndCollectsNothing) {
  ASSERT_NE(sm90(), nullptr);
  PVKernelDef_CUDA_SASS* def = kernels().kernel("exits");
  ASSERT_NE(def, nullptr);
  pv_test::CudaStandIn cuda;
  Launch launch(def, "trace_control_flow");
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(launch.cxt->adopt(), PV_SUCCESS);
    EXPECT_EQ(launch.cxt->output_instructions, def->list_instructions);
  }
  EXPECT_TRUE(launch.cxt->extra_param_sizes.empty());
  EXPECT_EQ(launch.cxt->extra_dmem, nullptr);
  EXPECT_EQ(launch.cxt->collect(), PV_SUCCESS);
  nlohmann::json analysis = launch.cxt->serialize()["map_trace_result"]["sass_analysis"];
  EXPECT_EQ(analysis["list_origin_instructions"], analysis["list_output_instructions"]);
  EXPECT_TRUE(analysis["list_instrument_pc"].empty());
  EXPECT_EQ(cuda.nb_calls(pv_test::cuda_call_t::malloc), 0u);
}

TEST(Factory, RegistersTheThreeTasksAndCreatesByName) {
  ASSERT_NE(sm90(), nullptr);
  auto& factory = PVInstrumentCxtFactory::instance();
  std::set<std::string> names;
  for (const auto& [name, creator] : factory.map_creators) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"count_control_flow", "trace_control_flow", "trace_dmem_cycle"}));
  std::unique_ptr<PVInstrumentCxt> first(factory.map_creators.at("trace_dmem_cycle")(nullptr, nullptr));
  std::unique_ptr<PVInstrumentCxt> second(factory.map_creators.at("trace_dmem_cycle")(nullptr, nullptr));
  EXPECT_NE(first, second);
  EXPECT_NE(dynamic_cast<PVInstrumentCxt_CUDA_TraceDmemCycle*>(first.get()), nullptr);
  EXPECT_EQ(first->_task, nullptr);
  EXPECT_EQ(first->_kernel, nullptr);
  std::unique_ptr<PVInstrumentCxt> counting(factory.map_creators.at("count_control_flow")(nullptr, nullptr));
  EXPECT_NE(dynamic_cast<PVInstrumentCxt_CUDA_CountControlFlow*>(counting.get()), nullptr);
  // Without a launch there is nothing to instrument, and no crash.
  EXPECT_NE(first->adopt(), PV_SUCCESS);
  EXPECT_EQ(first->collect(), PV_FAILED_NOT_READY);

  // A later registration under a name replaces its creator.
  factory.register_type<PVInstrumentCxt_CUDA_TraceControlFlow>("trace_dmem_cycle");
  std::unique_ptr<PVInstrumentCxt> replaced(factory.map_creators.at("trace_dmem_cycle")(nullptr, nullptr));
  EXPECT_NE(dynamic_cast<PVInstrumentCxt_CUDA_TraceControlFlow*>(replaced.get()), nullptr);
  EXPECT_EQ(factory.map_creators.size(), 3u);
  pv_register_trace_tasks();
}

}  // namespace
