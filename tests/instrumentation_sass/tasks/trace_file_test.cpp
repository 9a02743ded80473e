// The trace file of the measuring tasks as a host under limits sees it: past a file-size limit
// collect() refuses instead of the host being ended by SIGXFSZ, and never leaves a part of the
// file under its name; when memory runs out it answers with a code, and the memory it takes
// follows the trace buffer, not the text of every thread's result.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fenn/cuda_impl/instrumentation_sass/trace_buffer.h"
#include "support/limited_child.h"
#include "task_kit.h"

namespace {

using namespace task_kit;
namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(TraceFile, AFileSizeLimitIsARefusalNeverASignal) {
  ASSERT_NE(sm90(), nullptr);
  PVKernelDef_CUDA_SASS* def = kernels().kernel("probe");
  ASSERT_NE(def, nullptr);
  // 128 results take some 16 KiB of text.
  constexpr rlim_t kLimit = 4096;
  for (const char* task : {"trace_dmem_cycle", "count_control_flow"}) {
    SCOPED_TRACE(task);
    pv_test::CudaStandIn cuda;
    PrivateDir private_dir;
    Launch launch(def, task);
    ASSERT_NE(launch.cxt, nullptr);
    ASSERT_EQ(launch.cxt->adopt(), PV_SUCCESS);
    const pv_test::child_outcome_t child =
        pv_test::run_limited(RLIMIT_FSIZE, kLimit, [&] { return launch.cxt->collect(); });
    ASSERT_TRUE(child.exited) << "ended by signal " << child.status << "\n" << child.report;
    EXPECT_EQ(child.status, PV_FAILED) << child.report;
    EXPECT_NE(child.report.find("more than the file-size limit (RLIMIT_FSIZE) of 0x1000 bytes"), std::string::npos)
        << child.report;
    EXPECT_NE(child.report.find("failed to export register trace"), std::string::npos) << child.report;
    // Neither the file nor a part of it under another name.
    EXPECT_EQ(names_in(private_dir.dir / "pivane"), std::vector<std::string>{});
    // The host's own try, without the limit, writes it whole.
    ASSERT_EQ(launch.cxt->collect(), PV_SUCCESS);
    EXPECT_EQ(read_text(private_dir.trace_file(def->mangled_prototype)),
              expected_trace(def->mangled_prototype, 128, {}));
  }
}

// 2^18 threads, an 8 MiB buffer: their results as one JSON tree took some 200 MiB.
TEST(TraceFile, RunningOutOfMemoryIsAnErrorAndTheTextIsWrittenInPieces) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address-space limit needs a build without AddressSanitizer";
#endif
  ASSERT_NE(sm90(), nullptr);
  PVKernelDef_CUDA_SASS* def = kernels().kernel("probe");
  ASSERT_NE(def, nullptr);
  pv_test::CudaStandIn cuda;
  PrivateDir private_dir;
  Launch launch(def, "trace_dmem_cycle", 4096, 64);
  ASSERT_NE(launch.cxt, nullptr);
  ASSERT_EQ(launch.cxt->adopt(), PV_SUCCESS);
  const fs::path file = private_dir.trace_file(def->mangled_prototype);
  struct row_t {
    uint64_t above_mib;  // the address space the child may take beyond what it holds
    pv_retval_t retval;
  };
  // Too little for a copy of the buffer; room for it and the pieces of text.
  for (const row_t& row : {row_t{4, PV_FAILED}, row_t{32, PV_SUCCESS}}) {
    SCOPED_TRACE(std::to_string(row.above_mib) + " MiB");
    const rlim_t limit = pv_test::address_space_size() + (row.above_mib << 20);
    const pv_test::child_outcome_t child =
        pv_test::run_limited(RLIMIT_AS, limit, [&] { return launch.cxt->collect(); });
    ASSERT_TRUE(child.exited) << "ended by signal " << child.status << "\n" << child.report;
    EXPECT_EQ(child.status, row.retval) << child.report;
    if (row.retval != PV_SUCCESS) {
      EXPECT_NE(child.report.find("out of memory while collecting the trace results"), std::string::npos)
          << child.report;
      EXPECT_EQ(names_in(private_dir.dir / "pivane"), std::vector<std::string>{});
      continue;
    }
    const std::string text = read_text(file);
    const std::string last = "\"thread_id\": 262143\n        }\n    ],\n    \"sm_clock_rate\": 1980000\n}";
    ASSERT_GE(text.size(), last.size());
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
  }
  // The children collected from copies: the buffer is still the host's.
  pv_trace_buffer_discard(*launch.cxt);
}

}  // namespace
