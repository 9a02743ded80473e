#include <algorithm>

#include "common/base/report.h"
#include "common/binary/binary_image.h"
#include "common/binary/elf_section_space.h"

namespace {

// Where the fields that bound an image lie in each ELF class. Header tables are walked with
// the class's own header size; the headers' entry sizes only extend the table ends.
struct elf_layout_t {
  uint64_t header_size;
  size_t word;  // width of offsets and sizes
  uint64_t phoff, phentsize, phnum;
  uint64_t shoff, shentsize, shnum;
  uint64_t ph_stride, p_offset, p_filesz;
  uint64_t sh_stride, sh_type, sh_offset, sh_size;
};

constexpr elf_layout_t kElf64 = {64, 8, 32, 54, 56, 40, 58, 60, 56, 8, 32, 64, 4, 24, 32};
constexpr elf_layout_t kElf32 = {52, 4, 28, 42, 44, 32, 46, 48, 32, 4, 16, 40, 4, 16, 20};

// Reads a little-endian field of width bytes at pos, refusing anything past available.
class bounded_reader_t {
 public:
  bounded_reader_t(const uint8_t* image, size_t available) : _image(image), _available(available) {}

  bool read(uint64_t pos, size_t width, uint64_t& value) const {
    if (pos > _available || width > _available - pos) return false;
    value = 0;
    for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(_image[pos + i]) << (8 * i);
    return true;
  }

 private:
  const uint8_t* _image;
  size_t _available;
};

bool add(uint64_t a, uint64_t b, uint64_t& sum) { return !__builtin_add_overflow(a, b, &sum); }

// Extends size with one header table and the extents its entries describe; kind names the
// table in the warning. machine is the header's, which gives processor-specific types meaning.
bool walk_table(const bounded_reader_t& reader, const elf_layout_t& layout, bool sections, uint64_t machine,
                uint64_t& size) {
  const char* what = sections ? "section header table" : "program header table";
  uint64_t table = 0, entsize = 0, count = 0;
  reader.read(sections ? layout.shoff : layout.phoff, layout.word, table);
  reader.read(sections ? layout.shentsize : layout.phentsize, 2, entsize);
  reader.read(sections ? layout.shnum : layout.phnum, 2, count);
  // With 0xff00 sections or more, e_shnum is 0 and section 0's sh_size holds the count
  // (extended section numbering); a table without entries has no offset.
  if (sections && count == 0 && table != 0 && !reader.read(table + layout.sh_size, layout.word, count)) {
    PV_WARN("failed to estimate ELF size, %s entry(0) lies beyond the available bytes", what);
    return false;
  }
  if (count == 0) return true;
  uint64_t table_bytes = 0;
  if (__builtin_mul_overflow(entsize, count, &table_bytes)) {
    PV_WARN("failed to estimate ELF size, %s wraps: offset(%lu)", what, table);
    return false;
  }
  uint64_t table_end = 0;
  if (!add(table, table_bytes, table_end)) {
    PV_WARN("failed to estimate ELF size, %s wraps: offset(%lu)", what, table);
    return false;
  }
  size = std::max(size, table_end);

  const uint64_t stride = sections ? layout.sh_stride : layout.ph_stride;
  // Each entry is read only while it lies within the bytes, so a count from a damaged header
  // ends the walk at the first entry past them.
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t entry = 0, type = 0, offset = 0, length = 0, end = 0;
    bool ok = add(table, i * stride, entry);
    if (ok && sections) ok = reader.read(entry + layout.sh_type, 4, type);
    ok = ok && reader.read(entry + (sections ? layout.sh_offset : layout.p_offset), layout.word, offset) &&
         reader.read(entry + (sections ? layout.sh_size : layout.p_filesz), layout.word, length);
    if (!ok) {
      PV_WARN("failed to estimate ELF size, %s entry(%lu) lies beyond the available bytes", what, i);
      return false;
    }
    // Section 0 describes no bytes: its size and link may hold the count and the name table's
    // index.
    if (sections && (i == 0 || pv_elf_section_takes_no_file_space(machine, type))) continue;
    if (!add(offset, length, end)) {
      PV_WARN("failed to estimate ELF size, %s entry(%lu) wraps: offset(%lu), size(%lu)", what, i, offset, length);
      return false;
    }
    size = std::max(size, end);
  }
  return true;
}

}  // namespace

pv_retval_t PVBinaryImage::__estimate_elf_size(const uint8_t* image, size_t available, size_t& size) {
  bounded_reader_t reader(image, available);
  uint64_t magic = 0;
  if (image == nullptr || !reader.read(0, 4, magic) || magic != 0x464c457f) return PV_FAILED_INVALID_INPUT;

  uint64_t elf_class = 0;
  reader.read(4, 1, elf_class);
  const elf_layout_t& layout = elf_class == 2 ? kElf64 : kElf32;
  if (available < layout.header_size) {
    PV_WARN("failed to estimate ELF size, header truncated: available(%lu)", static_cast<uint64_t>(available));
    return PV_FAILED_INVALID_INPUT;
  }

  uint64_t machine = 0;
  reader.read(18, 2, machine);  // e_machine, at the same place in both classes
  uint64_t extent = layout.header_size;
  if (!walk_table(reader, layout, false, machine, extent) || !walk_table(reader, layout, true, machine, extent)) {
    return PV_FAILED_INVALID_INPUT;
  }
  if (extent > available) {
    PV_WARN("failed to estimate ELF size, image ends beyond the available bytes: size(%lu), available(%lu)",
            extent, static_cast<uint64_t>(available));
    return PV_FAILED_INVALID_INPUT;
  }
  size = extent;
  return PV_SUCCESS;
}
