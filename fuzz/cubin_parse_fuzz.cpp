// Cubin parse: the ELF check, the architecture, ".nv.info", every kernel's attribute section and
// text, and both line tables, over arbitrary bytes. Decoding the text needs a loaded
// description and is left to the tests.

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fenn/cuda_impl/binary/cubin_elf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image(data, data + size);  // exact-size heap block
  pv_cubin_elf_t file;
  if (file.open(image.data(), image.size()) != PV_SUCCESS) return 0;
  if (file.arch_version().empty()) abort();
  std::vector<pv_cubin_kernel_record> kernels;
  if (pv_read_cubin_kernels(file, "", kernels) == PV_SUCCESS) {
    for (const pv_cubin_kernel_record& kernel : kernels) {
      // The text handed to the decoder is readable whole, under the address sanitizer: it lies in
      // the image, or in libelf's copy of a section it had to convert (one whose offset breaks
      // its alignment), which the parse decodes before the handle goes.
      if (kernel.text_size != 0 && kernel.text == nullptr) abort();
      uint8_t sum = 0;
      for (size_t i = 0; i < kernel.text_size; ++i) sum = static_cast<uint8_t>(sum + kernel.text[i]);
      volatile uint8_t kept = sum;
      (void)kept;
    }
  }
  std::map<std::string, pv_cubin_line_rows> sass;
  std::map<std::string, pv_cubin_line_rows> ptx;
  pv_read_cubin_line_tables(file, sass, ptx);
  return 0;
}
