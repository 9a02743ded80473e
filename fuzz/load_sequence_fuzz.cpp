// meta.json and the load sequence: any meta.json, beside a small sm_90 archive and a small
// PTX instruction table, loads or is refused with the load-failure exception (or a type error
// of the JSON library, which the sequence lets through); it never crashes, overflows the
// stack or hangs. The sets registered by one input are released before the next.
//
// Input: the text of meta.json. The folder holds "isa_sass_90.bin" (the first members of the
// shipped sm_90 description), "ptx.json" (the first entries of the shipped PTX table), a
// FIFO "fifo" and a folder "folder".

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base/exception.h"
#include "fenn/cuda_impl/assemble/load_instruction_set.h"
#include "fenn/cuda_impl/assemble/ptx/instruction_set_ptx.h"
#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_ptx.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "fenn/cuda_impl/lib/fenn_lib.h"
#include "fenn/cuda_impl/lib/isa_keys.h"
#include "fuzz_assets.h"
#include "isa_pack/isa_pack.h"

namespace {

constexpr size_t k_sass_members = 24;
constexpr size_t k_ptx_entries = 16;

// The folder the sequence reads, made once.
std::filesystem::path make_directory() {
  const std::filesystem::path dir = pv_fuzz::scratch() / "assets";
  std::filesystem::create_directories(dir);

  std::map<std::string, std::string> keys;
  __pv_fill_arch_version_to_key(keys);
  std::vector<uint8_t> plaintext;
  decrypt_aes_gcm_stream((pv_fuzz::shipped_assets() / "isa_sass_90.bin").string(), keys.at("90"), plaintext);
  pv_isa_member_list_t members = split_plaintext_to_streams(plaintext);
  pv_isa_pack_member_list_t first;
  for (size_t i = 0; i < members.size() && i < k_sass_members; ++i) {
    first.emplace_back(members[i].first, std::vector<uint8_t>(std::istreambuf_iterator<char>(*members[i].second), {}));
  }
  std::vector<uint8_t> archive;
  std::string error;
  if (!pv_isa_pack("90", first, archive, error)) abort();
  pv_fuzz::write_file(dir / "isa_sass_90.bin", archive.data(), archive.size());

  const std::vector<uint8_t> table = pv_fuzz::read_file(pv_fuzz::shipped_assets() / "ptx_isa_9_0.json");
  nlohmann::json entries = nlohmann::json::parse(table.begin(), table.end());
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), k_ptx_entries)), entries.end());
  const std::string text = entries.dump();
  pv_fuzz::write_file(dir / "ptx.json", reinterpret_cast<const uint8_t*>(text.data()), text.size());

  if (mkfifo((dir / "fifo").c_str(), 0600) != 0) abort();
  std::filesystem::create_directories(dir / "folder");
  return dir;
}

// Every set registered by the input, released.
void release_sets() {
  for (auto& [arch, set] : PVKernelDef_CUDA_SASS::get_instruction_set_map()) delete set;
  PVKernelDef_CUDA_SASS::get_instruction_set_map().clear();
  for (auto& [version, set] : PVKernelDef_CUDA_PTX::get_instruction_set_ptx_map()) delete set;
  PVKernelDef_CUDA_PTX::get_instruction_set_ptx_map().clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::filesystem::path dir = make_directory();
  pv_fuzz::write_file(dir / "meta.json", data, size);
  try {
    __pv_run_load_sequence(dir.string());
  } catch (const PVException&) {
  } catch (const nlohmann::json::exception&) {
  }
  release_sets();
  return 0;
}
