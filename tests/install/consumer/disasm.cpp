// Loads a cubin and prints the instructions of its kernels, through the installed interface.

#include <cstdio>
#include <string>

#include "common/binary/binary_image.h"
#include "common/kernel/kernel_def.h"
#include "common/model/instruction.h"
#include "fenn/cuda_impl/binary/binary_image_cubin_ext.h"

int main(int argc, char** argv) {
  PVBinaryImageExt_CUDACubin* cubin = PVBinaryImageExt_CUDACubin::create();
  if (argc != 2 || cubin->get_base_ptr()->fill(std::string(argv[1])) != PV_SUCCESS) return 2;
  for (const auto& [name, def] : cubin->get_map_kernel_def()) {
    printf("%s\n", name.c_str());
    for (PVInstruction* instruction : def->list_instructions) printf("  %s", instruction->str(true, true).c_str());
    delete def;
  }
  delete cubin;
  return 0;
}
