#include <cctype>
#include <cstring>

#include "common/base/report.h"
#include "common/binary/binary_image.h"
#include "fenn/cuda_impl/binary/binary_image_fatbin.h"
#include "fenn/cuda_impl/binary/binary_utility_cuda.h"
#include "fenn/cuda_impl/binary/cubin_nv_info.h"

namespace {

constexpr uint32_t kFatbinWrapperMagic = 0x466243B1;
constexpr size_t kFatbinWrapperSize = 16;
constexpr size_t kFatbinHeaderSize = 16;

}  // namespace

pv_retval_t PVBinaryUtility_CUDA::get_binary_type(const uint8_t* data, uint64_t size, pv_cuda_binary_t& type) {
  type = PV_CUDA_BINARY_UNKNOWN;
  if (data == nullptr || size < 8) return PV_SUCCESS;
  // PTX as nvcc writes it opens with comment lines before ".version".
  uint64_t start = 0;
  for (;;) {
    while (start < size && std::isspace(data[start])) ++start;
    if (size - start >= 2 && data[start] == '/' && data[start + 1] == '/') {
      while (start < size && data[start] != '\n') ++start;
    } else if (size - start >= 2 && data[start] == '/' && data[start + 1] == '*') {
      start += 2;
      while (size - start >= 2 && !(data[start] == '*' && data[start + 1] == '/')) ++start;
      start = size - start >= 2 ? start + 2 : size;
    } else {
      break;
    }
  }
  if (size - start >= 8 && std::memcmp(data + start, ".version", 8) == 0) {
    type = PV_CUDA_BINARY_PTX;
    return PV_SUCCESS;
  }
  // A wrapper record names a fat binary by its address in the process that registered it. The
  // address is not followed here: these bytes may come from a file, where it means nothing.
  if (size >= kFatbinWrapperSize && pv_load_le32(data) == kFatbinWrapperMagic) {
    type = PV_CUDA_BINARY_FATBIN;
    return PV_SUCCESS;
  }
  if (size >= kFatbinHeaderSize && PVBinaryImage_CUDAFatbin::__verify_fatbin_elf_hdr(data) == PV_SUCCESS) {
    type = PV_CUDA_BINARY_FATBIN;
    return PV_SUCCESS;
  }
  elf_version(EV_CURRENT);
  Elf* elf = elf_memory(reinterpret_cast<char*>(const_cast<uint8_t*>(data)), size);
  pv_retval_t retval = PVBinaryImage::__verify_elf(elf);
  if (elf != nullptr) elf_end(elf);
  if (retval != PV_SUCCESS) {
    PV_CHECK_RETVAL(retval, "PVBinaryImage_CUDACubin::__verify_elf(cubin_elf)");
    return retval;
  }
  type = PV_CUDA_BINARY_CUBIN;
  return PV_SUCCESS;
}
