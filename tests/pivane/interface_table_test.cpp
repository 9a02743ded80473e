// The interface table as programs built against earlier and later copies of host_interface.h
// read it: entries keep their slots, and a table that lacks entries a program calls is refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "fenn/cuda_impl/lib/host_interface.h"
#include "library.h"

namespace {

using table_t = pv_host_interface_t;

// A program built against any earlier header finds each entry where that header put it. An
// entry appended to the table is appended here too.
TEST(InterfaceTable, EntriesKeepTheirSlots) {
  // The order here is the contract: an entry's index is its slot, so inserting, removing or
  // swapping entries in the header makes a comparison below fail.
  const size_t offsets[] = {
      offsetof(table_t, size),
      offsetof(table_t, cubin_image_create),
      offsetof(table_t, cubin_image_base),
      offsetof(table_t, cubin_image_ext),
      offsetof(table_t, fatbin_image_create),
      offsetof(table_t, fatbin_image_base),
      offsetof(table_t, list_fatbins),
      offsetof(table_t, find_fatbin_section),
      offsetof(table_t, ptx_image_create),
      offsetof(table_t, ptx_image_base),
      offsetof(table_t, ptx_kernel_ext),
      offsetof(table_t, ptx_kernel_base),
      offsetof(table_t, ptx_statement_lines),
      offsetof(table_t, sass_instruction_set_map),
      offsetof(table_t, set_report_max_level),
      offsetof(table_t, sass_kernel_ext),
      offsetof(table_t, kernel_cuda_create),
      offsetof(table_t, kernel_cuda_base),
      offsetof(table_t, instrument_cxt_factory),
      offsetof(table_t, cuda_api_install),
      offsetof(table_t, instruction_set_load_failure),
      offsetof(table_t, image_write_file),
      offsetof(table_t, json_text),
      offsetof(table_t, instruction_json_text),
      offsetof(table_t, instruction_json_pack),
      offsetof(table_t, packed_json_room),
      offsetof(table_t, packed_json_text),
      offsetof(table_t, cfg_json_text),
      offsetof(table_t, walk_kernel_words),
      offsetof(table_t, replace_invalid_utf8),
      offsetof(table_t, demangle),
      offsetof(table_t, instruction_json_text_at),
      offsetof(table_t, terminal_text),
      offsetof(table_t, instrument_taken_registers),
      offsetof(table_t, find_fatbin_sections),
      offsetof(table_t, report_capture_first),
  };
  // Each entry is one pointer wide, size included. With 8-byte pointers, demangle at index 30 must
  // lie at byte 240.
  for (size_t slot = 0; slot < std::size(offsets); ++slot) EXPECT_EQ(offsets[slot], slot * sizeof(void*)) << slot;
  // Catches an entry appended to the table but not to the list, which the loop above cannot see:
  // 36 entries make 288 bytes with 8-byte pointers.
  EXPECT_EQ(sizeof(table_t), std::size(offsets) * sizeof(void*));

  const table_t* table = pv_host_interface_table();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->size, sizeof(table_t));
  EXPECT_TRUE(PV_HOST_INTERFACE_HAS(*table, demangle));
}

// The library's table followed by entries of a later header, or cut to an earlier one's size.
struct sized_table_t {
  std::vector<unsigned char> bytes;
  // The buffer never gets smaller than the real table, so the full copy below fits even for a cut
  // size. Bytes past the real table stay 0xa5, standing in for entries this header does not know.
  explicit sized_table_t(size_t size) : bytes(std::max(size, sizeof(table_t)), 0xa5) {
    memcpy(bytes.data(), pv_host_interface_table(), sizeof(table_t));
    // Set after the copy, which brings the library's own size with it. In a cut table the later
    // pointers are still in the buffer; only this field says they are not there.
    reinterpret_cast<table_t*>(bytes.data())->size = size;
  }
  // Points into bytes, so it is valid only while this object lives.
  const table_t* table() const { return reinterpret_cast<const table_t*>(bytes.data()); }
};

TEST(InterfaceTable, AProgramTakesATableHoldingItsEntriesAndRefusesAnOlderOne) {
  struct row_t {
    const char* library;
    size_t size;
    bool taken;
  };
  const row_t rows[] = {
      {"as new as the program", sizeof(table_t), true},
      {"newer, with two more entries", sizeof(table_t) + 2 * sizeof(void*), true},
      {"older, without the last entry", offsetof(table_t, demangle), false},
      {"older still, a size only", sizeof(size_t), false},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.library);
    sized_table_t library_table(row.size);
    EXPECT_EQ(PV_HOST_INTERFACE_HAS(*library_table.table(), demangle), row.taken);
    // cubin_image_create directly follows size, so only the row holding nothing but a size lacks
    // it.
    EXPECT_EQ(PV_HOST_INTERFACE_HAS(*library_table.table(), cubin_image_create), row.size > sizeof(size_t));
    // Value-initialized, so demangle starts out null and the check after a refusal can tell that
    // it was not filled in.
    pivane::library_t taken{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(pivane::take_interface_table(library_table.table(), taken), row.taken);
    const std::string err = testing::internal::GetCapturedStderr();
    if (row.taken) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(taken.demangle, pv_host_interface_table()->demangle);
    } else {
      // The message must give both sizes: for the table cut at demangle, 240 bytes held and 288
      // needed with 8-byte pointers.
      EXPECT_NE(err.find("holds " + std::to_string(row.size) + " bytes where pivane needs " +
                         std::to_string(sizeof(table_t))),
                std::string::npos)
          << err;
      EXPECT_EQ(taken.demangle, nullptr);
    }
  }
}

}  // namespace
