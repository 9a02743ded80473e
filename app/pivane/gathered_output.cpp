#include "gathered_output.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "standard_output.h"

namespace pivane {

namespace {

// Writes the pieces whole, through short writes, interruptions and a full non-blocking pipe; the
// pieces are consumed.
void write_all(struct iovec* pieces, size_t nb_pieces) {
  while (nb_pieces != 0) {
    const ssize_t written = writev(STDOUT_FILENO, pieces, static_cast<int>(nb_pieces));
    if (written < 0) {
      standard_output_retry_or_fail(errno);
      continue;
    }
    // Nothing after this would reach the reader: the listing cannot be complete.
    if (written == 0) standard_output_failed(EIO);
    auto left = static_cast<size_t>(written);
    for (; nb_pieces != 0 && left >= pieces->iov_len; ++pieces, --nb_pieces) left -= pieces->iov_len;
    if (nb_pieces != 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
}

}  // namespace

void gathered_output_t::__before_piece() {
  if (_nb_pieces == kMaxPieces || _nb_bytes >= kMaxBytes) flush();
  if (_nb_pieces == 0) fflush(stdout);
}

void gathered_output_t::add(std::string_view text) {
  if (text.empty()) return;
  __before_piece();
  _pieces[_nb_pieces++] = {const_cast<char*>(text.data()), text.size()};
  _nb_bytes += text.size();
}

void gathered_output_t::__add_copied(char* copy, size_t size) {
  _copies_size += size;
  _nb_bytes += size;
  if (_nb_pieces != 0) {
    struct iovec& last = _pieces[_nb_pieces - 1];
    if (static_cast<char*>(last.iov_base) + last.iov_len == copy) {
      last.iov_len += size;
      return;
    }
  }
  _pieces[_nb_pieces++] = {copy, size};
}

void gathered_output_t::add_copy(std::string_view text) {
  if (text.size() > kCopyBytes) {
    // Larger than the whole buffer: written now, while it is still there.
    flush();
    add(text);
    flush();
    return;
  }
  if (text.empty()) return;
  char* copy = room(text.size());
  std::memcpy(copy, text.data(), text.size());
  end_room(copy + text.size());
}

char* gathered_output_t::room(size_t size) {
  if (size > _copies_capacity - _copies_size) {
    // A flush empties the buffer; one still too small can then be replaced.
    flush();
    if (size > _copies_capacity) {
      _copies_capacity = std::max(size, kCopyBytes);
      _copies.reset(new char[_copies_capacity]);
    }
  }
  // Before the room is handed out: a flush here empties the buffer.
  __before_piece();
  return _copies.get() + _copies_size;
}

void gathered_output_t::end_room(const char* end) {
  char* copy = _copies.get() + _copies_size;
  const auto size = static_cast<size_t>(end - copy);
  if (size != 0) __add_copied(copy, size);
}

void gathered_output_t::flush() {
  if (_nb_pieces == 0) return;
  _pacer.wait_for_room(_nb_bytes);
  write_all(_pieces, _nb_pieces);
  _nb_pieces = 0;
  _nb_bytes = 0;
  _copies_size = 0;
}

}  // namespace pivane
