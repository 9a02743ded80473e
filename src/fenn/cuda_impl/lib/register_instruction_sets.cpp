#include "fenn/cuda_impl/lib/register_instruction_sets.h"

#include "common/base/report.h"

pv_retval_t __pv_register_sass_instruction_set(const std::string& arch, uint32_t instruction_size,
                                               pv_isa_member_list_t& members, const nlohmann::json& metadata) {
  // The SASS instruction set is not part of this build yet.
  members.clear();
  const pv_retval_t retval = PV_FAILED_NOT_IMPLEMENTED;
  PV_CHECK_RETVAL(retval, "new_instruction_set_sass->load_metadata_from_list_istreams(list_file_streams)");
  return retval;
}

pv_retval_t __pv_register_ptx_instruction_set(const std::string& version, const std::string& path,
                                              const nlohmann::json& metadata) {
  // The PTX instruction set is not part of this build yet.
  (void)metadata.get<std::map<std::string, nlohmann::json>>();
  const pv_retval_t retval = PV_FAILED_NOT_IMPLEMENTED;
  PV_CHECK_RETVAL(retval, "new_instruction_set_ptx->load_metadata_from_json_file(ptx_file_path)");
  return retval;
}
