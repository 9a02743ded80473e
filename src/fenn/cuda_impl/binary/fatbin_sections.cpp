#include "fenn/cuda_impl/binary/fatbin_sections.h"

#include "common/base/report.h"
#include "fenn/cuda_impl/binary/cubin_elf.h"

pv_retval_t pv_find_fatbin_sections(const uint8_t* file, size_t size,
                                    std::vector<pv_binary_image_fatbin_span>& sections) {
  sections.clear();
  pv_cubin_elf_t elf;
  pv_retval_t retval = PV_SUCCESS;
  if (PV_CALL_FAILED(retval, elf.open(file, size))) return retval;
  for (std::string_view name : kPvFatbinSectionNames) {
    const uint8_t* data = nullptr;
    size_t data_size = 0;
    retval = elf.section_bytes(name, data, data_size);
    if (retval == PV_FAILED_NOT_EXIST) continue;
    if (retval != PV_SUCCESS) return retval;
    // The section's bytes lie within the file (the open checked every section's extent).
    sections.push_back({data == nullptr ? 0 : static_cast<uint64_t>(data - file), data_size});
  }
  return sections.empty() ? PV_FAILED_NOT_EXIST : PV_SUCCESS;
}
