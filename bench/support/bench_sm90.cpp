/*
 * Deciphers the sm_90 archive, splits it into members, loads them into a new instruction set and
 * registers that set, unless one is already registered for "90".
 */
#include "support/bench_sm90.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/base/retval.h"
#include "fenn/cuda_impl/assemble/load_instruction_set.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "fenn/cuda_impl/lib/isa_keys.h"

namespace pv_bench {

bool sm90_registered() {
  // The static runs the work once per process and keeps its result, so a failure is remembered and
  // not retried.
  static const bool registered = []() {
    if (PVKernelDef_CUDA_SASS::find_instruction_set("90") != nullptr) return true;
    const std::string archive =
        (std::filesystem::path(PV_LIBRARY_FILE).parent_path() / "assets" / "cuda" / "isa_sass_90.bin").string();
    std::map<std::string, std::string> keys;
    __pv_fill_arch_version_to_key(keys);
    if (!std::filesystem::exists(archive) || keys.count("90") == 0) return false;
    std::vector<uint8_t> plaintext;
    decrypt_aes_gcm_stream(archive, keys.at("90"), plaintext);
    pv_isa_member_list_t members = split_plaintext_to_streams(plaintext);
    auto* set = new PVInstructionSet_SASS("90", 16);
    // Registration is tried only after a successful load; if either fails, the set is still owned
    // here and is deleted.
    if (set->load_metadata_from_list_istreams(members) != PV_SUCCESS ||
        !PVKernelDef_CUDA_SASS::register_instruction_set("90", set)) {
      delete set;
      return false;
    }
    // Both names share the one set object.
    PVKernelDef_CUDA_SASS::register_instruction_set("90a", set);
    return true;
  }();
  return registered;
}

}  // namespace pv_bench
