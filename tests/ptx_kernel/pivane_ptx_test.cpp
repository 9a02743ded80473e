// The pivane command loads the built library as the host does (so the shipped PTX set comes
// from meta.json) and decodes a PTX module.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fenn/cuda_impl/binary/binary_utility_cuda.h"
#include "ptx_kernel/ptx_kernel_env.h"
#include "support/pivane_runner.h"
#include "support/test_env.h"

namespace {

using pv_test::pivane_path;

std::string module_text(const std::string& body) {
  return std::string(pv_test::k_module_header) + ".visible .entry k(\n\t.param .u64 k_param_0\n)\n{\n" + body + "}\n";
}

TEST(PivanePtx, PrintsDecodedKernelsAndExports) {
  pv_test::TempDir dir;
  pv_test::write_file(dir / "good.ptx", module_text("\tld.param.u64 \t%rd1, [k_param_0];\n\t@%p1 bra $L;\n$L:\n\tret;\n"));
  std::string output;
  ASSERT_EQ(pv_test::run({pivane_path(), "ptx", (dir / "good.ptx").string()}, &output), 0) << output;
  EXPECT_NE(output.find(".entry k  (3 instructions)"), std::string::npos) << output;
  EXPECT_NE(output.find("ld.param.u64"), std::string::npos) << output;
  // pc 1 stands on module line 10 and decodes with the branch form.
  EXPECT_NE(output.find("     1      10  bra_l            @%p1 bra"), std::string::npos) << output;

  ASSERT_EQ(pv_test::run({pivane_path(), "ptx", "--json", (dir / "good.ptx").string()}, &output), 0) << output;
  nlohmann::json exports = nlohmann::json::parse(output.substr(output.find("[\n")), nullptr, false);
  ASSERT_TRUE(exports.is_array()) << output;
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_EQ(exports[0]["mangled_prototype"], "k");
  EXPECT_EQ(exports[0]["instructions"].size(), 3u);
}

TEST(PivanePtx, JitAssemblesAModuleThatDisasmReads) {
  pv_test::TempDir dir;
  const std::filesystem::path ptx = pv_test::compile_cuda(
      "extern \"C\" __global__ void scale(float* d, float k) { d[threadIdx.x] *= k; }\n", {"-ptx", "-arch=sm_90"},
      ".ptx");
  const std::string out = (dir / "out.cubin").string();
  std::string output;
  ASSERT_EQ(pv_test::run({pivane_path(), "ptx", ptx.string(), "--jit", "90a", "-o", out}, &output), 0) << output;
  ASSERT_EQ(pv_test::run({pivane_path(), "disasm", out}, &output), 0) << output;
  EXPECT_NE(output.find(".text.scale  (sm_90a,"), std::string::npos) << output;

  EXPECT_EQ(pv_test::run({pivane_path(), "ptx", ptx.string(), "--jit", "90; true", "-o", out}, &output), 1);
  EXPECT_EQ(pv_test::run({pivane_path(), "ptx", ptx.string(), "--jit", "90a"}, &output), 2);
}

// What the program at the ptxas setting leaves is taken only when it is a cubin of the asked
// architecture; else the command fails with the reason and nothing is at -o. Each of these used to
// exit 0 (a 0-byte or text "cubin", a 2 GiB one read whole), and a helper that kept the output pipe
// open held the command up for the caller's whole time limit, then kept running after it, as a
// double-forked one did. Started with SIGCHLD ignored, the command failed every run that
// succeeded, and left the helper running.
TEST(PivanePtx, JitTakesOnlyACubinOfTheAskedArchitecture) {
  namespace fs = std::filesystem;
  const std::string kernel = "extern \"C\" __global__ void scale(float* d, float k) { d[threadIdx.x] *= k; }\n";
  const fs::path ptx = pv_test::compile_cuda(kernel, {"-ptx", "-arch=sm_90"}, ".ptx");
  const fs::path sm80 = pv_test::compile_cuda(kernel, {"-cubin", "-arch=sm_80"}, ".cubin");
  const std::string& ptxas = PVBinaryUtility_CUDA::get_ptxas();
  ASSERT_FALSE(ptxas.empty());
  struct row_t {
    const char* what;
    std::string script;  // run with ptxas's arguments; the output file is $out
    int status;
    const char* message;
    bool helper = false;  // the script leaves "sleep 60" running, its id in $helper, which must end
    bool sigchld_ignored = false;  // the program is started with SIGCHLD ignored, as a daemon may start it
  };
  const row_t rows[] = {
      {"ptxas itself", "exec '" + ptxas + "' \"$@\"", 0, ""},
      {"no output", "exit 0", 1, "ptxas exited with success, but it wrote nothing"},
      {"text", "echo 'this is no cubin' >\"$out\"", 1, "but its output is no ELF file of at most 1073741824 bytes"},
      // Sparse: nothing of it is on the disk, and nothing may be read.
      {"an ELF start of 2 GiB", "printf '\\177ELF' >\"$out\"; truncate -s 2G \"$out\"", 1,
       "but its output is no ELF file of at most 1073741824 bytes"},
      {"a cubin of another architecture", "cp '" + sm80.string() + "' \"$out\"", 1,
       "but its output is a cubin for sm_80, not sm_90"},
      {"a helper that keeps the pipe open", "sleep 60 & echo $! >\"$helper\"; exec '" + ptxas + "' \"$@\"", 0, "",
       true},
      {"a double-forked helper", "(sleep 60 & echo $! >\"$helper\"); exec '" + ptxas + "' \"$@\"", 0, "", true},
      {"a helper, SIGCHLD ignored by the program's parent",
       "sleep 60 & echo $! >\"$helper\"; exec '" + ptxas + "' \"$@\"", 0, "", true, true},
  };
  pv_test::TempDir dir;
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path fake = dir / "ptxas";
    const fs::path helper = dir / "helper";
    pv_test::write_file(fake, "#!/bin/sh\nhelper='" + helper.string() +
                                  "'\nfor a; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n" + row.script + "\n");
    fs::permissions(fake, fs::perms::owner_all);
    const std::string out = (dir / "out.cubin").string();
    fs::remove(out);
    std::string output;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> command = {"env", "PV_PTXAS_PATH=" + fake.string(), "timeout", "-s", "KILL", "50"};
    if (row.sigchld_ignored) command.insert(command.end(), {"perl", "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or die"});
    command.insert(command.end(), {pivane_path(), "-q", "ptx", ptx.string(), "--jit", "90", "-o", out});
    EXPECT_EQ(pv_test::run(command, &output), row.status) << output;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_NE(output.find(row.message), std::string::npos) << output;
    EXPECT_EQ(fs::exists(out), row.status == 0);
    if (row.helper) {
      EXPECT_TRUE(pv_test::process_ends(std::stoi(pv_test::read_text(helper)), "sleep 60"));
    }
  }
}

// Assembling does not need the kernels decoded; a kernel that does not decode (the constant
// expression "1+2", which ptxas reads) used to leave the kernels decoded before it unreleased.
TEST(PivanePtx, JitReleasesEveryKernelWhenOneDoesNotDecode) {
  const std::string good = ".visible .entry good(\n\t.param .u64 good_param_0\n)\n{\n\t.reg .b64 %rd<2>;\n"
                           "\tld.param.u64 %rd1, [good_param_0];\n\tret;\n}\n";
  const std::string odd = ".visible .entry odd(\n\t.param .u64 odd_param_0\n)\n{\n\t.reg .b32 %r<2>;\n"
                          "\t.reg .b64 %rd<2>;\n\tld.param.u64 %rd1, [odd_param_0];\n\tmov.u32 %r1, 7;\n"
                          "\tadd.s32 %r1, %r1, 1+2;\n\tst.global.u32 [%rd1], %r1;\n\tret;\n}\n";
  const std::vector<std::pair<std::string, std::string>> modules = {
      {"odd kernel last", good + odd},
      {"odd kernel first", odd + good},
  };
  for (const auto& [name, kernels] : modules) {
    SCOPED_TRACE(name);
    pv_test::TempDir dir;
    pv_test::write_file(dir / "m.ptx", std::string(".version 9.0\n.target sm_90a\n.address_size 64\n\n") + kernels);
    std::string output;
    EXPECT_EQ(pv_test::run({pivane_path(), "ptx", (dir / "m.ptx").string()}, &output), 1) << output;
    EXPECT_NE(output.find("kernel odd: statement does not decode"), std::string::npos) << output;
    const std::string out = (dir / "m.cubin").string();
    EXPECT_EQ(pv_test::run({pivane_path(), "ptx", (dir / "m.ptx").string(), "--jit", "90a", "-o", out}, &output), 0)
        << output;
    EXPECT_EQ(output.find("LeakSanitizer"), std::string::npos) << output;
    EXPECT_TRUE(std::filesystem::is_regular_file(out));
  }
}

TEST(PivanePtx, ReportsTheStatementThatDoesNotDecode) {
  pv_test::TempDir dir;
  pv_test::write_file(dir / "bad.ptx", module_text("\tret;\n\tfrobnicate.u32 %r1;\n"));
  std::string output;
  EXPECT_EQ(pv_test::run({pivane_path(), "ptx", (dir / "bad.ptx").string()}, &output), 1);
  EXPECT_NE(output.find("bad.ptx:10: kernel k: statement does not decode: frobnicate.u32 %r1;"), std::string::npos)
      << output;

  EXPECT_EQ(pv_test::run({pivane_path(), "ptx"}, &output), 2);
  EXPECT_EQ(pv_test::run({pivane_path(), "nonsense"}, &output), 2);
  EXPECT_EQ(pv_test::run({pivane_path(), "ptx", (dir / "missing.ptx").string()}, &output), 1);
}

// Damaged modules name the kernel, the module line and why, and exit 1, in both listings. Each
// used to exit 0: the second kernel of a name was dropped, and a million nested blocks read.
TEST(PivanePtx, DamagedModulesAreNamedAndExit1) {
  const std::string header = ".version 9.0\n.target sm_90a\n.address_size 64\n";  // lines 1-3
  struct row_t {
    const char* what;
    std::string text;
    const char* message;
  };
  const row_t rows[] = {
      {"a kernel defined twice", header + ".entry k()\n{\n\tret;\n}\n.entry k()\n{\n\texit;\n}\n",
       "m.ptx: kernel k is defined more than once: only its first definition is read"},
      {"a million nested blocks",
       header + ".entry k()\n{\n" + pv_test::repeated("{", 1000000) + pv_test::repeated("}", 1000000) + "\n}\n",
       "m.ptx:6: kernel k: block nested deeper than 4096 levels: {"},
      {"a line of 5 MB", header + ".entry k()\n{\n\tret;\n" + pv_test::repeated("ret; ", 1000000) + "\n}\n",
       "m.ptx:7: kernel k: line longer than 4194304 bytes: ret; ret;"},
      {"a statement of 1 MB", header + ".entry k()\n{\n\tmov.u32 %r1, " + std::string(1 << 20, '7') + ";\n}\n",
       "m.ptx:6: kernel k: statement longer than 65536 bytes: mov.u32 %r1, 777"},
      // A dot before an instruction makes no directive of it (ptxas refuses it too).
      {"a stray directive between instructions",
       header + ".entry k()\n{\n\t.reg .b32 %r<2>;\n\tmov.u32 %r1, 1;\n\t.dd.s32 %r1, %r1, 1;\n\tret;\n}\n",
       "m.ptx:8: kernel k: statement does not decode: .dd.s32 %r1, %r1, 1;"},
      {"a state space no function holds", header + ".entry k()\n{\n\t.sreg .u32 x;\n\tret;\n}\n",
       "m.ptx:6: kernel k: statement does not decode: .sreg .u32 x;"},
  };
  pv_test::TempDir dir;
  for (const row_t& row : rows) {
    pv_test::write_file(dir / "m.ptx", row.text);
    for (const bool json : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (json ? " --json" : ""));
      std::vector<std::string> args = {pivane_path(), "-q", "ptx", (dir / "m.ptx").string()};
      if (json) args.insert(args.begin() + 3, "--json");
      std::string output;
      EXPECT_EQ(pv_test::run(args, &output), 1) << output.substr(0, 2000);
      EXPECT_NE(output.find(row.message), std::string::npos) << output.substr(0, 2000);
    }
  }
}

// Running out of memory is an error of the command, exit 1 with a message, never an abort: a
// module of 10 MB in one kernel, under an address-space limit of 256 MiB, took std::bad_alloc
// out of the process (status 134). A sanitizer's runtime reserves terabytes of address space
// and ends the process itself when an allocation fails, so the case runs in builds without one.
TEST(PivanePtx, RunningOutOfMemoryIsAnErrorNotAnAbort) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address-space limit needs a build without AddressSanitizer";
#endif
  pv_test::TempDir dir;
  pv_test::write_file(dir / "big.ptx", std::string(pv_test::k_module_header) +
                                           ".visible .entry k()\n{\n\t.reg .b32 %r<4>;\n" +
                                           pv_test::repeated("\tadd.s32 \t%r3, %r1, %r2;\n", 400000) + "\tret;\n}\n");
  for (const char* option : {"", "--json "}) {
    SCOPED_TRACE(option);
    std::string output;
    const std::string command = "ulimit -v 262144 && exec '" + pivane_path() + "' -q ptx " + option + "'" +
                                (dir / "big.ptx").string() + "' > /dev/null";
    EXPECT_EQ(pv_test::run({"/bin/sh", "-c", command}, &output), 1) << output;
    EXPECT_NE(output.find("out of memory"), std::string::npos) << output;
  }
}

// What is no PTX module is an error: before, each of these listed nothing and exited 0.
TEST(PivanePtx, RefusesInputThatIsNoPtxModule) {
  pv_test::TempDir dir;
  const std::string module = module_text("\tret;\n");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty.ptx", ""},
      {"elf.ptx", std::string("\x7f" "ELF\x02\x01\x01\x33", 8) + std::string(56, '\0')},
      {"cut.ptx", module.substr(0, module.find(".address_size"))},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    pv_test::write_file(dir / name, content);
    std::string output;
    EXPECT_EQ(pv_test::run({pivane_path(), "ptx", (dir / name).string()}, &output), 1);
    EXPECT_NE(output.find(name + " is not a PTX module"), std::string::npos) << output;
  }
}

// Paths that are no regular file are refused with status 2, without blocking or reading.
TEST(PivanePtx, RefusesFilesThatAreNotRegular) {
  pv_test::TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo.ptx").c_str(), 0600), 0);
  for (const std::string& path : {dir.path().string(), std::string("/dev/zero"), (dir / "fifo.ptx").string()}) {
    for (const char* command : {"ptx", "disasm"}) {
      SCOPED_TRACE(path + " " + command);
      std::string output;
      EXPECT_EQ(pv_test::run({pivane_path(), command, path}, &output), 2);
      EXPECT_NE(output.find("pivane: " + path + " is not a regular file"), std::string::npos) << output;
    }
  }
  // A regular file that cannot be read is an error, not a crash.
  std::string output;
  EXPECT_EQ(pv_test::run({pivane_path(), "ptx", "/proc/self/mem"}, &output), 1) << output;
}

// A kernel name that is not UTF-8 is written with each ill-formed part replaced by U+FFFD, as in
// every JSON text of the library; the JSON writer used to abort on it.
TEST(PivanePtx, JsonReplacesWhatIsNotUtf8InNames) {
  pv_test::TempDir dir;
  pv_test::write_file(dir / "names.ptx", std::string(pv_test::k_module_header) + ".entry k\xff\xc3(\n)\n{\n\tret;\n}\n" +
                                             ".entry caf\xc3\xa9()\n{\n\tret;\n}\n");
  std::string output;
  ASSERT_EQ(pv_test::run({pivane_path(), "ptx", "--json", (dir / "names.ptx").string()}, &output), 0) << output;
  nlohmann::json exports = nlohmann::json::parse(output.substr(output.find("[\n")), nullptr, false);
  ASSERT_TRUE(exports.is_array()) << output;
  ASSERT_EQ(exports.size(), 2u);
  EXPECT_EQ(exports[0]["mangled_prototype"], "k\xEF\xBF\xBD\xEF\xBF\xBD");  // a stray byte, a cut sequence
  EXPECT_EQ(exports[1]["mangled_prototype"], "caf\xc3\xa9");  // well-formed UTF-8 stays as it is
}

}  // namespace
