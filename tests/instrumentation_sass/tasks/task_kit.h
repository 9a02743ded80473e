#pragma once

// Helpers of the trace-task tests: kernels that nvcc makes now, read through the library's
// cubin image with their graph and liveness; contexts made by trace name from the registry; and
// a "launch" without a GPU: the inserted snippets, read back from their words, run in the
// snippet machine for chosen threads, and what they store lands in the stand-in's device buffer.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/kernel/live_registers.h"
#include "common/util/util_private_dir.h"
#include "common/util/util_string.h"
#include "fenn/cuda_impl/binary/binary_image_cubin.h"
#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_factory.h"
#include "fenn/cuda_impl/instrumentation_sass/trace_tasks.h"
#include "fenn/cuda_impl/kernel/kernel_cuda.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "instrumentation_sass/snippets/instr_kit.h"
#include "support/cuda_stand_in.h"
#include "support/hazard_checker.h"
#include "support/probe_kernel.h"
#include "support/snippet_machine.h"
#include "support/test_env.h"

namespace task_kit {

// The sm_90 description with its register limits, under "90" and "90a"; the tasks registered as
// the library's load registers them.
inline PVInstructionSet_SASS* sm90() {
  PVInstructionSet_SASS* set = instr_kit::set_with_limits();
  if (set != nullptr) PVKernelDef_CUDA_SASS::register_instruction_set("90a", set);
  pv_register_trace_tasks();
  return set;
}

// A cubin compiled now and opened by the library's image; the definitions it hands out are
// owned here.
struct Cubin {
  explicit Cubin(const std::string& source, std::vector<std::string> options = {"-cubin", "-arch=sm_90"})
      : Cubin(pv_test::read_file(pv_test::compile_cuda(source, options, ".cubin"))) {}
  explicit Cubin(std::vector<uint8_t> cubin_bytes) : bytes(std::move(cubin_bytes)) {
    image.fill(bytes.data(), bytes.size());
    defs = image.get_map_kernel_def();
  }
  ~Cubin() {
    for (auto& [name, def] : defs) delete def;
  }
  Cubin(const Cubin&) = delete;
  Cubin& operator=(const Cubin&) = delete;

  // The kernel whose mangled name contains name, with graph and liveness built; null after a
  // test failure.
  PVKernelDef_CUDA_SASS* kernel(const std::string& name) {
    for (auto& [mangled, def] : defs) {
      if (mangled.find(name) == std::string::npos) continue;
      EXPECT_EQ(def->parse_cfg(), PV_SUCCESS) << mangled;
      EXPECT_EQ(def->parse_register_liveness(), PV_SUCCESS) << mangled;
      return static_cast<PVKernelDef_CUDA_SASS*>(def);
    }
    ADD_FAILURE() << "no kernel " << name;
    return nullptr;
  }

  std::vector<uint8_t> bytes;
  PVBinaryImage_CUDACubin image;
  std::map<std::string, PVKernelDef*> defs;
};

// A definition made of instruction words (which it deletes), decoded, with graph and liveness.
inline std::unique_ptr<PVKernelDef_CUDA_SASS> kernel_of_words(const std::vector<PVInstruction*>& instructions) {
  std::vector<uint8_t> text;
  for (PVInstruction* instruction : instructions) {
    std::vector<uint8_t> word;
    EXPECT_EQ(instruction->encode(word), PV_SUCCESS) << instruction->get_def()->name;
    text.insert(text.end(), word.begin(), word.end());
    delete instruction;
  }
  auto def = std::make_unique<PVKernelDef_CUDA_SASS>();
  def->mangled_prototype = "_Z5wordsv";
  def->params()->arch_version = "90";
  def->nb_reg_per_thread = 32;  // registers() names R31
  EXPECT_EQ(def->parse_instructions(text.data(), text.size()), PV_SUCCESS);
  EXPECT_EQ(def->parse_cfg(), PV_SUCCESS);
  EXPECT_EQ(def->parse_register_liveness(), PV_SUCCESS);
  return def;
}

// Instructions to build such kernels from.
inline PVInstruction* make(const std::string& cls, const PVInstructionSet::map_subop_unsigned_t& operands,
                           const PVInstructionSet::map_subop_signed_t& signed_operands = {}) {
  PVInstruction* instruction = nullptr;
  EXPECT_EQ(instr_kit::sm90_set()->create_instruction(cls, operands, signed_operands, {}, {}, {}, instruction),
            PV_SUCCESS)
      << cls;
  return instruction;
}
inline PVInstruction* nop() { return make("nop_", {{{"Pg", "", ""}, 7}}); }
// Names R31, so that the kernel's registers R0 to R31 are its own to lend.
inline PVInstruction* registers() {
  return make("s2r_", {{{"Pg", "", ""}, 7},
                       {{"Rd", "", ""}, 31},
                       {{"SRa", "", ""}, instr_kit::sm90_set()->map_special_registers_name2id.at("SR_TID.X")}});
}
inline PVInstruction* exit_(uint64_t pg = 7, uint64_t pg_not = 0, uint64_t pp = 7) {
  return make("exit_", {{{"Pg", "", ""}, pg}, {{"Pg@not", "", ""}, pg_not}, {{"Pp", "", ""}, pp}, {{"Pp@not", "", ""}, 0}});
}
// A branch at index from to index to.
inline PVInstruction* bra(int64_t from, int64_t to, uint64_t pg = 7) {
  return make("bra__CONV_DIV", {{{"Pg", "", ""}, pg}, {{"Pp", "", ""}, 7}}, {{{"sImm", "", ""}, (to - from - 1) * 16}});
}

// A launch of a definition with a context of the named task.
struct Launch {
  Launch(PVKernelDef_CUDA_SASS* def, const std::string& task, uint32_t grid_x = 2, uint32_t block_x = 64)
      : kernel(def) {
    kernel.grid_dim_x = grid_x;
    kernel.block_dim_x = block_x;
    auto& creators = PVInstrumentCxtFactory::instance().map_creators;
    auto it = creators.find(task);
    if (it == creators.end()) {
      ADD_FAILURE() << "no trace task " << task;
      return;
    }
    cxt.reset(dynamic_cast<PVInstrumentCxt_CUDA*>(it->second(nullptr, &kernel)));
  }
  uint64_t nb_threads() const {
    return uint64_t{kernel.grid_dim_x} * kernel.grid_dim_y * kernel.grid_dim_z * kernel.block_dim_x *
           kernel.block_dim_y * kernel.block_dim_z;
  }
  PVKernel_CUDA kernel;
  std::unique_ptr<PVInstrumentCxt_CUDA> cxt;
};

// The inserted instructions of the output list, by the origin index they stand before (the
// kernel's length for code after its last instruction).
inline std::map<uint64_t, std::vector<PVInstruction*>> snippets(const PVInstrumentCxt& cxt) {
  std::set<uint64_t> inserted;
  for (uint64_t pc : cxt.inserted_instruction_pcs) inserted.insert(pc / 16);
  std::map<uint64_t, std::vector<PVInstruction*>> found;
  uint64_t origin = 0;
  for (uint64_t j = 0; j < cxt.output_instructions.size(); ++j) {
    if (inserted.count(j) != 0) {
      found[origin].push_back(cxt.output_instructions[j]);
    } else {
      ++origin;
    }
  }
  return found;
}

// The output list as the hazard checker reads it: inserted instructions with what the kernel
// holds live around them (live out of the origin instruction before, live into the one after).
inline std::vector<pv_test::hazard_item_t> hazard_items(const PVInstrumentCxt& cxt, const PVKernelDef& def) {
  std::set<uint64_t> inserted;
  for (uint64_t pc : cxt.inserted_instruction_pcs) inserted.insert(pc / 16);
  std::vector<pv_test::hazard_item_t> items;
  uint64_t origin = 0;
  for (uint64_t j = 0; j < cxt.output_instructions.size(); ++j) {
    pv_test::hazard_item_t item{cxt.output_instructions[j], inserted.count(j) != 0, {}};
    if (!item.inserted) {
      ++origin;
    } else {
      auto add = [&](const PVInstruction* instruction, bool after) {
        std::vector<uint64_t> ids;
        for (const char* cls : {"general", "uniform_general"}) {
          if (!pv_instruction_live_registers(instruction, cls, after, ids)) continue;
          for (uint64_t id : ids) item.live.insert({cls, id});
        }
      };
      if (origin > 0) add(def.list_instructions[origin - 1], true);
      if (origin < def.list_instructions.size()) add(def.list_instructions[origin], false);
    }
    items.push_back(std::move(item));
  }
  return items;
}

// One thread of a launch without a GPU: runs snippets (read back from their words) with the
// thread's ids, constant bank 0 (launch shape, the buffer parameter at param_address, the store
// descriptor) and special registers, and writes what they store into the stand-in's buffer.
class Thread {
 public:
  Thread(pv_test::CudaStandIn& cuda, const PVInstrumentCxt& cxt, uint64_t param_address, const Launch& launch,
         uint64_t index)
      : _cuda(cuda), _machine(instr_kit::sm90_set()) {
    pv_test::launch_shape_t shape;
    shape.grid[0] = launch.kernel.grid_dim_x;
    shape.block[0] = launch.kernel.block_dim_x;
    const uint32_t block = static_cast<uint32_t>(index / launch.kernel.block_dim_x);
    const uint32_t tid = static_cast<uint32_t>(index % launch.kernel.block_dim_x);
    _machine.set_thread(shape, {block, 0, 0}, {tid, 0, 0});
    _machine.set_constant(0, param_address, reinterpret_cast<uint64_t>(cxt.extra_dmem), 8);
    _machine.set_constant(0, 0x208, 0x0000'00a0'1234'5678ull, 8);
  }

  pv_test::SnippetMachine& machine() { return _machine; }

  // Runs one snippet with the given timer and SM id; the stores reach the device buffer.
  void run(const std::vector<PVInstruction*>& snippet, uint64_t timer, uint64_t smid = 0) {
    std::vector<PVInstruction*> words = instr_kit::redecode(snippet, _keep);
    ASSERT_EQ(words.size(), snippet.size());
    _machine.set_special("SR_GLOBALTIMERLO", timer);
    _machine.set_special("SR_VIRTUALSMID", smid);
    const size_t before = _machine.memory().size();
    try {
      _machine.run(words);
    } catch (const std::exception& error) {
      FAIL() << error.what();
    }
    _stored += _machine.memory().size() - before;
    for (const auto& [address, byte] : _machine.memory()) {
      uint8_t* target = _cuda.device_bytes(reinterpret_cast<const void*>(address));
      ASSERT_NE(target, nullptr) << "store outside the trace buffer at " << address;
      *target = byte;
    }
  }
  size_t nb_bytes_stored() const { return _stored; }

 private:
  pv_test::CudaStandIn& _cuda;
  pv_test::SnippetMachine _machine;
  std::vector<std::unique_ptr<PVInstruction>> _keep;
  size_t _stored = 0;
};

// The library's private folder moved into a fresh folder for the life of the object.
struct PrivateDir {
  PrivateDir() { PVUtilPrivateDir::set_override((dir / "pivane").string()); }
  ~PrivateDir() { PVUtilPrivateDir::set_override(""); }
  std::filesystem::path trace_file(const std::string& mangled) const {
    return dir / "pivane" / ("trace_" + PVUtilString::hash<16>(mangled) + ".json");
  }
  pv_test::TempDir dir;
};

// The trace file's content for the given records of a launch, every other record zero.
struct record_t {
  uint64_t smid = 0, begin = 0, end = 0;
};
inline std::string expected_trace(const std::string& kernel, uint64_t nb_threads,
                                  const std::map<uint64_t, record_t>& records) {
  nlohmann::json results = nlohmann::json::array();
  for (uint64_t i = 0; i < nb_threads; ++i) {
    record_t r = records.count(i) != 0 ? records.at(i) : record_t{};
    results.push_back({{"thread_id", i}, {"smid", r.smid}, {"begin_ts", r.begin}, {"end_ts", r.end}});
  }
  nlohmann::json trace = {
      {"device_name", "Stand-in H100"}, {"kernel", kernel}, {"results", results}, {"sm_clock_rate", 1980000}};
  return trace.dump(4);
}

inline std::string read_text(const std::filesystem::path& path) {
  std::vector<uint8_t> bytes = pv_test::read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace task_kit

namespace task_kit {

// The kernels of the stand-in runs, compiled once per test program: probe (straight-line at
// pcs 0xF0 and 0x100, an EXIT under P0 and a plain one), exits (an EXIT inside the measured
// span, few registers of its own), negexit (an EXIT under P0 negated) and no_params.
inline const std::string kSource = std::string(pv_test::kProbeKernelSource) + R"(
__device__ int g_flags[256];
__global__ void exits(int* p, int n, int m) {
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  if (p[i] == m) { p[i] = 0; return; }
  p[i] += i;
}
__global__ void negexit(int* p, const int* q, int n) {
  int i = threadIdx.x;
  if (!(q[i] > 0)) return;
  int s = 0;
#pragma unroll
  for (int k = 0; k < 16; ++k) s += q[i + k * n] * (k + 1);
  p[i] = s;
}
__global__ void no_params() { g_flags[threadIdx.x] = 1; }
)";

inline Cubin& kernels() {
  static Cubin cubin(kSource);
  return cubin;
}

}  // namespace task_kit
