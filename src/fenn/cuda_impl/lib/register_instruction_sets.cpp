#include "fenn/cuda_impl/lib/register_instruction_sets.h"

#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "common/base/report.h"
#include "fenn/cuda_impl/assemble/ptx/instruction_set_ptx.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_ptx.h"

// Set by the build when the SASS instruction set is part of it.
#if PV_HAVE_SASS_INSTRUCTION_SET
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#endif

#if PV_HAVE_SASS_INSTRUCTION_SET
pv_retval_t __pv_register_sass_instruction_set(const std::string& arch, uint32_t instruction_size,
                                               pv_isa_member_list_t& list_file_streams, const nlohmann::json& metadata,
                                               PVInstructionSet_SASS** registered) {
  if (registered != nullptr) *registered = nullptr;
  auto new_instruction_set_sass = std::make_unique<PVInstructionSet_SASS>(arch, instruction_size);
  pv_retval_t retval = PV_SUCCESS;
  if (PV_CALL_FAILED(retval, new_instruction_set_sass->load_metadata_from_list_istreams(list_file_streams))) {
    return retval;
  }
  new_instruction_set_sass->arch_metadata = metadata.get<std::map<std::string, nlohmann::json>>();
  // The first set registered for an architecture stays; a later one is released here.
  if (PVKernelDef_CUDA_SASS::register_instruction_set(arch, new_instruction_set_sass.get())) {
    PVInstructionSet_SASS* set = new_instruction_set_sass.release();
    if (registered != nullptr) *registered = set;
  }
  return PV_SUCCESS;
}

void __pv_register_sass_instruction_set_alias(const std::string& arch, PVInstructionSet_SASS* set) {
  PVKernelDef_CUDA_SASS::register_instruction_set(arch, set);
}
#else
pv_retval_t __pv_register_sass_instruction_set(const std::string& arch, uint32_t instruction_size,
                                               pv_isa_member_list_t& list_file_streams, const nlohmann::json& metadata,
                                               PVInstructionSet_SASS** registered) {
  if (registered != nullptr) *registered = nullptr;
  // Built without the SASS instruction set: no description can be loaded.
  list_file_streams.clear();
  const pv_retval_t retval = PV_FAILED_NOT_IMPLEMENTED;
  PV_CHECK_RETVAL(retval, "new_instruction_set_sass->load_metadata_from_list_istreams(list_file_streams)");
  return retval;
}

void __pv_register_sass_instruction_set_alias(const std::string&, PVInstructionSet_SASS*) {}
#endif

namespace {

// The form tables each PTX set has loaded; like the sets, kept for the whole process.
std::map<const PVInstructionSet_PTX*, std::set<std::string>>& __loaded_ptx_tables() {
  static auto* loaded = new std::map<const PVInstructionSet_PTX*, std::set<std::string>>();
  return *loaded;
}

}  // namespace

pv_retval_t __pv_register_ptx_instruction_set(const std::string& version, const std::string& path,
                                              const std::string& sha256, const nlohmann::json& metadata,
                                              PVInstructionSet_PTX::table_failure_handler_t on_failure) {
  auto& map_instruction_set_ptx = PVKernelDef_CUDA_PTX::get_instruction_set_ptx_map();
  PVInstructionSet_PTX* new_instruction_set_ptx = nullptr;
  auto found = map_instruction_set_ptx.find(version);
  if (found != map_instruction_set_ptx.end()) {
    // A later entry of the same version adds its file to the existing set.
    new_instruction_set_ptx = found->second;
  } else {
    auto arch_metadata = metadata.get<std::map<std::string, nlohmann::json>>();
    new_instruction_set_ptx = new PVInstructionSet_PTX(version, 0);
    new_instruction_set_ptx->arch_metadata = std::move(arch_metadata);
    map_instruction_set_ptx[version] = new_instruction_set_ptx;
  }
  // A set's loader adds definitions: a form table it has already taken in would come in twice
  // when the entry runs again, so a file is filed into a set only once.
  std::set<std::string>& loaded_files = __loaded_ptx_tables()[new_instruction_set_ptx];
  const std::string ptx_file_path = std::filesystem::path(path).lexically_normal().string();
  if (loaded_files.count(ptx_file_path) != 0) return PV_SUCCESS;
  // Whenever the table fails, the report names the call that failed as an immediate load would.
  auto report = [on_failure = std::move(on_failure)](pv_retval_t retval) {
    PV_CHECK_RETVAL(retval, "new_instruction_set_ptx->load_metadata_from_json_file(ptx_file_path)");
    if (on_failure) on_failure(retval);
  };
  const pv_retval_t retval = new_instruction_set_ptx->load_metadata_on_first_use(ptx_file_path, sha256, report);
  if (retval != PV_SUCCESS) {
    PV_CHECK_RETVAL(retval, "new_instruction_set_ptx->load_metadata_from_json_file(ptx_file_path)");
    return retval;
  }
  loaded_files.insert(ptx_file_path);
  return PV_SUCCESS;
}
