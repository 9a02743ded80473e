// The instrumented cubin: real contexts rewrite every kernel of the nvcc-made cubins, and the
// ELF checker of the tests (which shares no code with the rewrite) holds the output against the
// input through the pc map; the output parses again through the library.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binary/cubin_corpus.h"
#include "binary/cubin_instrument_kit.h"
#include "common/util/util_private_dir.h"
#include "support/cuda_stand_in.h"
#include "support/kernel_kit.h"

namespace {

namespace fs = std::filesystem;

using namespace cubin_instrument_kit;

const cubin_corpus::variant_t& variant(const std::string& name) {
  for (const auto& v : cubin_corpus::variants()) {
    if (name == v.name) return v;
  }
  throw std::runtime_error("no corpus variant " + name);
}

// Every kernel of every corpus form, rewritten unchanged and with three instructions at the
// entry plus one 8-byte parameter.
TEST(CubinInstrument, EveryCorpusKernelPassesTheChecker) {
  ASSERT_NE(sm90(), nullptr);
  size_t nb_rewritten = 0;
  for (const cubin_corpus::variant_t& v : cubin_corpus::variants()) {
    SCOPED_TRACE(v.name);
    const std::vector<uint8_t> input = cubin_corpus::cubin(v);
    PVBinaryImage_CUDACubin image;
    image.fill(input.data(), input.size());
    owned_defs_t defs{image.get_map_kernel_def()};
    for (const auto& [name, def] : defs.defs) {
      SCOPED_TRACE(name);
      for (const size_t nb_entry : {size_t{0}, size_t{3}}) {
        rewrite_and_check(image, input, static_cast<PVKernelDef_CUDA_SASS*>(def), nb_entry);
        ++nb_rewritten;
      }
    }
  }
  EXPECT_GT(nb_rewritten, 10u);
}

// A kernel without parameters gets the parameter-space entries, at the bank offset the file
// records for its other kernels.
TEST(CubinInstrument, KernelWithoutParametersGetsThem) {
  ASSERT_NE(sm90(), nullptr);
  const std::vector<uint8_t> input = cubin_corpus::cubin(variant("plain"));
  PVBinaryImage_CUDACubin image;
  image.fill(input.data(), input.size());
  PVKernelDef* def = nullptr;
  ASSERT_EQ(image.get_kerneldef_by_name("_Z9no_paramsv", def), PV_SUCCESS);
  std::unique_ptr<PVKernelDef> owned(def);
  PVKernel_CUDA kernel(static_cast<PVKernelDef_CUDA_SASS*>(def));
  EntryCxt cxt(&kernel, 3, {8, 4});
  ASSERT_EQ(image.dynamic_instrument(&cxt), PV_SUCCESS);
  PVBinaryImage_CUDACubin again;
  again.fill(cxt.instrumented_binary_bytes.data(), cxt.instrumented_binary_bytes.size());
  PVKernelDef* parsed = nullptr;
  ASSERT_EQ(again.get_kerneldef_by_name("_Z9no_paramsv", parsed), PV_SUCCESS);
  std::unique_ptr<PVKernelDef> parsed_owned(parsed);
  auto* sass = static_cast<PVKernelDef_CUDA_SASS*>(parsed);
  EXPECT_EQ(sass->list_param_sizes_reversed, (std::vector<uint64_t>{4, 8}));
  EXPECT_EQ(sass->list_param_offsets_reversed, (std::vector<uint64_t>{8, 0}));
  EXPECT_EQ(sass->param_cbank_offset, 0x210);
  EXPECT_EQ(sass->cbank_param_size, 12u);
  EXPECT_EQ(sass->param_cbank_size, 12u);
}

// The register count follows what the instrumented code needs (the highest register it names,
// plus one, made even) and never falls; the other kernels keep theirs.
TEST(CubinInstrument, RegisterCountRaisedNeverLowered) {
  ASSERT_NE(sm90(), nullptr);
  const std::vector<uint8_t> input = cubin_corpus::cubin(variant("plain"));
  PVBinaryImage_CUDACubin image;
  image.fill(input.data(), input.size());
  owned_defs_t defs{image.get_map_kernel_def()};
  auto* def = static_cast<PVKernelDef_CUDA_SASS*>(defs.defs.at("_Z9fp64_loopPdi"));
  const uint32_t recorded = def->nb_reg_per_thread;
  ASSERT_GT(recorded, 4u);
  for (const uint64_t wanted : {uint64_t{recorded} + 6, uint64_t{recorded} - 4}) {
    SCOPED_TRACE(wanted);
    PVKernel_CUDA launch(def);
    EntryCxt cxt(&launch, 3, {8});
    cxt.registers = wanted;
    ASSERT_EQ(image.dynamic_instrument(&cxt), PV_SUCCESS);
    PVBinaryImage_CUDACubin again;
    again.fill(cxt.instrumented_binary_bytes.data(), cxt.instrumented_binary_bytes.size());
    owned_defs_t parsed{again.get_map_kernel_def()};
    for (const auto& [name, kernel] : parsed.defs) {
      const uint32_t needed = static_cast<uint32_t>((wanted + 2) & ~uint64_t{1});
      const uint32_t expected = name == "_Z9fp64_loopPdi" ? std::max<uint32_t>(recorded, needed)
                                                          : static_cast<PVKernelDef_CUDA_SASS*>(defs.defs.at(name))->nb_reg_per_thread;
      EXPECT_EQ(static_cast<PVKernelDef_CUDA_SASS*>(kernel)->nb_reg_per_thread, expected) << name;
    }
  }
}

// Refusals: what the context or its launch cannot be, and a failure after adopt(), which gives
// the trace buffer back.
TEST(CubinInstrument, RefusalsAndFailuresKeepNothing) {
  ASSERT_NE(sm90(), nullptr);
  pv_test::CudaStandIn cuda;
  const std::vector<uint8_t> input = cubin_corpus::cubin(variant("plain"));
  const std::vector<uint8_t> other_arch = cubin_corpus::cubin(variant("sm_90a"));
  PVBinaryImage_CUDACubin image;
  image.fill(input.data(), input.size());
  PVBinaryImage_CUDACubin other;
  other.fill(other_arch.data(), other_arch.size());
  owned_defs_t defs{image.get_map_kernel_def()};
  owned_defs_t other_defs{other.get_map_kernel_def()};
  auto* def = static_cast<PVKernelDef_CUDA_SASS*>(defs.defs.at("_Z9fp64_loopPdi"));
  testing::internal::CaptureStderr();

  EXPECT_EQ(image.dynamic_instrument(nullptr), PV_FAILED_INVALID_INPUT);
  pv_test::KitKernelDef not_sass;
  not_sass.mangled_prototype = "_Z9fp64_loopPdi";
  PVKernel plain_launch(&not_sass);
  EntryCxt not_sass_cxt(&plain_launch, 0, {});
  EXPECT_EQ(image.dynamic_instrument(&not_sass_cxt), PV_FAILED_INVALID_INPUT);
  PVKernel_CUDA null_launch(nullptr);
  EntryCxt null_cxt(&null_launch, 0, {});
  EXPECT_EQ(image.dynamic_instrument(&null_cxt), PV_FAILED_INVALID_INPUT);

  // The kernel of the same name in the sm_90a cubin is not this image's.
  PVKernel_CUDA foreign(static_cast<PVKernelDef_CUDA_SASS*>(other_defs.defs.at("_Z9fp64_loopPdi")));
  EntryCxt foreign_cxt(&foreign, 3, {8});
  EXPECT_EQ(image.dynamic_instrument(&foreign_cxt), PV_FAILED_NOT_EXIST);
  EXPECT_TRUE(foreign_cxt.output_instructions.empty());

  PVKernel_CUDA launch(def);
  PVInstrumentCxt_CUDA base(nullptr, &launch);
  EXPECT_EQ(image.dynamic_instrument(&base), PV_FAILED_NOT_IMPLEMENTED);
  EXPECT_TRUE(base.instrumented_binary_bytes.empty());

  EntryCxt lost(&launch, 3, {8});
  lost.take_buffer = true;
  lost.lose_an_instruction = true;
  EXPECT_EQ(image.dynamic_instrument(&lost), PV_FAILED_INVALID_INPUT);
  EXPECT_EQ(lost.extra_dmem, nullptr);
  EXPECT_EQ(cuda.nb_live_allocations(), 0u);
  EXPECT_TRUE(lost.output_instructions.empty());
  EXPECT_TRUE(lost.instrumented_binary_bytes.empty());
  testing::internal::GetCapturedStderr();

  // The image itself is untouched by all of it.
  pv_test::TempDir dir;
  image.dump((dir / "image.cubin").string());
  EXPECT_EQ(pv_test::read_file(dir / "image.cubin"), input);
}

// The rewrites go through an in-memory file, whose writes count against the file-size limit as a
// file's do. Under a limit the input or the rewritten file passes, with SIGXFSZ at its default
// (which ends the process), both refuse with 1 and a reason that names the limit, and the
// process lives on. Each runs in a child, which alone takes the limit.
TEST(CubinInstrument, AFileSizeLimitIsARefusalNeverASignal) {
  ASSERT_NE(sm90(), nullptr);
  const std::vector<uint8_t> input = cubin_corpus::cubin(variant("plain"));
  PVBinaryImage_CUDACubin image;
  image.fill(input.data(), input.size());
  owned_defs_t defs{image.get_map_kernel_def()};
  PVKernel_CUDA launch(static_cast<PVKernelDef_CUDA_SASS*>(defs.defs.at("_Z9fp64_loopPdi")));
  struct row_t {
    const char* what;
    std::function<pv_retval_t()> operation;
    rlim_t limit;
    const char* step;  // what the report says was refused
  };
  const auto add_argument = [&] { return image.add_argument("_Z9fp64_loopPdi", 8); };
  // 64 instructions at the entry make the rewritten file larger than the input.
  const auto instrument = [&] {
    EntryCxt cxt(&launch, 64, {8});
    return image.dynamic_instrument(&cxt);
  };
  const row_t rows[] = {
      {"add_argument, the input past the limit", add_argument, input.size() / 2, "failed to write memfd"},
      {"dynamic_instrument, the input past the limit", instrument, input.size() / 2, "failed to write memfd"},
      {"dynamic_instrument, the rewritten file past the limit", instrument, input.size(),
       "failed to write new ELF"},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // A pipe is no file: the report is not held to the limit.
      dup2(report[1], STDERR_FILENO);
      signal(SIGXFSZ, SIG_DFL);
      struct rlimit limit {};
      getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = row.limit;
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(100);
      _exit(row.operation());
    }
    close(report[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(report[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << text;
    EXPECT_EQ(WEXITSTATUS(status), PV_FAILED) << text;
    char limit_text[64];
    std::snprintf(limit_text, sizeof(limit_text), "more than the file-size limit (RLIMIT_FSIZE) of %#lx bytes",
                  static_cast<unsigned long>(row.limit));
    EXPECT_NE(text.find(std::string(row.step) + ": the in-memory file would take"), std::string::npos) << text;
    EXPECT_NE(text.find(limit_text), std::string::npos) << text;
  }
  // The parent's image is untouched, and the same operations succeed without the limit.
  EXPECT_EQ(instrument(), PV_SUCCESS);
  EXPECT_EQ(add_argument(), PV_SUCCESS);
}

// A definition is instrumented only against the bytes it was built from: its code is what the
// rewrite writes. Not after the image took new bytes (the same ones again included), nor by a
// new image made where the deleted one that built it lay; the image's definition of the bytes
// it holds is.
TEST(CubinInstrument, DefinitionOfOtherBytesIsRefused) {
  ASSERT_NE(sm90(), nullptr);
  const std::vector<uint8_t> input = cubin_corpus::cubin(variant("plain"));
  const std::string kernel = "_Z9fp64_loopPdi";
  using image_t = std::optional<PVBinaryImage_CUDACubin>;
  const std::pair<const char*, std::function<void(image_t&)>> changes[] = {
      {"the same bytes filled again", [&](image_t& image) { image->fill(input.data(), input.size()); }},
      {"an argument added", [&](image_t& image) { ASSERT_EQ(image->add_argument(kernel, 8), PV_SUCCESS); }},
      {"a new image where the deleted one lay",
       [&](image_t& image) {
         const void* deleted = &*image;
         image.reset();
         image.emplace();
         ASSERT_EQ(static_cast<const void*>(&*image), deleted);
         image->fill(input.data(), input.size());
       }},
  };
  for (const auto& [change, make] : changes) {
    SCOPED_TRACE(change);
    image_t image(std::in_place);
    image->fill(input.data(), input.size());
    PVKernelDef* def = nullptr;
    ASSERT_EQ(image->get_kerneldef_by_name(kernel, def), PV_SUCCESS);
    std::unique_ptr<PVKernelDef> held(def);
    make(image);

    PVKernel_CUDA stale_launch(static_cast<PVKernelDef_CUDA_SASS*>(def));
    EntryCxt stale(&stale_launch, 3, {8});
    testing::internal::CaptureStderr();
    EXPECT_EQ(image->dynamic_instrument(&stale), PV_FAILED_NOT_EXIST);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("built from other bytes than the image holds"), std::string::npos) << err;
    EXPECT_TRUE(stale.output_instructions.empty());
    EXPECT_TRUE(stale.instrumented_binary_bytes.empty());

    PVKernelDef* current = nullptr;
    ASSERT_EQ(image->get_kerneldef_by_name(kernel, current), PV_SUCCESS);
    std::unique_ptr<PVKernelDef> owned(current);
    PVKernel_CUDA launch(static_cast<PVKernelDef_CUDA_SASS*>(current));
    EntryCxt cxt(&launch, 3, {8});
    EXPECT_EQ(image->dynamic_instrument(&cxt), PV_SUCCESS);
  }
}

// No file by default; the copy goes into the private directory on request, and a copy that
// cannot be written costs only a warning.
TEST(CubinInstrument, DumpOnlyOnRequestAndOnlyInThePrivateDirectory) {
  ASSERT_NE(sm90(), nullptr);
  pv_test::TempDir dir;
  PVUtilPrivateDir::set_override((dir / "private").string());
  const std::vector<uint8_t> input = cubin_corpus::cubin(variant("plain"));
  PVBinaryImage_CUDACubin image;
  image.fill(input.data(), input.size());
  owned_defs_t defs{image.get_map_kernel_def()};
  PVKernel_CUDA launch(static_cast<PVKernelDef_CUDA_SASS*>(defs.defs.at("_Z9fp64_loopPdi")));

  EntryCxt quiet(&launch, 3, {8});
  ASSERT_EQ(image.dynamic_instrument(&quiet), PV_SUCCESS);
  EXPECT_FALSE(fs::exists(dir / "private"));

  image.params()->dump_instrumented_binary = true;
  EntryCxt dumped(&launch, 3, {8});
  ASSERT_EQ(image.dynamic_instrument(&dumped), PV_SUCCESS);
  EXPECT_EQ(pv_test::read_file(dir / "private" / "instrument.cubin"), dumped.instrumented_binary_bytes);

  // A private directory that is a file: no copy, a complete result.
  PVUtilPrivateDir::set_override((dir / "private" / "instrument.cubin").string());
  EntryCxt failed_copy(&launch, 3, {8});
  testing::internal::CaptureStderr();
  EXPECT_EQ(image.dynamic_instrument(&failed_copy), PV_SUCCESS);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to dump instrumented binary"), std::string::npos);
  EXPECT_EQ(failed_copy.instrumented_binary_bytes, dumped.instrumented_binary_bytes);
  PVUtilPrivateDir::set_override("");
}

}  // namespace
