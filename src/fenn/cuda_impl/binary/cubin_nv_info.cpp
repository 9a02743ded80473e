/*
 * Decodes the packed attribute entries of cubin sections. One walker does the bounds checks and
 * passes each entry to a callback; the three readers differ in the callback they supply and in
 * what they collect. A callback returns true to go on and false to stop, and since stopping counts
 * as success for the walker, a reader that rejects an entry has to keep its own error beside the
 * walk. Payload pointers refer to the caller's buffer, so that buffer must outlive the walk.
 */
#include "fenn/cuda_impl/binary/cubin_nv_info.h"

#include "common/base/report.h"

pv_retval_t pv_walk_nv_info(const uint8_t* data, size_t size, const std::string& section_name,
                            const std::function<bool(const pv_nv_info_kernel_entry&)>& visit) {
  size_t offset = 0;
  while (offset < size) {
    // The loop condition keeps offset below size, so this subtraction cannot wrap; fewer than 4
    // bytes left cannot hold a header.
    if (size - offset < 4) {
      PV_WARN("truncated entry within %s section of cubin: offset(%#zx), size(%#zx)", section_name.c_str(), offset,
              size);
      return PV_FAILED_INVALID_INPUT;
    }
    const uint8_t* header = data + offset;
    // Built afresh for each entry, so the payload stays null and its size 0 unless the format is
    // 4.
    pv_nv_info_kernel_entry entry;
    entry.offset = offset;
    entry.format = header[0];
    entry.attribute = header[1];
    entry.value = pv_load_le16(header + 2);
    size_t length = 4;
    if (entry.format == 4) {
      // Compares with what is left instead of adding to offset. With size 10, offset 0 and a
      // payload of 8, 6 bytes are left after the header and the entry is refused before the
      // visitor sees it.
      if (size - offset - 4 < entry.value) {
        PV_WARN("entry payload runs past the end of %s section of cubin: offset(%#zx), payload(%#x), size(%#zx)",
                section_name.c_str(), offset, entry.value, size);
        return PV_FAILED_INVALID_INPUT;
      }
      entry.payload = header + 4;
      entry.payload_size = entry.value;
      length += entry.value;
    } else if (entry.format < 1 || entry.format > 4) {
      PV_WARN("unknown format within %s section of cubin: format(%u)", section_name.c_str(), entry.format);
    }
    if (!visit(entry)) return PV_SUCCESS;
    // length is at least 4 even for an unknown format or an empty payload, so the walk always
    // advances and ends.
    offset += length;
  }
  return PV_SUCCESS;
}

pv_retval_t pv_read_kernel_nv_info(const uint8_t* data, size_t size, const std::string& section_name,
                                   pv_cubin_kernel_attributes& out) {
  // Carries a rejection out of the callback, because the walk reports PV_SUCCESS when a visitor
  // stops it.
  pv_retval_t refused = PV_SUCCESS;
  bool seen_param = false;
  pv_retval_t retval = pv_walk_nv_info(data, size, section_name, [&](const pv_nv_info_kernel_entry& entry) {
    if (entry.format == 3 && entry.attribute == kPvCudaEiattr_CbankParamSize) {
      out.cbank_param_size = entry.value;
      return true;
    }
    if (entry.format != 4) return true;
    switch (entry.attribute) {
      case kPvCudaEiattr_ParamCbank: {
        if (entry.payload_size < 8) {
          PV_WARN("failed to validate the structural entry within elf data of .nv.info.[%s] section of cubin, "
                  "kPvCudaEiattr_ParamCbank values size is below 0x8: got(0x%x)",
                  section_name.c_str(), entry.payload_size);
          refused = PV_FAILED_INVALID_INPUT;
          return false;
        }
        // The eight bytes are symbol (4), offset (2) and size (2). For 05 00 00 00 40 01 10 00
        // this gives symbol 5, offset 0x140 and size 0x10.
        uint64_t bits = pv_load_le64(entry.payload);
        out.has_param_cbank = true;
        out.param_cbank_symbol = static_cast<uint32_t>(bits);
        out.param_cbank_offset = static_cast<uint16_t>(bits >> 32);
        out.param_cbank_size = static_cast<uint32_t>(bits >> 48);
        return true;
      }
      case kPvCudaEiattr_KparamInfo: {
        if (entry.payload_size != 12) {
          PV_WARN("failed to validate the structural entry within elf data of .nv.info.[%s] section of cubin, "
                  "kPvCudaEiattr_KparamInfo values size has not the expected value of 0xc: got(0x%x)",
                  section_name.c_str(), entry.payload_size);
          refused = PV_FAILED_INVALID_INPUT;
          return false;
        }
        uint32_t index = pv_load_le32(entry.payload);
        uint16_t offset = pv_load_le16(entry.payload + 6);
        uint32_t flags = pv_load_le32(entry.payload + 8);
        // Bits 12 to 17 hold the bank and the bits from 18 up the size: flags of 0x101000 mean
        // bank 1 and size 4.
        uint8_t cbank = static_cast<uint8_t>((flags >> 12) & 0x3f);
        // Sizes and offsets are pushed together, so equal positions in the two lists describe the
        // same parameter; pv_append_kernel_params relies on that.
        out.list_param_sizes_reversed.push_back(flags >> 18);
        out.list_param_offsets_reversed.push_back(offset);
        // A separate flag is needed because 0 is a valid bank and a valid index, so the fields'
        // defaults cannot show that no parameter was seen yet.
        if (!seen_param) {
          seen_param = true;
          out.param_cbank = cbank;
          out.param_space_index = index;
          return true;
        }
        if (cbank != out.param_cbank) {
          PV_WARN("non-uniform cbank of parameters within.nv.info.[%s] section of cubin: global_param_cbank(0x%x), "
                  "_param_info->cbank(0x%x)",
                  section_name.c_str(), out.param_cbank, cbank);
        }
        if (index != out.param_space_index) {
          PV_WARN("non-uniform space index of parameters within.nv.info.[%s] section of cubin: "
                  "global_param_index(0x%x), _param_info->index(0x%x)",
                  section_name.c_str(), out.param_space_index, index);
        }
        return true;
      }
      case kPvCudaEiattr_IndirectBranchTargets: {
        std::vector<pv_cubin_indirect_branch> records;
        // Decoded into a local list first, so a failed decode adds nothing to the result and the
        // walk still goes on to the remaining entries.
        if (pv_read_indirect_branches(entry.payload, entry.payload_size, section_name, records) == PV_SUCCESS) {
          out.list_indirect_branches.insert(out.list_indirect_branches.end(), records.begin(), records.end());
        }
        return true;
      }
      case kPvCudaEiattr_ExitInstrOffsets:
        // Takes whole 4-byte offsets; a payload of 10 bytes yields two and its last 2 bytes are
        // ignored.
        for (uint32_t at = 0; at + 4 <= entry.payload_size; at += 4) {
          out.list_exit_offsets.push_back(pv_load_le32(entry.payload + at));
        }
        return true;
      default:
        return true;
    }
  });
  return retval != PV_SUCCESS ? retval : refused;
}

pv_retval_t pv_read_nv_info_regcounts(const uint8_t* data, size_t size,
                                      std::vector<std::pair<uint32_t, uint32_t>>& out) {
  return pv_walk_nv_info(data, size, ".nv.info", [&out](const pv_nv_info_kernel_entry& entry) {
    if (entry.format != 4 || entry.attribute != kPvCudaEiattr_Regcount) return true;
    if (entry.payload_size < 8) {
      PV_WARN("register count entry within \".nv.info\" section is too short: offset(%#lx), size(%#x)",
              static_cast<unsigned long>(entry.offset), entry.payload_size);
      return true;
    }
    // The payload starts with the symbol index, followed by the register count.
    out.emplace_back(pv_load_le32(entry.payload), pv_load_le32(entry.payload + 4));
    return true;
  });
}

bool pv_nv_compat_is_arch_specific(const uint8_t* data, size_t size) {
  bool specific = false;
  pv_retval_t retval = pv_walk_nv_info(data, size, ".nv.compat", [&specific](const pv_nv_info_kernel_entry& entry) {
    if (entry.format == 2 && entry.attribute == kPvCudaCompatAttr_ArchSpecific) {
      specific = entry.value != 0;
      // The first matching entry decides, whatever later ones say.
      return false;
    }
    return true;
  });
  return retval == PV_SUCCESS && specific;
}
