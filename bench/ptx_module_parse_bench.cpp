// Parsing a PTX module with the PTX text image and the shipped PTX instruction table: header,
// line map, every kernel body walked and every statement decoded. A 5 MB module, and a 16 MB one
// (the size of the CUDA libraries' largest PTX entries). Prints statements per second and the
// heap the parsed module holds per statement. And modules of many small entries (up to 320,000
// one-line kernels), each kernel looked up by name.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fenn/cuda_impl/assemble/ptx/instruction_ptx.h"
#include "fenn/cuda_impl/assemble/ptx/instruction_set_ptx.h"
#include "fenn/cuda_impl/assemble/ptx/operand_ptx.h"
#include "fenn/cuda_impl/binary/binary_image_ptx.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_ptx.h"
#include "heap_count.h"

namespace {

// One kernel in the shape nvcc writes: parameters, declarations, address arithmetic,
// loads and stores, a loop, predication, a call sequence and line directives.
std::string kernel_text(size_t index) {
  std::string name = "_Z6kernel" + std::to_string(index) + "PfS_i";
  std::string text = ".visible .entry " + name + "(\n\t.param .u64 .ptr .align 1 " + name + "_param_0,\n\t.param .u64 " +
                     name + "_param_1,\n\t.param .u32 " + name + "_param_2\n)\n{\n"
                     "\t.reg .pred \t%p<4>;\n\t.reg .b32 \t%r<24>;\n\t.reg .f32 \t%f<16>;\n\t.reg .b64 \t%rd<16>;\n\n"
                     "\tld.param.u64 \t%rd1, [" + name + "_param_0];\n"
                     "\tld.param.u64 \t%rd2, [" + name + "_param_1];\n"
                     "\tld.param.u32 \t%r1, [" + name + "_param_2];\n"
                     "\tcvta.to.global.u64 \t%rd3, %rd1;\n"
                     "\tmov.u32 \t%r2, %ctaid.x;\n\tmov.u32 \t%r3, %ntid.x;\n\tmov.u32 \t%r4, %tid.x;\n"
                     "\tmad.lo.s32 \t%r5, %r2, %r3, %r4;\n"
                     "\tsetp.ge.s32 \t%p1, %r5, %r1;\n\t@%p1 bra \t$L__BB0_3;\n\n";
  for (int block = 0; block < 12; ++block) {
    std::string label = "$L__BB0_" + std::to_string(block + 10);
    text += label + ":\n"
            "\t.loc\t1 " + std::to_string(20 + block) + " 5\n"
            "\tmul.wide.s32 \t%rd4, %r5, 4;\n\tadd.s64 \t%rd5, %rd3, %rd4;\n"
            "\tld.global.f32 \t%f1, [%rd5];\n\tld.global.nc.v2.f32 \t{%f2, %f3}, [%rd5+8];\n"
            "\tfma.rn.f32 \t%f4, %f1, 0f3F800000, %f2;\n\tmul.f32 \t%f5, %f4, %f3;\n"
            "\tst.global.f32 \t[%rd5+-4], %f5;\n\tadd.s32 \t%r5, %r5, 1;\n"
            "\tsetp.lt.s32 \t%p2, %r5, %r1;\n\t@%p2 bra \t" + label + ";\n";
  }
  text += "\t{ // callseq 0, 0\n\t.param .b64 param0;\n\tst.param.b64 \t[param0+0], %rd2;\n"
          "\tcall.uni \n\tfree, \n\t(\n\tparam0\n\t);\n\t} // callseq 0\n"
          "$L__BB0_3:\n\tret;\n\n}\n";
  return text;
}

std::string module_of_size(size_t bytes) {
  std::string text = "//\n// Generated\n//\n\n.version 9.0\n.target sm_90\n.address_size 64\n\n";
  for (size_t index = 0; text.size() < bytes; ++index) {
    text += kernel_text(index);
  }
  return text;
}

void register_shipped_set() {
  auto& sets = PVKernelDef_CUDA_PTX::get_instruction_set_ptx_map();
  if (sets.count("9.0") != 0) return;
  auto* set = new PVInstructionSet_PTX("9.0", 0);
  auto path = std::filesystem::path(PV_LIBRARY_FILE).parent_path() / "assets" / "cuda" / "ptx_isa_9_0.json";
  if (set->load_metadata_from_json_file(path.string()) != PV_SUCCESS) {
    abort();
  }
  sets["9.0"] = set;
}

// The statements of the parsed module; its kernels are deleted.
size_t statements_of(PVBinaryImage_CUDAPTX& image) {
  size_t statements = 0;
  for (auto& [name, def] : image._map_kernel_def_ptx) {
    statements += def->list_instructions.size();
    delete def;
  }
  return statements;
}

// Heap bytes per statement that the parsed module holds (image and kernels), on a fresh thread.
double held_bytes_per_statement(const std::string& text) {
  double per_statement = 0;
  std::thread([&] {
    using pools_t = pv_bench::pool_reading_t<PVInstruction_PTX, PVOperand_PTX>;
    auto image = std::make_unique<PVBinaryImage_CUDAPTX>();
    const pools_t before;
    pv_bench::t_live_bytes = 0;
    pv_bench::t_counting = true;
    image->fill(text.data(), text.size());
    const bool parsed = image->parse() == PV_SUCCESS;
    pv_bench::t_counting = false;
    const int64_t held = pools_t::held_between(before, pools_t(), pv_bench::t_live_bytes);
    const size_t statements = statements_of(*image);
    if (parsed && statements != 0) per_statement = static_cast<double>(held) / static_cast<double>(statements);
  }).join();
  return per_statement;
}

void BM_ParsePtxModule(benchmark::State& state) {
  register_shipped_set();
  const std::string text = module_of_size(static_cast<size_t>(state.range(0)) * 1024 * 1024);
  size_t statements = 0;
  for (auto _ : state) {
    PVBinaryImage_CUDAPTX image;
    image.fill(text.data(), text.size());
    if (image.parse() != PV_SUCCESS) {
      state.SkipWithError("module did not parse");
      return;
    }
    statements = statements_of(image);
  }
  state.counters["module_MB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["statements"] = static_cast<double>(statements);
  state.counters["statements/s"] =
      benchmark::Counter(static_cast<double>(statements), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(text.size()) / (1024.0 * 1024.0),
                                                  benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes/statement"] = held_bytes_per_statement(text);
}
BENCHMARK(BM_ParsePtxModule)->Arg(5)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(3);

// Modules of many small entries, read the way the pivane command reads one: the kernel list,
// then every kernel by name, each released once read. Finding the kernels must cost time in
// proportion to their number.
enum class entries_t { kernels, declarations, bodiless };

// Standard error goes nowhere while it lives: an entry without a body is reported once each,
// and the reports are not what is measured.
class quiet_stderr_t {
 public:
  quiet_stderr_t() {
    fflush(stderr);
    _saved = dup(STDERR_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDERR_FILENO);
      close(null);
    }
  }
  ~quiet_stderr_t() {
    fflush(stderr);
    if (_saved >= 0) {
      dup2(_saved, STDERR_FILENO);
      close(_saved);
    }
  }
  quiet_stderr_t(const quiet_stderr_t&) = delete;
  quiet_stderr_t& operator=(const quiet_stderr_t&) = delete;

 private:
  int _saved = -1;
};

std::string module_of_entries(size_t count, entries_t shape) {
  std::string text = ".version 9.0\n.target sm_90\n.address_size 64\n\n";
  for (size_t index = 0; index < count; ++index) {
    const std::string name = "k" + std::to_string(index);
    switch (shape) {
      case entries_t::kernels:  // one line each, as a generator writes them
        text += ".visible .entry " + name + "() { ret; }\n";
        break;
      case entries_t::declarations:  // declared ahead of the one kernel that is defined
        text += ".extern .entry " + name + "(.param .u32 a);\n";
        break;
      case entries_t::bodiless:  // no body at all: each a warning, none a kernel
        text += ".entry " + name + "\n";
        break;
    }
  }
  if (shape == entries_t::declarations) text += ".visible .entry defined() { ret; }\n";
  return text;
}

void BM_PtxKernelsByName(benchmark::State& state) {
  register_shipped_set();
  const size_t count = static_cast<size_t>(state.range(0));
  const auto shape = static_cast<entries_t>(state.range(1));
  const std::string text = module_of_entries(count, shape);
  size_t found = 0;
  for (auto _ : state) {
    PVBinaryImage_CUDAPTX image;
    image.fill(text.data(), text.size());
    std::vector<std::string> names;
    image.get_list_kernel_prototypes(names);
    found = 0;
    const quiet_stderr_t quiet;
    for (const std::string& name : names) {
      PVKernelDef* def = nullptr;
      if (image.get_kerneldef_by_name(name, def) == PV_SUCCESS) {
        ++found;
        delete def;
      }
    }
  }
  state.counters["entries"] = static_cast<double>(count);
  state.counters["kernels_read"] = static_cast<double>(found);
  state.counters["module_MB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
  state.counters["entries/s"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PtxKernelsByName)
    ->ArgNames({"entries", "shape"})
    ->Args({20000, static_cast<int64_t>(entries_t::kernels)})
    ->Args({80000, static_cast<int64_t>(entries_t::kernels)})
    ->Args({320000, static_cast<int64_t>(entries_t::kernels)})
    ->Args({320000, static_cast<int64_t>(entries_t::declarations)})
    ->Args({320000, static_cast<int64_t>(entries_t::bodiless)})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
