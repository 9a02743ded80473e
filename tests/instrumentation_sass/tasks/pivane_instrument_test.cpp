// pivane instrument over a cubin that nvcc makes now, through the library loaded as the host
// loads it (its registry of trace tasks included): what it inserts where, the registers it
// takes, the instrumented listing of --dry-run, and its usage errors.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "task_kit.h"

namespace {

namespace fs = std::filesystem;
using namespace task_kit;

std::string pivane_path() { return (fs::path(PV_TEST_BINARY_DIR).parent_path() / "app" / "pivane" / "pivane").string(); }

fs::path probe_cubin() { return pv_test::compile_cuda(kSource, {"-cubin", "-arch=sm_90"}, ".cubin"); }

// Standard output and error apart; the private folder and temporaries under dir.
int run_pivane(const pv_test::TempDir& dir, const std::vector<std::string>& args, std::string& out, std::string& err) {
  std::string script = "TMPDIR=\"" + dir.path().string() + "\" \"$0\" \"$@\" >" + (dir / "out").string() + " 2>" +
                       (dir / "err").string();
  std::vector<std::string> argv{"/bin/sh", "-c", script, pivane_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  int status = pv_test::run(argv);
  out = read_text(dir / "out");
  err = read_text(dir / "err");
  return status;
}

TEST(PivaneInstrument, DryRunShowsTheSnippetsTheirPcsAndRegisters) {
  const std::string cubin = probe_cubin().string();
  struct case_t {
    const char* task;
    std::vector<const char*> lines;  // parts of the lines saying what was inserted where
  };
  const case_t cases[] = {
      {"trace_dmem_cycle", {"inserted at 0x00f0..0x", ", before the instruction at 0x00f0 (now 0x"}},
      {"count_control_flow", {"inserted at 0x0010..0x", ", before the instruction at 0x0010 (now 0x"}},
      {"trace_control_flow", {"instructions, 0 inserted"}},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.task);
    pv_test::TempDir dir;
    std::string out, err;
    ASSERT_EQ(run_pivane(dir, {"instrument", cubin, "--kernel", "_Z5probePfPKfi", "--task", c.task, "--dry-run"}, out, err), 0)
        << err;
    for (const char* line : c.lines) EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    const bool inserts = std::string(c.task) != "trace_control_flow";
    EXPECT_EQ(out.find("registers taken: R") != std::string::npos, inserts) << out;
    EXPECT_EQ(out.find("parameter added: 8 bytes") != std::string::npos, inserts) << out;
    EXPECT_EQ(err.find("debug:"), std::string::npos) << err;
    // The timer's CS2R writes a pair, whose upper half its word does not name: both are taken,
    // and neither is R1, the stack pointer.
    const size_t taken_at = out.find("registers taken: R");
    const std::string taken =
        taken_at == std::string::npos ? "" : out.substr(taken_at, out.find('\n', taken_at) - taken_at) + " ";
    EXPECT_EQ(taken.find(" R1 "), std::string::npos) << taken;
    for (size_t at = out.find("+        CS2R "); at != std::string::npos; at = out.find("+        CS2R ", at + 1)) {
      const size_t rd = out.find("Rd=0x", at);
      ASSERT_NE(rd, std::string::npos);
      const unsigned long low = std::stoul(out.substr(rd + 5, 2), nullptr, 16);
      for (unsigned long id : {low, low + 1}) {
        EXPECT_NE(taken.find(" R" + std::to_string(id) + " "), std::string::npos) << "R" << id << " in " << taken;
      }
    }
    // The listing: inserted instructions marked, kernel instructions with their old pcs.
    EXPECT_NE(out.find("/*0000*/  (0000)  LDC"), std::string::npos) << out;
    EXPECT_EQ(out.find(" +        ") != std::string::npos, inserts) << out;
    // Nothing written: no file besides the captured output.
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 2u);
  }
}

TEST(PivaneInstrument, RefusalsAndUsageErrors) {
  const std::string cubin = probe_cubin().string();
  pv_test::TempDir dir;
  std::string out, err;
  struct case_t {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const case_t cases[] = {
      {{"instrument", cubin, "--kernel", "probe", "--task", "trace_dmem_cycle"}, 2, "usage: pivane instrument"},
      {{"instrument", cubin, "--kernel", "probe", "--task", "trace_dmem_cycle", "--dry-run", "-o", "x"}, 2, "usage"},
      {{"instrument", cubin, "--kernel", "probe", "--task", "no_such_task", "--dry-run"}, 2,
       "no trace task no_such_task; the library has:"},
      {{"instrument", cubin, "--kernel", "no_such_kernel", "--task", "trace_dmem_cycle", "--dry-run"}, 1, "no kernel no_such_kernel"},
      // An EXIT inside the measured span.
      {{"instrument", cubin, "--kernel", "_Z5exitsPiii", "--task", "trace_dmem_cycle", "--dry-run"}, 1,
       "kernel _Z5exitsPiii cannot be instrumented with trace_dmem_cycle"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(run_pivane(dir, c.args, out, err), c.status) << out << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

}  // namespace

namespace {

using namespace task_kit;

TEST(PivaneInstrument, WritesTheRewrittenCubinThatReadsBack) {
  ASSERT_NE(sm90(), nullptr);  // for reading the cubins back here
  const std::string cubin = pv_test::compile_cuda(kSource, {"-cubin", "-arch=sm_90"}, ".cubin").string();
  pv_test::TempDir dir;
  const std::string output = (dir / "probe.traced.cubin").string();
  std::string out, err;
  ASSERT_EQ(run_pivane(dir, {"instrument", cubin, "--kernel", "_Z5probePfPKfi", "--task", "count_control_flow", "-o", output},
                       out, err),
            0)
      << err;
  EXPECT_NE(out.find("wrote " + output), std::string::npos) << out;
  // Read back by the library: the kernel with the snippets, every other kernel as it was.
  Cubin again(pv_test::read_file(output));
  Cubin before(pv_test::read_file(cubin));
  ASSERT_EQ(again.defs.size(), before.defs.size());
  const size_t nb_before = before.defs.at("_Z5probePfPKfi")->list_instructions.size();
  EXPECT_GT(again.defs.at("_Z5probePfPKfi")->list_instructions.size(), nb_before);
  EXPECT_EQ(again.defs.at("_Z5probePfPKfi")->list_param_sizes_reversed.front(), 8u);
  EXPECT_EQ(again.defs.at("_Z9no_paramsv")->list_instructions.size(),
            before.defs.at("_Z9no_paramsv")->list_instructions.size());
}

}  // namespace

namespace {

using namespace task_kit;

// A fat binary and a program hold the kernel for sm_90 and sm_90a: --arch picks the entry, the
// kernel is found by name, and the file written is that entry's cubin with the kernel rewritten.
TEST(PivaneInstrument, TakesTheKernelFromAnEntryOfAFatBinaryOrProgram) {
  ASSERT_NE(sm90(), nullptr);
  const std::vector<std::string> both = {"-gencode", "arch=compute_90,code=sm_90", "-gencode",
                                         "arch=compute_90a,code=sm_90a"};
  std::vector<std::string> fatbin_options = both;
  fatbin_options.push_back("-fatbin");
  const std::string fatbin = pv_test::compile_cuda(kSource, fatbin_options, ".fatbin").string();
  const std::string program = pv_test::compile_cuda(kSource + "int main() { return 0; }\n", both, ".out").string();
  struct case_t {
    std::string file;
    std::vector<std::string> arch;  // the option, when given
    std::string entry_arch;         // the architecture of the cubin written
  };
  const case_t cases[] = {
      {fatbin, {"--arch", "sm_90a"}, "90a"},
      {fatbin, {"--arch", "90"}, "90"},
      {program, {}, "90"},  // the first entry of the default architectures, in file order
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.file + " " + c.entry_arch);
    pv_test::TempDir dir;
    const std::string output = (dir / "probe.traced.cubin").string();
    std::vector<std::string> args = {"instrument", c.file, "--kernel", "_Z5probePfPKfi", "--task",
                                     "count_control_flow", "-o", output};
    args.insert(args.end(), c.arch.begin(), c.arch.end());
    std::string out, err;
    ASSERT_EQ(run_pivane(dir, args, out, err), 0) << err;
    EXPECT_NE(out.find("(sm_" + c.entry_arch + ")"), std::string::npos) << out;
    Cubin again(pv_test::read_file(output));
    EXPECT_EQ(again.image.params()->arch_version, c.entry_arch);
    ASSERT_EQ(again.defs.count("_Z5probePfPKfi"), 1u);
    EXPECT_EQ(again.defs.at("_Z5probePfPKfi")->list_param_sizes_reversed.front(), 8u);
  }
  // No entry of the architecture asked for holds the kernel.
  pv_test::TempDir dir;
  std::string out, err;
  EXPECT_EQ(run_pivane(dir, {"instrument", fatbin, "--kernel", "_Z5probePfPKfi", "--task", "count_control_flow",
                             "--arch", "80", "--dry-run"},
                       out, err),
            1);
  EXPECT_NE(err.find("no kernel _Z5probePfPKfi"), std::string::npos) << err;
}

}  // namespace
