#pragma once

// One encoding field of a SASS instruction class: its bit ranges (from the base) and what kind
// of value the bits hold.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/memory/block_pool.h"
#include "common/model/field_attr.h"

class PVInstructionFieldAttr_SASS : public PVInstructionFieldAttr {
 public:
  PVInstructionFieldAttr_SASS() = default;
  ~PVInstructionFieldAttr_SASS() override = default;

  PVInstructionFieldAttr* clone() const override { return new PVInstructionFieldAttr_SASS(*this); }

  // A loaded set holds tens of thousands of fields: they come from a pool.
  static void* operator new(size_t size) { return pv_pooled_new<PVInstructionFieldAttr_SASS>(size); }
  static void operator delete(void* block, size_t size) noexcept {
    pv_pooled_delete<PVInstructionFieldAttr_SASS>(block, size);
  }

  // Asked of every field of every class while a set loads: compared as views, whose length
  // test comes first, rather than as a string against a C string, which measures and calls
  // memcmp each time.
  bool is_constant() const { return std::string_view(type) == "constant"; }
  bool is_combined() const { return std::string_view(type) == "combined"; }
  bool is_scaled() const { return std::string_view(type) == "normal_with_scale"; }

  // "normal_with_scale", "combined" and "constant" are acted on; any other text is plain.
  std::string type = "normal";
  // Power-of-two scale of a "normal_with_scale" field; 0 means no shift.
  uint32_t scale_value = 1;
  // For "combined": the field table, the position in its tuple and the lookup group.
  std::string table_name;
  uint32_t table_param_id = 0;
  uint32_t table_entry_id = 0;
  // For "constant": the name the field is filed under; value then holds the decimal constant.
  std::string constant_value_name;
  // Of a field of bits the hardware ignores: the value compiled code holds there. An empty
  // instruction starts from a word with the constants and the defaults, and the encoder writes
  // the default where an instruction has no object for the field. A decoded word has one, as
  // for every field, holding what the word holds.
  std::optional<uint64_t> default_value;

 protected:
  PVInstructionFieldAttr_SASS(const PVInstructionFieldAttr_SASS&) = default;
};
