// The instrumented cubin: real contexts rewrite every kernel of the nvcc-made cubins, and the
// ELF checker of the tests (which shares no code with the rewrite) holds the output against the
// input through the pc map; the output parses again through the library.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "binary/cubin_corpus.h"
#include "common/kernel/kernel.h"
#include "common/util/util_private_dir.h"
#include "fenn/cuda_impl/binary/binary_image_cubin.h"
#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_cuda.h"
#include "fenn/cuda_impl/kernel/kernel_cuda.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "sass90/sm90_kit.h"
#include "support/cubin_checker.h"
#include "support/cuda_stand_in.h"
#include "support/kernel_kit.h"

namespace {

namespace fs = std::filesystem;

// Copies the kernel with nb_entry NOPs before its first instruction and asks for parameters.
// Without retarget it leaves the re-targeting out: the ELF tables of kernels that the fix-up
// refuses (absolute calls) can still be checked.
class EntryCxt : public PVInstrumentCxt_CUDA {
 public:
  EntryCxt(PVKernel* kernel, size_t nb_entry, std::vector<uint32_t> params)
      : PVInstrumentCxt_CUDA(nullptr, kernel), _nb_entry(nb_entry), _params(std::move(params)) {}

  pv_retval_t adopt() override {
    uint64_t nb = 0;
    pv_retval_t retval = PV_SUCCESS;
    for (size_t i = 0; i < _nb_entry; ++i) {
      if ((retval = __helper_emit("nop_", {{{"Pg", "", ""}, 7}}, {}, {}, nb)) != PV_SUCCESS) return retval;
    }
    while (idx_origin_instruction < _kernel->get_def()->list_instructions.size()) {
      if ((retval = __instrument_copy_origin(nb)) != PV_SUCCESS) return retval;
    }
    if (retarget && (retval = __instrument_end()) != PV_SUCCESS) return retval;
    extra_param_sizes = _params;
    if (take_buffer) {
      if (PVCudaApi::get().cuda_malloc(&extra_dmem, 64) != 0) return PV_FAILED_SDK;
      size_extra_dmem = 64;
    }
    if (lose_an_instruction) output_instructions.pop_back();
    return PV_SUCCESS;
  }

  bool retarget = true;
  bool take_buffer = false;
  bool lose_an_instruction = false;

 private:
  size_t _nb_entry;
  std::vector<uint32_t> _params;
};

struct owned_defs_t {
  std::map<std::string, PVKernelDef*> defs;
  ~owned_defs_t() {
    for (auto& [name, def] : defs) delete def;
  }
};

PVInstructionSet_SASS* sm90() {
  PVInstructionSet_SASS* set = sm90_kit::sm90_set();
  if (set != nullptr) PVKernelDef_CUDA_SASS::register_instruction_set("90a", set);
  return set;
}

bool is_exit(const uint8_t* word) {
  PVInstruction* decoded = nullptr;
  const bool exit = sm90_kit::sm90_set()->disassemble(word, decoded) == PV_SUCCESS &&
                    decoded->get_def()->name.rfind("exit", 0) == 0;
  delete decoded;
  return exit;
}

bool refused_by_fixup(const PVKernelDef* def) {
  for (const PVInstruction* instruction : def->list_instructions) {
    for (const char* prefix : {"brx", "jmx", "jmp", "call_abs", "ret_abs"}) {
      if (instruction->get_def()->name.rfind(prefix, 0) == 0) return true;
    }
  }
  return false;
}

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
    for (const auto& [name, def_base] : image.get_map_kernel_def()) {
      SCOPED_TRACE(name);
      std::unique_ptr<PVKernelDef> owned(def_base);
      auto* def = static_cast<PVKernelDef_CUDA_SASS*>(def_base);
      const size_t n = def->list_instructions.size();
      for (const size_t nb_entry : {size_t{0}, size_t{3}}) {
        SCOPED_TRACE("entry instructions " + std::to_string(nb_entry));
        PVKernel_CUDA kernel(def);
        EntryCxt cxt(&kernel, nb_entry, nb_entry == 0 ? std::vector<uint32_t>{} : std::vector<uint32_t>{8});
        cxt.retarget = !refused_by_fixup(def);
        testing::internal::CaptureStderr();
        const pv_retval_t retval = image.dynamic_instrument(&cxt);
        const std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(retval, PV_SUCCESS) << log;
        const std::vector<uint8_t>& output = cxt.instrumented_binary_bytes;
        pv_test::cubin_check_request request;
        request.kernel = name;
        for (size_t k = 0; k < n; ++k) {
          request.list_pc_map.push_back((k + nb_entry) * 16);
          // The fix-up's re-targeted copies (a return's offset to the text start) have words of their own.
          if (cxt.output_instructions[k + nb_entry] != def->list_instructions[k]) request.set_changed_words.insert(k);
        }
        request.is_exit = is_exit;
        for (const std::string& problem : pv_test::check_rewritten_cubin(input, output, request)) ADD_FAILURE() << problem;
        if (nb_entry == 0) {
          // Nothing moved: every section keeps its bytes.
          continue;
        }
        // Parsed again: the new instructions in place, every kernel instruction unchanged, the
        // parameter behind the recorded ones.
        PVBinaryImage_CUDACubin again;
        again.fill(output.data(), output.size());
        PVKernelDef* parsed = nullptr;
        ASSERT_EQ(again.get_kerneldef_by_name(name, parsed), PV_SUCCESS);
        std::unique_ptr<PVKernelDef> parsed_owned(parsed);
        ASSERT_EQ(parsed->list_instructions.size(), n + nb_entry);
        for (size_t i = 0; i < nb_entry; ++i) EXPECT_EQ(parsed->list_instructions[i]->get_def()->name, "nop_");
        for (size_t k = 0; k < n; ++k) {
          if (request.set_changed_words.count(k) != 0) continue;
          EXPECT_EQ(parsed->list_instructions[k + nb_entry]->bytes, def->list_instructions[k]->bytes) << k;
        }
        ASSERT_EQ(parsed->list_param_sizes_reversed.size(), def->list_param_sizes_reversed.size() + 1);
        EXPECT_EQ(parsed->list_param_sizes_reversed.front(), 8u);
        EXPECT_EQ(std::vector<uint64_t>(parsed->list_param_offsets_reversed.begin() + 1,
                                        parsed->list_param_offsets_reversed.end()),
                  def->list_param_offsets_reversed);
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

  image.params().dump_instrumented_binary = true;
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
