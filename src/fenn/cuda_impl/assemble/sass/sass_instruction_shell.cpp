// Empty instructions of a class: the definition-level decode run over a word that holds only the
// class's constant fields and its fields' defaults, so a shell's object tree is exactly the tree
// that decoding gives, and what a builder leaves unset is encoded as the default.

#include "common/base/report.h"
#include "common/util/util_bytes.h"
#include "fenn/cuda_impl/assemble/sass/sass_field_value.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"

pv_retval_t PVInstructionDef_SASS::create_instruction_shell(PVInstruction*& out) {
  std::vector<uint8_t> word(instruction_size, 0);
  const uint64_t bit_len = pv_sass_bit_len(instruction_size);
  for (const auto& [key, attr] : map_field_attrs) {
    const auto* attr_sass = static_cast<const PVInstructionFieldAttr_SASS*>(attr);
    if (attr_sass == nullptr || attr_sass->ranges.empty()) continue;
    uint64_t value = attr_sass->default_value.value_or(0);
    if (attr_sass->is_constant()) {
      if (attr_sass->value.empty()) continue;
      if (!pv_sass_parse_decimal(attr_sass->value, value)) {
        // The loaders refuse such a class; one made by hand is refused here instead of throwing.
        PV_WARN_M("failed to create instruction shell, constant value is not a decimal number: instruction(%s), "
                  "constant(%s), value(%s)",
                  name.c_str(), attr_sass->constant_value_name.c_str(), attr_sass->value.c_str());
        return PV_FAILED_INVALID_INPUT;
      }
    } else if (value == 0) {
      continue;
    }
    // A range outside the word is refused by the codec, and again by the decode below, which
    // reports it; the width of such a range is not even worth computing.
    uint64_t width = 0;
    bool inside = true;
    for (const auto& [a, b] : attr_sass->ranges) {
      inside = inside && a < bit_len && b < bit_len;
      width += (a > b ? a - b : b - a) + 1;
    }
    if (!inside) continue;
    std::vector<uint8_t> packed((width + 7) / 8, 0);
    for (size_t k = 0; k < packed.size() && k < 8; ++k) packed[k] = static_cast<uint8_t>(value >> (8 * k));
    // A failing write is the decode's failure on the same field below.
    PVUtilBytes::set_multi_ranges_bits<PVUtilBytes::LittleEndian, false>(word.data(), attr_sass->ranges, bit_len,
                                                                          packed);
  }
  pv_retval_t retval = disassemble(word.data(), out);
  if (retval != PV_SUCCESS) return retval;
  out->bytes.clear();
  return PV_SUCCESS;
}
