#include "fenn/cuda_impl/binary/binary_image_fatbin.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/base/guarded_call.h"
#include "common/base/report.h"
#include "fenn/cuda_impl/binary/binary_image_cubin.h"
#include "fenn/cuda_impl/binary/binary_image_ptx.h"
#include "fenn/cuda_impl/binary/cubin_elf.h"
#include "fenn/cuda_impl/binary/fatbin_reader.h"

namespace {

std::string describe(const pv_cuda_fatbin_entry_t& entry) {
  return "entry " + std::to_string(entry.index) + " (" + entry.kind_text() + " sm_" + std::to_string(entry.arch) + ")";
}

// PTX text without the NUL bytes that pad it; nothing else of the text is touched.
void strip_nul_padding(std::vector<uint8_t>& text) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == 0) --end;
  size_t begin = 0;
  while (begin < end && text[begin] == 0) ++begin;
  text.erase(text.begin() + static_cast<std::ptrdiff_t>(end), text.end());
  text.erase(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(begin));
}

// Enough of an entry's content for the ELF identification and, in either ELF class, the header
// flags.
constexpr size_t k_elf_header_prefix = 0x34;

// What in an entry's header no entry can say; empty when nothing.
std::string header_damage(const pv_cuda_fatbin_entry_t& entry) {
  if (entry.kind != PV_CUDA_FATBIN_KIND_ELF && entry.kind != PV_CUDA_FATBIN_KIND_PTX &&
      entry.kind != PV_CUDA_FATBIN_KIND_LTO_IR) {
    return "no kind of entry a fat binary holds";
  }
  // An ELF image gives its SM number in 8 bits of its header flags.
  if (entry.arch == 0 || entry.arch > 0xff) return "an architecture field of " + std::to_string(entry.arch);
  return "";
}

// Whether the reader can read the entry's content. nvcc writes the payload of an LTO IR entry in
// a form of its own, no zstd frame though its flags say zstd; an ELF image relabelled as LTO IR
// still reads.
bool content_reads(const uint8_t* data, const pv_cuda_fatbin_entry_t& entry) {
  constexpr uint32_t k_zstd_frame_magic = 0xFD2FB528u;
  return entry.kind != PV_CUDA_FATBIN_KIND_LTO_IR || entry.compression() != PV_CUDA_FATBIN_ZSTD ||
         (entry.data_size >= 4 && pv_load_le32(data + entry.payload_offset) == k_zstd_frame_magic);
}

// What in an entry's header contradicts the first bytes of its content; empty when nothing.
std::string content_damage(const pv_cuda_fatbin_entry_t& entry, const std::vector<uint8_t>& prefix) {
  static const uint8_t elf_magic[4] = {0x7f, 'E', 'L', 'F'};
  const bool elf = prefix.size() >= sizeof(elf_magic) && memcmp(prefix.data(), elf_magic, sizeof(elf_magic)) == 0;
  if (entry.kind != PV_CUDA_FATBIN_KIND_ELF) return elf ? "an ELF image in an entry of another kind" : "";
  if (!elf || prefix.size() < k_elf_header_prefix) return "an ELF entry holding no ELF image";
  const size_t flags_at = prefix[EI_CLASS] == ELFCLASS32 ? 0x24 : 0x30;
  std::string arch;
  pv_arch_version_from_elf_flags(pv_load_le32(prefix.data() + flags_at), arch);
  if (std::strtoul(arch.c_str(), nullptr, 10) != entry.arch) return "an ELF image for sm_" + arch + " in its payload";
  return "";
}

// A fresh image has no parse state that a fill would reset, so it takes the bytes over.
template <class Image>
PVBinaryImage* make_image(std::vector<uint8_t>&& bytes) {
  auto* image = new Image();
  image->__adopt_bytes(std::move(bytes));
  return image;
}

}  // namespace

PVBinaryImageExt_CUDAFatbin::~PVBinaryImageExt_CUDAFatbin() = default;

PVBinaryImageExt_CUDAFatbin* PVBinaryImageExt_CUDAFatbin::create() { return new PVBinaryImage_CUDAFatbin(); }

PVBinaryImageExt_CUDAFatbin* PVBinaryImageExt_CUDAFatbin::get_ext_ptr(PVBinaryImage* image) {
  return dynamic_cast<PVBinaryImage_CUDAFatbin*>(image);
}

PVBinaryImage* PVBinaryImageExt_CUDAFatbin::get_base_ptr() { return dynamic_cast<PVBinaryImage_CUDAFatbin*>(this); }

pv_retval_t PVBinaryImageExt_CUDAFatbin::list_fatbins(const void* data, size_t size,
                                                      std::vector<pv_binary_image_fatbin_span>& spans) {
  return pv_guarded_call("listing the fat binaries of a range", [&]() -> pv_retval_t {
    std::vector<pv_cuda_fatbin_span_t> found;
    pv_retval_t retval = PVUtilFatbin::list_containers(static_cast<const uint8_t*>(data), size, found);
    spans.clear();
    for (const pv_cuda_fatbin_span_t& span : found) spans.push_back({span.offset, span.size});
    return retval;
  });
}

PVBinaryImage_CUDAFatbin::PVBinaryImage_CUDAFatbin() = default;

PVBinaryImage_CUDAFatbin::~PVBinaryImage_CUDAFatbin() = default;

pv_retval_t PVBinaryImage_CUDAFatbin::__verify_fatbin_elf_hdr(const void* header) {
  return PVUtilFatbin::is_header(header, sizeof(pv_cuda_fatbin_elf_header)) ? PV_SUCCESS : PV_FAILED_INVALID_INPUT;
}

pv_retval_t PVBinaryImage_CUDAFatbin::__parse_raw_byte_sequence(const uint8_t* data, size_t size,
                                                                std::vector<__content_t>& list_cubin_data,
                                                                std::vector<__content_t>& list_ptx_data,
                                                                std::vector<std::string>& list_skipped,
                                                                uint64_t& fatbin_total_size,
                                                                const std::set<uint32_t>& wanted_archs) {
  list_cubin_data.clear();
  fatbin_total_size = 0;
  if (size == 0) {
    PV_WARN("failed to parse FATBIN: no bytes");
    return PV_FAILED_INVALID_INPUT;
  }
  uint32_t magic = 0;
  if (size >= sizeof(magic)) memcpy(&magic, data, sizeof(magic));
  if (magic == PV_CUDA_FATBIN_WRAPPER_MAGIC) {
    PV_WARN("failed to parse FATBIN: the bytes hold a fat-binary wrapper, whose address is only valid in the "
            "process it came from; fill the image with the fat binary itself");
    return PV_FAILED_INVALID_INPUT;
  }
  if (!PVUtilFatbin::is_header(data, size)) {
    fatbin_total_size = size;
    list_cubin_data.push_back({0, std::vector<uint8_t>(data, data + size)});
    return PV_SUCCESS;
  }

  std::vector<pv_cuda_fatbin_entry_t> entries;
  pv_retval_t retval = PVUtilFatbin::list_entries(data, size, entries);
  if (retval != PV_SUCCESS) return retval;
  PVUtilFatbin::container_size(data, size, fatbin_total_size);
  const auto not_decompressed = [&](const pv_cuda_fatbin_entry_t& entry) {
    const char* how = entry.compression() == PV_CUDA_FATBIN_ZSTD ? "zstd" : "lz4";
    PV_WARN("failed to %s-decompress %u(th) fatbin text section", how, entry.index);
    list_skipped.push_back(describe(entry) + ": does not decompress");
  };
  // The content taken so far, held until the images are made.
  uint64_t held = 0;
  for (const pv_cuda_fatbin_entry_t& entry : entries) {
    // Every entry's header is checked against its first bytes, wanted or not: a cubin
    // relabelled as another kind or for another architecture is not passed over without a word.
    std::string damage = header_damage(entry);
    if (damage.empty() && content_reads(data, entry)) {
      std::vector<uint8_t> prefix;
      if (PVUtilFatbin::read_prefix(data, size, entry, k_elf_header_prefix, prefix) != PV_SUCCESS) {
        not_decompressed(entry);
        continue;
      }
      damage = content_damage(entry, prefix);
    }
    if (!damage.empty()) {
      PV_WARN("skipped fatbin %s: damaged, %s", describe(entry).c_str(), damage.c_str());
      list_skipped.push_back(describe(entry) + ": damaged, " + damage);
      continue;
    }
    if (!wanted_archs.empty() && wanted_archs.count(entry.arch) == 0) continue;
    if (entry.kind == PV_CUDA_FATBIN_KIND_LTO_IR) {
      PV_WARN("skipped fatbin %s: neither a cubin nor PTX", describe(entry).c_str());
      list_skipped.push_back(describe(entry) + ": neither a cubin nor PTX");
      continue;
    }
    const uint64_t content_size =
        entry.compression() == PV_CUDA_FATBIN_STORED ? entry.payload_size : entry.decompressed_size;
    // An entry beyond what one entry may hold is refused by its read, with its own report.
    if (content_size <= PVUtilFatbin::k_max_decompressed_size &&
        held + content_size > PVUtilFatbin::k_max_total_content) {
      PV_WARN("skipped fatbin %s: its %#lx bytes of content and the %#lx taken before it pass the %#lx bytes one fat "
              "binary may hold",
              describe(entry).c_str(), static_cast<unsigned long>(content_size), static_cast<unsigned long>(held),
              static_cast<unsigned long>(PVUtilFatbin::k_max_total_content));
      list_skipped.push_back(describe(entry) + ": beyond the content one fat binary may hold");
      continue;
    }
    __content_t content{entry.index, {}};
    if (PVUtilFatbin::read_content(data, size, entry, content.bytes) != PV_SUCCESS) {
      not_decompressed(entry);
      continue;
    }
    held += content.bytes.size();
    if (entry.kind == PV_CUDA_FATBIN_KIND_ELF) {
      list_cubin_data.push_back(std::move(content));
    } else {
      strip_nul_padding(content.bytes);
      if (!content.bytes.empty()) list_ptx_data.push_back(std::move(content));
    }
  }
  return PV_SUCCESS;
}

pv_retval_t PVBinaryImage_CUDAFatbin::parse() {
  return pv_guarded_call(this, "parsing the fat binary", [&]() -> pv_retval_t {
    if (_is_parsed) return PV_SUCCESS;
    // The architecture of the current context selects nothing here, so parsing needs no
    // driver: the host may open a fat binary before it has a context, or on no GPU at all.
    std::vector<__content_t> list_cubin_data;
    std::vector<__content_t> list_ptx_data;
    std::vector<std::string> list_skipped;
    uint64_t fatbin_total_size = 0;
    pv_retval_t retval = PV_SUCCESS;
    if (PV_CALL_FAILED(retval, __parse_raw_byte_sequence(_binary.data(), _binary.size(), list_cubin_data, list_ptx_data,
                                                         list_skipped, fatbin_total_size, _params.set_wanted_archs))) {
      PV_WARN_M("failed to parse raw byte sequence: error(%s)", pv_retval_str(retval));
      return retval;
    }
    for (__content_t& content : list_cubin_data) {
      _params.list_cubin_images.push_back(make_image<PVBinaryImage_CUDACubin>(std::move(content.bytes)));
      _params.list_cubin_entries.push_back(content.entry);
    }
    for (__content_t& content : list_ptx_data) {
      _params.list_ptx_images.push_back(make_image<PVBinaryImage_CUDAPTX>(std::move(content.bytes)));
      _params.list_ptx_entries.push_back(content.entry);
    }
    _params.list_skipped_entries = std::move(list_skipped);
    _is_parsed = true;
    return PV_SUCCESS;
  });
}

PVBinaryImageExt_CUDAFatbin* PVBinaryImage_CUDAFatbin::clone() const {
  return pv_guarded_call(this, "copying the fat-binary image", [&]() -> PVBinaryImageExt_CUDAFatbin* {
    auto* cloned = new PVBinaryImage_CUDAFatbin();
    cloned->_binary = _binary;
    if (_is_parsed) {
      pv_retval_t retval = PV_SUCCESS;
      if (PV_CALL_FAILED(retval, cloned->parse())) {
        PV_WARN_M("failed to clone FATBIN binary image: failed to parse");
        delete cloned;
        return nullptr;
      }
    }
    return cloned;
  });
}
