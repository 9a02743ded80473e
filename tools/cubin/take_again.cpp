// Usage: pivane_take_again CUBIN map|export [DIRECTORY]
//
// Takes every kernel definition of a cubin as a host does (get_map_kernel_def), deletes them
// all, then either asks for the map again (map) or exports every kernel's instructions into
// DIRECTORY (export "*"), and prints the seconds of each step:
//   first S    the first map, parse included
//   again S    the map asked for again, or the export, after the deletions
// Exit status 0 when every step succeeded. tools/cubin/cost_growth.py runs it at growing kernel
// counts: building the kernels again should cost what they cost the first time.

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "common/binary/binary_image.h"
#include "common/kernel/kernel_def.h"
#include "fenn/cuda_impl/binary/binary_image_cubin_ext.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

size_t delete_all(const std::map<std::string, PVKernelDef*>& defs) {
  for (const auto& [name, def] : defs) delete def;
  return defs.size();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc >= 3 ? argv[2] : "";
  if ((mode != "map" || argc != 3) && (mode != "export" || argc != 4)) {
    fprintf(stderr, "usage: pivane_take_again CUBIN map|export [DIRECTORY]\n");
    return 2;
  }
  PVBinaryImageExt_CUDACubin* cubin = PVBinaryImageExt_CUDACubin::create();
  if (cubin->get_base_ptr()->fill(std::string(argv[1])) != PV_SUCCESS) {
    fprintf(stderr, "pivane_take_again: cannot read %s\n", argv[1]);
    delete cubin;
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  const size_t nb_kernels = delete_all(cubin->get_map_kernel_def());
  printf("first %.3f\n", seconds_since(start));
  start = std::chrono::steady_clock::now();
  bool done = false;
  if (mode == "map") {
    done = delete_all(cubin->get_map_kernel_def()) == nb_kernels;
  } else {
    done = cubin->export_parse_result({"*"}, {kPvCudaCubinParseContent_Instructions}, argv[3]) == PV_SUCCESS;
  }
  printf("again %.3f\n", seconds_since(start));
  delete cubin;
  return done && nb_kernels != 0 ? 0 : 1;
}
