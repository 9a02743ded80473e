#pragma once

// The attribute sections of a cubin: ".nv.info" (one per file: which symbols are kernels and
// their register counts), ".nv.info.<kernel>" (one per kernel: parameter layout, EXIT offsets,
// ...) and ".nv.compat". Each is a packed run of entries, header then optional payload:
//
//   u8 format | u8 attribute | u16 value (formats 1-3) or payload size (format 4) | payload
//
// The readers here walk those bytes and nothing else: every entry's header and payload must lie
// inside the section, so a damaged section is refused instead of read past its end.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/base/retval.h"
#include "fenn/cuda_impl/binary/cubin_jump_tables.h"

enum pv_nv_info_attribute_t : uint8_t {
  kPvCudaEiattr_ParamCbank = 0x0a,
  kPvCudaEiattr_KparamInfo = 0x17,
  kPvCudaEiattr_CbankParamSize = 0x19,
  kPvCudaEiattr_ExitInstrOffsets = 0x1c,
  kPvCudaEiattr_Regcount = 0x2f,
  kPvCudaEiattr_IndirectBranchTargets = 0x34,
};

// The attribute of ".nv.compat" whose value is 1 for an architecture-specific ("a") target.
inline constexpr uint8_t kPvCudaCompatAttr_ArchSpecific = 0x09;

// One entry as found in a section; payload points into the walked bytes.
struct pv_nv_info_kernel_entry {
  uint64_t offset = 0;  // of the entry header within the section
  uint8_t format = 0;
  uint8_t attribute = 0;
  uint16_t value = 0;  // formats 1-3: the value; format 4: the payload size
  const uint8_t* payload = nullptr;
  uint32_t payload_size = 0;
};

// Calls visit for every entry in order; visit returns false to stop the walk early (0). A
// format outside 1-4 is reported with section_name and taken as a 4-byte entry, as is the
// header-only form. 9 after a warning when an entry's header or payload runs past size.
pv_retval_t pv_walk_nv_info(const uint8_t* data, size_t size, const std::string& section_name,
                            const std::function<bool(const pv_nv_info_kernel_entry&)>& visit);

// What one kernel's attribute section says about the kernel.
struct pv_cubin_kernel_attributes {
  uint32_t cbank_param_size = 0;
  bool has_param_cbank = false;
  uint32_t param_cbank_symbol = 0;  // symbol index of the kernel's constant-bank section
  uint16_t param_cbank_offset = 0;
  uint32_t param_cbank_size = 0;
  uint8_t param_cbank = 0;  // bank and index of the first parameter entry in section order
  uint32_t param_space_index = 0;
  // Sizes and offsets in section order (last parameter first).
  std::vector<uint64_t> list_param_sizes_reversed;
  std::vector<uint64_t> list_param_offsets_reversed;
  // Byte offsets of the kernel's EXIT instructions, as the file lists them.
  std::vector<uint32_t> list_exit_offsets;
  // Where each BRX of the kernel may go (cubin_jump_tables.h), in section order; empty when
  // the section lists none or its list is damaged (reported), so that such a BRX is refused.
  std::vector<pv_cubin_indirect_branch> list_indirect_branches;
};

// Reads a kernel's attribute section. 9 after a warning when the section is damaged, a
// parameter entry's payload is not 12 bytes or a parameter-bank payload is shorter than 8.
// Banks and indices that differ between parameters are reported and the first is kept.
pv_retval_t pv_read_kernel_nv_info(const uint8_t* data, size_t size, const std::string& section_name,
                                   pv_cubin_kernel_attributes& out);

// (symbol index, register count) of every register-count entry of ".nv.info", in section
// order, repeats included. 9 when the section is damaged; entries with a payload shorter than
// 8 bytes are reported and left out.
pv_retval_t pv_read_nv_info_regcounts(const uint8_t* data, size_t size,
                                      std::vector<std::pair<uint32_t, uint32_t>>& out);

// Whether ".nv.compat" marks the code as architecture-specific; false for a damaged section.
bool pv_nv_compat_is_arch_specific(const uint8_t* data, size_t size);

// Little-endian reads from a byte buffer whose bounds the caller has checked.
inline uint16_t pv_load_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t pv_load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t pv_load_le64(const uint8_t* p) {
  return static_cast<uint64_t>(pv_load_le32(p)) | (static_cast<uint64_t>(pv_load_le32(p + 4)) << 32);
}
// Their inverse, for entries written into a section.
inline void pv_store_le16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value);
  p[1] = static_cast<uint8_t>(value >> 8);
}
inline void pv_store_le32(uint8_t* p, uint32_t value) {
  pv_store_le16(p, static_cast<uint16_t>(value));
  pv_store_le16(p + 2, static_cast<uint16_t>(value >> 16));
}
