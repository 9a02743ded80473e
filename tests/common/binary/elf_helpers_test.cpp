/*
 * Exercises the PVBinaryImage helpers that work on an open libelf handle: verifying it, finding a
 * section by name and extracting the symbol table. The images are real compiler and linker output,
 * and most failure cases damage a few bytes of a cubin before a handle is opened on it. Section
 * and data pointers obtained through an ElfHandle are usable only while that object lives. Failing
 * calls are also checked for their exact warnings or silence, and for leaving output arguments as
 * they were.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/binary/binary_image.h"
#include "elf_fixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace pv_elf_test;
const std::string kWarnTag = "PIVANE Warn  ";

// A libelf handle over a private copy of the bytes, closed with the object.
class ElfHandle {
 public:
  // elf_memory works directly on the buffer it is given, so the bytes are moved into the object
  // first and must stay in place as long as the handle. libelf also requires the elf_version call
  // before a handle is opened.
  explicit ElfHandle(Bytes bytes) : _bytes(std::move(bytes)) {
    elf_version(EV_CURRENT);
    _elf = elf_memory(reinterpret_cast<char*>(_bytes.data()), _bytes.size());
  }
  // The destructor body runs before the members are destroyed, so the handle is closed while its
  // buffer still exists.
  ~ElfHandle() { elf_end(_elf); }
  Elf* get() const { return _elf; }

 private:
  Bytes _bytes;
  Elf* _elf;
};

std::string section_name(Elf* elf, Elf_Scn* scn) {
  size_t strndx = 0;
  GElf_Shdr shdr;
  // sh_name is only an offset into the section-name string table, whose section index has to be
  // fetched first.
  elf_getshdrstrndx(elf, &strndx);
  gelf_getshdr(scn, &shdr);
  return elf_strptr(elf, strndx, shdr.sh_name);
}

struct SymtabCase {
  const char* name;
  Bytes (*make)();
  const char* symbol;  // a symbol the table must hold
  size_t entry_size;
};

// Symbols are listed by their mangled names, as the table stores them. An entry takes 24 bytes in
// the 64-bit layout and 16 in the 32-bit one.
const SymtabCase kSymtabCases[] = {
    {"sm_90 cubin", cubin, "_Z5saxpyfPKfPfi", 24},
    {"host object", host_object, "_Z10host_entryi", 24},
    {"32-bit executable", [] { return elf32(true); }, "_start", 16},
};

TEST(ElfHelpersTest, RealFilesVerifyAndExposeTheirSymbolTable) {
  for (const auto& c : kSymtabCases) {
    ElfHandle elf(c.make());
    ASSERT_EQ(PVBinaryImage::__verify_elf(elf.get()), PV_SUCCESS) << c.name;

    Elf_Data* data = nullptr;
    size_t count = 0;
    GElf_Shdr header;
    ASSERT_EQ(PVBinaryImage::__get_elf_symtab(elf.get(), &data, &count, &header), PV_SUCCESS) << c.name;
    EXPECT_EQ(header.sh_type, static_cast<uint32_t>(SHT_SYMTAB));
    EXPECT_EQ(header.sh_entsize, c.entry_size);
    // A table of 240 bytes with 24-byte entries must give a count of 10.
    EXPECT_EQ(count, header.sh_size / c.entry_size);
    bool found = false;
    for (size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      ASSERT_NE(gelf_getsym(data, static_cast<int>(i), &sym), nullptr);
      // For a symbol table, sh_link holds the index of the string table that its names point into.
      const char* name = elf_strptr(elf.get(), header.sh_link, sym.st_name);
      found |= name != nullptr && std::string(name) == c.symbol;
    }
    EXPECT_TRUE(found) << c.name << " lacks " << c.symbol;
    // The header argument is optional; null is passed by callers that need only data and count.
    EXPECT_EQ(PVBinaryImage::__get_elf_symtab(elf.get(), &data, &count, nullptr), PV_SUCCESS);
  }
}

TEST(ElfHelpersTest, SectionLookupByName) {
  ElfHandle elf(cubin());
  for (const char* name : {".nv.info", ".text._Z5saxpyfPKfPfi", ".shstrtab"}) {
    Elf_Scn* scn = nullptr;
    ASSERT_EQ(PVBinaryImage::__get_elf_section_by_name(elf.get(), name, &scn), PV_SUCCESS) << name;
    EXPECT_EQ(section_name(elf.get(), scn), name);
  }
  // A recognisable value that is never dereferenced; it shows that a failed lookup does not write
  // its output.
  Elf_Scn* untouched = reinterpret_cast<Elf_Scn*>(0x1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(PVBinaryImage::__get_elf_section_by_name(elf.get(), ".nv.missing", &untouched), PV_FAILED_NOT_EXIST);
  EXPECT_EQ(PVBinaryImage::__get_elf_section_by_name(elf.get(), "", &untouched), PV_FAILED_NOT_EXIST);
  // A missing section is an ordinary answer here and prints nothing; __get_elf_symtab adds its own
  // warnings when it needs the section.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(untouched, reinterpret_cast<Elf_Scn*>(0x1));
}

TEST(ElfHelpersTest, VerifyRefusesWhatIsNotElf) {
  const std::string text = "not an ELF image at all";
  ElfHandle not_elf(Bytes(text.begin(), text.end()));
  testing::internal::CaptureStderr();
  EXPECT_EQ(PVBinaryImage::__verify_elf(nullptr), PV_FAILED_INVALID_INPUT);
  // Text that is not ELF must be refused with the same message as a null handle.
  EXPECT_EQ(PVBinaryImage::__verify_elf(not_elf.get()), PV_FAILED_INVALID_INPUT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            kWarnTag + "invalid ELF version: obtained(0), expected(3)\n" + kWarnTag +
                "invalid ELF version: obtained(0), expected(3)\n");

  // libelf does not take an image without a class as ELF.
  Bytes bytes = cubin();
  bytes[4] = 0;
  ElfHandle no_class(bytes);
  testing::internal::CaptureStderr();
  EXPECT_EQ(PVBinaryImage::__verify_elf(no_class.get()), PV_FAILED_INVALID_INPUT);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kWarnTag + "invalid ELF version: obtained(0), expected(3)\n");
}

// Patches one field of the ".symtab" section header of a cubin.
template <typename T>
Bytes cubin_with_symtab_field(size_t field, T value) {
  Bytes bytes = cubin();
  size_t index = 0;
  {
    ElfHandle elf(bytes);
    Elf_Scn* scn = nullptr;
    EXPECT_EQ(PVBinaryImage::__get_elf_section_by_name(elf.get(), ".symtab", &scn), PV_SUCCESS);
    // The index is a plain number and stays valid after the handle closes, unlike scn.
    index = elf_ndxscn(scn);
  }
  // T must have the exact width of the field, or neighbouring bytes change too. With the section
  // table at 4096, 64-byte headers, index 2 and field 56 (the entry size), the write lands at 4096
  // + 128 + 56 = 4280.
  write_le<T>(bytes, elf64_section_header(bytes, index) + field, value);
  return bytes;
}

TEST(ElfHelpersTest, SymbolTableFailures) {
  struct Row {
    const char* name;
    Bytes bytes;
    pv_retval_t retval;
    std::vector<std::string> messages;
  };
  const std::string detail = "file:       src/common/binary/binary_image_elf.cpp;";
  Bytes renamed = cubin();
  {
    // Renaming ".symtab" in the section-name table leaves the image without a symbol table.
    std::string names(renamed.begin(), renamed.end());
    // The explicit length of 8 keeps the terminating zero in the search key, so a longer name that
    // merely starts with ".symtab" does not match.
    size_t at = names.find(std::string(".symtab\0", 8));
    ASSERT_NE(at, std::string::npos);
    // Offset 6 is the final 'b', giving ".symtaX". The length is unchanged, so the other names
    // keep their offsets.
    renamed[at + 6] = 'X';
  }
  const Row rows[] = {
      {"no symbol table", renamed, PV_FAILED_NOT_EXIST,
       {"failed to call PVBinaryImage::__get_elf_section_by_name(elf, \".symtab\", &section): retval(5)",
        "failed to obtain the symbol table section"}},
      {"entry size 0", cubin_with_symtab_field<uint64_t>(56, 0), PV_FAILED_INVALID_INPUT,
       {"the symbol table has an entry size of 0"}},
      {"wrong type", cubin_with_symtab_field<uint32_t>(4, SHT_PROGBITS), PV_FAILED,
       {"the section is not a symbol table"}},
  };
  for (const auto& row : rows) {
    ElfHandle elf(row.bytes);
    Elf_Data* data = nullptr;
    // 99 and the null data pointer are markers; they must survive every failing call.
    size_t count = 99;
    GElf_Shdr header{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(PVBinaryImage::__get_elf_symtab(elf.get(), &data, &count, &header), row.retval) << row.name;
    std::string err = testing::internal::GetCapturedStderr();
    size_t at = 0;
    for (const auto& message : row.messages) {
      // Each search resumes at the previous match, so the messages must appear in the listed
      // order. After a miss, at is npos and the remaining searches fail as well.
      at = err.find(kWarnTag + message + "\n", at);
      EXPECT_NE(at, std::string::npos) << row.name << ": " << message << "\n" << err;
    }
    EXPECT_NE(err.find(detail), std::string::npos) << row.name << "\n" << err;
    EXPECT_EQ(count, 99u) << row.name;
    EXPECT_EQ(data, nullptr) << row.name;
  }
}

// Cut-off images must give error codes or consistent answers, never a crash or an overread.
TEST(ElfHelpersTest, TruncatedImagesAreHandled) {
  Bytes bytes = cubin();
  testing::internal::CaptureStderr();
  // The lengths cover an empty image, a partial magic, the 16 identification bytes alone, one byte
  // short of the 64-byte file header, exactly that header, half the file, and all but its last
  // byte.
  for (size_t length : {size_t{0}, size_t{3}, size_t{16}, size_t{63}, size_t{64}, bytes.size() / 2, bytes.size() - 1}) {
    ElfHandle elf(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(length)));
    // Refusal is a valid outcome, so the loop moves on. When an image is accepted, every reported
    // symbol is read to make a count that exceeds the data show up as a bad access.
    if (PVBinaryImage::__verify_elf(elf.get()) != PV_SUCCESS) continue;
    Elf_Data* data = nullptr;
    size_t count = 0;
    if (PVBinaryImage::__get_elf_symtab(elf.get(), &data, &count, nullptr) == PV_SUCCESS) {
      for (size_t i = 0; i < count; ++i) {
        GElf_Sym sym;
        gelf_getsym(data, static_cast<int>(i), &sym);
      }
    }
  }
  testing::internal::GetCapturedStderr();
}

}  // namespace
