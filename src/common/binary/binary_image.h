#pragma once

// Base of every binary image (cubin, fat binary, PTX text): the image bytes, filled from
// memory or a file and written back to a file. Parsing belongs to the subclasses. The static
// helpers are shared by the cubin and fat-binary readers: checks and lookups over a libelf
// handle, the size of an ELF image from its headers, and an LZ4 block decoder.

// The ELF helpers take libelf's handles. A host that holds such handles has libelf's headers
// and sees the helpers; a host without them builds against the rest of the class.
#if defined(PV_BUILDING_LIBRARY) || __has_include(<gelf.h>)
#include <gelf.h>
#define PV_BINARY_IMAGE_ELF_HELPERS 1
#endif

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/base/export.h"
#include "common/base/retval.h"

class PV_EXPORT PVBinaryImage {
 public:
  PVBinaryImage();
  virtual ~PVBinaryImage();

  // The image becomes a copy of the size bytes at data. Leaves the parsed flag as it is. 9
  // for bytes at a null address, 1 when the copy cannot be allocated; the image is then
  // unchanged.
  virtual pv_retval_t fill(const void* data, size_t size);
  // The image becomes the whole file: 5 when it cannot be opened, 1 when it cannot be read
  // in full; the image is then unchanged.
  virtual pv_retval_t fill(const std::string& path);
  // Subclasses parse; the base has nothing to parse (8).
  virtual pv_retval_t parse();
  // Writes the image to a new file of mode 0600 that replaces path (a regular file only,
  // never a link, FIFO or device); a failure is reported.
  virtual void dump(std::string path);

#if defined(PV_BUILDING_LIBRARY)
  // dump() with its outcome: 0, or the writer's code (5 for a name that is no regular file or
  // cannot be created, 1 for a failed write) after its report.
  pv_retval_t __dump_checked(const std::string& path) const;
  // A new image takes the bytes over instead of copying them: a fat binary's decompressed
  // entries run to a hundred megabytes, and a copy would hold them twice.
  void __adopt_bytes(std::vector<uint8_t>&& bytes) { _binary = std::move(bytes); }
#endif
#if defined(PV_BINARY_IMAGE_ELF_HELPERS)
  // The libelf helpers shared by the cubin and fat-binary readers, and offered to a host. The
  // caller opens and closes the handle; the helpers only read through it.
  // 0 when the handle is an ELF image whose header, class, identification, section count
  // and section-name string-table index can be read; else a warning and 9.
  static pv_retval_t __verify_elf(Elf* elf);
  // The first section named name: 0, or 5 without a report when there is none; 9 after a
  // warning when the section headers cannot be read.
  static pv_retval_t __get_elf_section_by_name(Elf* elf, const char* name, Elf_Scn** section);
  // The data of ".symtab" and its number of entries; header (may be null) receives a copy of
  // the section header. The lookup's code when there is no symbol table, 9 for an entry size
  // of 0, 1 for any other failure.
  static pv_retval_t __get_elf_symtab(Elf* elf, Elf_Data** data, size_t* count, GElf_Shdr* header);
#endif
  // The number of bytes an ELF32 or ELF64 image spans: the furthest end among the ELF
  // header, the program-header table and each segment's file extent, the section-header
  // table and each section that occupies file space. Reads nothing at or past
  // image[available]. 9 without a report when the ELF magic is missing; 9 after a warning when
  // a header lies beyond the available bytes, a sum wraps, or the image would end past them.
  static pv_retval_t __estimate_elf_size(const uint8_t* image, size_t available, size_t& size);
  // Decodes one LZ4 block (no frame) into dst and returns the number of bytes written. Stops
  // at the end of the input, when the output reaches dst_capacity, or before a sequence that
  // would read past the input, write past dst_capacity or copy from before the output start;
  // callers compare the result with the size they expect.
  static uint64_t __decompress_lz4(const uint8_t* src, size_t src_size, uint8_t* dst, size_t dst_capacity);

 protected:
  std::vector<uint8_t> _binary;
  bool _is_parsed;
};
