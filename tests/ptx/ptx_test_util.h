#pragma once

// Helpers of the PTX tests: loading a form table given as JSON, and decoding a statement.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fenn/cuda_impl/assemble/ptx/instruction_ptx.h"
#include "fenn/cuda_impl/assemble/ptx/instruction_set_ptx.h"
#include "fenn/cuda_impl/assemble/ptx/operand_ptx.h"
#include "support/test_env.h"

namespace pv_test {

// Writes the form table to a file and loads it into set; returns the loader's code.
inline pv_retval_t load_forms_text(PVInstructionSet_PTX& set, const std::string& text) {
  TempDir dir;
  write_file(dir / "forms.json", text);
  return set.load_metadata_from_json_file((dir / "forms.json").string());
}

inline pv_retval_t load_forms(PVInstructionSet_PTX& set, const nlohmann::json& forms) {
  return load_forms_text(set, forms.dump());
}

// One form table entry whose operands are given as {name, type} pairs, all inputs.
inline nlohmann::json entry(const std::string& name, const std::string& asm_text,
                            std::vector<std::pair<std::string, std::string>> ins = {},
                            std::vector<std::pair<std::string, std::string>> outs = {}) {
  nlohmann::json in = nlohmann::json::array();
  nlohmann::json out = nlohmann::json::array();
  for (auto& [n, t] : ins) in.push_back({{"name", n}, {"type", t}});
  for (auto& [n, t] : outs) out.push_back({{"name", n}, {"type", t}});
  return {{"name", name}, {"asm", asm_text}, {"operands", {{"outs", out}, {"ins", in}}}};
}

inline std::unique_ptr<PVInstruction_PTX> decode(PVInstructionSet_PTX& set, const std::string& statement,
                                                 pv_retval_t* code = nullptr) {
  PVInstruction* instruction = nullptr;
  pv_retval_t retval = set.disassemble(reinterpret_cast<const uint8_t*>(statement.c_str()), instruction);
  if (code != nullptr) *code = retval;
  return std::unique_ptr<PVInstruction_PTX>(dynamic_cast<PVInstruction_PTX*>(instruction));
}

inline const PVOperand_PTX* operand(const PVInstruction& instruction, const std::string& name) {
  auto found = instruction.map_operands.find(name);
  return found == instruction.map_operands.end() ? nullptr : dynamic_cast<const PVOperand_PTX*>(found->second);
}

}  // namespace pv_test
