#pragma once

// The bytes of the input file, reached through the descriptor that was checked: the name is never
// opened again, so that what the checks saw is what is read, also when the name is swapped.

#include <cstddef>
#include <cstdint>

#include "input_file.h"

class PVBinaryImage;

namespace pivane {

// A read-only mapping of the whole input.
class mapped_file_t {
 public:
  explicit mapped_file_t(const input_file_t& input);
  ~mapped_file_t();
  mapped_file_t(const mapped_file_t&) = delete;
  mapped_file_t& operator=(const mapped_file_t&) = delete;

  // False when the file could not be mapped (an empty file maps, with no data).
  bool opened() const { return _opened; }
  const uint8_t* data() const { return _data; }
  size_t size() const { return _size; }

  // Lets the pages of [offset, offset + size) go once they are read: a library's fat binaries
  // run to hundreds of megabytes, and pages read stay counted to the process until then. A page
  // read again is read from the file again.
  void done_with(size_t offset, size_t size) const;

 private:
  bool _opened = false;
  const uint8_t* _data = nullptr;
  size_t _size = 0;
};

// Fills image with the input's bytes; false after "cannot read PATH" on standard error when the
// input cannot be mapped, or after "cannot read PATH as WHAT (see the report above)" when the
// image refuses them.
bool fill_image(const input_file_t& input, PVBinaryImage* image, const char* what);

}  // namespace pivane
