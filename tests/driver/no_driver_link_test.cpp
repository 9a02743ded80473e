#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The libraries the shared object asks the loader for. The CUDA driver and runtime must not
// be among them: the library is loaded into processes on machines without either.
std::vector<std::string> needed_libraries(const char* path) {
  std::vector<std::string> needed;
  elf_version(EV_CURRENT);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return needed;
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr header;
    if (gelf_getshdr(scn, &header) == nullptr || header.sh_type != SHT_DYNAMIC) continue;
    Elf_Data* data = elf_getdata(scn, nullptr);
    for (size_t i = 0; data != nullptr && header.sh_entsize != 0 && i < header.sh_size / header.sh_entsize; ++i) {
      GElf_Dyn entry;
      if (gelf_getdyn(data, static_cast<int>(i), &entry) != nullptr && entry.d_tag == DT_NEEDED) {
        needed.emplace_back(elf_strptr(elf, header.sh_link, entry.d_un.d_val));
      }
    }
  }
  elf_end(elf);
  close(fd);
  return needed;
}

TEST(NoDriverLink, TheLibraryNeedsNeitherTheDriverNorTheRuntime) {
  std::vector<std::string> needed = needed_libraries(PV_LIBRARY_FILE);
  ASSERT_FALSE(needed.empty()) << PV_LIBRARY_FILE;
  for (const std::string& name : needed) {
    EXPECT_NE(name.rfind("libcuda", 0), 0u) << name;  // libcuda.so.1, libcudart.so.13
  }
}

}  // namespace
