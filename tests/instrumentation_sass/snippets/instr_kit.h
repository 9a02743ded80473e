#pragma once

// Helpers of the instrumentation tests: the sm_90 set with the limits of its metadata, kernels
// made of decoded words (from nvcc cubins or built by recipe) with liveness the test states,
// and a context that exposes the steps an adopt() pass takes.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/base/exception.h"
#include "common/kernel/kernel.h"
#include "common/kernel/kernel_def.h"
#include "fenn/cuda_impl/binary/cubin_elf.h"
#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_cuda.h"
#include "fenn/cuda_impl/instrumentation_sass/reg_alloc_cxt_cuda.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "sass90/sm90_kit.h"
#include "support/hazard_checker.h"
#include "support/snippet_machine.h"

namespace instr_kit {

using sm90_kit::sm90_set;

// The set with the per-thread limits that the shipped metadata gives (the ids of RZ, PT, URZ, UPT).
inline PVInstructionSet_SASS* set_with_limits() {
  PVInstructionSet_SASS* set = sm90_set();
  if (set == nullptr) return nullptr;
  set->arch_metadata["instruction_size"] = 16u;
  set->arch_metadata["max_general_reg_per_thread"] = 255u;
  set->arch_metadata["max_predicate_reg_per_thread"] = 7u;
  set->arch_metadata["max_uniform_general_reg_per_thread"] = 63u;
  set->arch_metadata["max_uniform_predicate_reg_per_thread"] = 7u;
  return set;
}

// A SASS kernel definition over decoded instructions it owns; the register-operation traces
// are the test's.
class TestKernelDef : public PVKernelDef_CUDA_SASS {
 public:
  TestKernelDef() { params()->arch_version = "90"; }
  PVKernelDef* clone() const override { return nullptr; }
  pv_retval_t get_register_op_trace(std::string reg_type, register_op_trace_t& out) const override {
    auto it = traces.find(reg_type);
    out = it == traces.end() ? register_op_trace_t{} : it->second;
    return fail_traces ? PV_FAILED : PV_SUCCESS;
  }
  std::map<std::string, register_op_trace_t> traces;
  bool fail_traces = false;
};

// Decodes a kernel text with its register count, as the library's kernel definitions decode
// (every register an operand covers listed by class); liveness is marked known, with empty live
// sets.
inline std::unique_ptr<TestKernelDef> kernel_from_text(const std::vector<uint8_t>& text, const std::string& name,
                                                       uint32_t nb_registers) {
  auto def = std::make_unique<TestKernelDef>();
  def->mangled_prototype = name;
  def->nb_reg_per_thread = nb_registers;
  if (sm90_set() == nullptr || def->parse_instructions(text.data(), text.size()) != PV_SUCCESS) {
    ADD_FAILURE() << name << ": the text does not decode";
    return nullptr;
  }
  def->is_register_liveness_parsed = true;
  return def;
}

// Every kernel of a CUDA source compiled for arch, with the register count the cubin gives it.
struct compiled_kernel_t {
  std::string name;
  std::vector<uint8_t> text;
  uint32_t nb_registers = 0;
};

inline std::vector<compiled_kernel_t> compile_kernels(const std::string& source, const std::string& arch) {
  std::vector<uint8_t> cubin = pv_test::read_file(pv_test::compile_cuda(source, {"-cubin", "-arch=" + arch}, ".cubin"));
  pv_cubin_elf_t file;
  std::vector<pv_cubin_kernel_record> records;
  EXPECT_EQ(file.open(cubin.data(), cubin.size()), PV_SUCCESS);
  EXPECT_EQ(pv_read_cubin_kernels(file, "", records), PV_SUCCESS);
  std::vector<compiled_kernel_t> kernels;
  for (auto& section : sm90_kit::text_sections(cubin)) {
    compiled_kernel_t kernel{section.name.substr(6), std::move(section.bytes)};
    for (const pv_cubin_kernel_record& record : records) {
      if (record.name == kernel.name) kernel.nb_registers = record.nb_reg_per_thread;
    }
    kernels.push_back(std::move(kernel));
  }
  return kernels;
}

inline std::unique_ptr<TestKernelDef> kernel_from_text(const compiled_kernel_t& kernel) {
  return kernel_from_text(kernel.text, kernel.name, kernel.nb_registers);
}

// The context with the protected steps open to the tests.
class TestCxt : public PVInstrumentCxt_CUDA {
 public:
  using PVInstrumentCxt_CUDA::PVInstrumentCxt_CUDA;
  using PVInstrumentCxt_CUDA::__helper_append;
  using PVInstrumentCxt_CUDA::__helper_emit;
};

// A kernel launch over a definition, with a context and its register accounting.
struct Rig {
  explicit Rig(std::unique_ptr<TestKernelDef> kernel_def) : def(std::move(kernel_def)), kernel(def.get()), cxt(nullptr, &kernel) {
    cxt._reg_alloc_cxt = new PVInstrumentRegAllocCxt_CUDA(&kernel);
  }
  std::unique_ptr<TestKernelDef> def;
  PVKernel kernel;
  TestCxt cxt;
};

// The instructions appended since output index first.
inline std::vector<PVInstruction*> appended(const PVInstrumentCxt& cxt, size_t first) {
  return {cxt.output_instructions.begin() + static_cast<long>(first), cxt.output_instructions.end()};
}

// Encodes each instruction and decodes the word again: what the machine would read. The
// returned instructions are owned by keep.
inline std::vector<PVInstruction*> redecode(const std::vector<PVInstruction*>& list,
                                            std::vector<std::unique_ptr<PVInstruction>>& keep) {
  std::vector<PVInstruction*> decoded;
  for (PVInstruction* instruction : list) {
    std::vector<uint8_t> word;
    EXPECT_EQ(instruction->encode(word), PV_SUCCESS) << instruction->get_def()->name;
    PVInstruction* again = nullptr;
    EXPECT_EQ(sm90_set()->disassemble(word.data(), again), PV_SUCCESS) << sm90_kit::word_hex(word.data());
    keep.emplace_back(again);
    if (again == nullptr) continue;
    // A class of fixed operand values (SHL as SHF with RZ) reads back as its general class.
    std::vector<uint8_t> word_again;
    EXPECT_EQ(again->encode(word_again), PV_SUCCESS);
    EXPECT_EQ(word_again, word) << instruction->get_def()->name;
    decoded.push_back(again);
  }
  return decoded;
}

}  // namespace instr_kit
