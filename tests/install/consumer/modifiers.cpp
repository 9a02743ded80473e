// A host's check of the decoded modifiers against the instruction's definition: after a decode,
// map_modifiers holds one modifier for each modifier definition of the definition
// (list_modifiers), under the same name, bound to that definition. Usage: modifiers CUBIN...
// Exit status 0 when every instruction of every kernel holds; otherwise the instructions that
// miss some are counted and the first few named.

#include <cstdio>
#include <map>
#include <string>

#include "common/binary/binary_image.h"
#include "common/kernel/kernel_def.h"
#include "common/model/instruction.h"
#include "common/model/instruction_def.h"
#include "common/model/operand.h"
#include "fenn/cuda_impl/binary/binary_image_cubin_ext.h"

namespace {

// The missing modifiers named on standard error; the rest are counted.
constexpr size_t kNbNamed = 5;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  size_t nb_instructions = 0, nb_short = 0, nb_missing = 0, nb_foreign = 0;
  for (int arg = 1; arg < argc; ++arg) {
    PVBinaryImageExt_CUDACubin* cubin = PVBinaryImageExt_CUDACubin::create();
    if (cubin->get_base_ptr()->fill(std::string(argv[arg])) != PV_SUCCESS) return 2;
    std::map<std::string, PVKernelDef*> kernels = cubin->get_map_kernel_def();
    if (kernels.empty()) return 2;
    for (auto& [name, def] : kernels) {
      for (size_t i = 0; i < def->list_instructions.size(); ++i) {
        PVInstruction* instruction = def->list_instructions[i];
        const PVInstructionDef* instruction_def = instruction->get_def();
        ++nb_instructions;
        size_t missing = 0;
        for (const auto& [modifier_name, modifier_def] : instruction_def->list_modifiers) {
          auto found = instruction->map_modifiers.find(modifier_name);
          if (found == instruction->map_modifiers.end()) {
            if (nb_missing + ++missing <= kNbNamed) {
              fprintf(stderr, "modifiers: %s pc 0x%zx (%s) has no modifier %s\n", name.c_str(),
                      i * instruction_def->instruction_size, instruction_def->name.c_str(), modifier_name.c_str());
            }
          } else if (found->second->get_def() != modifier_def) {
            ++nb_foreign;
          }
        }
        nb_foreign += instruction->map_modifiers.size() + missing - instruction_def->list_modifiers.size();
        nb_missing += missing;
        nb_short += missing > 0 ? 1 : 0;
      }
      delete def;
    }
    delete cubin;
  }
  if (nb_short > 0 || nb_foreign > 0) {
    fprintf(stderr, "modifiers: %zu of %zu instructions lack some (%zu in all); %zu not of the definition\n", nb_short,
            nb_instructions, nb_missing, nb_foreign);
    return 1;
  }
  printf("modifiers hold on %zu instructions\n", nb_instructions);
  return 0;
}
