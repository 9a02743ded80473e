// Line-table reader over arbitrary section bytes. Every set_address operand gets a relocation,
// so that rows are recorded and the row maps are exercised too.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fenn/cuda_impl/binary/cubin_line_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> section(data, data + size);  // exact-size heap block
  std::vector<pv_nv_rela_debugline_entry_t> relocations;
  for (size_t at = 3; at < size; ++at) {
    if (section[at - 3] == 0 && section[at - 2] == 9 && section[at - 1] == 2) {
      relocations.push_back({at, "k" + std::to_string(at % 3), at % 5});
    }
  }
  for (pv_line_table_kind kind : {pv_line_table_kind::sass, pv_line_table_kind::ptx}) {
    std::map<std::string, pv_cubin_line_rows> rows;
    pv_read_line_table(section.data(), section.size(), relocations, kind, rows);
  }
  return 0;
}
