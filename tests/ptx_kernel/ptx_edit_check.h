#pragma once

// The measure of an edit: the edited definition equals what a fresh parse of the edited text
// gives (statements, labels, line maps, register declarations, parameters).

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "ptx_kernel/ptx_kernel_env.h"

namespace pv_test {

inline PVKernelDef_CUDA_PTX* kernel_of(PVBinaryImage_CUDAPTX& image, const std::string& name) {
  PVKernelDef* def = nullptr;
  EXPECT_EQ(image.get_kerneldef_by_name(name, def), PV_SUCCESS) << name;
  return dynamic_cast<PVKernelDef_CUDA_PTX*>(def);
}

// A new one-register declaration is recorded with count 0, a parsed one with 1.
inline std::vector<pv_kernel_ptx_scope_reg> comparable_regs(std::vector<pv_kernel_ptx_scope_reg> regs) {
  for (pv_kernel_ptx_scope_reg& reg : regs) {
    if (reg.num == 0) reg.num = 1;
  }
  std::sort(regs.begin(), regs.end(), [](const auto& a, const auto& b) {
    return std::tie(a.decl_line_number, a.name) < std::tie(b.decl_line_number, b.name);
  });
  return regs;
}

inline void expect_equals_fresh_parse(PVBinaryImage_CUDAPTX& image, const std::string& kernel) {
  SCOPED_TRACE("kernel " + kernel);
  PtxImage fresh(image_text(image));
  PVKernelDef_CUDA_PTX* edited = kernel_of(image, kernel);
  PVKernelDef_CUDA_PTX* parsed = kernel_of(*fresh, kernel);
  ASSERT_NE(edited, nullptr);
  ASSERT_NE(parsed, nullptr);
  nlohmann::json edited_json;
  nlohmann::json parsed_json;
  if (!parsed->list_instructions.empty()) {
    ASSERT_EQ(edited->serialize_instrutions(edited_json), PV_SUCCESS);
    ASSERT_EQ(parsed->serialize_instrutions(parsed_json), PV_SUCCESS);
  }
  EXPECT_EQ(edited_json, parsed_json);
  EXPECT_EQ(edited->map_pc_to_lines, parsed->map_pc_to_lines);
  EXPECT_EQ(edited->map_label_to_pc, parsed->map_label_to_pc);
  EXPECT_EQ(comparable_regs(edited->list_scope_regs), comparable_regs(parsed->list_scope_regs));
  EXPECT_EQ(edited->list_params, parsed->list_params);
  EXPECT_EQ(image.map_kernel_lines, fresh->map_kernel_lines);
}

}  // namespace pv_test
