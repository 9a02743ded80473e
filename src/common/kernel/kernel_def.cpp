/*
 * Gives a kernel definition its base behaviour. The parse, lookup and serialize methods here
 * return PV_FAILED_NOT_IMPLEMENTED and leave their outputs untouched, so a derived definition has
 * to override the ones it supports. The base itself releases the graph and the line records, and
 * hands out the block list.
 */
#include "common/kernel/kernel_def.h"

PVKernelDef::PVKernelDef() : is_register_liveness_parsed(false), cfg(nullptr) {}

PVKernelDef::~PVKernelDef() {
  delete cfg;
  cfg = nullptr;
  // The maps hold raw pointers and would not free the records themselves, so a record must sit
  // under one key of one map only.
  for (auto& [key, record] : map_line_metadata) delete record;
  for (auto& [key, record] : map_ptx_line_metadata) delete record;
}

pv_retval_t PVKernelDef::parse_instructions(const uint8_t* bytes, uint64_t size) {
  return PV_FAILED_NOT_IMPLEMENTED;
}

pv_retval_t PVKernelDef::parse_cfg() { return PV_FAILED_NOT_IMPLEMENTED; }

pv_retval_t PVKernelDef::parse_register_liveness() { return PV_FAILED_NOT_IMPLEMENTED; }

pv_retval_t PVKernelDef::get_all_basic_blocks(std::vector<PVBasicBlock*>& out) const {
  return PV_FAILED_NOT_IMPLEMENTED;
}

pv_retval_t PVKernelDef::get_basic_block_by_pc(uint64_t pc, PVBasicBlock*& out) const {
  return PV_FAILED_NOT_IMPLEMENTED;
}

pv_retval_t PVKernelDef::serialize_instrutions(nlohmann::json& out) const {
  return PV_FAILED_NOT_IMPLEMENTED;
}

pv_retval_t PVKernelDef::serialize_cfg(nlohmann::json& out) const {
  return PV_FAILED_NOT_IMPLEMENTED;
}

pv_retval_t PVKernelDef::serialize_register_op_trace(std::string reg_type,
                                                     nlohmann::json& out) const {
  return PV_FAILED_NOT_IMPLEMENTED;
}

pv_retval_t PVKernelDef::get_register_op_trace(std::string reg_type,
                                               register_op_trace_t& out) const {
  return PV_FAILED_NOT_IMPLEMENTED;
}

const std::vector<PVBasicBlock*>& PVKernelDef::list_basic_blocks() const {
  // Static because a reference is returned, which has to outlive the call.
  static const std::vector<PVBasicBlock*> empty;
  return cfg != nullptr ? cfg->list_basic_blocks : empty;
}
