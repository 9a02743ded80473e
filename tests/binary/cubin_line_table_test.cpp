// The line-table reader on hand-made line programs (exact bytes for the faults) and on the
// tables nvcc writes with -lineinfo and -G.

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "binary/cubin_corpus.h"
#include "fenn/cuda_impl/binary/cubin_elf.h"
#include "fenn/cuda_impl/binary/cubin_line_table.h"

namespace {

using rows_t = std::map<std::string, pv_cubin_line_rows>;
using key_t = PVKernelDef::line_key_t;

// One DWARF 2 line-program unit: opcode base 10 with the standard operand counts, unless a test
// declares more opcodes; directories "/src" and "/inc"; files a.cu (dir 1), b.h (dir 2),
// c.cu (dir 3, past the list).
struct unit_writer {
  std::vector<uint8_t> program;
  uint8_t opcode_base = 10;
  // Operand counts of the nine standard opcodes (copied from an array: GCC 12 misreads a
  // braced list here as possibly uninitialised in Release builds).
  static constexpr uint8_t kStandardLengths[] = {0, 1, 1, 1, 1, 0, 0, 0, 1};
  std::vector<uint8_t> opcode_lengths{std::begin(kStandardLengths), std::end(kStandardLengths)};

  unit_writer& byte(uint8_t b) { program.push_back(b); return *this; }
  unit_writer& uleb(uint64_t value) {
    do {
      uint8_t b = value & 0x7f;
      value >>= 7;
      program.push_back(static_cast<uint8_t>(b | (value ? 0x80 : 0)));
    } while (value);
    return *this;
  }
  unit_writer& sleb(int64_t value) {
    for (bool more = true; more;) {
      uint8_t b = value & 0x7f;
      value >>= 7;
      more = !((value == 0 && !(b & 0x40)) || (value == -1 && (b & 0x40)));
      program.push_back(static_cast<uint8_t>(b | (more ? 0x80 : 0)));
    }
    return *this;
  }
  // Returns the offset of the operand within the unit's program.
  size_t set_address(uint64_t address) {
    byte(0).uleb(9).byte(2);
    size_t at = program.size();
    for (int i = 0; i < 8; ++i) byte(static_cast<uint8_t>(address >> (8 * i)));
    return at;
  }
  unit_writer& end_sequence() { return byte(0).uleb(1).byte(1); }

  // The header's version and, past the file table, bytes that the header length covers.
  uint16_t version = 2;
  std::vector<uint8_t> header_padding;
  int32_t header_length_delta = 0;

  // The unit's bytes; header_size receives where the program starts within them.
  std::vector<uint8_t> bytes(size_t* header_size = nullptr, int32_t length_delta = 0) const {
    std::vector<uint8_t> header = {/*min insn*/ 1};
    if (version >= 4) header.push_back(/*max ops*/ 1);
    header.insert(header.end(), {/*is_stmt*/ 1, static_cast<uint8_t>(-5), /*line range*/ 14, opcode_base});
    header.insert(header.end(), opcode_lengths.begin(), opcode_lengths.end());
    for (const char* text : {"/src", "/inc", ""}) header.insert(header.end(), text, text + strlen(text) + 1);
    const std::pair<const char*, uint8_t> files[] = {{"a.cu", 1}, {"b.h", 2}, {"c.cu", 3}};
    for (const auto& [name, dir] : files) {
      header.insert(header.end(), name, name + strlen(name) + 1);
      header.insert(header.end(), {dir, 0, 0});
    }
    header.push_back(0);
    header.insert(header.end(), header_padding.begin(), header_padding.end());
    std::vector<uint8_t> out;
    const auto put = [&out](uint64_t value, int size) {
      for (int i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    };
    put(2 + 4 + header.size() + program.size() + length_delta, 4);
    put(version, 2);
    put(header.size() + header_length_delta, 4);
    out.insert(out.end(), header.begin(), header.end());
    if (header_size) *header_size = out.size();
    out.insert(out.end(), program.begin(), program.end());
    return out;
  }
};

TEST(CubinLineTable, RowsFollowTheRelocatedKernel) {
  unit_writer unit;
  unit.byte(1);  // a row before any kernel is named: nothing recorded
  size_t k1 = unit.set_address(0);
  unit.byte(4).uleb(1).byte(3).sleb(9).byte(1);  // a.cu:10 at 0
  unit.byte(0x4B);                               // special: line += 4, address += 4 -> 14 @ 4
  unit.byte(4).uleb(2).byte(2).uleb(0x20).byte(1);  // b.h:14 at 0x24
  unit.byte(4).uleb(3).byte(6).byte(9).byte(0x10).byte(0).byte(1);  // c.cu (no dir) :14 at 0x34, not stmt
  unit.byte(4).uleb(0).byte(1);                                     // file 0: dropped in SASS
  unit.end_sequence();
  size_t unrelocated = unit.set_address(0x100);  // no relocation: keeps no kernel after end_sequence
  unit.byte(1);
  size_t k2 = unit.set_address(0x8);
  unit.byte(3).sleb(-1).byte(1).byte(1);  // the same row twice, at 0x8 + the addend 0x10
  unit.end_sequence();
  size_t header = 0;
  std::vector<uint8_t> section = unit.bytes(&header);
  (void)unrelocated;
  const std::vector<pv_nv_rela_debugline_entry_t> relocations = {
      {header + k1, "k1", 0},
      {header + k2, "k2", 0x10},
      {header + k1 + 1, "wrong", 0},  // not at the operand's offset: never matched
  };
  rows_t sass;
  ASSERT_EQ(pv_read_line_table(section.data(), section.size(), relocations, pv_line_table_kind::sass, sass),
            PV_SUCCESS);
  ASSERT_EQ(sass.size(), 2u);
  const pv_cubin_line_rows& rows = sass.at("k1");
  EXPECT_EQ(rows.map_address_to_line(), (std::map<uint64_t, key_t>{{0x0, {"/src/a.cu", 10}},
                                                                  {0x4, {"/src/a.cu", 14}},
                                                                  {0x24, {"/inc/b.h", 14}},
                                                                  {0x34, {"c.cu", 14}}}));
  EXPECT_FALSE(rows.map_line_is_stmt().at({"c.cu", 14}));
  EXPECT_TRUE(rows.map_line_is_stmt().at({"/src/a.cu", 14}));
  EXPECT_EQ(sass.at("k2").map_address_to_line(), (std::map<uint64_t, key_t>{{0x18, {"/src/a.cu", 0}}}));

  rows_t ptx;
  ASSERT_EQ(pv_read_line_table(section.data(), section.size(), relocations, pv_line_table_kind::ptx, ptx), PV_SUCCESS);
  EXPECT_EQ(ptx.at("k1").map_address_to_line().at(0x34), (key_t{"ptx", 14}));
}

TEST(CubinLineTable, DeclaredOpcodesAreSkippedByTheirOperandCount) {
  unit_writer unit;
  unit.opcode_base = 13;
  unit.opcode_lengths = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 2};
  size_t k = unit.set_address(0);
  unit.byte(12).uleb(300).uleb(0x01);  // operands that would read as copy / advance_pc
  unit.byte(10).byte(1);
  unit.end_sequence();
  size_t header = 0;
  std::vector<uint8_t> section = unit.bytes(&header);
  rows_t rows;
  ASSERT_EQ(pv_read_line_table(section.data(), section.size(), {{header + k, "k", 0}}, pv_line_table_kind::sass, rows),
            PV_SUCCESS);
  EXPECT_EQ(rows.at("k").map_address_to_line(), (std::map<uint64_t, key_t>{{0, {"/src/a.cu", 1}}}));
}

// Each unit is either read as DWARF reads it or refused with a warning that names what could not
// be read; none gives other rows without a word.
TEST(CubinLineTable, HeadersAndNumbersAreReadAsWrittenOrRefused) {
  const std::map<uint64_t, key_t> lines_5_and_6 = {{0x0, {"/src/a.cu", 5}}, {0x10, {"/src/a.cu", 6}}};
  const auto two_rows = [](unit_writer& unit) {
    unit.byte(3).sleb(4).byte(1);                 // a.cu:5 at 0
    unit.byte(2).uleb(0x10).byte(3).sleb(1).byte(1);  // a.cu:6 at 0x10
  };
  struct case_t {
    const char* name;
    std::function<void(unit_writer&)> change;
    std::function<void(unit_writer&)> program;
    pv_retval_t retval;
    bool rows;           // the two rows of lines 5 and 6, all statements
    const char* warning;  // a text the warning holds; null for none
  };
  const case_t cases[] = {
      {"version 3", [](unit_writer& u) { u.version = 3; }, two_rows, PV_SUCCESS, true, nullptr},
      // Version 4 adds the maximum operations per instruction after the minimum instruction length.
      {"version 4", [](unit_writer& u) { u.version = 4; }, two_rows, PV_SUCCESS, true, nullptr},
      // Bytes the header length covers past the file table would read as advance_line 100 and
      // negate_stmt.
      {"header length past the file table", [](unit_writer& u) { u.header_padding = {3, 100, 6}; }, two_rows,
       PV_SUCCESS, true, nullptr},
      {"version 5", [](unit_writer& u) { u.version = 5; }, two_rows, PV_SUCCESS, false, "DWARF version 5"},
      {"file table past the header length", [](unit_writer& u) { u.header_length_delta = -3; }, two_rows,
       PV_FAILED_INVALID_INPUT, false, "file table that runs past the header length"},
      {"header length past the unit", [](unit_writer& u) { u.header_length_delta = 1000; }, two_rows,
       PV_FAILED_INVALID_INPUT, false, "header length that runs past the end of its unit"},
      // 2^70 read short is 0: the copy behind it would run as an opcode and make a row.
      {"extended opcode length of 2^70", nullptr,
       [](unit_writer& u) {
         u.byte(0);
         for (int i = 0; i < 10; ++i) u.byte(0x80);
         u.byte(0x01).byte(1);
       },
       PV_FAILED_INVALID_INPUT, false, "unsigned LEB128 number of more than 64 bits"},
      {"line advance beyond 64 bits", nullptr,
       [](unit_writer& u) {
         u.byte(3);
         for (int i = 0; i < 9; ++i) u.byte(0x80);
         u.byte(0x02).byte(1);
       },
       PV_FAILED_INVALID_INPUT, false, "signed LEB128 number of more than 64 bits"},
      {"advance_line below line 0", nullptr, [](unit_writer& u) { u.byte(3).sleb(-10).byte(1); },
       PV_FAILED_INVALID_INPUT, false, "line advance below line 0"},
      {"special opcode below line 0", nullptr, [](unit_writer& u) { u.byte(3).sleb(-1).byte(10); },
       PV_FAILED_INVALID_INPUT, false, "line advance below line 0"},
  };
  for (const case_t& c : cases) {
    SCOPED_TRACE(c.name);
    unit_writer unit;
    if (c.change) c.change(unit);
    const size_t k = unit.set_address(0);
    c.program(unit);
    unit.end_sequence();
    size_t header = 0;
    const std::vector<uint8_t> section = unit.bytes(&header);
    rows_t rows;
    testing::internal::CaptureStderr();
    const pv_retval_t retval =
        pv_read_line_table(section.data(), section.size(), {{header + k, "k", 0}}, pv_line_table_kind::sass, rows);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(retval, c.retval);
    if (c.rows) {
      ASSERT_EQ(rows.count("k"), 1u);
      EXPECT_EQ(rows.at("k").map_address_to_line(), lines_5_and_6);
      EXPECT_TRUE(rows.at("k").map_line_is_stmt().at({"/src/a.cu", 5}));
    } else {
      EXPECT_TRUE(rows.empty());
    }
    if (c.warning != nullptr) {
      EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
    } else {
      EXPECT_EQ(warnings, "");
    }
  }
}

// Given the kernels' text sizes, only their rows within their texts are kept, and the rest are
// counted in one warning per kernel.
TEST(CubinLineTable, RowsOutsideTheTextAreLeftOutWithAWarning) {
  unit_writer unit;
  const size_t k = unit.set_address(0);
  unit.byte(1);                                  // 0: kept
  unit.byte(2).uleb(0x10).byte(1);               // 0x10: kept
  unit.byte(2).uleb(0x10).byte(1);               // 0x20: the text's end, out
  unit.byte(2).uleb(0x1000).byte(1);             // far past it
  unit.end_sequence();
  const size_t other = unit.set_address(0);
  unit.byte(1).end_sequence();                   // a kernel not asked for
  size_t header = 0;
  const std::vector<uint8_t> section = unit.bytes(&header);
  const pv_line_table_texts texts = {{"k", 0x20}};
  rows_t rows;
  testing::internal::CaptureStderr();
  ASSERT_EQ(pv_read_line_table(section.data(), section.size(), {{header + k, "k", 0}, {header + other, "other", 0}},
                               pv_line_table_kind::sass, rows, &texts),
            PV_SUCCESS);
  const std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.at("k").map_address_to_line(),
            (std::map<uint64_t, key_t>{{0x0, {"/src/a.cu", 1}}, {0x10, {"/src/a.cu", 1}}}));
  EXPECT_NE(warnings.find("gives kernel k 2 rows outside its text, from address 0x20 on"), std::string::npos)
      << warnings;
}

TEST(CubinLineTable, UnitsMergeAndBoundsAreKept) {
  unit_writer first;
  size_t k_first = first.set_address(0);
  first.byte(1).end_sequence();
  unit_writer second;
  size_t k_second = second.set_address(0x40);
  second.byte(1).end_sequence();
  std::vector<uint8_t> section = first.bytes();
  const size_t second_start = section.size();
  size_t header = 0;
  std::vector<uint8_t> tail = second.bytes(&header);
  section.insert(section.end(), tail.begin(), tail.end());
  const std::vector<pv_nv_rela_debugline_entry_t> relocations = {{first.bytes().size() - first.program.size() + k_first, "k", 0},
                                                                 {second_start + header + k_second, "k", 0}};
  rows_t rows;
  ASSERT_EQ(pv_read_line_table(section.data(), section.size(), relocations, pv_line_table_kind::sass, rows),
            PV_SUCCESS);
  EXPECT_EQ(rows.at("k").map_address_to_line().size(), 2u);

  // Every cut of the section, and a unit that claims more than the section holds, is refused
  // or read within bounds; none reads past the bytes (the sanitizers watch).
  testing::internal::CaptureStderr();
  for (size_t cut = 1; cut < section.size(); ++cut) {
    std::vector<uint8_t> prefix(section.begin(), section.begin() + cut);
    rows_t partial;
    pv_retval_t retval = pv_read_line_table(prefix.data(), prefix.size(), relocations, pv_line_table_kind::sass, partial);
    EXPECT_TRUE(retval == PV_SUCCESS || retval == PV_FAILED_INVALID_INPUT);
  }
  testing::internal::GetCapturedStderr();
  std::vector<uint8_t> long_unit = first.bytes(nullptr, 100);
  rows_t none;
  EXPECT_EQ(pv_read_line_table(long_unit.data(), long_unit.size(), {}, pv_line_table_kind::sass, none),
            PV_FAILED_INVALID_INPUT);
  // A line range of 0 would divide by zero in special opcodes.
  unit_writer zero_range;
  zero_range.byte(0x20);
  std::vector<uint8_t> zero = zero_range.bytes();
  zero[4 + 2 + 4 + 3] = 0;
  EXPECT_EQ(pv_read_line_table(zero.data(), zero.size(), {}, pv_line_table_kind::sass, none), PV_FAILED_INVALID_INPUT);
}

TEST(CubinLineTable, NvccTablesCoverEveryKernelWithinItsText) {
  for (const char* name : {"lineinfo", "debug"}) {
    SCOPED_TRACE(name);
    const cubin_corpus::variant_t* variant = nullptr;
    for (const auto& v : cubin_corpus::variants()) {
      if (std::string(v.name) == name) variant = &v;
    }
    std::vector<uint8_t> bytes = cubin_corpus::cubin(*variant);
    pv_cubin_elf_t file;
    ASSERT_EQ(file.open(bytes.data(), bytes.size()), PV_SUCCESS);
    std::vector<pv_cubin_kernel_record> kernels;
    ASSERT_EQ(pv_read_cubin_kernels(file, "", kernels), PV_SUCCESS);
    rows_t sass;
    rows_t ptx;
    ASSERT_EQ(pv_read_cubin_line_tables(file, sass, ptx), PV_SUCCESS);
    for (const pv_cubin_kernel_record& kernel : kernels) {
      SCOPED_TRACE(kernel.name);
      for (const rows_t* table : {&sass, &ptx}) {
        ASSERT_EQ(table->count(kernel.name), 1u);
        const auto lines = table->at(kernel.name).map_address_to_line();
        ASSERT_FALSE(lines.empty());
        EXPECT_LE(lines.rbegin()->first, kernel.text_size);
        for (const auto& [address, line] : lines) EXPECT_GT(line.second, 0u);
      }
      EXPECT_NE(sass.at(kernel.name).map_address_to_line().begin()->second.first.find(".cu"), std::string::npos);
    }
  }
}

}  // namespace
