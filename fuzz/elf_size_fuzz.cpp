// ELF size estimate: reads only the bytes it is given, and a size it accepts lies within them.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "common/binary/binary_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image(data, data + size);  // exact-size heap block
  size_t estimate = 0;
  if (PVBinaryImage::__estimate_elf_size(image.data(), image.size(), estimate) == PV_SUCCESS &&
      (estimate > size || estimate < 52)) {
    abort();
  }
  return 0;
}
