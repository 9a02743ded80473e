#pragma once

// An input stream that reads bytes held elsewhere in place: no copy of them is made, and the
// stream shares the ownership of what holds them, so they stay while it is read.

#include <cstddef>
#include <istream>
#include <memory>
#include <streambuf>
#include <string_view>

class pv_memory_streambuf_t : public std::streambuf {
 public:
  pv_memory_streambuf_t(std::shared_ptr<const void> owner, const char* begin, size_t size);

  // The bytes not read yet.
  std::string_view rest() const { return {gptr(), static_cast<size_t>(egptr() - gptr())}; }

 protected:
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type position, std::ios_base::openmode which) override;

 private:
  std::shared_ptr<const void> _owner;
};

class pv_memory_istream_t : public std::istream {
 public:
  pv_memory_istream_t(std::shared_ptr<const void> owner, const char* begin, size_t size);

 private:
  pv_memory_streambuf_t _buffer;
};
