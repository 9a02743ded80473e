/*
 * Lays out extra kernel parameters behind the recorded ones and produces a new copy of the
 * attribute section that describes them. Offsets are computed and range-checked first, then the
 * new entries are encoded, then the copied section is patched in place, and the insertions come
 * last because they shift the bytes behind them. The attributes must have been read from the same
 * section bytes that are passed in. On failure the output may already be partly filled, so it is
 * meaningful only after PV_SUCCESS.
 */
#include "fenn/cuda_impl/binary/cubin_params.h"

#include <algorithm>
#include <string>

#include "common/base/report.h"

uint64_t pv_param_alignment(uint64_t size) {
  // Halves from 16 until the size divides evenly: 12 fails at 16 and 8 and gets 4, 24 gets 8, and
  // any odd size ends at 1.
  uint64_t alignment = 16;
  while (alignment > 1 && size % alignment != 0) alignment /= 2;
  return alignment;
}

pv_retval_t pv_append_kernel_params(const uint8_t* data, size_t size, const pv_cubin_kernel_attributes& attributes,
                                    const std::vector<uint32_t>& added_sizes, pv_cubin_param_growth& out,
                                    const pv_cubin_param_bank* created_bank) {
  if (!attributes.has_param_cbank && created_bank == nullptr) {
    PV_WARN("refusing parameters of a kernel that records no parameter bank");
    return PV_FAILED_INVALID_INPUT;
  }
  const uint8_t cbank = attributes.has_param_cbank ? attributes.param_cbank : created_bank->cbank;
  uint64_t end = 0;
  for (size_t i = 0; i < attributes.list_param_sizes_reversed.size(); ++i) {
    // Takes the maximum over all parameters, so the result doesn't depend on their order; with
    // none recorded the end stays 0.
    end = std::max(end, attributes.list_param_offsets_reversed[i] + attributes.list_param_sizes_reversed[i]);
  }
  out.old_end = static_cast<uint32_t>(end);
  out.list_added_offsets.clear();
  for (uint32_t added : added_sizes) {
    // The flags field holds 14 bits of size.
    if (added == 0 || added >= (1u << 14)) {
      PV_WARN("refusing parameter size: size(%u)", added);
      return PV_FAILED_INVALID_INPUT;
    }
    const uint64_t alignment = pv_param_alignment(added);
    // Rounds up to the next multiple: from an end of 4, an 8-byte parameter goes to offset 8 and
    // moves the end to 16.
    end = (end + alignment - 1) / alignment * alignment;
    out.list_added_offsets.push_back(end);
    end += added;
  }
  // Summed in 64 bits and checked here, before the casts to 16 bits below, which would otherwise
  // drop high bits.
  if (end > 0xffff) {
    PV_WARN("refusing parameter space beyond 16 bits: end(%#lx)", static_cast<unsigned long>(end));
    return PV_FAILED_INVALID_INPUT;
  }
  out.new_end = static_cast<uint32_t>(end);

  // The added entries, last added first, as the section lists the last parameter first.
  std::vector<uint8_t> added_entries;
  const size_t nb_recorded = attributes.list_param_sizes_reversed.size();
  for (size_t w = added_sizes.size(); w-- > 0;) {
    const uint32_t flags = (static_cast<uint32_t>(cbank & 0x3f) << 12) | (added_sizes[w] << 18);
    const uint32_t index = attributes.param_space_index;
    // Ordinals continue after the recorded parameters: with 3 recorded, the first added one gets
    // 3.
    const uint16_t ordinal = static_cast<uint16_t>(nb_recorded + w);
    const uint16_t offset = static_cast<uint16_t>(out.list_added_offsets[w]);
    // A 4-byte header, whose payload size of 12 is stored low byte first, and the 12 payload bytes
    // that pv_read_kernel_nv_info expects.
    uint8_t entry[16] = {4, kPvCudaEiattr_KparamInfo, 12, 0};
    pv_store_le32(entry + 4, index);
    pv_store_le16(entry + 8, ordinal);
    pv_store_le16(entry + 10, offset);
    pv_store_le32(entry + 12, flags);
    added_entries.insert(added_entries.end(), entry, entry + 16);
  }

  out.section.assign(data, data + size);
  size_t insert_at = std::string::npos;
  const uint16_t new_end = static_cast<uint16_t>(out.new_end);
  pv_retval_t retval = pv_walk_nv_info(data, size, "parameter attributes", [&](const pv_nv_info_kernel_entry& entry) {
    // The walk reads the original while the patches go to the copy; offsets match in both as long
    // as nothing has been inserted.
    uint8_t* bytes = out.section.data() + entry.offset;
    if (entry.format == 3 && entry.attribute == kPvCudaEiattr_CbankParamSize) {
      pv_store_le16(bytes + 2, new_end);
    } else if (entry.format == 4 && entry.attribute == kPvCudaEiattr_ParamCbank && entry.payload_size >= 8) {
      // The size field lies behind the header (4), symbol (4) and bank offset (2).
      pv_store_le16(bytes + 10, new_end);
    } else if (entry.format == 4 && entry.attribute == kPvCudaEiattr_KparamInfo && insert_at == std::string::npos) {
      insert_at = entry.offset;
    }
    return true;
  });
  if (retval != PV_SUCCESS) return retval;
  // Without a recorded parameter entry, the new ones go to the front of the section.
  if (insert_at == std::string::npos) insert_at = 0;
  out.section.insert(out.section.begin() + static_cast<std::ptrdiff_t>(insert_at), added_entries.begin(),
                     added_entries.end());
  if (!attributes.has_param_cbank) {
    // The two size entries the driver reads the parameter space from, as nvcc writes them for a
    // kernel with parameters: the space size, then symbol, bank offset and size.
    const uint32_t symbol = created_bank->symbol;
    const uint16_t offset = created_bank->offset;
    uint8_t entries[16] = {3, kPvCudaEiattr_CbankParamSize, 0, 0, 4, kPvCudaEiattr_ParamCbank, 8, 0};
    pv_store_le16(entries + 2, new_end);
    pv_store_le32(entries + 8, symbol);
    pv_store_le16(entries + 12, offset);
    pv_store_le16(entries + 14, new_end);
    out.section.insert(out.section.end(), entries, entries + 16);
  }
  return PV_SUCCESS;
}
