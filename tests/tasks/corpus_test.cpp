// Every kernel of the sm_90 corpus, and a sample of the CUDA libraries' sm_90 kernels, under both
// instrumenting tasks: adopt() succeeds with code the hazard checker finds clean and whose
// words read back, or refuses the kernel with a code and leaves no buffer. The refusals are
// listed in the test's output.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "fenn/cuda_impl/instrumentation_sass/trace_buffer.h"
#include "support/fatbin_file.h"
#include "task_kit.h"

namespace {

using namespace task_kit;
namespace fs = std::filesystem;

// instrumented counts pairs of kernel and task. refused has a line for each refused pair, but a
// single line for a kernel that fails before the tasks are tried.
struct tally_t {
  size_t instrumented = 0;
  std::vector<std::string> refused;
};

// Tries both tasks on up to max_kernels kernels of the cubin and adds the outcomes to tally. A
// refusal is a valid result, as long as its code is an expected one and no buffer is left. The
// checks are nonfatal, so one bad kernel does not hide the next.
void instrument_all(Cubin& cubin, const std::string& origin, tally_t& tally, size_t max_kernels = SIZE_MAX) {
  pv_test::CudaStandIn cuda;
  size_t taken = 0;
  for (auto& [name, base] : cubin.defs) {
    // The comparison uses the count before the increment: with a limit of 8, kernels 0 to 7 pass
    // and the ninth ends the loop. Refused kernels use up the limit too.
    if (taken++ == max_kernels) break;
    auto* def = static_cast<PVKernelDef_CUDA_SASS*>(base);
    // Liveness is parsed only once the graph has parsed, because || stops at the first failure.
    if (def->parse_cfg() != PV_SUCCESS || def->parse_register_liveness() != PV_SUCCESS) {
      tally.refused.push_back(origin + " " + name + ": no complete graph (indirect transfers)");
      continue;
    }
    for (const char* task : {"trace_dmem_cycle", "count_control_flow"}) {
      SCOPED_TRACE(origin + " " + name + " " + task);
      // A new launch for each task on the same kernel definition, destroyed at the end of the
      // pass.
      Launch launch(def, task);
      const pv_retval_t retval = launch.cxt->adopt();
      if (retval != PV_SUCCESS) {
        EXPECT_TRUE(retval == PV_FAILED_INVALID_INPUT || retval == PV_FAILED) << retval;
        EXPECT_EQ(launch.cxt->extra_dmem, nullptr);
        tally.refused.push_back(origin + " " + name + " " + task + ": " + pv_retval_str(retval));
        continue;
      }
      ++tally.instrumented;
      std::vector<std::string> hazards = pv_test::check_hazards(hazard_items(*launch.cxt, *def));
      EXPECT_TRUE(hazards.empty()) << testing::PrintToString(hazards);
      std::vector<std::unique_ptr<PVInstruction>> keep;
      EXPECT_EQ(instr_kit::redecode(launch.cxt->output_instructions, keep).size(), launch.cxt->output_instructions.size());
      // Every origin instruction (or its re-targeted copy) once, besides what was inserted.
      EXPECT_EQ(launch.cxt->output_instructions.size(),
                def->list_instructions.size() + launch.cxt->inserted_instruction_pcs.size());
      // Ends the launch's use of its trace buffer; a buffer kept past this point would show in the
      // allocation count below.
      pv_trace_buffer_discard(*launch.cxt);
    }
  }
  // Checked after the loop, when all launches are gone, so it covers refused and successful ones
  // alike.
  EXPECT_EQ(cuda.nb_live_allocations(), 0u);
}

void print(const char* what, const tally_t& tally) {
  std::cout << what << ": " << tally.instrumented << " instrumented, " << tally.refused.size() << " refused\n";
  for (const std::string& line : tally.refused) std::cout << "  refused " << line << "\n";
}

TEST(TaskCorpus, EveryCorpusKernelIsInstrumentedOrRefused) {
  ASSERT_NE(sm90(), nullptr);
  tally_t tally;
  std::vector<fs::path> sources;
  for (const auto& entry : fs::directory_iterator(fs::path(PV_TEST_SOURCE_DIR) / "sass90" / "corpus")) {
    if (entry.path().extension() == ".cu") sources.push_back(entry.path());
  }
  // Directory order is unspecified; sorting keeps the printed refusals in the same order from run
  // to run.
  std::sort(sources.begin(), sources.end());
  ASSERT_FALSE(sources.empty());
  for (const fs::path& source : sources) {
    // Sources with _sm90a in their name are compiled for sm_90a, the others for plain sm_90.
    const bool only_90a = source.filename().string().find("_sm90a") != std::string::npos;
    Cubin cubin(sm90_kit::read_text(source), {"-cubin", only_90a ? "-arch=sm_90a" : "-arch=sm_90"});
    ASSERT_FALSE(cubin.defs.empty()) << source;
    instrument_all(cubin, source.filename().string(), tally);
  }
  print("corpus", tally);
  // A kernel that passes both tasks adds two to the left side, while one without a complete graph
  // adds only one to the right.
  EXPECT_GT(tally.instrumented, tally.refused.size());
}

TEST(TaskCorpus, LibraryKernelsAreInstrumentedOrRefused) {
  ASSERT_NE(sm90(), nullptr);
  const std::vector<std::string> stems = {"libcublas.so.", "libcublasLt.so.", "libnccl.so.", "libcurand.so."};
  std::vector<fs::path> libraries = pv_test::cuda_libraries(stems);
  // Each stem must yield one library, so a missing one fails the test rather than shrinking the
  // sample.
  ASSERT_EQ(libraries.size(), stems.size()) << "the CUDA libraries beside nvcc";
  tally_t tally;
  for (const fs::path& library : libraries) {
    pv_test::FatbinFile file(library);
    ASSERT_TRUE(file.error().empty()) << file.error();
    for (const pv_test::FatbinFile::entry_t& e : file.entries()) {
      if (e.entry.kind != PV_CUDA_FATBIN_KIND_ELF || e.entry.arch != 90) continue;
      // The first sm_90 cubin of each library, its first eight kernels.
      Cubin cubin(file.content(e));
      instrument_all(cubin, library.filename().string(), tally, 8);
      // Stops at the first matching entry, even if its kernels are all refused. A library without
      // such an entry adds nothing to the tally.
      break;
    }
  }
  print("libraries", tally);
  EXPECT_GT(tally.instrumented, 0u);
}

}  // namespace
