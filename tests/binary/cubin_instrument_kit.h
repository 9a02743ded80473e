#pragma once

// What the instrumented-cubin tests share: a context that puts NOPs at a kernel's entry and asks
// for parameters, and one rewrite of a kernel held to the ELF checker and parsed again.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/kernel/kernel.h"
#include "fenn/cuda_impl/binary/binary_image_cubin.h"
#include "fenn/cuda_impl/driver/cuda_api.h"
#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_cuda.h"
#include "fenn/cuda_impl/kernel/kernel_cuda.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "sass90/sm90_kit.h"
#include "support/cubin_checker.h"

namespace cubin_instrument_kit {

// Copies the kernel with nb_entry NOPs before its first instruction and asks for parameters.
// Without retarget it leaves the re-targeting out: the ELF tables of kernels that the fix-up
// refuses (jump tables) can still be checked.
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
    nb_updated_general_register = registers;
    if (take_buffer) {
      if (PVCudaApi::get().cuda_malloc(&extra_dmem, 64) != 0) return PV_FAILED_SDK;
      size_extra_dmem = 64;
    }
    if (lose_an_instruction) output_instructions.pop_back();
    return PV_SUCCESS;
  }

  bool retarget = true;
  uint64_t registers = 0;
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

inline PVInstructionSet_SASS* sm90() {
  PVInstructionSet_SASS* set = sm90_kit::sm90_set();
  if (set != nullptr) PVKernelDef_CUDA_SASS::register_instruction_set("90a", set);
  return set;
}

inline bool is_exit(const uint8_t* word) {
  PVInstruction* decoded = nullptr;
  const bool exit = sm90_kit::sm90_set()->disassemble(word, decoded) == PV_SUCCESS &&
                    decoded->get_def()->name.rfind("exit", 0) == 0;
  delete decoded;
  return exit;
}

inline bool refused_by_fixup(const PVKernelDef* def) {
  for (const PVInstruction* instruction : def->list_instructions) {
    for (const char* prefix : {"brx", "jmx", "jmp", "ret_abs"}) {
      if (instruction->get_def()->name.rfind(prefix, 0) == 0) return true;
    }
  }
  return false;
}

// Rewrites the kernel through dynamic_instrument (nb_entry NOPs at the entry and, with any, one
// 8-byte parameter; re-targeting left out where the fix-up refuses the kernel), holds the output
// to the ELF checker and, when anything was inserted, parses it again: the new instructions in
// place, every kernel instruction unchanged (but the fix-up's re-targeted copies), the parameter
// behind the recorded ones.
inline void rewrite_and_check(PVBinaryImage_CUDACubin& image, const std::vector<uint8_t>& input,
                              PVKernelDef_CUDA_SASS* def, size_t nb_entry) {
  SCOPED_TRACE("entry instructions " + std::to_string(nb_entry));
  const std::string& name = def->mangled_prototype;
  const size_t n = def->list_instructions.size();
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
  if (nb_entry == 0) return;
  PVBinaryImage_CUDACubin again;
  again.fill(output.data(), output.size());
  PVKernelDef* parsed = nullptr;
  ASSERT_EQ(again.extract_kerneldef_from_byte_sequence(name, parsed), PV_SUCCESS);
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
}

}  // namespace cubin_instrument_kit
