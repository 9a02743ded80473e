// PTX modules through the PTX text image, as the host reads them: the header, the kernel
// list, every kernel at once and each kernel by name. Any text parses or is refused with a
// code; nothing crashes, overflows the stack or takes time beyond linear in the nesting.
//
// Input: the text of a PTX module. The shipped PTX table is registered for "9.0".

#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fenn/cuda_impl/binary/binary_image_ptx.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_ptx.h"
#include "fenn/cuda_impl/lib/fenn_lib.h"
#include "fuzz_assets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loaded = [] {
    __pv_run_load_sequence(pv_fuzz::shipped_assets().string());
    return PVKernelDef_CUDA_PTX::get_instruction_set_ptx_map().count("9.0") == 1;
  }();
  if (!loaded) abort();

  // Every text is read twice: whole, then kernel by kernel on a fresh image.
  std::set<PVKernelDef*> handed_out;
  std::vector<std::string> names;
  {
    PVBinaryImage_CUDAPTX image;
    image.fill(data, size);
    for (auto& [name, def] : image.get_map_kernel_def()) {
      if (def == nullptr) abort();
      handed_out.insert(def);
    }
    image.get_list_kernel_prototypes(names);
  }
  PVBinaryImage_CUDAPTX image;
  image.fill(data, size);
  for (const std::string& name : names) {
    PVKernelDef* def = nullptr;
    if (image.get_kerneldef_by_name(name, def) == PV_SUCCESS) {
      if (def == nullptr) abort();
      handed_out.insert(def);
    }
    uint64_t line = 0;
    std::string statement;
    std::string reason;
    image.get_parse_failure(name, line, statement, reason);
  }
  // The host owns the definitions it was handed, and may delete them after the image's end; the
  // image deletes the rest.
  for (PVKernelDef* def : handed_out) delete def;
  return 0;
}
