#pragma once

// Helpers of the PTX tests: loading a specification given as JSON, and decoding a statement.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fenn/cuda_impl/assemble/ptx/instruction_ptx.h"
#include "fenn/cuda_impl/assemble/ptx/instruction_set_ptx.h"
#include "fenn/cuda_impl/assemble/ptx/operand_ptx.h"
#include "support/test_env.h"

namespace pv_test {

// Writes the specification to a file and loads it into set; returns the loader's code.
inline pv_retval_t load_spec_text(PVInstructionSet_PTX& set, const std::string& text) {
  TempDir dir;
  write_file(dir / "spec.json", text);
  return set.load_metadata_from_json_file((dir / "spec.json").string());
}

inline pv_retval_t load_spec(PVInstructionSet_PTX& set, const nlohmann::json& spec) {
  return load_spec_text(set, spec.dump());
}

// One specification entry whose operands are given as {name, type} pairs, all inputs.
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
