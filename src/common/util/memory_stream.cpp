/*
 * Presents a caller's byte range as a seekable input stream by making the range itself the
 * buffer's get area. The stream object holds the buffer, which holds the owner.
 */
#include "common/util/memory_stream.h"

#include <utility>

pv_memory_streambuf_t::pv_memory_streambuf_t(std::shared_ptr<const void> owner, const char* begin, size_t size)
    : _owner(std::move(owner)) {
  // The get area is only read from: the bytes are never written through it.
  char* first = const_cast<char*>(begin);
  setg(first, first, first + size);
}

pv_memory_streambuf_t::pos_type pv_memory_streambuf_t::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                               std::ios_base::openmode which) {
  // Only the read position exists, so a seek that asks for output alone fails.
  if ((which & std::ios_base::in) == 0) return pos_type(off_type(-1));
  const off_type size = egptr() - eback();
  const off_type base = direction == std::ios_base::beg   ? 0
                        : direction == std::ios_base::cur ? gptr() - eback()
                                                          : size;
  const off_type target = base + offset;
  // The end itself is a valid target: with 10 bytes and 4 read, +6 from the current position lands
  // on 10, while +7 fails and moves nothing.
  if (target < 0 || target > size) return pos_type(off_type(-1));
  setg(eback(), eback() + target, egptr());
  return pos_type(target);
}

pv_memory_streambuf_t::pos_type pv_memory_streambuf_t::seekpos(pos_type position, std::ios_base::openmode which) {
  return seekoff(off_type(position), std::ios_base::beg, which);
}

pv_memory_istream_t::pv_memory_istream_t(std::shared_ptr<const void> owner, const char* begin, size_t size)
    : std::istream(nullptr), _buffer(std::move(owner), begin, size) {
  // The base is constructed before _buffer, hence the null buffer first; setting the real one here
  // also clears the badbit that null left.
  rdbuf(&_buffer);
}
