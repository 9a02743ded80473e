/*
 * Checks a libelf handle and finds sections and the symbol table through it. The symbol table
 * lookup builds on the search by name, then checks the section's type and entry size before
 * fetching its data. Results are passed out as pointers that libelf owns, so they must not be used
 * after the caller ends the handle.
 */
#include <cstring>

#include "common/base/report.h"
#include "common/binary/binary_image.h"

pv_retval_t PVBinaryImage::__verify_elf(Elf* elf) {
  Elf_Kind kind = elf_kind(elf);
  if (kind != ELF_K_ELF) {
    PV_WARN("invalid ELF version: obtained(%d), expected(%d)", static_cast<int>(kind), static_cast<int>(ELF_K_ELF));
    return PV_FAILED_INVALID_INPUT;
  }
  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf, &ehdr) == nullptr) {
    PV_WARN("failed to obtain ELF header");
    return PV_FAILED_INVALID_INPUT;
  }
  int elf_class = gelf_getclass(elf);
  if (elf_class == ELFCLASSNONE) {
    PV_WARN("invalid ELF class: obtained(%d)", elf_class);
    return PV_FAILED_INVALID_INPUT;
  }
  if (elf_getident(elf, nullptr) == nullptr) {
    PV_WARN("failed to obtain ELF identification data");
    return PV_FAILED_INVALID_INPUT;
  }
  size_t count = 0;
  // The libelf count and index getters return 0 on success, so a nonzero result means the value
  // could not be read.
  if (elf_getshdrnum(elf, &count) != 0) {
    PV_WARN("no section found in ELF file");
    return PV_FAILED_INVALID_INPUT;
  }
  // This only warns, since the lookups here work through sections and need no program headers.
  if (elf_getphdrnum(elf, &count) != 0) PV_WARN("no program counter found in ELF file");
  if (elf_getshdrstrndx(elf, &count) != 0) {
    PV_WARN("no section header string table found in ELF file");
    return PV_FAILED_INVALID_INPUT;
  }
  return PV_SUCCESS;
}

pv_retval_t PVBinaryImage::__get_elf_section_by_name(Elf* elf, const char* name, Elf_Scn** section) {
  size_t string_table = 0;
  if (elf_getshdrstrndx(elf, &string_table) != 0) {
    PV_WARN("failed to obtain the section index of the section header string table");
    PV_ERROR_DETAIL();
    return PV_FAILED_INVALID_INPUT;
  }
  // Starting from null, elf_nextscn yields section 1 first, so the reserved section 0 is never
  // compared.
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) {
      PV_WARN("failed to obtain the section header");
      PV_ERROR_DETAIL();
      return PV_FAILED_INVALID_INPUT;
    }
    const char* scn_name = elf_strptr(elf, string_table, shdr.sh_name);
    // elf_strptr gives null for a name offset it cannot resolve; such a section is passed over and
    // the search goes on.
    if (scn_name != nullptr && strcmp(scn_name, name) == 0) {
      *section = scn;
      return PV_SUCCESS;
    }
  }
  return PV_FAILED_NOT_EXIST;
}

pv_retval_t PVBinaryImage::__get_elf_symtab(Elf* elf, Elf_Data** data, size_t* count, GElf_Shdr* header) {
  pv_retval_t retval = PV_SUCCESS;
  Elf_Scn* section = nullptr;
  if (PV_CALL_FAILED(retval, PVBinaryImage::__get_elf_section_by_name(elf, ".symtab", &section))) {
    PV_WARN("failed to obtain the symbol table section");
    PV_ERROR_DETAIL();
    return retval;
  }
  GElf_Shdr shdr;
  if (gelf_getshdr(section, &shdr) == nullptr) {
    PV_WARN("failed to obtain the section header");
    PV_ERROR_DETAIL();
    return PV_FAILED;
  }
  // Copied before the checks below, so the caller's header may be filled even when a failure is
  // returned, while data and count are set only on success.
  if (header != nullptr) *header = shdr;
  if (shdr.sh_type != SHT_SYMTAB) {
    PV_WARN("the section is not a symbol table");
    PV_ERROR_DETAIL();
    return PV_FAILED;
  }
  // The entry size is the divisor for the count: 240 bytes of 24-byte entries give 10, including
  // the null symbol at index 0.
  if (shdr.sh_entsize == 0) {
    PV_WARN("the symbol table has an entry size of 0");
    PV_ERROR_DETAIL();
    return PV_FAILED_INVALID_INPUT;
  }
  Elf_Data* symbols = elf_getdata(section, nullptr);
  if (symbols == nullptr) {
    PV_WARN("failed to obtain the symbol table data");
    PV_ERROR_DETAIL();
    return PV_FAILED;
  }
  *data = symbols;
  *count = shdr.sh_size / shdr.sh_entsize;
  return PV_SUCCESS;
}
