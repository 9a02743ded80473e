#include "fenn/cuda_impl/binary/cubin_rewrite.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/base/report.h"
#include "common/binary/binary_image.h"
#include "common/binary/elf_section_space.h"
#include "common/util/file_size_limit.h"
#include "common/util/util_filesystem.h"

namespace {

// The pages of a memfd are memory that no address-space limit (RLIMIT_AS) counts. While the
// file holds bytes, as much address space is reserved beside it (inaccessible and without
// memory of its own), so that the limit counts the file as if it were mapped: a file the
// process could not hold is refused before it is written.
class address_space_reservation_t {
 public:
  ~address_space_reservation_t() { release(); }

  // false, with errno set, when the address space cannot be had; size 0 reserves nothing.
  bool resize(size_t size) {
    release();
    if (size == 0) return true;
    void* at = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) return false;
    _at = at;
    _size = size;
    return true;
  }

 private:
  void release() {
    if (_at != nullptr) munmap(_at, _size);
    _at = nullptr;
    _size = 0;
  }
  void* _at = nullptr;
  size_t _size = 0;
};

// Closes the descriptor and ends the libelf handle on every path.
struct rewrite_handles_t {
  int fd = -1;
  Elf* elf = nullptr;
  address_space_reservation_t reserved;
  ~rewrite_handles_t() {
    if (elf != nullptr) elf_end(elf);
    if (fd >= 0) close(fd);
  }
};

// Whether the memfd may grow to size bytes: its writes count against the file-size limit as a
// file's do (file_size_limit.h).
bool within_file_size_limit(uint64_t size, const char* what) {
  return pv_file_may_grow_to(size, what, "the in-memory file");
}

// Writes all of data at the memfd's start; false after a warning with the system's reason.
bool fill_memfd(rewrite_handles_t& handles, const std::vector<uint8_t>& data) {
  if (!within_file_size_limit(data.size(), "write memfd")) return false;
  if (!handles.reserved.resize(data.size())) {
    PV_WARN("failed to write memfd: cannot hold %zu bytes: error(%s)", data.size(), strerror(errno));
    return false;
  }
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(handles.fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      PV_WARN("failed to write memfd: written(%zu of %zu), error(%s)", done, data.size(),
              n < 0 ? strerror(errno) : "no progress");
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (lseek(handles.fd, 0, SEEK_SET) != 0) {
    PV_WARN("failed to seek memfd to start: error(%s)", strerror(errno));
    return false;
  }
  return true;
}

// Refuses a section alignment that is no power of two, or one past kPvCubinMaxSectionAlignment
// that the input does not honour itself (the section at a nonzero multiple of it, inside the
// file): libelf would pad the file to it. 9 after a warning naming the section; otherwise largest
// is the largest alignment the rewrite may pad to, at least kPvCubinMaxSectionAlignment.
pv_retval_t check_alignments(Elf* elf, size_t names, uint64_t file_size, uint64_t& largest) {
  largest = kPvCubinMaxSectionAlignment;
  size_t count = 0;
  elf_getshdrnum(elf, &count);
  for (size_t i = 1; i < count; ++i) {
    GElf_Shdr header;
    if (gelf_getshdr(elf_getscn(elf, i), &header) == nullptr) continue;
    const uint64_t align = header.sh_addralign;
    const uint64_t offset = header.sh_offset;
    const bool power_of_two = (align & (align - 1)) == 0;
    if (power_of_two && align <= kPvCubinMaxSectionAlignment) continue;
    if (power_of_two && pv_cubin_section_honours_alignment(offset, align, file_size)) {
      largest = std::max(largest, align);
      continue;
    }
    const char* name = elf_strptr(elf, names, header.sh_name);
    if (power_of_two) {
      PV_WARN("section %zu (%s) of cubin asks for an alignment of %#lx, past %#lx and not honoured by the file: "
              "its offset %#lx in %#lx bytes is no nonzero multiple of it inside the file",
              i, name != nullptr ? name : "?", static_cast<unsigned long>(align),
              static_cast<unsigned long>(kPvCubinMaxSectionAlignment), static_cast<unsigned long>(offset),
              static_cast<unsigned long>(file_size));
    } else {
      PV_WARN("section %zu (%s) of cubin asks for an alignment of %#lx, no power of two", i,
              name != nullptr ? name : "?", static_cast<unsigned long>(align));
    }
    return PV_FAILED_INVALID_INPUT;
  }
  return PV_SUCCESS;
}

struct section_place_t {
  uint64_t offset = 0;
  uint64_t size = 0;
  bool occupies_file = false;
};

// The sections a segment covered: those whose file bytes start inside it, and bytes-less
// sections placed at its start or inside it.
std::vector<size_t> covered_sections(const GElf_Phdr& segment, const std::vector<section_place_t>& places) {
  std::vector<size_t> covered;
  for (size_t i = 1; i < places.size(); ++i) {
    const section_place_t& place = places[i];
    const bool inside = place.offset >= segment.p_offset && place.offset < segment.p_offset + segment.p_filesz;
    const bool at_start = place.offset == segment.p_offset && (!place.occupies_file || place.size == 0);
    if ((place.occupies_file && inside && place.size != 0) || at_start) covered.push_back(i);
  }
  return covered;
}

std::vector<section_place_t> section_places(Elf* elf, uint16_t machine) {
  size_t count = 0;
  elf_getshdrnum(elf, &count);
  std::vector<section_place_t> places(count);
  for (size_t i = 1; i < count; ++i) {
    GElf_Shdr header;
    if (gelf_getshdr(elf_getscn(elf, i), &header) == nullptr) continue;
    places[i] = {header.sh_offset, header.sh_size, !pv_elf_section_takes_no_file_space(machine, header.sh_type)};
  }
  return places;
}

// A section whose type libelf was told is SHT_NOBITS, and its own.
struct retyped_section_t {
  size_t index = 0;
  uint32_t type = 0;
};

// libelf gives file space to every section but SHT_NOBITS ones, and takes one whose size
// reaches past the file for damage: the other sections that take no file space (a relocatable
// cubin's global data and shared memory) are handed to it as SHT_NOBITS before it reads any,
// and get their own types back in the file it writes.
pv_retval_t retype_no_bits_sections(Elf* elf, uint16_t machine, std::vector<retyped_section_t>& retyped) {
  size_t count = 0;
  elf_getshdrnum(elf, &count);
  for (size_t i = 1; i < count; ++i) {
    Elf_Scn* section = elf_getscn(elf, i);
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr) {
      PV_WARN("failed to obtain the section header %zu of cubin", i);
      return PV_FAILED_INVALID_INPUT;
    }
    if (header.sh_type == SHT_NOBITS || !pv_elf_section_takes_no_file_space(machine, header.sh_type)) continue;
    retyped.push_back({i, header.sh_type});
    header.sh_type = SHT_NOBITS;
    if (gelf_update_shdr(section, &header) == 0) {
      PV_WARN("failed to update the section header %zu of cubin", i);
      return PV_FAILED;
    }
  }
  return PV_SUCCESS;
}

// Writes each retyped section's own type into the section header table of the written file
// (sh_type lies 4 bytes into a header of either class).
pv_retval_t restore_section_types(int fd, const GElf_Ehdr& ehdr, const std::vector<retyped_section_t>& retyped) {
  for (const retyped_section_t& section : retyped) {
    const off_t at = static_cast<off_t>(ehdr.e_shoff + section.index * ehdr.e_shentsize + 4);
    if (pwrite(fd, &section.type, sizeof(section.type), at) != sizeof(section.type)) {
      PV_WARN("failed to write the type of section %zu", section.index);
      return PV_FAILED;
    }
  }
  return PV_SUCCESS;
}

}  // namespace

pv_retval_t pv_rewrite_cubin_sections(const std::vector<uint8_t>& bytes, const pv_cubin_section_contents& contents,
                                      std::vector<uint8_t>& out) {
  if (elf_version(EV_CURRENT) == EV_NONE) {
    PV_WARN("failed to set the elf version to current");
    return PV_FAILED;
  }
  if (bytes.size() < 24) return PV_FAILED_INVALID_INPUT;
  uint32_t input_version = 0;
  std::memcpy(&input_version, bytes.data() + 20, sizeof(input_version));
  rewrite_handles_t handles;
  handles.fd = memfd_create("elf_clone", MFD_CLOEXEC);
  if (handles.fd < 0) {
    PV_WARN("failed to create memfd: error(%s)", strerror(errno));
    return PV_FAILED;
  }
  if (!fill_memfd(handles, bytes)) return PV_FAILED;
  handles.elf = elf_begin(handles.fd, ELF_C_RDWR, nullptr);
  pv_retval_t retval = PV_SUCCESS;
  if (PV_CALL_FAILED(retval, PVBinaryImage::__verify_elf(handles.elf))) return retval;
  Elf* elf = handles.elf;
  size_t names = 0;
  elf_getshdrstrndx(elf, &names);
  uint64_t largest_alignment = 0;
  if (PV_CALL_FAILED(retval, check_alignments(elf, names, bytes.size(), largest_alignment))) return retval;

  GElf_Ehdr ehdr;
  if (gelf_getehdr(elf, &ehdr) == nullptr) {
    PV_WARN("failed to obtain ELF header");
    return PV_FAILED_INVALID_INPUT;
  }
  std::vector<retyped_section_t> retyped;
  if (PV_CALL_FAILED(retval, retype_no_bits_sections(elf, ehdr.e_machine, retyped))) return retval;
  const uint64_t old_phoff = ehdr.e_phoff;
  size_t nb_segments = 0;
  elf_getphdrnum(elf, &nb_segments);
  std::vector<GElf_Phdr> segments(nb_segments);
  for (size_t i = 0; i < nb_segments; ++i) {
    if (gelf_getphdr(elf, static_cast<int>(i), &segments[i]) == nullptr) {
      PV_WARN("failed to obtain program header %zu", i);
      return PV_FAILED_INVALID_INPUT;
    }
  }
  const std::vector<section_place_t> old_places = section_places(elf, ehdr.e_machine);
  std::vector<std::vector<size_t>> coverage;
  for (const GElf_Phdr& segment : segments) coverage.push_back(covered_sections(segment, old_places));

  uint64_t growth = 0;
  for (const auto& [name, data] : contents) {
    Elf_Scn* section = nullptr;
    if (PV_CALL_FAILED(retval, PVBinaryImage::__get_elf_section_by_name(elf, name.c_str(), &section))) {
      PV_WARN("failed to obtain section to rewrite: section(%s)", name.c_str());
      return retval;
    }
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr) {
      PV_WARN("failed to obtain the section header to rewrite: section(%s)", name.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    // Every section that takes no file space was handed to libelf as SHT_NOBITS above: new
    // contents there would be written nowhere.
    if (header.sh_type == SHT_NOBITS) {
      PV_WARN("section %s of cubin takes no file space, so its new contents cannot be written", name.c_str());
      return PV_FAILED_INVALID_INPUT;
    }
    if (data.size() > header.sh_size) growth += data.size() - header.sh_size;
    Elf_Data* section_data = elf_getdata(section, nullptr);
    if (section_data == nullptr) {
      PV_WARN("failed to obtain elf data of section to rewrite: section(%s)", name.c_str());
      return PV_FAILED;
    }
    // libelf keeps the pointer; the caller's map outlives the handle. A null buffer would make
    // libelf keep the old size and write zeros, so an emptied section points at a byte of its own.
    static uint8_t no_bytes = 0;
    section_data->d_buf = data.empty() ? &no_bytes : const_cast<uint8_t*>(data.data());
    section_data->d_size = data.size();
    elf_flagdata(section_data, ELF_C_SET, ELF_F_DIRTY);
  }

  // libelf writes only files of its own version; the input's value is put back afterwards.
  ehdr.e_version = EV_CURRENT;
  if (gelf_update_ehdr(elf, &ehdr) == 0) {
    PV_WARN("failed to update the elf header to patch version");
    return PV_FAILED;
  }
  elf_flagelf(elf, ELF_C_SET, ELF_F_DIRTY);
  const off_t laid_out = elf_update(elf, ELF_C_NULL);
  if (laid_out < 0) {
    PV_WARN("failed to recompute ELF layout: error(%s)", elf_errmsg(-1));
    return PV_FAILED;
  }
  gelf_getehdr(elf, &ehdr);
  const uint64_t bound = pv_cubin_rewrite_size_bound(bytes.size(), growth, uint64_t{ehdr.e_phentsize} * nb_segments,
                                                   largest_alignment);
  if (static_cast<uint64_t>(laid_out) > bound) {
    PV_WARN("the rewritten cubin would take %#lx bytes, more than the bound of %#lx for %#zx bytes with %#lx added: "
            "its sections overlap or their alignments pad it",
            static_cast<unsigned long>(laid_out), static_cast<unsigned long>(bound), bytes.size(),
            static_cast<unsigned long>(growth));
    return PV_FAILED_INVALID_INPUT;
  }
  const std::vector<section_place_t> new_places = section_places(elf, ehdr.e_machine);
  const uint64_t phdr_size = static_cast<uint64_t>(nb_segments) * ehdr.e_phentsize;
  for (size_t i = 0; i < nb_segments; ++i) {
    GElf_Phdr& segment = segments[i];
    const uint64_t old_memsz_extra = segment.p_memsz >= segment.p_filesz ? segment.p_memsz - segment.p_filesz : 0;
    if (segment.p_type == PT_PHDR || (segment.p_offset == old_phoff && segment.p_filesz == phdr_size)) {
      segment.p_offset = ehdr.e_phoff;
      segment.p_filesz = segment.p_memsz = phdr_size;
    } else if (!coverage[i].empty()) {
      uint64_t first = std::numeric_limits<uint64_t>::max();
      uint64_t end = 0;
      for (size_t index : coverage[i]) {
        const section_place_t& place = new_places[index];
        first = std::min(first, place.offset);
        if (place.occupies_file) end = std::max(end, place.offset + place.size);
      }
      segment.p_offset = first;
      segment.p_filesz = end > first ? end - first : 0;
      segment.p_memsz = segment.p_filesz + old_memsz_extra;
    } else {
      // A segment that covers no section keeps its size and must stay inside the file.
      segment.p_offset = std::min<uint64_t>(segment.p_offset, ehdr.e_shoff);
    }
    if (gelf_update_phdr(elf, static_cast<int>(i), &segment) == 0) {
      PV_WARN("failed to update program header %zu", i);
      return PV_FAILED;
    }
  }
  elf_flagphdr(elf, ELF_C_SET, ELF_F_DIRTY);
  const size_t held = std::max<size_t>(bytes.size(), static_cast<size_t>(laid_out));
  if (!within_file_size_limit(held, "write new ELF")) return PV_FAILED;
  if (!handles.reserved.resize(held)) {
    PV_WARN("failed to write new ELF: cannot hold %#zx bytes: error(%s)", held, strerror(errno));
    return PV_FAILED;
  }
  const off_t new_size = elf_update(elf, ELF_C_WRITE);
  if (new_size < 0) {
    PV_WARN("failed to write new ELF: error(%s)", elf_errmsg(-1));
    return PV_FAILED;
  }
  if (pwrite(handles.fd, &input_version, sizeof(input_version), 20) != sizeof(input_version)) {
    PV_WARN("failed to write to e_version field");
    return PV_FAILED;
  }
  if (gelf_getehdr(elf, &ehdr) == nullptr) {
    PV_WARN("failed to obtain ELF header");
    return PV_FAILED;
  }
  if (PV_CALL_FAILED(retval, restore_section_types(handles.fd, ehdr, retyped))) return retval;
  if (lseek(handles.fd, 0, SEEK_SET) != 0) {
    PV_WARN("failed to seek memfd to start");
    return PV_FAILED;
  }
  std::vector<uint8_t> written;
  if (PV_CALL_FAILED(retval, PVUtilFileSystem::read_all_from_fd(handles.fd, written, static_cast<uint64_t>(new_size)))) {
    return retval;
  }
  out = std::move(written);
  return PV_SUCCESS;
}
