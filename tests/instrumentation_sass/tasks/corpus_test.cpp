// Every kernel of the sm_90 corpus, and a sample of the CUDA libraries' sm_90 kernels, under both
// instrumenting tasks, through the cubin image as the host drives it: the rewritten cubin passes
// the ELF checker of the rewrite tests and parses again with the buffer parameter added, and the
// inserted code is clean for the hazard checker and leaves the accesses' memory descriptors
// alone; or the kernel is refused with a code and no buffer is left. The refusals are listed in
// the test's output.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fenn/cuda_impl/instrumentation_sass/trace_buffer.h"
#include "support/cubin_checker.h"
#include "support/library_cubins.h"
#include "support/sass_view.h"
#include "task_kit.h"

namespace {

using namespace task_kit;
namespace fs = std::filesystem;

struct tally_t {
  size_t instrumented = 0;
  std::vector<std::string> refused;
  std::map<std::string, size_t> by_reason;
};

// The key of a refusal's report ("refused [KEY]"); else the first warning, up to the names it
// gives; else the code's text.
std::string refusal_reason(const std::string& reports, pv_retval_t retval) {
  const size_t at = reports.find("refused [");
  if (at != std::string::npos) {
    const size_t begin = at + std::strlen("refused [");
    return reports.substr(begin, reports.find(']', begin) - begin);
  }
  const size_t warning = reports.find("Warn");
  const size_t text = warning == std::string::npos ? std::string::npos : reports.find("]  ", warning);
  if (text == std::string::npos) return pv_retval_str(retval);
  const std::string line = reports.substr(text + 3, reports.find('\n', text) - text - 3);
  return line.substr(0, line.find(": "));
}

// A reading of its own, apart from the library's liveness: inserted code writes no uniform
// register that a kernel access reads as its memory descriptor on a path from the insertion
// point before the kernel writes it again. Paths follow the fall-through and the BRA targets and
// end at an unguarded EXIT, at RET and at indirect transfers.
class DescriptorReads {
 public:
  explicit DescriptorReads(const PVKernelDef& def) : _def(def) {}

  bool read_ahead(size_t from, const pv_test::sass_reg_t& reg) {
    auto [it, added] = _known.try_emplace({from, reg}, false);
    if (!added) return it->second;
    std::vector<size_t> todo = {from};
    std::set<size_t> seen;
    bool found = false;
    while (!todo.empty() && !found) {
      const size_t i = todo.back();
      todo.pop_back();
      if (i >= _def.list_instructions.size() || !seen.insert(i).second) continue;
      const PVInstruction* instruction = _def.list_instructions[i];
      const std::string cls = pv_test::class_of(instruction);
      const auto guard = pv_test::value_of(instruction, "Pg");
      const auto guard_not = pv_test::value_of(instruction, "Pg@not");
      const bool always = !guard || (*guard == 7 && guard_not.value_or(0) == 0);
      if (guard && *guard == 7 && guard_not.value_or(0) == 1) {  // never runs
        todo.push_back(i + 1);
        continue;
      }
      if (reads_as_descriptor(instruction, reg)) {
        found = true;
        break;
      }
      const auto writes = pv_test::footprint_of(instruction).writes;
      if (always && std::find(writes.begin(), writes.end(), reg) != writes.end()) continue;
      if (cls.rfind("ret", 0) == 0 || cls.rfind("brx", 0) == 0 || cls.rfind("jmx", 0) == 0) continue;
      if (cls.rfind("bra", 0) == 0) {
        if (const auto offset = pv_test::value_of(instruction, "sImm")) {
          todo.push_back(i + 1 + static_cast<size_t>(static_cast<int64_t>(*offset) / 16));
        }
        if (always) continue;
      }
      if (cls.rfind("exit", 0) == 0 && always) continue;
      todo.push_back(i + 1);
    }
    return _known[{from, reg}] = found;
  }

 private:
  static bool reads_as_descriptor(const PVInstruction* instruction, const pv_test::sass_reg_t& reg) {
    if (reg.cls != "uniform_general") return false;
    for (const auto& [name, operand] : instruction->map_operands) {
      if (operand == nullptr || operand->get_def() == nullptr || operand->get_def()->type != "DESC") continue;
      const auto low = pv_test::member_of(instruction, name, "desc_first", "URa");
      if (low && (reg.id == static_cast<uint64_t>(*low) || reg.id == static_cast<uint64_t>(*low) + 1)) return true;
    }
    return false;
  }

  const PVKernelDef& _def;
  std::map<std::pair<size_t, pv_test::sass_reg_t>, bool> _known;
};

std::vector<std::string> descriptor_clobbers(const PVInstrumentCxt& cxt, const PVKernelDef& def) {
  std::set<uint64_t> inserted;
  for (uint64_t pc : cxt.inserted_instruction_pcs) inserted.insert(pc / 16);
  DescriptorReads reads(def);
  std::vector<std::string> found;
  size_t origin = 0;
  for (size_t j = 0; j < cxt.output_instructions.size(); ++j) {
    if (inserted.count(j) == 0) {
      ++origin;
      continue;
    }
    for (const pv_test::sass_reg_t& reg : pv_test::footprint_of(cxt.output_instructions[j]).writes) {
      if (reads.read_ahead(origin, reg)) {
        found.push_back("inserted " + pv_test::class_of(cxt.output_instructions[j]) + " before origin " +
                        std::to_string(origin) + " writes " + pv_test::reg_text(reg) +
                        ", which an access reads later as its memory descriptor");
      }
    }
  }
  return found;
}

void instrument_all(Cubin& cubin, const std::string& origin, tally_t& tally, size_t max_kernels = SIZE_MAX) {
  pv_test::CudaStandIn cuda;
  size_t taken = 0;
  for (auto& [name, base] : cubin.defs) {
    if (taken++ == max_kernels) break;
    auto* def = static_cast<PVKernelDef_CUDA_SASS*>(base);
    if (def->parse_cfg() != PV_SUCCESS || def->parse_register_liveness() != PV_SUCCESS) {
      tally.refused.push_back(origin + " " + name + ": no complete graph (indirect transfers)");
      ++tally.by_reason["both tasks: no complete graph (indirect transfers)"];
      continue;
    }
    for (const char* task : {"trace_dmem_cycle", "count_control_flow"}) {
      SCOPED_TRACE(origin + " " + name + " " + task);
      Launch launch(def, task);
      testing::internal::CaptureStderr();
      const pv_retval_t retval = cubin.image.dynamic_instrument(launch.cxt.get());
      const std::string reports = testing::internal::GetCapturedStderr();
      if (retval != PV_SUCCESS) {
        EXPECT_TRUE(retval == PV_FAILED_INVALID_INPUT || retval == PV_FAILED) << retval;
        EXPECT_EQ(launch.cxt->extra_dmem, nullptr);
        const std::string reason = refusal_reason(reports, retval);
        tally.refused.push_back(origin + " " + name + " " + task + ": " + reason);
        ++tally.by_reason[std::string(task) + ": " + reason];
        continue;
      }
      ++tally.instrumented;
      std::vector<std::string> hazards = pv_test::check_hazards(hazard_items(*launch.cxt, *def));
      EXPECT_TRUE(hazards.empty()) << testing::PrintToString(hazards);
      std::vector<std::string> clobbers = descriptor_clobbers(*launch.cxt, *def);
      EXPECT_TRUE(clobbers.empty()) << testing::PrintToString(clobbers);
      std::vector<std::unique_ptr<PVInstruction>> keep;
      EXPECT_EQ(instr_kit::redecode(launch.cxt->output_instructions, keep).size(), launch.cxt->output_instructions.size());
      // Every origin instruction (or its re-targeted copy) once, besides what was inserted.
      const PVInstrumentCxt& cxt = *launch.cxt;
      ASSERT_EQ(cxt.output_instructions.size(), def->list_instructions.size() + cxt.inserted_instruction_pcs.size());
      pv_test::cubin_check_request request;
      request.kernel = name;
      const std::set<uint64_t> inserted(cxt.inserted_instruction_pcs.begin(), cxt.inserted_instruction_pcs.end());
      for (uint64_t j = 0; j < cxt.output_instructions.size(); ++j) {
        if (inserted.count(j * 16) != 0) continue;
        const uint64_t k = request.list_pc_map.size();
        if (cxt.output_instructions[j] != def->list_instructions[k]) request.set_changed_words.insert(k);
        request.list_pc_map.push_back(j * 16);
      }
      request.set_other_changes = {".nv.info"};  // where the rewrite raises the register count
      request.is_exit = [](const uint8_t* word) {
        PVInstruction* decoded = nullptr;
        const bool exit = instr_kit::sm90_set()->disassemble(word, decoded) == PV_SUCCESS &&
                          decoded->get_def()->name.rfind("exit", 0) == 0;
        delete decoded;
        return exit;
      };
      for (const std::string& problem : pv_test::check_rewritten_cubin(cubin.bytes, cxt.instrumented_binary_bytes, request)) {
        ADD_FAILURE() << problem;
      }
      Cubin again(cxt.instrumented_binary_bytes);
      ASSERT_EQ(again.defs.count(name), 1u);
      const auto* parsed = static_cast<const PVKernelDef_CUDA_SASS*>(again.defs.at(name));
      EXPECT_EQ(parsed->list_instructions.size(), cxt.output_instructions.size());
      // The register count covers every register the new text names (RZ aside, and the ids a
      // wide RZ operand covers past it), and is never lowered.
      EXPECT_GE(parsed->nb_reg_per_thread, def->nb_reg_per_thread);
      for (uint64_t id : parsed->set_general_reg_idx) {
        if (id < 255) {
          EXPECT_LT(id, parsed->nb_reg_per_thread) << "R" << id;
        }
      }
      ASSERT_EQ(parsed->list_param_sizes_reversed.size(), def->list_param_sizes_reversed.size() + 1);
      EXPECT_EQ(parsed->list_param_sizes_reversed.front(), 8u);
      pv_trace_buffer_discard(*launch.cxt);
    }
  }
  EXPECT_EQ(cuda.nb_live_allocations(), 0u);
}

void print(const char* what, const tally_t& tally) {
  std::cout << what << ": " << tally.instrumented << " instrumented, " << tally.refused.size() << " refused\n";
  for (const auto& [reason, count] : tally.by_reason) std::cout << "  " << count << " refused, " << reason << "\n";
  for (const std::string& line : tally.refused) std::cout << "  refused " << line << "\n";
}

TEST(TaskCorpus, EveryCorpusKernelIsInstrumentedOrRefused) {
  ASSERT_NE(sm90(), nullptr);
  tally_t tally;
  std::vector<fs::path> sources;
  for (const auto& entry : fs::directory_iterator(fs::path(PV_TEST_SOURCE_DIR) / "sass90" / "corpus")) {
    if (entry.path().extension() == ".cu") sources.push_back(entry.path());
  }
  std::sort(sources.begin(), sources.end());
  ASSERT_FALSE(sources.empty());
  for (const fs::path& source : sources) {
    const bool only_90a = source.filename().string().find("_sm90a") != std::string::npos;
    Cubin cubin(sm90_kit::read_text(source), {"-cubin", only_90a ? "-arch=sm_90a" : "-arch=sm_90"});
    ASSERT_FALSE(cubin.defs.empty()) << source;
    instrument_all(cubin, source.filename().string(), tally);
  }
  print("corpus", tally);
  EXPECT_GT(tally.instrumented, tally.refused.size());
}

// Kernels that call out (printf, assert, malloc, recursion, tables of device functions, virtual
// calls, stack-heavy callees, slow paths), at -O3 and -G: the return addresses, relocated callees
// and function-table entries land where they did, or the refusal names the call or the rule.
TEST(TaskCorpus, KernelsThatCallOutAreInstrumented) {
  ASSERT_NE(sm90(), nullptr);
  tally_t tally;
  const fs::path folder = fs::path(PV_TEST_SOURCE_DIR) / "fixtures" / "calls";
  std::vector<fs::path> sources;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".cu") sources.push_back(entry.path());
  }
  std::sort(sources.begin(), sources.end());
  for (const fs::path& source : sources) {
    for (const char* mode : {"-O3", "-G"}) {
      Cubin cubin(sm90_kit::read_text(source), {"-cubin", "-arch=sm_90", mode});
      ASSERT_FALSE(cubin.defs.empty()) << source;
      instrument_all(cubin, source.filename().string() + " " + mode, tally);
    }
  }
  print("kernels that call out", tally);
  for (const auto& [reason, count] : tally.by_reason) {
    EXPECT_EQ(reason.find("call_target"), std::string::npos) << reason;
  }
  EXPECT_GT(tally.instrumented, 4 * tally.refused.size());
}

TEST(TaskCorpus, LibraryKernelsAreInstrumentedOrRefused) {
  ASSERT_NE(sm90(), nullptr);
  const std::vector<std::string> stems = {"libcublas.so.", "libcublasLt.so.", "libnccl.so.", "libcurand.so."};
  tally_t tally;
  // The first sm_90 cubin of each library, its first eight kernels.
  ASSERT_NO_FATAL_FAILURE(pv_test::visit_library_cubins(stems, 1, [&](pv_test::library_cubin_t& library_cubin) {
    Cubin cubin(std::move(library_cubin.bytes));
    instrument_all(cubin, library_cubin.library, tally, 8);
  }));
  print("libraries", tally);
  EXPECT_GT(tally.instrumented, 0u);
}

}  // namespace
