// Fat-binary walk: the containers of any bytes, the entries of each and their contents are
// read without touching a byte outside the input, and what the reader returns stays inside
// what it was given.

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fenn/cuda_impl/binary/fatbin_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap block, so the sanitizer sees any access past the end.
  std::vector<uint8_t> input(data, data + size);
  std::vector<pv_cuda_fatbin_span_t> spans;
  PVUtilFatbin::list_containers(input.data(), input.size(), spans);
  // The input itself as one container too, so damaged headers reach the entry walk.
  spans.push_back({0, input.size()});
  for (const pv_cuda_fatbin_span_t& span : spans) {
    if (span.offset > input.size() || span.size > input.size() - span.offset) abort();
    const uint8_t* container = input.data() + span.offset;
    std::vector<pv_cuda_fatbin_entry_t> entries;
    PVUtilFatbin::list_entries(container, span.size, entries);
    for (const pv_cuda_fatbin_entry_t& entry : entries) {
      if (entry.payload_offset > span.size || entry.payload_size > span.size - entry.payload_offset) abort();
      // A few compressed bytes may rightly stand for hundreds of megabytes; producing them
      // only takes time, so the target leaves such contents out.
      if (entry.decompressed_size > (uint64_t{4} << 20)) continue;
      std::vector<uint8_t> content;
      if (PVUtilFatbin::read_content(container, span.size, entry, content) == PV_SUCCESS &&
          entry.compression() != PV_CUDA_FATBIN_STORED &&
          (content.size() < entry.decompressed_size || content.size() - entry.decompressed_size >= 8)) {
        abort();
      }
    }
  }
  return 0;
}
