/*
 * Maps the input read-only and feeds it to an image. The constructor leaves _opened false when a
 * step fails, so callers check opened() before using the data. In fill_image the mapping lasts
 * only for the call.
 */
#include "mapped_file.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "common/binary/binary_image.h"

namespace pivane {

mapped_file_t::mapped_file_t(const input_file_t& input) {
  struct stat status {};
  if (fstat(input.fd(), &status) != 0) return;
  // mmap refuses a length of zero, so an empty file skips it and still counts as opened.
  if (status.st_size > 0) {
    void* mapped = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, input.fd(), 0);
    if (mapped == MAP_FAILED) return;
    _data = static_cast<const uint8_t*>(mapped);
    _size = static_cast<size_t>(status.st_size);
  }
  _opened = true;
}

mapped_file_t::~mapped_file_t() {
  if (_data != nullptr) munmap(const_cast<uint8_t*>(_data), _size);
}

void mapped_file_t::done_with(size_t offset, size_t size) const {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // madvise needs a page-aligned start. With 4096-byte pages, offset 5000 and size 100 give first
  // 4096 and last 5100, and the whole page is dropped, neighbouring bytes included.
  const size_t first = offset / page * page;
  const size_t last = std::min(_size, offset + size);
  if (_data == nullptr || last <= first) return;
  (void)madvise(const_cast<uint8_t*>(_data) + first, last - first, MADV_DONTNEED);
}

bool fill_image(const input_file_t& input, PVBinaryImage* image, const char* what) {
  const mapped_file_t file(input);
  if (!file.opened()) {
    fprintf(stderr, "pivane: cannot read %s\n", input.path().c_str());
    return false;
  }
  if (image->fill(file.data(), file.size()) != PV_SUCCESS) {
    fprintf(stderr, "pivane: cannot read %s as %s (see the report above)\n", input.path().c_str(), what);
    return false;
  }
  return true;
}

}  // namespace pivane
