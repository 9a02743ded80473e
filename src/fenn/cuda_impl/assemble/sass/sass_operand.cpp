#include "fenn/cuda_impl/assemble/sass/sass_operand.h"

#include <cstdint>
#include <memory>
#include <new>

#include "common/memory/block_pool.h"
#include "common/util/prefetch.h"

void* PVOperand_SASS::operator new(size_t size) { return pv_cached_pooled_new<PVOperand_SASS>(size); }

void PVOperand_SASS::operator delete(void* pointer, size_t size) noexcept {
  pv_cached_pooled_delete<PVOperand_SASS>(pointer, size);
}

const std::array<PVOperand_SASS::list_member_t, 14> PVOperand_SASS::sub_lists = {
    &PVOperand_SASS::mem_operands,        &PVOperand_SASS::a_src_attr_operands,
    &PVOperand_SASS::c_first_operands,    &PVOperand_SASS::c_second_operands,
    &PVOperand_SASS::cx_first_operands,   &PVOperand_SASS::cx_second_operands,
    &PVOperand_SASS::tma_desc_operands,   &PVOperand_SASS::rf_operands,
    &PVOperand_SASS::desc_first_operands, &PVOperand_SASS::desc_second_operands,
    &PVOperand_SASS::gmma_operands,       &PVOperand_SASS::ttu_addr_operands,
    &PVOperand_SASS::tmem_operands,       &PVOperand_SASS::umma_operands,
};

namespace {

// The fifteen owned lists of an operand, named one by one so that a walk over them is straight
// code: most operands (registers, immediates, modifiers) own nothing, and a loop through a table
// of member pointers cost them more than all the rest of their release.
template <typename Operand, typename Visit>
void for_each_owned_list(Operand& operand, Visit&& visit) {
  visit(operand.mem_operands);
  visit(operand.a_src_attr_operands);
  visit(operand.c_first_operands);
  visit(operand.c_second_operands);
  visit(operand.cx_first_operands);
  visit(operand.cx_second_operands);
  visit(operand.tma_desc_operands);
  visit(operand.rf_operands);
  visit(operand.desc_first_operands);
  visit(operand.desc_second_operands);
  visit(operand.gmma_operands);
  visit(operand.ttu_addr_operands);
  visit(operand.tmem_operands);
  visit(operand.umma_operands);
  visit(operand.list_constrains);
}

}  // namespace

bool PVOperand_SASS::__owns_nothing() const {
  // A list that never held an element has no block: one test tells that none of them has one.
  uintptr_t blocks = 0;
  for_each_owned_list(*this,
                      [&](const list_operands_t& list) { blocks |= reinterpret_cast<uintptr_t>(list.data()); });
  return blocks == 0 && map_constrains.empty();
}

PVOperand_SASS::PVOperand_SASS(const PVOperandDef_SASS* def) : PVOperand(def) {}

PVOperand_SASS::PVOperand_SASS(const PVOperand_SASS& other)
    : PVOperand(other), PVOperandExt_SASS(), enum_type(other.enum_type), enum_label(other.enum_label) {
  // The registers a wide operand covers are copies of leaves.
  if (other.__owns_nothing()) return;
  try {
    for (list_member_t member : sub_lists) {
      __copy_suboperand_vector(other.*member, this->*member);
    }
    // One constraint per distinct name, in name order: the map decides which object is copied.
    list_constrains.reserve(other.map_constrains.size());
    for (const auto& [constrain_name, constrain] : other.map_constrains) {
      PVOperand_SASS* copy = constrain == nullptr ? nullptr : new PVOperand_SASS(*constrain);
      list_constrains.push_back(copy);
      map_constrains.emplace_hint(map_constrains.end(), constrain_name, copy);
    }
  } catch (...) {
    __release_tree();
    throw;
  }
}

PVOperand_SASS::~PVOperand_SASS() { __release_tree(); }


void PVOperand_SASS::__release_tree() {
  if (__owns_nothing()) return;
  // The nodes below are cold: their loads are asked for together, before any destructor waits
  // for one.
  for_each_owned_list(*this, [](const list_operands_t& list) {
    for (PVOperand_SASS* child : list) pv_prefetch(child, sizeof(PVOperand_SASS));
  });
  // The constraints are in list_constrains too: map_constrains is only emptied.
  for_each_owned_list(*this, [](list_operands_t& list) {
    for (PVOperand_SASS* child : list) delete child;
    list.clear();
  });
  map_constrains.clear();
}

void PVOperand_SASS::__copy_suboperand_vector(const list_operands_t& from, list_operands_t& to) {
  to.clear();
  to.reserve(from.size());
  for (const PVOperand_SASS* child : from) {
    // The slot exists before the copy, so a throwing copy leaves nothing unowned.
    to.push_back(nullptr);
    if (child != nullptr) to.back() = new PVOperand_SASS(*child);
  }
}

namespace {

std::vector<PVOperandExt_SASS*> ext_list(const PVOperand_SASS::list_operands_t& list) {
  std::vector<PVOperandExt_SASS*> result;
  result.reserve(list.size());
  for (PVOperand_SASS* element : list) result.push_back(element);
  return result;
}

}  // namespace

std::vector<PVOperandExt_SASS*> PVOperand_SASS::get_mem_operands() const { return ext_list(mem_operands); }
std::vector<PVOperandExt_SASS*> PVOperand_SASS::get_a_src_attr_operands() const {
  return ext_list(a_src_attr_operands);
}
std::vector<PVOperandExt_SASS*> PVOperand_SASS::get_c_first_operands() const { return ext_list(c_first_operands); }
std::vector<PVOperandExt_SASS*> PVOperand_SASS::get_c_second_operands() const {
  return ext_list(c_second_operands);
}
std::vector<PVOperandExt_SASS*> PVOperand_SASS::get_cx_first_operands() const {
  return ext_list(cx_first_operands);
}
std::vector<PVOperandExt_SASS*> PVOperand_SASS::get_cx_second_operands() const {
  return ext_list(cx_second_operands);
}
std::vector<PVOperandExt_SASS*> PVOperand_SASS::get_tma_desc_operands() const {
  return ext_list(tma_desc_operands);
}
std::vector<PVOperandExt_SASS*> PVOperand_SASS::get_rf_operands() const { return ext_list(rf_operands); }
std::vector<PVOperandExt_SASS*> PVOperand_SASS::get_desc_first_operands() const {
  return ext_list(desc_first_operands);
}
std::vector<PVOperandExt_SASS*> PVOperand_SASS::get_desc_second_operands() const {
  return ext_list(desc_second_operands);
}
std::vector<PVOperandExt_SASS*> PVOperand_SASS::get_gmma_operands() const { return ext_list(gmma_operands); }
std::vector<PVOperandExt_SASS*> PVOperand_SASS::get_ttu_addr_operands() const {
  return ext_list(ttu_addr_operands);
}
std::vector<PVOperandExt_SASS*> PVOperand_SASS::get_tmem_operands() const { return ext_list(tmem_operands); }
std::vector<PVOperandExt_SASS*> PVOperand_SASS::get_umma_operands() const { return ext_list(umma_operands); }
std::vector<PVOperandExt_SASS*> PVOperand_SASS::get_constrains() const { return ext_list(list_constrains); }

std::map<std::string, PVOperandExt_SASS*> PVOperand_SASS::get_map_constrains() const {
  std::map<std::string, PVOperandExt_SASS*> result;
  for (const auto& [constrain_name, constrain] : map_constrains) {
    result.emplace_hint(result.end(), constrain_name, constrain);
  }
  return result;
}

PVOperandExt_SASS* PVOperandExt_SASS::create(const PVOperandDefExt_SASS* def) {
  const auto* def_sass = def == nullptr ? nullptr : dynamic_cast<const PVOperandDef_SASS*>(def);
  return new PVOperand_SASS(def_sass);
}

PVOperandExt_SASS* PVOperandExt_SASS::get_ext_ptr(PVOperand* operand) {
  return operand == nullptr ? nullptr : dynamic_cast<PVOperandExt_SASS*>(operand);
}

PVOperand_SASS* PVOperandExt_SASS::get_base_ptr() { return static_cast<PVOperand_SASS*>(this); }
