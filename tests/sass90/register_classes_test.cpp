// The register classes that the decode, the analyses, the instrumentation and pivane ask
// (fenn/cuda_impl/arch/sass_registers.h), held against the shipped sm_90 description: its
// register limits are the ids that name no register, and its register operands have a class by
// their type.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "fenn/cuda_impl/arch/sass_registers.h"
#include "sm90_kit.h"

namespace {

TEST(RegisterClasses, AgreeWithTheShippedDescription) {
  std::ifstream file(std::filesystem::path(PV_TEST_SOURCE_DIR) / ".." / "isa" / "sass" / "sm_90" / "arch.json");
  ASSERT_TRUE(file);
  const nlohmann::json metadata = nlohmann::json::parse(file).at("metadata");
  PVInstructionSet_SASS* set = sm90_kit::sm90_set();
  ASSERT_NE(set, nullptr);
  size_t operands[kPvSassNbRegisterClasses] = {};
  for (const PVInstructionDef* def : set->list_instruction_defs) {
    for (const auto& [name, operand] : def->list_operands) {
      const int index = pv_sass_register_class_index_of_type(operand->type);
      if (index >= 0) ++operands[index];
    }
  }
  for (int i = 0; i < kPvSassNbRegisterClasses; ++i) {
    const pv_sass_register_class_t& reg_class = kPvSassRegisterClasses[i];
    EXPECT_EQ(metadata.value(reg_class.limit_key, nlohmann::json()), reg_class.valueless) << reg_class.name;
    EXPECT_GT(operands[i], 0u) << reg_class.name << " operands of type " << reg_class.operand_type;
    EXPECT_EQ(pv_sass_register_class(reg_class.name), &reg_class);
  }
  EXPECT_EQ(pv_sass_register_class_index_of_type("SpecialRegister"), -1);
  EXPECT_EQ(pv_sass_register_class("special"), nullptr);
}

}  // namespace
