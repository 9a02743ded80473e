// The instrumented cubin: real contexts rewrite every kernel of the nvcc-made cubins, and the
// ELF checker of the tests (which shares no code with the rewrite) holds the output against the
// input through the pc map; the output parses again through the library.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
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
#include "fenn/cuda_impl/binary/cubin_elf.h"
#include "support/cuda_stand_in.h"
#include "support/kernel_kit.h"
#include "support/limited_child.h"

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
    const pv_test::child_outcome_t child = pv_test::run_limited(RLIMIT_FSIZE, row.limit, row.operation);
    const std::string& text = child.report;
    ASSERT_TRUE(child.exited) << "ended by signal " << child.status << "\n" << text;
    EXPECT_EQ(child.status, PV_FAILED) << text;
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

// Three kernels (the last a dense switch, which jumps through a table of constant bank 2), and
// the same ones changed as a refill may change them.
const char* const kPair = R"(
extern "C" __global__ void first(float* data, int n) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) data[i] += 1.f;
}
extern "C" __global__ void second(float* out, const float* in, int n) {
  float acc = 0.f;
  for (int i = threadIdx.x; i < n; i += blockDim.x) acc += in[i];
  out[threadIdx.x] = acc;
}
extern "C" __global__ void choose(int* out, const int* in, int n) {
  int i = threadIdx.x;
  int r;
  switch (in[i]) {
    case 0: r = in[i % n] * 3; break;
    case 1: r = in[(i + 7) % n] * 4; break;
    case 2: r = in[(i + 14) % n] * 5; break;
    case 3: r = in[(i + 21) % n] * 6; break;
    case 4: r = in[(i + 28) % n] * 7; break;
    case 5: r = in[(i + 35) % n] * 8; break;
    case 6: r = in[(i + 42) % n] * 9; break;
    case 7: r = in[(i + 49) % n] * 10; break;
    default: r = -1;
  }
  out[i] = r;
}
)";

std::vector<uint8_t> pair_cubin(const std::string& from, const std::string& to) {
  std::string source = kPair;
  if (!from.empty()) source.replace(source.find(from), from.size(), to);
  return pv_test::read_file(pv_test::compile_cuda(source, {"-cubin", "-arch=sm_90"}, ".cubin"));
}

// The same bytes with the first two words of the kernel's jump tables swapped: the same code and
// records, a graph that follows other words.
std::vector<uint8_t> with_table_words_swapped(std::vector<uint8_t> bytes, const std::string& kernel) {
  pv_cubin_elf_t file;
  const std::vector<pv_cubin_elf_t::section_t>* sections = nullptr;
  EXPECT_EQ(file.open(bytes.data(), bytes.size()), PV_SUCCESS);
  EXPECT_EQ(file.sections(sections), PV_SUCCESS);
  if (sections == nullptr) return bytes;
  for (const pv_cubin_elf_t::section_t& section : *sections) {
    if (section.name != ".nv.constant2." + kernel) continue;
    EXPECT_GE(section.size, 8u);
    const auto words = bytes.begin() + static_cast<std::ptrdiff_t>(section.offset);
    EXPECT_FALSE(std::equal(words, words + 4, words + 4));
    std::swap_ranges(words, words + 4, words + 4);
    return bytes;
  }
  ADD_FAILURE() << "no jump table of " << kernel;
  return bytes;
}

// The cubin that instrumenting def writes (three NOPs at the entry, one 8-byte parameter), its
// graph built first for the tables a switch jumps through.
std::vector<uint8_t> instrumented(PVBinaryImageExt_CUDACubin& image, PVKernelDef* def, std::string& log) {
  PVKernel_CUDA launch(static_cast<PVKernelDef_CUDA_SASS*>(def));
  EntryCxt cxt(&launch, 3, {8});
  testing::internal::CaptureStderr();
  EXPECT_EQ(def->parse_cfg(), PV_SUCCESS);
  const pv_retval_t retval = image.dynamic_instrument(&cxt);
  log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(retval == PV_SUCCESS, !cxt.instrumented_binary_bytes.empty());
  if (retval != PV_SUCCESS) {
    EXPECT_EQ(retval, PV_FAILED_NOT_EXIST);
    EXPECT_TRUE(cxt.output_instructions.empty());
  }
  return cxt.instrumented_binary_bytes;
}

// A definition built from earlier bytes is instrumented while the kernel the image holds now is
// the one it describes (the code, the parameter layout, the jump-table words its graph follows,
// what the instrumentation reads), and then writes what a fresh image of the current bytes
// writes: after the same bytes again, or an argument added to its kernel (which the held
// definition got) or to another. A kernel that a refill changed, in one instruction, in its
// parameters alone or in its table words alone, is refused with the reason, and so is a
// definition of a deleted image whose place a new image took, even of the same bytes.
TEST(CubinInstrument, HeldDefinitionIsTakenWhileItDescribesTheKernel) {
  ASSERT_NE(sm90(), nullptr);
  const std::vector<uint8_t> input = pair_cubin("", "");
  using image_t = std::optional<PVBinaryImage_CUDACubin>;
  const auto refill = [](std::vector<uint8_t> bytes) {
    return [bytes](image_t& image) { ASSERT_EQ(image->fill(bytes.data(), bytes.size()), PV_SUCCESS); };
  };
  struct change_t {
    const char* name;
    std::function<void(image_t&)> make;
    const char* refusal;  // null: taken
    const char* kernel = "first";
    std::vector<uint8_t> held_from = {};  // the bytes the definition is built from; empty: input
  };
  const change_t changes[] = {
      {"the same bytes filled again", refill(input), nullptr},
      {"an argument added to its kernel",
       [](image_t& image) { ASSERT_EQ(image->add_argument("first", 8), PV_SUCCESS); }, nullptr},
      {"an argument added to another kernel",
       [](image_t& image) { ASSERT_EQ(image->add_argument("second", 4), PV_SUCCESS); }, nullptr},
      {"a refill whose kernel differs in one instruction", refill(pair_cubin("+= 1.f", "+= 2.f")),
       "its code differs at pc"},
      {"a refill whose kernel has the same code and another parameter list",
       refill(pair_cubin("int n) {\n  int i", "int n, int unused) {\n  int i")), "its parameter layout differs"},
      {"a new image where the deleted one lay",
       [&](image_t& image) {
         const void* deleted = &*image;
         image.reset();
         image.emplace();
         ASSERT_EQ(static_cast<const void*>(&*image), deleted);
         image->fill(input.data(), input.size());
       },
       "built by another image"},
      {"a refill whose kernel has the same code and records and other jump-table words", refill(input),
       "the jump-table words of its constant bank 2 differ from byte 0", "choose",
       with_table_words_swapped(input, "choose")},
  };
  for (const change_t& change : changes) {
    SCOPED_TRACE(change.name);
    image_t image(std::in_place);
    const std::vector<uint8_t>& held_bytes = change.held_from.empty() ? input : change.held_from;
    image->fill(held_bytes.data(), held_bytes.size());
    PVKernelDef* def = nullptr;
    ASSERT_EQ(image->get_kerneldef_by_name(change.kernel, def), PV_SUCCESS);
    std::unique_ptr<PVKernelDef> held(def);
    change.make(image);

    std::string log;
    const std::vector<uint8_t> output = instrumented(*image, def, log);
    if (change.refusal != nullptr) {
      EXPECT_TRUE(output.empty());
      EXPECT_NE(log.find("built from other bytes than the image holds"), std::string::npos) << log;
      EXPECT_NE(log.find(change.refusal), std::string::npos) << log;
    } else {
      EXPECT_FALSE(output.empty()) << log;
    }
    // What a fresh image of the current bytes writes, and the image's own new definition.
    std::unique_ptr<PVBinaryImageExt_CUDACubin> fresh(image->clone());
    ASSERT_NE(fresh, nullptr);
    PVKernelDef* fresh_def = nullptr;
    ASSERT_EQ(fresh->get_kerneldef_by_name(change.kernel, fresh_def), PV_SUCCESS);
    std::unique_ptr<PVKernelDef> fresh_held(fresh_def);
    const std::vector<uint8_t> expected = instrumented(*fresh, fresh_def, log);
    ASSERT_FALSE(expected.empty()) << log;
    if (change.refusal == nullptr) {
      EXPECT_EQ(output, expected);
    }
    PVKernelDef* current = nullptr;
    ASSERT_EQ(image->get_kerneldef_by_name(change.kernel, current), PV_SUCCESS);
    std::unique_ptr<PVKernelDef> owned(current);
    EXPECT_EQ(instrumented(*image, current, log), expected) << log;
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

// Instrumenting one kernel of a -lineinfo cubin keeps the other kernel's SASS and PTX rows as
// they were, and drops the instrumented kernel's, whose code moved, with a warning.
TEST(CubinInstrument, OtherKernelsKeepTheirLineRows) {
  ASSERT_NE(sm90(), nullptr);
  const std::vector<uint8_t> input =
      pv_test::read_file(pv_test::compile_cuda(kPair, {"-cubin", "-arch=sm_90", "-lineinfo"}, ".cubin"));
  PVBinaryImage_CUDACubin image;
  image.fill(input.data(), input.size());
  owned_defs_t before{image.get_map_kernel_def()};
  for (const auto& [name, def] : before.defs) {
    ASSERT_FALSE(def->map_address_to_line.empty()) << name;
    ASSERT_FALSE(def->map_address_to_ptx_line.empty()) << name;
  }
  std::string log;
  const std::vector<uint8_t> output = instrumented(image, before.defs.at("first"), log);
  ASSERT_FALSE(output.empty()) << log;
  EXPECT_NE(log.find("kernel first: its rows of the line tables .debug_line, .nv_debug_line_sass are dropped"),
            std::string::npos)
      << log;

  PVBinaryImage_CUDACubin again;
  again.fill(output.data(), output.size());
  owned_defs_t after{again.get_map_kernel_def()};
  const PVKernelDef& second_before = *before.defs.at("second");
  const PVKernelDef& second_after = *after.defs.at("second");
  EXPECT_EQ(second_after.map_address_to_line, second_before.map_address_to_line);
  EXPECT_EQ(second_after.map_address_to_ptx_line, second_before.map_address_to_ptx_line);
  for (const auto& [key, record] : second_before.map_line_metadata) {
    EXPECT_EQ(second_after.map_line_metadata.at(key)->is_stmt, record->is_stmt);
  }
  EXPECT_TRUE(after.defs.at("first")->map_address_to_line.empty());
  EXPECT_TRUE(after.defs.at("first")->map_address_to_ptx_line.empty());
}

}  // namespace
