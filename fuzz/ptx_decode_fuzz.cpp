// PTX statements and comment blanking: any text decodes or is refused with a code, the
// rendering of a decoded statement never fails, and comment blanking keeps the length and
// every line feed.
//
// Input: one mode byte (even: a statement; odd: a text whose comments are blanked), then the text.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fenn/cuda_impl/assemble/ptx/instruction_set_ptx.h"
#include "ptx/ptx_fixture.h"

namespace {

PVInstructionSet_PTX* load_fixture_set() {
  auto* set = new PVInstructionSet_PTX("9.0", 0);
  std::string path = (std::filesystem::temp_directory_path() / "pv_ptx_fuzz_XXXXXX").string();
  int fd = mkstemp(path.data());
  if (fd < 0) abort();
  close(fd);
  std::ofstream(path) << pv_test::ptx_form_table_fixture().dump();
  if (set->load_metadata_from_json_file(path) != PV_SUCCESS) abort();
  std::filesystem::remove(path);
  return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PVInstructionSet_PTX* set = load_fixture_set();
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    PVInstruction* instruction = nullptr;
    pv_retval_t code = set->disassemble(reinterpret_cast<const uint8_t*>(text.c_str()), instruction);
    if ((code == PV_SUCCESS) != (instruction != nullptr)) abort();
    if (instruction != nullptr) {
      std::string rendered = instruction->str(false, false);
      if (rendered.empty()) abort();
      delete instruction;
    }
    return 0;
  }
  std::string blanked = text;
  PVInstructionSet_PTX::blank_comments(blanked);
  if (blanked.size() != text.size()) abort();
  for (size_t i = 0; i < text.size(); ++i) {
    if ((text[i] == '\n') != (blanked[i] == '\n')) abort();
  }
  return 0;
}
