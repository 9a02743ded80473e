// The PTX instruction table and its template compiler: any table text loads or is refused
// with a code and a report; it never ends the process, overflows the stack or hangs, and a
// loaded form decodes its own template text or refuses it with a code.
//
// Input: the text of a PTX instruction table (JSON).

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fenn/cuda_impl/assemble/ptx/instruction_set_ptx.h"
#include "fuzz_assets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::filesystem::path path = pv_fuzz::scratch() / "table.json";
  pv_fuzz::write_file(path, data, size);
  PVInstructionSet_PTX set("9.0", 0);
  if (set.load_metadata_from_json_file(path.string()) != PV_SUCCESS) return 0;
  for (PVInstructionDef* def : set.list_instruction_defs) {
    auto* ptx = dynamic_cast<PVInstructionDef_PTX*>(def);
    if (ptx == nullptr) abort();
    PVInstruction* decoded = nullptr;
    const pv_retval_t code = set.disassemble(reinterpret_cast<const uint8_t*>(ptx->asm_template.c_str()), decoded);
    if ((code == PV_SUCCESS) != (decoded != nullptr)) abort();
    delete decoded;
  }
  return 0;
}
