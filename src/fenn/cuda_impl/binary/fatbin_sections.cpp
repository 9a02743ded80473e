#include "fenn/cuda_impl/binary/fatbin_sections.h"

#include <algorithm>

#include "common/base/report.h"
#include "fenn/cuda_impl/binary/cubin_elf.h"

pv_retval_t pv_find_fatbin_sections(const uint8_t* file, size_t size,
                                    std::vector<pv_binary_image_fatbin_span>& sections) {
  sections.clear();
  pv_cubin_elf_t elf;
  pv_retval_t retval = PV_SUCCESS;
  if (PV_CALL_FAILED(retval, elf.open(file, size))) return retval;
  const std::vector<pv_cubin_elf_t::section_t>* table = nullptr;
  if (PV_CALL_FAILED(retval, elf.sections(table))) return retval;
  // Every section of either name, a second of one name too (a damaged one must not go unread).
  for (const pv_cubin_elf_t::section_t& section : *table) {
    if (std::find(std::begin(kPvFatbinSectionNames), std::end(kPvFatbinSectionNames), section.name) ==
        std::end(kPvFatbinSectionNames)) {
      continue;
    }
    // The section's bytes lie within the file (the open checked every section's extent).
    sections.push_back({section.size == 0 ? 0 : section.offset, section.size});
  }
  return sections.empty() ? PV_FAILED_NOT_EXIST : PV_SUCCESS;
}
