#pragma once

// The host's view of a fat-binary image. The host creates one, fills and parses it through
// the PVBinaryImage base (get_base_ptr), and then reads the images made from its entries
// from params(): one cubin image per ELF entry, one PTX image per PTX entry. The host owns
// those images; the fat-binary image never deletes them.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "common/base/export.h"
#include "common/base/retval.h"

class PVBinaryImage;

struct pv_binary_image_fatbin_params {
  std::vector<PVBinaryImage*> list_cubin_images;  // in entry order
  std::vector<PVBinaryImage*> list_ptx_images;    // in entry order
  // The position in the fat binary of the entry each image above came from.
  std::vector<uint32_t> list_cubin_entries;
  std::vector<uint32_t> list_ptx_entries;
  // One line per entry that became no image, saying which and why: "entry 2 (LTO IR sm_90):
  // neither a cubin nor PTX" for an entry of another kind; any other reason ("does not
  // decompress", "damaged, ...") means the entry is damaged. Empty when every entry was taken.
  std::vector<std::string> list_skipped_entries;
  // Set before parse() by a caller that wants the entries of some architectures only (SM
  // numbers as the entries give them: 90 for sm_90 and sm_90a): the entries of others become no
  // image and are not decompressed beyond the first bytes that show whether their header is
  // right; only damaged ones are listed as skipped. Empty: every entry.
  std::set<uint32_t> set_wanted_archs;
};

// Where one fat binary lies in a range of bytes.
struct pv_binary_image_fatbin_span {
  uint64_t offset = 0;
  uint64_t size = 0;
};

class PV_EXPORT PVBinaryImageExt_CUDAFatbin {
 public:
  virtual ~PVBinaryImageExt_CUDAFatbin();
  // The address of the params record, the same for the object's life.
  virtual pv_binary_image_fatbin_params* params() = 0;
  virtual const pv_binary_image_fatbin_params* params() const = 0;
  // A copy of the bytes, parsed (with new child images) when this image was; null when that
  // parse fails.
  virtual PVBinaryImageExt_CUDAFatbin* clone() const = 0;

  // A new empty image; the caller owns it.
  static PVBinaryImageExt_CUDAFatbin* create();
  // The interface of a fat-binary image; null for null or any other image.
  static PVBinaryImageExt_CUDAFatbin* get_ext_ptr(PVBinaryImage* image);
  PVBinaryImage* get_base_ptr();

  // Copies what lies at data in this process's memory into out: a NUL-terminated PTX text
  // with its NUL, a fat binary (reached through its wrapper when data is one), or a cubin
  // of the size its ELF headers give. The memory must be live and hold what it claims; 9
  // when it is none of these.
  static pv_retval_t extract_from_byte_sequence(const void* data, std::vector<uint8_t>& out);
  // The fat binaries of a range that holds them back to back, as each fat-binary section of a
  // program, library or object (".nv_fatbin", "__nv_relfatbin") does. 9 after a warning when
  // anything else is found; spans then holds those before it.
  static pv_retval_t list_fatbins(const void* data, size_t size, std::vector<pv_binary_image_fatbin_span>& spans);
};
