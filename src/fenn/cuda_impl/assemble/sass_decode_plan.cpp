/*
 * Digests a definition's constant fields into a plan that can reject candidate words cheaply,
 * before a full decode. A definition builds its plan on the first call of decode_plan() and keeps
 * it; later calls return the same object. The plan points back into the definition's field
 * attributes, so it must not outlive them.
 */
#include "fenn/cuda_impl/assemble/sass_decode_plan.h"

#include "common/util/util_bytes.h"
#include "fenn/cuda_impl/assemble/sass_field_value.h"
#include "fenn/cuda_impl/assemble/sass_instruction_def.h"

void pv_sass_build_decode_plan(const PVInstructionDef_SASS& def, pv_sass_decode_plan_t& plan) {
  plan.def = &def;
  plan.constants.clear();
  for (const auto& [key, attr] : def.map_field_attrs) {
    const auto* attr_sass = static_cast<const PVInstructionFieldAttr_SASS*>(attr);
    if (attr_sass == nullptr || !attr_sass->is_constant()) continue;
    pv_sass_constant_plan_t constant{attr_sass, 0, false};
    // A value that is no decimal number is kept with parsed false instead of being dropped, so
    // that constants_differ() stops there and leaves the word to the full decode.
    constant.parsed = pv_sass_parse_decimal(attr_sass->value, constant.value);
    plan.constants.push_back(constant);
  }
}

const PVInstructionFieldAttr_SASS* pv_sass_decode_plan_t::field_of(const std::string& name) const {
  auto it = def->map_field_attrs.find(name);
  return it == def->map_field_attrs.end() ? nullptr : static_cast<const PVInstructionFieldAttr_SASS*>(it->second);
}

bool pv_sass_decode_plan_t::constants_differ(const uint8_t* word) const {
  const uint64_t bit_len = pv_sass_bit_len(def->instruction_size);
  for (const pv_sass_constant_plan_t& constant : constants) {
    if (!constant.parsed) return false;
    // A range outside the word is left to the full decode, which reports it.
    for (const auto& [a, b] : constant.attr->ranges) {
      if (a >= bit_len || b >= bit_len) return false;
    }
    uint64_t value = 0;
    uint64_t width = 0;
    if (constant.attr->ranges.empty() ||
        PVUtilBytes::extract_multi_ranges_u64<PVUtilBytes::LittleEndian, false>(word, constant.attr->ranges, bit_len,
                                                                               value, width) != PV_SUCCESS) {
      return false;
    }
    // One mismatch settles it, so an unreadable constant matters only when those before it all
    // match.
    if (value != constant.value) return true;
  }
  return false;
}

const pv_sass_decode_plan_t& pv_sass_decode_plan_of(const PVInstructionDef_SASS& def) { return def.decode_plan(); }

const pv_sass_decode_plan_t& PVInstructionDef_SASS::decode_plan() const {
  // Concurrent first calls wait here until one has built the plan; if building throws, the flag
  // stays unset and the next call tries again.
  std::call_once(_decode_plan_once, [this] {
    auto plan = std::make_shared<pv_sass_decode_plan_t>();
    pv_sass_build_decode_plan(*this, *plan);
    _decode_plan = std::move(plan);
  });
  return *_decode_plan;
}
