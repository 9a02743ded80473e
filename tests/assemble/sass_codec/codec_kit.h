#pragma once

// Helpers of the SASS codec tests: words with fields written by range list, stderr capture,
// and short ways to reach operands of decoded instructions.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/util/util_bytes.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand.h"
#include "fenn/cuda_impl/assemble/sass/sass_operand_def.h"
#include "support/sass_desc_builder.h"

namespace codec_kit {

using Word = std::vector<uint8_t>;
using Ranges = std::vector<PVUtilBytes::bit_range_t>;

constexpr auto LE = PVUtilBytes::LittleEndian;

// Writes value into the ranges of word, in descending range order unless ascending.
inline void put(Word& word, const Ranges& ranges, uint64_t value, bool ascending = false) {
  pv_retval_t retval = ascending ? PVUtilBytes::set_multi_ranges_u64<LE, true>(word.data(), ranges, word.size() * 8, value)
                                 : PVUtilBytes::set_multi_ranges_u64<LE, false>(word.data(), ranges, word.size() * 8, value);
  EXPECT_EQ(retval, PV_SUCCESS);
}

inline uint64_t get(const Word& word, const Ranges& ranges, bool ascending = false) {
  uint64_t value = 0, width = 0;
  if (ascending) {
    PVUtilBytes::extract_multi_ranges_u64<LE, true>(word.data(), ranges, word.size() * 8, value, width);
  } else {
    PVUtilBytes::extract_multi_ranges_u64<LE, false>(word.data(), ranges, word.size() * 8, value, width);
  }
  return value;
}

// A word of size bytes holding the opcode key.
inline Word key_word(uint16_t key, size_t size = 16) {
  Word word(size, 0);
  put(word, {{0, 11}, {91, 91}}, key, true);
  return word;
}

template <typename F>
std::string capture_stderr(F&& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// A synthetic architecture registered for the life of the object.
class Arch {
 public:
  Arch(const pv_test::SassDescBuilder& desc, const std::string& arch = "90", unsigned size = 16)
      : _set(arch, size) {
    EXPECT_EQ(desc.load(_set.set()), PV_SUCCESS);
  }
  PVInstructionSet_SASS& set() { return _set.set(); }
  PVInstructionDef_SASS* def(const std::string& name) {
    auto it = set().map_instruction_defs.find(name);
    return it == set().map_instruction_defs.end() ? nullptr : static_cast<PVInstructionDef_SASS*>(it->second);
  }
  PVInstructionFieldAttr_SASS* field(const std::string& class_name, const std::string& key) {
    return static_cast<PVInstructionFieldAttr_SASS*>(def(class_name)->map_field_attrs.at(key));
  }
  // Decodes through the set; null on failure.
  std::unique_ptr<PVInstruction_SASS> decode(const Word& word, pv_retval_t* retval = nullptr) {
    PVInstruction* out = nullptr;
    pv_retval_t r = set().disassemble(word.data(), out);
    if (retval != nullptr) *retval = r;
    return std::unique_ptr<PVInstruction_SASS>(r == PV_SUCCESS ? static_cast<PVInstruction_SASS*>(out) : nullptr);
  }
  std::unique_ptr<PVInstruction_SASS> shell(const std::string& class_name) {
    PVInstruction* out = nullptr;
    EXPECT_EQ(def(class_name)->create_instruction_shell(out), PV_SUCCESS);
    return std::unique_ptr<PVInstruction_SASS>(static_cast<PVInstruction_SASS*>(out));
  }

 private:
  pv_test::RegisteredSassSet _set;
};

inline PVOperand_SASS* operand(PVInstruction& instruction, const std::string& name) {
  auto it = instruction.map_operands.find(name);
  return it == instruction.map_operands.end() ? nullptr : static_cast<PVOperand_SASS*>(it->second);
}

inline PVOperand_SASS* modifier(PVInstruction& instruction, const std::string& name) {
  auto it = instruction.map_modifiers.find(name);
  return it == instruction.map_modifiers.end() ? nullptr : static_cast<PVOperand_SASS*>(it->second);
}

inline Word encode(PVInstruction& instruction, pv_retval_t expected = PV_SUCCESS) {
  Word bytes;
  EXPECT_EQ(instruction.encode(bytes), expected);
  return bytes;
}

// Operand definitions made by hand and kept here, and leaf operands of them. A fixture that
// derives from it has its definitions made before, and gone after, everything of its own.
class HandDefs {
 public:
  PVOperandDef_SASS* def(const std::string& type, const std::string& name) {
    _defs.push_back(std::make_unique<PVOperandDef_SASS>("90"));
    _defs.back()->type = type;
    _defs.back()->name = name;
    return _defs.back().get();
  }
  static PVOperand_SASS* leaf(const PVOperandDef_SASS* def, uint64_t value, bool has_value = true,
                              bool is_signed = false) {
    auto* operand = new PVOperand_SASS(def);
    operand->value.u64 = value;
    operand->has_value = has_value;
    operand->is_signed = is_signed;
    return operand;
  }

 private:
  std::vector<std::unique_ptr<PVOperandDef_SASS>> _defs;
};

}  // namespace codec_kit
