// The instrumented cubin: the context rewrites the kernel's instruction list (adopt), and the
// image turns that list into a new cubin in the context, its own bytes untouched.

#include <set>

#include "common/base/guarded_call.h"
#include "common/base/report.h"
#include "common/instrument/instrument_cxt.h"
#include "common/kernel/kernel.h"
#include "common/model/instruction.h"
#include "common/util/util_private_dir.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/binary/binary_image_cubin.h"
#include "fenn/cuda_impl/binary/cubin_elf.h"
#include "fenn/cuda_impl/binary/cubin_rewrite_kernel.h"
#include "fenn/cuda_impl/driver/cuda_api.h"
#include "fenn/cuda_impl/instrumentation_sass/instrument_cxt_cuda.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"

namespace {

// What adopt() took, given back after a later step failed: the device buffer and the lists that
// describe a cubin that was never made.
void release_adopted(PVInstrumentCxt* cxt) {
  if (cxt->extra_dmem != nullptr) {
    const int result = PVCudaApi::get().cuda_free(cxt->extra_dmem);
    if (result != 0) PV_WARN("failed to free the trace buffer of a failed instrumentation: error(%d)", result);
  }
  cxt->extra_dmem = nullptr;
  cxt->size_extra_dmem = 0;
  cxt->output_instructions.clear();
  cxt->inserted_instruction_pcs.clear();
  cxt->extra_param_sizes.clear();
  cxt->extra_param_values.clear();
  cxt->instrumented_binary_bytes.clear();
}

// Where each kernel instruction went: the output positions that hold no inserted instruction,
// in order. 9 after a warning when they are not one per kernel instruction, or when one holds
// another kernel instruction than its own.
pv_retval_t origin_pc_map(const PVInstrumentCxt* cxt, const PVKernelDef* def, uint64_t instruction_size,
                          std::vector<uint64_t>& map) {
  const std::set<uint64_t> inserted(cxt->inserted_instruction_pcs.begin(), cxt->inserted_instruction_pcs.end());
  const std::vector<PVInstruction*>& origin = def->list_instructions;
  const std::set<const PVInstruction*> origin_set(origin.begin(), origin.end());
  map.clear();
  for (uint64_t j = 0; j < cxt->output_instructions.size(); ++j) {
    const uint64_t pc = j * instruction_size;
    if (inserted.count(pc) != 0) continue;
    const PVInstruction* instruction = cxt->output_instructions[j];
    const size_t k = map.size();
    // A re-targeted branch is a copy; any kernel instruction found must be the expected one.
    if (k >= origin.size() || (origin_set.count(instruction) != 0 && instruction != origin[k])) {
      map.clear();
      break;
    }
    map.push_back(pc);
  }
  if (map.size() != origin.size()) {
    PV_WARN("output list does not hold each kernel instruction once, in order: kernel(%s), instructions(%zu), "
            "output(%zu), inserted(%zu)",
            def->mangled_prototype.c_str(), origin.size(), cxt->output_instructions.size(), inserted.size());
    return PV_FAILED_INVALID_INPUT;
  }
  return PV_SUCCESS;
}

}  // namespace

pv_retval_t PVBinaryImage_CUDACubin::dynamic_instrument(PVInstrumentCxt* instrument_cxt) {
  return pv_guarded_call(this, "instrumenting a kernel of the cubin", [&]() -> pv_retval_t {
    const auto held = _ledger.hold();
    pv_retval_t retval = __parse_for_query();
    if (retval != PV_SUCCESS) return retval;
    if (instrument_cxt == nullptr || instrument_cxt->_kernel == nullptr) {
      PV_WARN_M("failed to instrument kernel: no context or no kernel launch");
      return PV_FAILED_INVALID_INPUT;
    }
    auto* def = dynamic_cast<PVKernelDef_CUDA_SASS*>(instrument_cxt->_kernel->get_def());
    if (def == nullptr) {
      PV_WARN_M("failed to instrument kernel: the launch has no SASS kernel definition");
      return PV_FAILED_INVALID_INPUT;
    }
    const std::string mangled_prototype = def->mangled_prototype;
    // The definition must be one of this image's: kernels of one name live in the cubins of every
    // architecture of a fat binary.
    auto found = _map_kernel_def_sass.find(mangled_prototype);
    if (found == _map_kernel_def_sass.end() || def->params()->cubin_image != this) {
      PV_WARN_M("failed to instrument kernel, no kernel with mangled prototype is founded: mangled_prototype(%s)",
                mangled_prototype.c_str());
      return PV_FAILED_NOT_EXIST;
    }
    // And it must describe the kernel the image holds now: the rewrite takes the definition's code
    // for the kernel's, so a definition of earlier bytes whose kernel has changed since (or of a
    // deleted image that lay at this address) would write code the cubin does not hold.
    if (def->image_fill() != _fill) {
      if (const std::string difference = __current_kernel_difference(*def); !difference.empty()) {
        PV_WARN_M("failed to instrument kernel: its definition was built from other bytes than the image holds, "
                  "and %s: mangled_prototype(%s)",
                  difference.c_str(), mangled_prototype.c_str());
        return PV_FAILED_NOT_EXIST;
      }
    }
    PVInstructionSet_SASS* set = def->instruction_set();
    if (set == nullptr || set->instruction_size == 0) {
      PV_WARN_M("failed to instrument kernel, no SASS instruction set: mangled_prototype(%s), arch(%s)",
                mangled_prototype.c_str(), def->params()->arch_version.c_str());
      return PV_FAILED_NOT_IMPLEMENTED;
    }
    // Everything the rewrite reads must be there before the context takes a device buffer.
    {
      pv_cubin_elf_t file;
      std::vector<pv_cubin_kernel_record> kernels;
      if (PV_CALL_FAILED(retval, file.open(_binary.data(), _binary.size())) ||
          PV_CALL_FAILED(retval, pv_read_cubin_kernels(file, mangled_prototype, kernels))) {
        PV_WARN_M("failed to verify the ELF of cubin");
        return retval;
      }
      if (kernels.empty()) {
        PV_WARN_M("failed to obtain the sections of kernel: mangled_prototype(%s)", mangled_prototype.c_str());
        return PV_FAILED_NOT_EXIST;
      }
    }

    if (PV_CALL_FAILED(retval, instrument_cxt->adopt())) {
      PV_WARN_M("failed to instrument kernel: mangled_prototype(%s)", mangled_prototype.c_str());
      return retval;
    }

    const uint64_t instruction_size = set->instruction_size;
    pv_cubin_kernel_change change;
    change.mangled_prototype = mangled_prototype;
    change.instruction_size = instruction_size;
    change.list_added_param_sizes = instrument_cxt->extra_param_sizes;
    // The context gives the highest general register the new text names; the count covers it and
    // stays even, as 64-bit operands take aligned pairs.
    change.nb_general_register = (instrument_cxt->nb_updated_general_register + 2) & ~uint64_t{1};
    std::vector<uint8_t> word;
    for (PVInstruction* instruction : instrument_cxt->output_instructions) {
      word.clear();
      if (instruction == nullptr || PV_CALL_FAILED(retval, instruction->encode(word)) ||
          word.size() != instruction_size) {
        if (retval == PV_SUCCESS) retval = PV_FAILED_INVALID_INPUT;
        PV_WARN_M("failed to  encode instruction: mangled_prototype(%s)", mangled_prototype.c_str());
        release_adopted(instrument_cxt);
        return retval;
      }
      change.text.insert(change.text.end(), word.begin(), word.end());
    }
    if (const auto* cuda = dynamic_cast<const PVInstrumentCxt_CUDA*>(instrument_cxt)) {
      change.list_jump_tables = cuda->list_jump_table_moves;
    }
    if (PV_CALL_FAILED(retval, origin_pc_map(instrument_cxt, def, instruction_size, change.list_pc_map))) {
      PV_WARN_M("failed to instrument kernel: mangled_prototype(%s)", mangled_prototype.c_str());
      release_adopted(instrument_cxt);
      return retval;
    }
    pv_cubin_kernel_change_result result;
    std::vector<uint8_t> rewritten;
    if (PV_CALL_FAILED(retval, pv_rewrite_cubin_kernel(_binary, change, rewritten, result))) {
      PV_WARN_M("failed to write new ELF file: mangled_prototype(%s)", mangled_prototype.c_str());
      release_adopted(instrument_cxt);
      return retval;
    }
    instrument_cxt->instrumented_binary_bytes = std::move(rewritten);

    if (_params.dump_instrumented_binary) {
      std::string path;
      const std::vector<uint8_t>& bytes = instrument_cxt->instrumented_binary_bytes;
      if (PV_CALL_FAILED(retval, PVUtilPrivateDir::write_new_file("instrument.cubin", bytes.data(), bytes.size(), path,
                                                                 true))) {
        // The cubin is complete in the context; only the copy is missing.
        PV_WARN_M("failed to dump instrumented binary to file: mangled_prototype(%s)", mangled_prototype.c_str());
      }
    }
    return PV_SUCCESS;
  });
}
