// SASS words through the shipped sm_90 description: any 16 bytes decode or are refused with a
// code, and a word that decodes re-encodes to itself bit for bit and renders as text and JSON.
//
// Input: one 16-byte word (shorter inputs are padded with zeros, longer ones cut).

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fenn/cuda_impl/assemble/sass/sass_instruction_set.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_sass.h"
#include "fenn/cuda_impl/lib/fenn_lib.h"
#include "fuzz_assets.h"

namespace {

PVInstructionSet_SASS* shipped_sm90() {
  __pv_run_load_sequence(pv_fuzz::shipped_assets().string());
  auto& sets = PVKernelDef_CUDA_SASS::get_instruction_set_map();
  auto found = sets.find("90");
  if (found == sets.end()) abort();
  return found->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PVInstructionSet_SASS* set = shipped_sm90();
  uint8_t word[16] = {};
  memcpy(word, data, size < sizeof(word) ? size : sizeof(word));
  PVInstruction* decoded = nullptr;
  const pv_retval_t code = set->disassemble(word, decoded);
  if ((code == PV_SUCCESS) != (decoded != nullptr)) abort();
  if (decoded == nullptr) return 0;
  std::unique_ptr<PVInstruction> instruction(decoded);
  instruction->str(true, true);
  instruction->serialize();
  // The cache holds the decoded word; clearing it makes encode write every field again.
  instruction->bytes.clear();
  std::vector<uint8_t> encoded;
  if (instruction->encode(encoded) != PV_SUCCESS) abort();
  if (encoded != std::vector<uint8_t>(word, word + sizeof(word))) abort();
  return 0;
}
