#include "library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace pivane {

namespace {

template <typename F>
bool resolve(void* handle, const char* mangled, F& out) {
  void* symbol = dlsym(handle, mangled);
  if (symbol == nullptr) {
    fprintf(stderr, "pivane: the library does not export %s\n", mangled);
    return false;
  }
  // Member functions of the exported classes take the object as their first argument.
  out = reinterpret_cast<F>(symbol);
  return true;
}

bool g_errors_only = false;

}  // namespace

void set_errors_only() { g_errors_only = true; }

bool load_library(library_t& library) {
  const char* path = getenv("PIVANE_LIBRARY");
  if (path == nullptr || *path == '\0') {
    path = PIVANE_DEFAULT_LIBRARY;
  }
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "pivane: cannot load %s: %s\n", path, dlerror());
    return false;
  }
  decltype(&pv_report_set_max_level) set_max_level = nullptr;
  if (!resolve(handle, "pv_report_set_max_level", set_max_level)) return false;
  if (g_errors_only) set_max_level(PV_REPORT_ERROR);
  return resolve(handle, "_ZN24PVBinaryImageExt_CUDAPTX6createEv", library.ptx_image_create) &&
         resolve(handle, "_ZN24PVBinaryImageExt_CUDAPTX12get_base_ptrEv", library.ptx_image_base) &&
         resolve(handle, "_ZN23PVKernelDefExt_CUDA_PTX11get_ext_ptrEP11PVKernelDef", library.ptx_kernel_ext) &&
         resolve(handle, "_ZN23PVKernelDefExt_CUDA_PTX12get_base_ptrEPS_", library.ptx_kernel_base) &&
         resolve(handle, "_ZN21PVKernelDef_CUDA_SASS23get_instruction_set_mapB5cxx11Ev", library.sass_instruction_set_map) &&
         resolve(handle, "_ZN13PVBinaryImage12__verify_elfEP3Elf", library.verify_elf) &&
         resolve(handle, "pv_sass_read_opcode_key", library.read_opcode_key);
}

}  // namespace pivane
