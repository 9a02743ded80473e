#pragma once

// The register classes of SASS code: the one place that the kernel's decode and analyses, the
// instrumentation and pivane learn them from. Header-only, so that pivane, which links nothing
// of the library, reads the same table.
//
// Each class has one id that names no register of the thread: the zero register of a general
// class (RZ, URZ), which reads as zero and drops what is written to it, and the always-true
// predicate of a predicate class (PT, UPT). Ids past it come only from wide operands that start
// at it, and name nothing either. The shipped description's register limits
// ("max_general_reg_per_thread" and the others) are these ids; a test holds the two together.

#include <cstdint>
#include <string_view>

struct pv_sass_register_class_t {
  const char* name;          // in the operand sets and the analyses: "general"
  const char* operand_type;  // the type of its operands in the description: "Register"
  const char* prefix;        // of its registers' text: "R" of R5
  uint64_t valueless;        // the id that names no register: 255 for RZ
  const char* limit_key;     // the description's metadata member that gives the class's limit
};

inline constexpr int kPvSassNbRegisterClasses = 4;
inline constexpr pv_sass_register_class_t kPvSassRegisterClasses[kPvSassNbRegisterClasses] = {
    {"general", "Register", "R", 255, "max_general_reg_per_thread"},
    {"predicate", "Predicate", "P", 7, "max_predicate_reg_per_thread"},
    {"uniform_general", "UniformRegister", "UR", 63, "max_uniform_general_reg_per_thread"},
    {"uniform_predicate", "UniformPredicate", "UP", 7, "max_uniform_predicate_reg_per_thread"},
};
inline constexpr const pv_sass_register_class_t& kPvSassGeneral = kPvSassRegisterClasses[0];
inline constexpr const pv_sass_register_class_t& kPvSassUniformGeneral = kPvSassRegisterClasses[2];

// The index in kPvSassRegisterClasses of the class named `name`; -1 for none.
inline int pv_sass_register_class_index(std::string_view name) {
  for (int i = 0; i < kPvSassNbRegisterClasses; ++i) {
    if (name == kPvSassRegisterClasses[i].name) return i;
  }
  return -1;
}

// The same for the class whose operands have type `type`; -1 for none. Special, barrier and
// scoreboard registers belong to no class: SR_TID.X is no R33, and BSSY's B0 writes no R0.
inline int pv_sass_register_class_index_of_type(std::string_view type) {
  for (int i = 0; i < kPvSassNbRegisterClasses; ++i) {
    if (type == kPvSassRegisterClasses[i].operand_type) return i;
  }
  return -1;
}

// The class named `name`; null for none.
inline const pv_sass_register_class_t* pv_sass_register_class(std::string_view name) {
  const int index = pv_sass_register_class_index(name);
  return index < 0 ? nullptr : &kPvSassRegisterClasses[index];
}
