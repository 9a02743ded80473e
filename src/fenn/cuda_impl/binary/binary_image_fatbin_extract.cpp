// Copying device code of unknown length out of the application's memory.

#include <cstring>

#include "common/base/guarded_call.h"
#include "common/base/report.h"
#include "fenn/cuda_impl/binary/binary_image_fatbin.h"
#include "fenn/cuda_impl/binary/fatbin_reader.h"

namespace {

// No fat binary or cubin that a host hands over is this large; a header that claims more is
// damaged, and copying it would read far beyond what the application holds.
constexpr uint64_t k_max_extracted_size = uint64_t{1} << 32;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Whether the text at data begins, after blanks and line comments, with ".version".
bool starts_as_ptx(const char* text) {
  size_t at = 0;
  while (at < 1024) {
    char c = text[at];
    if (c == '\0') return false;
    if (is_space(c)) {
      ++at;
    } else if (c == '/') {
      if (text[at + 1] != '/') return false;
      while (text[at] != '\0' && text[at] != '\n') ++at;
    } else {
      return strncmp(text + at, ".version", 8) == 0;
    }
  }
  return false;
}

}  // namespace

pv_retval_t PVBinaryImageExt_CUDAFatbin::extract_from_byte_sequence(const void* data, std::vector<uint8_t>& out) {
  return pv_guarded_call("extracting a fat binary", [&]() -> pv_retval_t {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (bytes == nullptr) {
      PV_WARN("failed to extract byte sequence: no address");
      return PV_FAILED_INVALID_INPUT;
    }
    if (starts_as_ptx(static_cast<const char*>(data))) {
      size_t length = strlen(static_cast<const char*>(data)) + 1;
      out.assign(bytes, bytes + length);
      return PV_SUCCESS;
    }
    const uint8_t* header = bytes;
    uint32_t magic = 0;
    memcpy(&magic, bytes, sizeof(magic));
    if (magic == PV_CUDA_FATBIN_WRAPPER_MAGIC) {
      pv_cuda_fatbin_wrapper wrapper;
      memcpy(&wrapper, bytes, sizeof(wrapper));
      header = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(wrapper.data));
      if (header == nullptr) {
        PV_WARN("failed to extract byte sequence: fat-binary wrapper without an address");
        return PV_FAILED_INVALID_INPUT;
      }
    }
    if (PVBinaryImage_CUDAFatbin::__verify_fatbin_elf_hdr(header) == PV_SUCCESS) {
      uint64_t total = 0;
      // The memory is live and the caller vouches for it, so only the header bounds the copy.
      pv_retval_t retval = PVUtilFatbin::container_size(header, k_max_extracted_size, total);
      if (retval != PV_SUCCESS) return retval;
      out.assign(header, header + total);
      return PV_SUCCESS;
    }
    size_t fatbin_size = 0;
    pv_retval_t retval = PV_SUCCESS;
    if (PV_CALL_FAILED(retval, PVBinaryImage::__estimate_elf_size((const uint8_t*)(data), k_max_extracted_size,
                                                                  fatbin_size))) {
      PV_WARN("failed to estimate cubin size: error(%s), magic(0x%08x)", pv_retval_str(retval), magic);
      return retval;
    }
    out.assign(bytes, bytes + fatbin_size);
    return PV_SUCCESS;
  });
}
