/*
 * Locates the fat binary bytes of a file, then lists the containers in them and the entries of
 * each container. An ELF file supplies its section through libelf, and any other file is read
 * whole into _bytes. _data points into one of these two, so pointers handed out are valid only
 * while the object lives. The constructor does not throw for a failed step but stops and leaves a
 * message in _error.
 */
#include "support/fatbin_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/binary/binary_image.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace pv_test {

FatbinFile::FatbinFile(const fs::path& path) {
  // libelf needs elf_version() to be called before elf_begin().
  elf_version(EV_CURRENT);
  _fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (_fd < 0) {
    _error = "cannot open " + path.string();
    return;
  }
  _elf = elf_begin(_fd, ELF_C_READ_MMAP, nullptr);
  if (_elf != nullptr && elf_kind(_elf) == ELF_K_ELF) {
    Elf_Scn* section = nullptr;
    Elf_Data* data = nullptr;
    if (PVBinaryImage::__get_elf_section_by_name(_elf, ".nv_fatbin", &section) != PV_SUCCESS ||
        (data = elf_getdata(section, nullptr)) == nullptr || data->d_buf == nullptr) {
      _error = path.string() + " has no .nv_fatbin section";
      return;
    }
    _data = static_cast<const uint8_t*>(data->d_buf);
    _size = data->d_size;
  } else {
    _bytes = read_file(path);
    _data = _bytes.data();
    _size = _bytes.size();
  }
  if (PVUtilFatbin::list_containers(_data, _size, _containers) != PV_SUCCESS) {
    _error = path.string() + ": the fat binaries do not walk";
    return;
  }
  for (const pv_cuda_fatbin_span_t& container : _containers) {
    std::vector<pv_cuda_fatbin_entry_t> entries;
    if (PVUtilFatbin::list_entries(_data + container.offset, container.size, entries) != PV_SUCCESS) {
      _error = path.string() + ": the entries of the fat binary at " + std::to_string(container.offset) + " do not walk";
      return;
    }
    // The container is stored with each entry because entry offsets count from its start. If a
    // later container fails, the entries listed so far remain.
    for (pv_cuda_fatbin_entry_t& entry : entries) _entries.push_back({container, std::move(entry)});
  }
}

FatbinFile::~FatbinFile() {
  if (_elf != nullptr) elf_end(_elf);
  if (_fd >= 0) close(_fd);
}

std::vector<uint8_t> FatbinFile::content(const entry_t& e) const {
  std::vector<uint8_t> out;
  PVUtilFatbin::read_content(container_data(e), e.container.size, e.entry, out);
  return out;
}

std::vector<fs::path> cuda_libraries(const std::vector<std::string>& stems) {
  std::vector<fs::path> found;
  std::string nvcc = nvcc_path();
  if (nvcc.empty()) return found;
  // Two steps up from the nvcc binary: <root>/bin/nvcc leads to <root>/lib64.
  fs::path lib_dir = fs::path(nvcc).parent_path().parent_path() / "lib64";
  if (!fs::is_directory(lib_dir)) return found;
  for (const std::string& stem : stems) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(lib_dir, error)) {
      std::string name = entry.path().filename().string();
      // rfind() with position 0 tests for a prefix. is_regular_file() follows links, so symlinks
      // need their own test to be skipped.
      if (name.rfind(stem, 0) == 0 && entry.is_regular_file() && !entry.is_symlink()) {
        found.push_back(entry.path());
        break;
      }
    }
  }
  return found;
}

}  // namespace pv_test
