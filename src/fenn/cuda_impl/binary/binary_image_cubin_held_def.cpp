// Whether a definition that an image built from earlier bytes still describes the kernel it holds
// now. A host keeps the definitions it was handed across a refill or an added argument, and a
// kernel that the change left alone (or whose new parameter the held definition got) is the same
// kernel: instrumenting it through the held definition writes what a fresh image would.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/model/instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/binary/binary_image_cubin.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass_inputs.h"

std::string PVBinaryImage_CUDACubin::__current_kernel_difference(const PVKernelDef_CUDA_SASS& def) const {
  if (def.image_fill() < _first_fill) return "it was built by another image";
  auto span = _map_text_span.find(def.mangled_prototype);
  if (span == _map_text_span.end()) return "the image holds no such kernel now";
  // What a fresh image builds from the current bytes, its text not decoded.
  const std::unique_ptr<PVKernelDef_CUDA_SASS> fresh =
      __new_definition(def.mangled_prototype, _params.arch_version, span->second.source);
  if (std::string difference = pv_sass_input_difference(def, *fresh); !difference.empty()) return difference;
  // The code, as the rewrite writes it: every instruction encoded, against the current text.
  const PVInstructionSet_SASS* set = def.instruction_set();
  const uint64_t size = set != nullptr ? set->instruction_size : 0;
  if (size == 0 || def.list_instructions.size() * size != span->second.size) return "its code differs in length";
  const uint8_t* text = __text_of(span->second);
  std::vector<uint8_t> word;
  for (size_t k = 0; k < def.list_instructions.size(); ++k) {
    PVInstruction* instruction = def.list_instructions[k];
    if (instruction == nullptr || instruction->encode(word) != PV_SUCCESS || word.size() != size ||
        std::memcmp(word.data(), text + k * size, size) != 0) {
      char at[64];
      snprintf(at, sizeof(at), "its code differs at pc 0x%lx", static_cast<unsigned long>(k * size));
      return at;
    }
  }
  return "";
}
