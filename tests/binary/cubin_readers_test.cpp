// The cubin's attribute and kernel readers, on hand-made sections where the fault needs exact
// bytes and on nvcc-made cubins elsewhere.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "binary/cubin_corpus.h"
#include "common/binary/binary_image.h"
#include "fenn/cuda_impl/binary/cubin_elf.h"
#include "fenn/cuda_impl/binary/cubin_nv_info.h"

namespace {

// A section of attribute entries, written as the file holds them.
struct nv_info_writer {
  std::vector<uint8_t> bytes;
  // Appends a bare 4-byte entry: format, attribute, then the 16-bit value with its low byte first,
  // so 0x18 is written as 18 00.
  nv_info_writer& value(uint8_t format, uint8_t attribute, uint16_t value) {
    bytes.insert(bytes.end(), {format, attribute, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
    return *this;
  }
  // Appends a format 4 entry, whose value field holds the payload's size in bytes: two words give
  // 8, followed by the words in little-endian order.
  nv_info_writer& payload(uint8_t attribute, const std::vector<uint32_t>& words) {
    value(4, attribute, static_cast<uint16_t>(words.size() * 4));
    for (uint32_t word : words) {
      for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
    }
    return *this;
  }
  // A parameter entry: index, ordinal and offset, bank and size in the flags.
  nv_info_writer& param(uint32_t index, uint16_t ordinal, uint16_t offset, uint32_t bank, uint32_t size) {
    // The second word holds the ordinal in its low half and the offset in its high half; the third
    // holds the bank from bit 12 and the size from bit 18. Ordinal 2 at offset 20 gives
    // 0x00140002, and bank 3 with size 8 gives 0x00203000.
    return payload(kPvCudaEiattr_KparamInfo,
                   {index, static_cast<uint32_t>(ordinal) | (static_cast<uint32_t>(offset) << 16), (bank << 12) | (size << 18)});
  }
};

TEST(CubinNvInfo, DamagedSectionsAreRefused) {
  struct row_t {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // The first row has 3 bytes where an entry header takes 4. The second declares 8 payload bytes
  // and holds 4. The third starts with a whole entry, so the walk must get past it before it meets
  // a size of 0xffff with nothing behind it.
  const row_t rows[] = {
      {"header cut short", {0x04, 0x2f, 0x08}},
      {"payload past the end", {0x04, 0x2f, 0x08, 0x00, 1, 0, 0, 0}},
      {"payload size far past the end", {0x03, 0x19, 0x10, 0x00, 0x04, 0x17, 0xff, 0xff}},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    pv_cubin_kernel_attributes attributes;
    EXPECT_EQ(pv_read_kernel_nv_info(row.bytes.data(), row.bytes.size(), ".nv.info.k", attributes),
              PV_FAILED_INVALID_INPUT);
    std::vector<std::pair<uint32_t, uint32_t>> regcounts;
    EXPECT_EQ(pv_read_nv_info_regcounts(row.bytes.data(), row.bytes.size(), regcounts), PV_FAILED_INVALID_INPUT);
  }
}

TEST(CubinNvInfo, KernelAttributesInSectionOrder) {
  nv_info_writer section;
  // The parameters come last ordinal first, as 2, 1, 0, and their sizes 4 + 12 + 8 add up to the
  // declared 0x18. The entry of unknown format sits between two of them, so a wrong skip length
  // would spoil what follows.
  section.value(3, kPvCudaEiattr_CbankParamSize, 0x18)
      .param(0, 2, 20, 0, 4)
      .value(5, 0x42, 0)  // unknown format: reported, taken as 4 bytes
      .param(0, 1, 8, 0, 12)
      .param(1, 0, 0, 3, 8)  // other index and bank: reported, the first kept
      .payload(kPvCudaEiattr_ExitInstrOffsets, {0x70, 0x1f0})
      .payload(kPvCudaEiattr_ParamCbank, {0x11, 0x180210})
      .payload(0x36, {8});
  pv_cubin_kernel_attributes attributes;
  ASSERT_EQ(pv_read_kernel_nv_info(section.bytes.data(), section.bytes.size(), ".nv.info.k", attributes), PV_SUCCESS);
  EXPECT_EQ(attributes.cbank_param_size, 0x18u);
  // Both lists keep the section's order, which is why they run from the last parameter to the
  // first.
  EXPECT_EQ(attributes.list_param_sizes_reversed, (std::vector<uint64_t>{4, 12, 8}));
  EXPECT_EQ(attributes.list_param_offsets_reversed, (std::vector<uint64_t>{20, 8, 0}));
  // Bank and index stay at the 0 of the first parameter entry, although the last one says bank 3
  // and index 1; its size and offset are still listed.
  EXPECT_EQ(attributes.param_cbank, 0);
  EXPECT_EQ(attributes.param_space_index, 0u);
  EXPECT_TRUE(attributes.has_param_cbank);
  EXPECT_EQ(attributes.param_cbank_symbol, 0x11u);
  // The payload's second word, 0x180210, splits into the offset 0x210 in its low half and the size
  // 0x18 in its high half.
  EXPECT_EQ(attributes.param_cbank_offset, 0x210);
  EXPECT_EQ(attributes.param_cbank_size, 0x18u);
  EXPECT_EQ(attributes.list_exit_offsets, (std::vector<uint32_t>{0x70, 0x1f0}));
}

// These entries are framed correctly, so only a check of the payload's own size can refuse them:
// 16 bytes where a parameter takes 12, and 4 where the bank entry takes 8.
TEST(CubinNvInfo, MalformedPayloadsDropTheKernel) {
  nv_info_writer wide_param;
  wide_param.payload(kPvCudaEiattr_KparamInfo, {0, 0, 0, 0});
  nv_info_writer short_bank;
  short_bank.payload(kPvCudaEiattr_ParamCbank, {0x11});
  for (const nv_info_writer* section : {&wide_param, &short_bank}) {
    pv_cubin_kernel_attributes attributes;
    EXPECT_EQ(pv_read_kernel_nv_info(section->bytes.data(), section->bytes.size(), ".nv.info.k", attributes),
              PV_FAILED_INVALID_INPUT);
  }
  // A register-count payload too short to hold both words is left out, the rest is read.
  nv_info_writer regcounts;
  regcounts.payload(kPvCudaEiattr_Regcount, {5}).payload(kPvCudaEiattr_Regcount, {7, 30});
  std::vector<std::pair<uint32_t, uint32_t>> found;
  ASSERT_EQ(pv_read_nv_info_regcounts(regcounts.bytes.data(), regcounts.bytes.size(), found), PV_SUCCESS);
  EXPECT_EQ(found, (std::vector<std::pair<uint32_t, uint32_t>>{{7, 30}}));
}

// The rows cover two layouts. In the short values the low byte is the number, 0x5A being 90; in
// the long ones it is the second byte, 0x64 being 100, and a low byte of 0x0A adds the "a". The
// 0xD00 bits add an "a" to 90 but not to 75.
TEST(CubinArch, FromElfFlags) {
  const std::pair<uint32_t, const char*> rows[] = {
      {0x0000004B, "75"},  {0x00000D4B, "75"},   {0x0000005A, "90"},   {0x00000D5A, "90a"},
      {0x05006400, "100"}, {0x0500640A, "100a"}, {0x0500780A, "120a"}, {0x06005a04, "90"},
  };
  for (const auto& [flags, arch] : rows) {
    // Starts with other text so that a call that leaves the output untouched fails.
    std::string text = "stale";
    pv_arch_version_from_elf_flags(flags, text);
    EXPECT_EQ(text, arch) << std::hex << flags;
  }
}

TEST(CubinArch, Sm90aIsReadFromTheCompatSection) {
  for (const cubin_corpus::variant_t& variant : cubin_corpus::variants()) {
    SCOPED_TRACE(variant.name);
    std::vector<uint8_t> bytes = cubin_corpus::cubin(variant);
    pv_cubin_elf_t file;
    ASSERT_EQ(file.open(bytes.data(), bytes.size()), PV_SUCCESS);
    EXPECT_EQ(file.arch_version(), std::string(variant.name) == "sm_90a" ? "90a" : "90");
  }
}

// Sections are found by name through an index made once; it answers as the walk over every
// section does, the first of two sections of one name included.
TEST(CubinSections, LookupsByNameAgreeWithTheWalk) {
  std::vector<uint8_t> bytes = cubin_corpus::cubin(cubin_corpus::variants().front());
  // The last section takes the name of the first after the null one (ELF64 section headers).
  uint64_t shoff = 0;
  // These are fixed ELF64 header offsets: 0x28 for the section table's position, 0x3a for the size
  // of one section header and 0x3c for their number.
  uint16_t shentsize = 0, shnum = 0;
  memcpy(&shoff, bytes.data() + 0x28, 8);
  memcpy(&shentsize, bytes.data() + 0x3a, 2);
  memcpy(&shnum, bytes.data() + 0x3c, 2);
  // Keeps the first named section and the last one distinct, so the copy below makes a real
  // duplicate.
  ASSERT_GT(shnum, 3);
  // The name's string-table offset is the first 4 bytes of a section header, so copying just those
  // renames the section and leaves its type, position and size alone.
  memcpy(bytes.data() + shoff + (shnum - 1) * shentsize, bytes.data() + shoff + shentsize, 4);

  pv_cubin_elf_t file;
  ASSERT_EQ(file.open(bytes.data(), bytes.size()), PV_SUCCESS);
  size_t names = 0;
  ASSERT_EQ(elf_getshdrstrndx(file.elf(), &names), 0);
  size_t nb_sections = 0;
  // Starting from null, elf_nextscn returns section 1 first, so the loop visits shnum - 1 sections
  // and the renamed one comes last.
  for (Elf_Scn* scn = elf_nextscn(file.elf(), nullptr); scn != nullptr; scn = elf_nextscn(file.elf(), scn)) {
    GElf_Shdr header;
    ASSERT_NE(gelf_getshdr(scn, &header), nullptr);
    const char* name = elf_strptr(file.elf(), names, header.sh_name);
    ASSERT_NE(name, nullptr);
    SCOPED_TRACE(name);
    Elf_Scn* walked = nullptr;
    ASSERT_EQ(PVBinaryImage::__get_elf_section_by_name(file.elf(), name, &walked), PV_SUCCESS);
    Elf_Scn* indexed = nullptr;
    const uint8_t* data = nullptr;
    size_t size = 0;
    ASSERT_EQ(file.section_bytes(name, data, size, &indexed), PV_SUCCESS);
    EXPECT_EQ(indexed, walked);
    // With 10 section headers the ninth visit is the renamed section; looking up its name must
    // give section 1 instead of the one being visited.
    if (++nb_sections == static_cast<size_t>(shnum - 1)) {
      EXPECT_NE(indexed, scn);  // the first section of the name
    }
  }
  const uint8_t* data = nullptr;
  size_t size = 0;
  // An absent name must be reported as such, not answered with another section.
  EXPECT_EQ(file.section_bytes(".text.no_such_kernel", data, size), PV_FAILED_NOT_EXIST);
}

TEST(CubinKernels, RealCubinsListEntryKernelsWithTheirLayout) {
  for (const cubin_corpus::variant_t& variant : cubin_corpus::variants()) {
    SCOPED_TRACE(variant.name);
    std::vector<uint8_t> bytes = cubin_corpus::cubin(variant);
    pv_cubin_elf_t file;
    ASSERT_EQ(file.open(bytes.data(), bytes.size()), PV_SUCCESS);
    std::vector<pv_cubin_kernel_record> kernels;
    // An empty filter selects every entry kernel.
    ASSERT_EQ(pv_read_cubin_kernels(file, "", kernels), PV_SUCCESS);
    std::set<std::string> names;
    for (const pv_cubin_kernel_record& kernel : kernels) {
      names.insert(kernel.name);
      EXPECT_GT(kernel.text_size, 0u);
      EXPECT_EQ(kernel.text_size % 16, 0u);
      EXPECT_GT(kernel.nb_reg_per_thread, 0u);
      EXPECT_FALSE(kernel.attributes.list_exit_offsets.empty()) << kernel.name;
      // Exit offsets count bytes from the start of the kernel's text, so one equal to the text
      // size would already lie outside it.
      for (uint32_t exit_pc : kernel.attributes.list_exit_offsets) EXPECT_LT(exit_pc, kernel.text_size);
      EXPECT_EQ(kernel.param_cbank_space_id, 0u);
      if (kernel.name == "_Z11with_structPf6triplei") {
        // The arguments are an 8-byte pointer at 0, a 12-byte struct at 8 and a 4-byte int at 20,
        // listed last to first; they end at 20 + 4 = 24, the parameter size expected below.
        EXPECT_EQ(kernel.attributes.list_param_offsets_reversed, (std::vector<uint64_t>{20, 8, 0}));
        EXPECT_EQ(kernel.attributes.list_param_sizes_reversed, (std::vector<uint64_t>{4, 12, 8}));
        EXPECT_EQ(kernel.attributes.param_cbank_offset, 0x210);
        EXPECT_EQ(kernel.attributes.cbank_param_size, 24u);
      }
      if (kernel.name == "_Z9no_paramsv") {
        EXPECT_TRUE(kernel.attributes.list_param_sizes_reversed.empty());
      }
    }
    EXPECT_EQ(names, cubin_corpus::entry_kernels(bytes));
    // This function must not be listed as an entry kernel.
    EXPECT_EQ(names.count("_Z15square_plus_onef"), 0u);
    EXPECT_EQ(names.size(), 4u);
    EXPECT_EQ(names.count("_Z11with_structPf6triplei"), 1u);

    // The filter picks one kernel by its exact symbol name and nothing by another form.
    kernels.clear();
    ASSERT_EQ(pv_read_cubin_kernels(file, "_Z9fp64_loopPdi", kernels), PV_SUCCESS);
    ASSERT_EQ(kernels.size(), 1u);
    kernels.clear();
    // The demangled form matches nothing, yet the call succeeds: an empty result is not an error.
    ASSERT_EQ(pv_read_cubin_kernels(file, "fp64_loop(double*, int)", kernels), PV_SUCCESS);
    EXPECT_TRUE(kernels.empty());
  }
}

TEST(CubinKernels, SubnameOfDollarNames) {
  // A name without a leading dollar comes back unchanged. With one, the result is the text up to
  // the second dollar, so "$abc$def" gives "abc" and "$abc", which has no second dollar, is
  // refused, as is the empty name.
  const std::tuple<const char*, pv_retval_t, const char*> rows[] = {
      {"_Z1kv", PV_SUCCESS, "_Z1kv"}, {"$abc$def", PV_SUCCESS, "abc"}, {"$abc", PV_FAILED_INVALID_INPUT, ""},
      {"$", PV_FAILED_INVALID_INPUT, ""}, {"", PV_FAILED_INVALID_INPUT, ""},
  };
  for (const auto& [name, code, subname] : rows) {
    std::string out;
    EXPECT_EQ(pv_cubin_kernel_subname(name, out), code) << name;
    // The output is compared only on success; its content after a refusal is not part of the
    // contract tested here.
    if (code == PV_SUCCESS) {
      EXPECT_EQ(out, subname);
    }
  }
}

}  // namespace
