// Kernels with jump tables, made by nvcc now: a dense switch at -O3 becomes BRX through words of
// constant bank 2, in plain and relocatable cubins. The graph gives each BRX exactly the targets
// that its cubin lists, and the liveness sees the register pair it jumps through; every task
// instruments them, and in the output each BRX, its record and its table words send control
// where they went before (to the target, or to the code inserted before it); the output reads
// back with the same graph. Where a record says otherwise than the table (older toolchains list
// 0 for every target), the graph follows the table; where neither can be read, or the jump is
// one no record describes, the graph is incomplete and its export writes nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/kernel/basic_block.h"
#include "fenn/cuda_impl/binary/cubin_elf.h"
#include "fenn/cuda_impl/instrumentation_sass/trace_buffer.h"
#include "fenn/cuda_impl/kernel/sass_control_flow.h"
#include "support/cubin_checker.h"
#include "support/pivane_runner.h"
#include "support/sass_view.h"
#include "task_kit.h"

namespace {

using namespace task_kit;

// A switch of nb_cases dense cases (the 16-case one loads in each case), after straight-line
// loads that the memory task's fixed span measures.
std::string switch_kernel(const std::string& name, int nb_cases, bool loads) {
  std::string cases;
  for (int k = 0; k < nb_cases; ++k) {
    const std::string n = std::to_string(k);
    cases += "    case " + n + ": r = " +
             (loads ? "in[(i + " + n + " * 7) % n] * " + std::to_string(k + 3) : "v * " + std::to_string(3 * k + 1) + " + " + n) +
             "; break;\n";
  }
  return "extern \"C\" __global__ void " + name +
         "(int* out, const int* in, int n) {\n"
         "  int i = threadIdx.x + blockIdx.x * blockDim.x;\n"
         "  if (i >= n) return;\n"
         "  out[i + n] = in[i + 2 * n] * 3 + in[i + 3 * n];\n"
         "  int v = in[i];\n"
         "  int r;\n"
         "  switch (v) {\n" +
         cases + "    default: r = -1;\n  }\n  out[i] = r;\n}\n";
}

const std::string& source() {
  static const std::string text = switch_kernel("sw16", 16, true) + switch_kernel("sw250", 250, false);
  return text;
}

struct form_t {
  const char* name;
  std::vector<std::string> options;
};
const form_t kForms[] = {
    {"plain", {"-cubin", "-arch=sm_90", "-O3"}},
    {"rdc", {"-cubin", "-arch=sm_90", "-O3", "-rdc=true"}},
};
const char* const kKernels[] = {"sw16", "sw250"};

// The records of the kernel's attribute 0x34, read apart from the library: BRX pc -> targets.
std::map<uint64_t, std::vector<uint64_t>> listed_targets(const std::vector<uint8_t>& cubin, const std::string& kernel) {
  std::map<uint64_t, std::vector<uint64_t>> found;
  pv_cubin_elf_t file;
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (file.open(cubin.data(), cubin.size()) != PV_SUCCESS ||
      file.section_bytes(".nv.info." + kernel, data, size) != PV_SUCCESS) {
    ADD_FAILURE() << "no attribute section of " << kernel;
    return found;
  }
  auto word = [&](size_t at) { return uint64_t{data[at]} | data[at + 1] << 8 | data[at + 2] << 16 | uint64_t{data[at + 3]} << 24; };
  for (size_t at = 0; at + 4 <= size;) {
    const size_t length = data[at] == 4 ? 4 + (data[at + 2] | data[at + 3] << 8) : 4;
    if (data[at] == 4 && data[at + 1] == 0x34) {
      for (size_t i = at + 4; i + 12 <= at + length;) {
        std::vector<uint64_t>& targets = found[word(i)];
        const uint64_t count = word(i + 8);
        i += 12;
        for (uint64_t k = 0; k < count; ++k, i += 4) targets.push_back(word(i));
      }
    }
    at += length;
  }
  return found;
}

std::set<uint64_t> successor_starts(const PVBasicBlock* block) {
  std::set<uint64_t> starts;
  for (const auto& [next, pcs] : block->map_outgoing_edges) starts.insert(pcs.second);
  return starts;
}

// Every BRX of the kernel ends its block with edges to exactly its listed targets.
void expect_listed_edges(const PVKernelDef_CUDA_SASS& def, const std::map<uint64_t, std::vector<uint64_t>>& listed) {
  size_t nb_brx = 0;
  for (uint64_t k = 0; k < def.list_instructions.size(); ++k) {
    if (!pv_sass_is_table_jump(def.list_instructions[k])) continue;
    ++nb_brx;
    const uint64_t pc = k * 16;
    ASSERT_EQ(listed.count(pc), 1u) << "BRX at " << pc;
    PVBasicBlock* block = nullptr;
    ASSERT_EQ(def.get_basic_block_by_pc(pc, block), PV_SUCCESS);
    EXPECT_EQ(block->end_pc, pc);
    const std::vector<uint64_t>& targets = listed.at(pc);
    EXPECT_EQ(successor_starts(block), std::set<uint64_t>(targets.begin(), targets.end())) << "BRX at " << pc;
  }
  EXPECT_EQ(nb_brx, listed.size());
}

// Runs check on each switch kernel of each form; each form is compiled once.
template <typename Check>
void for_each_switch_kernel(Check check) {
  for (const form_t& form : kForms) {
    Cubin cubin(source(), form.options);
    for (const char* name : kKernels) {
      SCOPED_TRACE(std::string(form.name) + " " + name);
      PVKernelDef_CUDA_SASS* def = cubin.kernel(name);
      ASSERT_NE(def, nullptr);
      check(cubin, name, def);
    }
  }
}

TEST(JumpTables, EachBrxGoesToItsListedTargetsThroughALiveRegisterPair) {
  ASSERT_NE(sm90(), nullptr);
  for_each_switch_kernel([&](Cubin& cubin, const char* name, PVKernelDef_CUDA_SASS* def) {
    const auto listed = listed_targets(cubin.bytes, name);
    EXPECT_GE(listed.size(), std::string(name) == "sw16" ? 2u : 50u);
    expect_listed_edges(*def, listed);
    for (const PVInstruction* instruction : def->list_instructions) {
      if (!pv_sass_is_table_jump(instruction)) continue;
      const uint64_t low = pv_test::value_of(instruction, "Ra").value();
      std::vector<uint64_t> live;
      ASSERT_TRUE(pv_instruction_live_registers(instruction, "general", false, live));
      EXPECT_EQ(std::set<uint64_t>(live.begin(), live.end()).count(low), 1u);
      EXPECT_EQ(std::set<uint64_t>(live.begin(), live.end()).count(low + 1), 1u);
    }
  });
}

// Inserts a NOP before every BRX and before every target of one: a snippet that belongs before
// the target at even indices, one attached after the instruction before it at odd ones.
class AroundTargets : public PVInstrumentCxt_CUDA {
 public:
  using PVInstrumentCxt_CUDA::PVInstrumentCxt_CUDA;

  pv_retval_t adopt() override {
    const auto* def = static_cast<const PVKernelDef_CUDA_SASS*>(_kernel->get_def());
    std::set<uint64_t> targets;
    for (const auto& [pc, listed] : def->map_indirect_branch_targets) {
      targets.insert(pc / 16);
      for (uint64_t target : listed) targets.insert(target / 16);
    }
    uint64_t nb = 0;
    pv_retval_t retval = __instrument_begin(nb);
    while (retval == PV_SUCCESS && idx_origin_instruction < def->list_instructions.size()) {
      const uint64_t k = idx_origin_instruction;
      if (targets.count(k) != 0) {
        if (k % 2 == 1) __instrument_attach_to_previous();
        retval = __helper_emit("nop_", {{{"Pg", "", ""}, 7}}, {}, {}, nb);
        (k % 2 == 1 ? after : before).insert(k);
      }
      if (retval == PV_SUCCESS) retval = __instrument_copy_origin(nb);
    }
    return retval == PV_SUCCESS ? __instrument_end() : retval;
  }

  std::set<uint64_t> before;
  std::set<uint64_t> after;
};

// The origin index -> output index map of a context's output list.
std::vector<uint64_t> output_map(const PVInstrumentCxt& cxt) {
  const std::set<uint64_t> inserted(cxt.inserted_instruction_pcs.begin(), cxt.inserted_instruction_pcs.end());
  std::vector<uint64_t> map;
  for (uint64_t j = 0; j < cxt.output_instructions.size(); ++j) {
    if (inserted.count(j * 16) == 0) map.push_back(j);
  }
  return map;
}

// The output holds each BRX, its record and its words as they went before: the BRX adds minus
// its next pc, the record and the words hold where each target now lands. Landings are those
// of branches: the code inserted before a target, else the target itself (expected gives them
// where the test knows them), and the output parses again with the same edges.
void expect_moved(const std::vector<uint8_t>& input, const PVInstrumentCxt_CUDA& cxt,
                  const PVKernelDef_CUDA_SASS& def, const std::map<uint64_t, uint64_t>& expected_landing) {
  const std::string& name = def.mangled_prototype;
  const std::vector<uint64_t> map = output_map(cxt);
  ASSERT_EQ(map.size(), def.list_instructions.size());
  pv_test::cubin_check_request request;
  request.kernel = name;
  for (uint64_t k = 0; k < map.size(); ++k) {
    request.list_pc_map.push_back(map[k] * 16);
    if (cxt.output_instructions[map[k]] != def.list_instructions[k]) request.set_changed_words.insert(k);
  }
  request.set_other_changes = {".nv.info"};
  for (const std::string& problem : pv_test::check_rewritten_cubin(input, cxt.instrumented_binary_bytes, request)) {
    ADD_FAILURE() << problem;
  }
  const auto before = listed_targets(input, name);
  const auto after = listed_targets(cxt.instrumented_binary_bytes, name);
  ASSERT_EQ(after.size(), before.size());
  Cubin again(cxt.instrumented_binary_bytes);
  PVKernelDef_CUDA_SASS* parsed = again.kernel(name);
  ASSERT_NE(parsed, nullptr);
  for (const auto& [pc, targets] : before) {
    const uint64_t new_pc = map[pc / 16] * 16;
    ASSERT_EQ(after.count(new_pc), 1u) << "record of the BRX at " << pc;
    const std::vector<uint64_t>& moved = after.at(new_pc);
    ASSERT_EQ(moved.size(), targets.size());
    EXPECT_EQ(static_cast<int64_t>(pv_test::value_of(parsed->list_instructions[new_pc / 16], "sImm").value()),
              -static_cast<int64_t>(new_pc + 16));
    for (size_t i = 0; i < targets.size(); ++i) {
      const uint64_t t = targets[i] / 16;
      auto known = expected_landing.find(t);
      const uint64_t landing = known != expected_landing.end() ? known->second : map[t];
      // Without a known landing, only code inserted right before the target may come first.
      if (known == expected_landing.end()) {
        EXPECT_LE(moved[i], map[t] * 16);
        EXPECT_GT(moved[i], t == 0 ? 0 : map[t - 1] * 16);
      } else {
        EXPECT_EQ(moved[i], landing * 16) << "target " << targets[i] << " of the BRX at " << pc;
      }
    }
  }
  expect_listed_edges(*parsed, after);
}

TEST(JumpTables, TargetsLandWhereBranchesLand) {
  ASSERT_NE(sm90(), nullptr);
  pv_test::CudaStandIn cuda;
  for_each_switch_kernel([&](Cubin& cubin, const char* name, PVKernelDef_CUDA_SASS* def) {
    PVKernel_CUDA kernel(def);
    AroundTargets cxt(nullptr, &kernel);
    testing::internal::CaptureStderr();
    const pv_retval_t retval = cubin.image.dynamic_instrument(&cxt);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(retval, PV_SUCCESS) << log;
    ASSERT_FALSE(cxt.before.empty());
    ASSERT_FALSE(cxt.after.empty());
    const std::vector<uint64_t> map = output_map(cxt);
    std::map<uint64_t, uint64_t> landing;
    for (uint64_t k : cxt.before) landing[k] = map[k] - 1;
    for (uint64_t k : cxt.after) landing[k] = map[k];
    expect_moved(cubin.bytes, cxt, *def, landing);
  });
}

TEST(JumpTables, EveryTaskInstrumentsThem) {
  ASSERT_NE(sm90(), nullptr);
  pv_test::CudaStandIn cuda;
  for_each_switch_kernel([&](Cubin& cubin, const char*, PVKernelDef_CUDA_SASS* def) {
    for (const char* task : {"trace_dmem_cycle", "count_control_flow", "trace_control_flow"}) {
      SCOPED_TRACE(task);
      Launch launch(def, task);
      testing::internal::CaptureStderr();
      const pv_retval_t retval = cubin.image.dynamic_instrument(launch.cxt.get());
      const std::string log = testing::internal::GetCapturedStderr();
      ASSERT_EQ(retval, PV_SUCCESS) << log;
      expect_moved(cubin.bytes, *launch.cxt, *def, {});
      pv_trace_buffer_discard(*launch.cxt);
    }
  });
  EXPECT_EQ(cuda.nb_live_allocations(), 0u);
}

// The file offset and size of a section of a cubin; (0, 0) after a test failure.
std::pair<uint64_t, uint64_t> section_place(const std::vector<uint8_t>& cubin, const std::string& name) {
  pv_cubin_elf_t file;
  const std::vector<pv_cubin_elf_t::section_t>* table = nullptr;
  if (file.open(cubin.data(), cubin.size()) == PV_SUCCESS && file.sections(table) == PV_SUCCESS) {
    for (const pv_cubin_elf_t::section_t& section : *table) {
      if (section.name == name) return {section.offset, section.size};
    }
  }
  ADD_FAILURE() << "no section " << name;
  return {0, 0};
}

// The offset in the file of the first indirect-branch entry of the kernel's attribute section.
uint64_t branch_entry_at(const std::vector<uint8_t>& cubin, const std::string& kernel) {
  const auto [offset, size] = section_place(cubin, ".nv.info." + kernel);
  for (uint64_t at = offset; at + 4 <= offset + size;) {
    if (cubin[at] == 4 && cubin[at + 1] == 0x34) return at;
    at += cubin[at] == 4 ? 4 + (cubin[at + 2] | cubin[at + 3] << 8) : 4;
  }
  ADD_FAILURE() << "no indirect-branch entry";
  return 0;
}

// Sets every target of the kernel's records to 0, as older toolchains write them.
void zero_targets(std::vector<uint8_t>& bytes, const std::string& kernel) {
  const uint64_t entry = branch_entry_at(bytes, kernel);
  const uint64_t end = entry + 4 + (bytes[entry + 2] | bytes[entry + 3] << 8);
  for (uint64_t at = entry + 4; at + 12 <= end;) {
    const uint64_t count = bytes[at + 8] | bytes[at + 9] << 8;
    at += 12;
    std::fill(bytes.begin() + at, bytes.begin() + std::min(end, at + 4 * count), 0);
    at += 4 * count;
  }
}

// Renames the kernel's constant bank 2 in the section names, so that its words cannot be read.
void hide_table(std::vector<uint8_t>& bytes, const std::string& kernel) {
  const std::string name = "nv.constant2." + kernel + std::string(1, '\0');
  for (auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end()); at != bytes.end();
       at = std::search(at + 1, bytes.end(), name.begin(), name.end())) {
    at[std::string("nv.constant").size()] = '7';
  }
}

// A table that is not where its LDC and record say, and records that are gone or damaged: the
// kernel is refused, naming why, or its graph is incomplete and its BRX refused as before. Where
// the table can be read, the graph's edges are its words (the targets nvcc listed) whatever the
// record says, and a record that says otherwise is named.
TEST(JumpTables, TablesThatCannotBeToldAreRefused) {
  ASSERT_NE(sm90(), nullptr);
  const std::vector<uint8_t> original = pv_test::read_file(pv_test::compile_cuda(source(), kForms[0].options, ".cubin"));
  const std::string kernel = "sw16";
  struct case_t {
    const char* name;
    void (*damage)(std::vector<uint8_t>& bytes, const std::string& kernel);
    pv_retval_t graph;
    const char* graph_says;  // a warning the graph gives; null for none
  };
  const case_t cases[] = {
      {"two words of a table swapped",
       [](std::vector<uint8_t>& bytes, const std::string& kernel) {
         const uint64_t at = section_place(bytes, ".nv.constant2." + kernel).first;
         std::swap_ranges(bytes.begin() + at, bytes.begin() + at + 4, bytes.begin() + at + 4);
       },
       PV_SUCCESS, "the graph follows the table"},
      {"the older toolchains' records, every target 0", zero_targets, PV_SUCCESS,
       "where its record lists target 0 ("},
      {"records of target 0 and no table to read",
       [](std::vector<uint8_t>& bytes, const std::string& kernel) {
         zero_targets(bytes, kernel);
         hide_table(bytes, kernel);
       },
       PV_FAILED_MISMATCH, "lists 0 for every target, and its table cannot be read"},
      {"the records under another attribute",
       [](std::vector<uint8_t>& bytes, const std::string& kernel) { bytes[branch_entry_at(bytes, kernel) + 1] = 0x7e; },
       PV_FAILED_MISMATCH, nullptr},
      {"a record's count past the entry",
       [](std::vector<uint8_t>& bytes, const std::string& kernel) { bytes[branch_entry_at(bytes, kernel) + 4 + 8 + 2] = 0x10; },
       PV_FAILED_MISMATCH, nullptr},
  };
  const auto listed = listed_targets(original, kernel);
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = original;
    c.damage(bytes, kernel);
    Cubin cubin(bytes);
    ASSERT_EQ(cubin.defs.count(kernel), 1u);
    auto* def = static_cast<PVKernelDef_CUDA_SASS*>(cubin.defs.at(kernel));
    testing::internal::CaptureStderr();
    const pv_retval_t graph = def->parse_cfg();
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(graph, c.graph) << log;
    if (c.graph_says != nullptr) {
      EXPECT_NE(log.find(c.graph_says), std::string::npos) << log;
    }
    if (graph != PV_SUCCESS) {
      EXPECT_NE(log.find("BRX"), std::string::npos) << log;
      continue;
    }
    // nvcc's records list the table's words: the graph's edges are those words.
    expect_listed_edges(*def, listed);
    ASSERT_EQ(def->parse_register_liveness(), PV_SUCCESS);
    pv_test::CudaStandIn cuda;
    Launch launch(def, "count_control_flow");
    testing::internal::CaptureStderr();
    EXPECT_EQ(cubin.image.dynamic_instrument(launch.cxt.get()), PV_FAILED_INVALID_INPUT);
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("refused [jump_table]"), std::string::npos) << log;
    EXPECT_EQ(launch.cxt->extra_dmem, nullptr);
    EXPECT_TRUE(launch.cxt->instrumented_binary_bytes.empty());
  }
}

// A switch of three cases through brx.idx on a kernel parameter: ptxas makes it a BRXU through a
// uniform register, which no record describes.
const char* const kUniformJump = R"cuda(
extern "C" __global__ void kx(int* out, int sel) {
  int r;
  asm volatile("{\n ts: .branchtargets L0, L1, L2;\n brx.idx %1, ts;\n"
               " L0: mov.u32 %0, 10;\n bra.uni DONE;\n L1: mov.u32 %0, 20;\n bra.uni DONE;\n"
               " L2: mov.u32 %0, 30;\n DONE:\n}\n" : "=r"(r) : "r"(sel));
  *out = r;
}
)cuda";

// The commands report a graph they cannot build whole, and the export writes no file for it;
// one whose table is read gets its files.
TEST(JumpTables, TheCommandsReportAnIncompleteGraphAndExportNothingForIt) {
  const std::vector<uint8_t> switches = pv_test::read_file(pv_test::compile_cuda(source(), kForms[0].options, ".cubin"));
  struct case_t {
    const char* name;
    std::vector<uint8_t> cubin;
    const char* kernel;
    int status;
    const char* says;
  };
  std::vector<case_t> cases = {
      {"a BRXU through a kernel parameter",
       pv_test::read_file(pv_test::compile_cuda(kUniformJump, kForms[0].options, ".cubin")), "kx", 1, "BRX"},
      {"records of target 0 and no table to read", switches, "sw16", 1, "its table cannot be read"},
      {"records of target 0 and a table", switches, "sw16", 0, "the graph follows the table"},
  };
  zero_targets(cases[1].cubin, "sw16");
  hide_table(cases[1].cubin, "sw16");
  zero_targets(cases[2].cubin, "sw16");
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    pv_test::TempDir dir;
    const std::filesystem::path input = dir / "in.cubin";
    const std::filesystem::path folder = dir / "exported";
    std::filesystem::create_directory(folder);
    pv_test::write_file(input, c.cubin);
    std::string out, err;
    EXPECT_EQ(pv_test::run_pivane({"cfg", "--kernel", c.kernel, input.string()}, out, err), c.status) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_EQ(pv_test::run_pivane({"export", "--content", "cfg", "--kernel", c.kernel, input.string(), folder.string()},
                                  out, err),
              c.status)
        << err;
    size_t nb_files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      ++nb_files;
      EXPECT_EQ(entry.path().filename().string().rfind("cfg__", 0), 0u) << entry.path();
    }
    EXPECT_EQ(nb_files, c.status == 0 ? 1u : 0u);
  }
}

}  // namespace

namespace {

// A dry run makes the rewritten cubin as -o does: a kernel that the rewrite refuses (an older
// toolchain's records, every target 0) is refused by both, for the same reason.
TEST(JumpTables, ADryRunRefusesWhatTheRewriteRefuses) {
  std::vector<uint8_t> older = pv_test::read_file(pv_test::compile_cuda(source(), kForms[0].options, ".cubin"));
  zero_targets(older, "sw16");
  pv_test::TempDir dir;
  const std::filesystem::path input = dir / "older.cubin";
  pv_test::write_file(input, older);
  for (const std::vector<std::string>& mode : {std::vector<std::string>{"--dry-run"},
                                               std::vector<std::string>{"-o", (dir / "out.cubin").string()}}) {
    SCOPED_TRACE(mode.front());
    std::vector<std::string> args = {"instrument", input.string(), "--kernel", "sw16", "--task", "count_control_flow"};
    args.insert(args.end(), mode.begin(), mode.end());
    std::string out, err;
    EXPECT_EQ(pv_test::run_pivane(args, out, err), 1) << out;
    EXPECT_NE(err.find("refused [jump_table]"), std::string::npos) << err;
    EXPECT_EQ(out.find("inserted at"), std::string::npos) << out;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out.cubin"));
}

}  // namespace
