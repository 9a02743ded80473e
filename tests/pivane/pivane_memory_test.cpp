// Running out of memory is an error of the command that ran out (exit 1, "out of memory reading
// FILE"), not an abort, wherever it happens: while the library loads, while the input is read,
// decoded, analysed or instrumented, or while the result is written. What a command writes at -o
// or into an export folder is then whole or not there, and no temporary is left behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pivane_kit.h"

namespace {

namespace fs = std::filesystem;

// One kernel of straight-line code, n steps long: enough instructions that its graph, liveness
// and exports take far more memory than loading the library does.
std::string long_kernel_source(int n) {
  std::string source = "extern \"C\" __global__ void chain(float* y, const float* x) {\n"
                       "  int i = blockIdx.x * blockDim.x + threadIdx.x;\n  float a = x[i];\n";
  for (int k = 0; k < n; ++k) {
    const std::string step = std::to_string(k);
    source += "  a = a * x[i + " + step + "] + " + step + ".0f; if (a > 1e30f) y[" + step + "] = a;\n";
  }
  return source + "  y[i] = a;\n}\n";
}

// A PTX module of one kernel of n statements, written directly: nvcc would take minutes.
std::string long_ptx_module(int n) {
  std::string module = ".version 9.0\n.target sm_90\n.address_size 64\n\n.visible .entry chain()\n{\n\t.reg .b32 %r<4>;\n";
  for (int k = 0; k < n; ++k) module += "\tadd.s32 \t%r3, %r1, %r2;\n";
  return module + "\tret;\n}\n";
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// Every command, given its input and the folder it may write into; `output` is what it writes
// there (empty: nothing, a trailing '/' a folder of files).
struct command_t {
  const char* name;
  bool reads_ptx;
  std::vector<std::string> (*args)(const std::string& input, const fs::path& dir);
  const char* output;
};

const command_t kCommands[] = {
    {"disasm", false, [](const std::string& in, const fs::path&) { return std::vector<std::string>{"disasm", in}; }, ""},
    {"disasm --json", false,
     [](const std::string& in, const fs::path&) { return std::vector<std::string>{"disasm", "--json", in}; }, ""},
    {"cfg --json", false,
     [](const std::string& in, const fs::path&) { return std::vector<std::string>{"cfg", "--json", in}; }, ""},
    {"export", false,
     [](const std::string& in, const fs::path& dir) {
       return std::vector<std::string>{"export", in, (dir / "exports").string()};
     },
     "exports/"},
    {"instrument", false,
     [](const std::string& in, const fs::path& dir) {
       return std::vector<std::string>{"instrument", in,   "--kernel", "chain", "--task", "count_control_flow",
                                       "-o",         (dir / "out.cubin").string()};
     },
     "out.cubin"},
    {"ptx", true, [](const std::string& in, const fs::path&) { return std::vector<std::string>{"ptx", in}; }, ""},
    {"ptx --json", true,
     [](const std::string& in, const fs::path&) { return std::vector<std::string>{"ptx", "--json", in}; }, ""},
    {"ptx --jit", true,
     [](const std::string& in, const fs::path& dir) {
       return std::vector<std::string>{"ptx", in, "--jit", "90", "-o", (dir / "out.cubin").string()};
     },
     "out.cubin"},
};

// Names in dir (recursively) that a writer uses for its temporaries.
std::vector<std::string> temporaries_in(const fs::path& dir) {
  std::vector<std::string> found;
  if (!fs::exists(dir)) return found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".pivane_", 0) == 0 || name.rfind("pv_jit_", 0) == 0) found.push_back(entry.path().string());
  }
  return found;
}

// From a limit too small to load the library to one past what the inputs need: each command
// runs out somewhere along the way, at a point that depends on the limit.
TEST(PivaneMemory, RunningOutIsAnErrorOfEveryCommandAndLeavesNoPartialFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address-space limit needs a build without AddressSanitizer";
#endif
  const std::string cubin = pv_test::compile_cuda(long_kernel_source(1000), {"-cubin", "-arch=sm_90"}, ".cubin");
  pv_test::TempDir inputs;
  const std::string ptx = (inputs / "chain.ptx").string();
  pv_test::write_file(ptx, long_ptx_module(100000));
  const int limits_mib[] = {24, 64, 112, 160, 224, 320, 448};
  for (const command_t& command : kCommands) {
    const std::string input = command.reads_ptx ? ptx : cubin;
    int nb_out_of_memory = 0;
    for (int limit : limits_mib) {
      SCOPED_TRACE(std::string(command.name) + " under " + std::to_string(limit) + " MiB");
      pv_test::TempDir dir;
      fs::create_directory(dir / "exports");
      std::string script = "ulimit -v " + std::to_string(limit * 1024) + " && TMPDIR=" + quoted((dir / "tmp").string()) +
                           " exec " + quoted(pv_test::pivane_path()) + " -q";
      fs::create_directory(dir / "tmp");
      for (const std::string& arg : command.args(input, dir.path())) script += " " + quoted(arg);
      std::string output;
      const int status = pv_test::run({"/bin/sh", "-c", script + " > /dev/null"}, &output);
      ASSERT_TRUE(status == 0 || status == 1) << status << "\n" << output;  // -1: ended by a signal
      EXPECT_EQ(temporaries_in(dir.path()), std::vector<std::string>{}) << output;
      const std::string written = command.output;
      if (status == 1) {
        // The input is named once it is open; under the smallest limits the process runs out
        // before that.
        const bool names_input = output.find("pivane: out of memory reading " + input + "\n") != std::string::npos;
        EXPECT_TRUE(names_input || output.find("pivane: out of memory\n") != std::string::npos) << output;
        ++nb_out_of_memory;
        if (!written.empty() && written.back() != '/') {
          EXPECT_FALSE(fs::exists(dir / written)) << output;
        }
      } else if (!written.empty()) {
        EXPECT_TRUE(fs::exists(dir / written)) << output;
      }
    }
    EXPECT_GT(nb_out_of_memory, 0) << command.name;
  }
}

}  // namespace
