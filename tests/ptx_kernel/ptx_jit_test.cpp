#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/util/util_private_dir.h"
#include "common/binary/binary_image.h"
#include "fenn/cuda_impl/binary/binary_image_cubin_ext.h"
#include "fenn/cuda_impl/binary/binary_utility_cuda.h"
#include "ptx_kernel/ptx_kernel_env.h"
#include "support/cuda_stand_in.h"
#include "support/limited_child.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

const char* k_kernel_source =
    "__global__ void scale(float* out, const float* in, float k, int n) {\n"
    "  int i = blockIdx.x * blockDim.x + threadIdx.x;\n"
    "  if (i < n) out[i] = in[i] * k;\n"
    "}\n";

// Every ptxas temporary of the image goes into a private folder of the test's own.
class PtxJitTest : public testing::Test {
 protected:
  void SetUp() override { PVUtilPrivateDir::set_override((scratch / "private").string()); }
  void TearDown() override { PVUtilPrivateDir::set_override(""); }

  std::vector<std::string> private_files() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(scratch / "private", error)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
  std::string ptx_of(const std::vector<std::string>& options) {
    std::vector<std::string> all = {"-ptx"};
    all.insert(all.end(), options.begin(), options.end());
    std::vector<uint8_t> bytes = pv_test::read_file(pv_test::compile_cuda(k_kernel_source, all, ".ptx"));
    return std::string(bytes.begin(), bytes.end());
  }
  // What ptxas writes for text when run directly with the option.
  std::vector<uint8_t> ptxas_direct(const std::string& text, const std::string& option) {
    const std::string& ptxas = PVBinaryUtility_CUDA::get_ptxas();
    EXPECT_FALSE(ptxas.empty());
    pv_test::write_file(scratch / "direct.ptx", text);
    std::string output;
    EXPECT_EQ(pv_test::run({ptxas, option, "-o", (scratch / "direct.cubin").string(),
                            (scratch / "direct.ptx").string()},
                           &output),
              0)
        << output;
    return pv_test::read_file(scratch / "direct.cubin");
  }

  pv_test::TempDir scratch;
};

struct arch_case_t {
  std::vector<std::string> nvcc_options;
  std::string arch;
  std::string ptxas_option;
};

TEST_F(PtxJitTest, SameBytesAsPtxasRunDirectly) {
  const std::vector<arch_case_t> cases = {
      {{"-arch=sm_90"}, "90", "-arch=sm_90"},
      {{"-arch=sm_90a"}, "90a", "-arch=sm_90a"},
      {{"-arch=sm_90"}, "-arch=sm_90", "-arch=sm_90"},
      {{"-arch=sm_90a", "-lineinfo"}, "", "-arch=sm_90a"},
      // -G writes ".target sm_90, debug": the architecture is the list's first name.
      {{"-arch=sm_90", "-G"}, "", "-arch=sm_90"},
  };
  for (const arch_case_t& c : cases) {
    SCOPED_TRACE("arch '" + c.arch + "' " + c.nvcc_options.back());
    std::string text = ptx_of(c.nvcc_options);
    pv_test::PtxImage image(text);
    std::vector<uint8_t> cubin;
    testing::internal::CaptureStderr();
    pv_retval_t retval = image->__assemble(c.arch, cubin);
    std::string report = testing::internal::GetCapturedStderr();
    ASSERT_EQ(retval, PV_SUCCESS) << report;
    EXPECT_EQ(cubin, ptxas_direct(text, c.ptxas_option));
    EXPECT_TRUE(private_files().empty());
  }
}

TEST_F(PtxJitTest, ArchitectureTextsAreCheckedAndRunNothing) {
  const std::string canary = (scratch / "canary").string();
  std::string text = ptx_of({"-arch=sm_90"});
  for (const std::string& arch :
       {"90; touch " + canary, "$(touch " + canary + ")", "90 -o " + canary, "-arch=sm_90 `touch " + canary + "`",
        std::string("sm_90"), std::string("compute_90"), std::string("090"), std::string("90ab")}) {
    SCOPED_TRACE(arch);
    pv_test::PtxImage image(text);
    std::vector<uint8_t> cubin;
    testing::internal::CaptureStderr();
    EXPECT_EQ(image->__assemble(arch, cubin), PV_FAILED_INVALID_INPUT);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("unknown architecture"), std::string::npos);
    EXPECT_TRUE(cubin.empty());
  }
  // The same texts inside the module's .target line.
  for (const std::string& target : {"sm_90`touch " + canary + "`", "sm_$(touch " + canary + ")"}) {
    SCOPED_TRACE(target);
    std::string module = text;
    module.replace(module.find(".target sm_90"), 13, ".target " + target);
    pv_test::PtxImage image(module);
    std::vector<uint8_t> cubin;
    testing::internal::CaptureStderr();
    EXPECT_EQ(image->__assemble("", cubin), PV_FAILED_INVALID_INPUT);
    testing::internal::GetCapturedStderr();
  }
  EXPECT_FALSE(fs::exists(canary));
  EXPECT_TRUE(private_files().empty());
}

// Only the last refused module is kept: tries of a large module never pile up copies.
TEST_F(PtxJitTest, TheLastRefusedModuleIsKeptAndReplacesTheOneBefore) {
  std::string text = ptx_of({"-arch=sm_90"});
  text.replace(text.find("ret;"), 4, "no_such_instruction;");
  for (int run = 0; run < 3; ++run) {
    const std::string module = text + "// try " + std::to_string(run) + "\n";
    pv_test::PtxImage image(module);
    std::vector<uint8_t> cubin;
    testing::internal::CaptureStderr();
    EXPECT_EQ(image->__assemble("90", cubin), PV_FAILED);
    std::string report = testing::internal::GetCapturedStderr();
    EXPECT_NE(report.find("failed to JIT cubin from PTX using ptxas"), std::string::npos) << report;
    EXPECT_NE(report.find("PTX dumped: path(" + (scratch / "private").string() + "/failed_jit.ptx)"),
              std::string::npos)
        << report;
    EXPECT_TRUE(cubin.empty());
    ASSERT_EQ(private_files(), std::vector<std::string>{"failed_jit.ptx"});
    std::vector<uint8_t> kept = pv_test::read_file(scratch / "private" / "failed_jit.ptx");
    EXPECT_EQ(std::string(kept.begin(), kept.end()), module);
    EXPECT_EQ(fs::status(scratch / "private" / "failed_jit.ptx").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

// ptxas reads the module from a temporary of the private folder: past a file-size limit, with
// SIGXFSZ at its default as a host may keep it, the JIT refuses before writing it.
TEST_F(PtxJitTest, AFileSizeLimitIsARefusalNeverASignal) {
  const std::string text = ptx_of({"-arch=sm_90"});
  pv_test::PtxImage image(text);
  const rlim_t limit = text.size() / 2;
  const pv_test::child_outcome_t child = pv_test::run_limited(RLIMIT_FSIZE, limit, [&] {
    PVBinaryImageExt_CUDACubin* cubin = nullptr;
    return image->jit("90", cubin);
  });
  ASSERT_TRUE(child.exited) << "ended by signal " << child.status << "\n" << child.report;
  EXPECT_EQ(child.status, PV_FAILED) << child.report;
  char limit_text[80];
  std::snprintf(limit_text, sizeof(limit_text), "more than the file-size limit (RLIMIT_FSIZE) of %#lx bytes",
                static_cast<unsigned long>(limit));
  EXPECT_NE(child.report.find(limit_text), std::string::npos) << child.report;
  EXPECT_TRUE(private_files().empty());
}

TEST_F(PtxJitTest, JitMakesAnUnparsedCubinImageOfTheEditedText) {
  std::string text = ptx_of({"-arch=sm_90"});
  pv_test::PtxImage image(text);
  PVBinaryImageExt_CUDACubin* cubin = nullptr;
  ASSERT_EQ(image->jit("90", cubin), PV_SUCCESS);
  ASSERT_NE(cubin, nullptr);
  std::string arch;
  EXPECT_EQ(cubin->get_arch_version_from_byte_sequence(arch), PV_SUCCESS);
  EXPECT_EQ(arch, "90");
  delete cubin;

  // Without an architecture or a ".target sm_" text (ptxas still reads the spaced-out line),
  // the current context's device decides; with no context there is none, and nothing is made.
  std::string untargeted = text;
  untargeted.replace(untargeted.find(".target sm_90"), 13, ".target  sm_90");
  {
    pv_test::CudaStandIn cuda;
    cuda.set_compute_capability(9, 0);
    pv_test::PtxImage again(untargeted);
    ASSERT_EQ(again->jit("", cubin), PV_SUCCESS);
    EXPECT_EQ(cubin->get_arch_version_from_byte_sequence(arch), PV_SUCCESS);
    EXPECT_EQ(arch, "90a");
    delete cubin;
  }
  {
    pv_test::CudaStandIn cuda;
    cuda.set_no_context(true);
    pv_test::PtxImage again(untargeted);
    cubin = reinterpret_cast<PVBinaryImageExt_CUDACubin*>(&cuda);  // must be cleared
    testing::internal::CaptureStderr();
    EXPECT_NE(again->jit("", cubin), PV_SUCCESS);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to get architecture of current context"),
              std::string::npos);
    EXPECT_EQ(cubin, nullptr);
  }
  EXPECT_TRUE(private_files().empty());
}

// Names the folder of the test below to the process it starts anew.
constexpr const char* kHostFolder = "PV_TEST_JIT_HOST_FOLDER";

// What a host that ignores SIGCHLD gets from jit() with the program at the ptxas setting found in
// folder: 0 when a cubin image is made and the disposition is left as it was; else 1, with why.
int jit_with_sigchld_ignored(const fs::path& folder) {
  setenv("PV_PTXAS_PATH", (folder / "ptxas").c_str(), 1);
  PVUtilPrivateDir::set_override((folder / "private").string());
  signal(SIGCHLD, SIG_IGN);
  const std::vector<uint8_t> text = pv_test::read_file(folder / "module.ptx");
  pv_test::PtxImage image(std::string(text.begin(), text.end()));
  PVBinaryImageExt_CUDACubin* cubin = nullptr;
  const pv_retval_t retval = image->jit("90", cubin);
  struct sigaction after {};
  sigaction(SIGCHLD, nullptr, &after);
  if (retval != PV_SUCCESS || cubin == nullptr) {
    fprintf(stderr, "jit() gave %d\n", static_cast<int>(retval));
    return 1;
  }
  delete cubin;
  if (after.sa_handler != SIG_IGN) {
    fprintf(stderr, "SIGCHLD is no longer ignored\n");
    return 1;
  }
  return 0;
}

// A host that ignores SIGCHLD has its children reaped by the system the moment they end: ptxas
// (here a program that leaves a helper in its group and runs ptxas) is still waited for, the run
// judged by its end, and the helper ends with it. The process looks for ptxas once, so the jit
// runs in a process started anew (a death test of the thread-safe style), which finds the folder
// made here through the environment.
TEST(PtxJitHost, AHostThatIgnoresSigchldGetsItsCubinAndNoHelperLeft) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::optional<pv_test::TempDir> own;
  if (getenv(kHostFolder) == nullptr) {
    own.emplace();
    const std::string& ptxas = PVBinaryUtility_CUDA::get_ptxas();
    ASSERT_FALSE(ptxas.empty());
    const fs::path fake = *own / "ptxas";
    pv_test::write_file(fake, "#!/bin/sh\nsleep 60 & echo $! >'" + (*own / "helper").string() + "'\nexec '" + ptxas +
                                  "' \"$@\"\n");
    fs::permissions(fake, fs::perms::owner_all);
    pv_test::write_file(*own / "module.ptx",
                        pv_test::read_file(pv_test::compile_cuda(k_kernel_source, {"-ptx", "-arch=sm_90"}, ".ptx")));
    setenv(kHostFolder, own->path().c_str(), 1);
  }
  const fs::path folder = getenv(kHostFolder);
  EXPECT_EXIT(exit(jit_with_sigchld_ignored(folder)), testing::ExitedWithCode(0), "");
  unsetenv(kHostFolder);
  ASSERT_TRUE(fs::exists(folder / "helper"));
  EXPECT_TRUE(pv_test::process_ends(std::stoi(pv_test::read_text(folder / "helper")), "sleep 60"));
}

}  // namespace
