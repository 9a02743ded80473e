#pragma once

// Standard output written from where its pieces of text lie, gathered into one writev, instead
// of being copied into stdio's buffer and from there into the kernel: most of a JSON listing is
// texts that a memo already holds. A piece handed over by reference must stay as it is until the
// next flush; short pieces (digits, separators made on the spot) are copied into a buffer of the
// writer's own. What stdio holds is flushed before the first piece of a batch, and whoever
// writes through stdio flushes the pieces first: the two stay in order.
//
// A write error ends the process as every write of standard output does (standard_output.h).

#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <string_view>

#include "pipe_pacer.h"

namespace pivane {

class gathered_output_t {
 public:
  gathered_output_t() = default;
  gathered_output_t(const gathered_output_t&) = delete;
  gathered_output_t& operator=(const gathered_output_t&) = delete;
  // Writes what is left.
  ~gathered_output_t() { flush(); }

  // A piece that stays valid and unchanged until the next flush.
  void add(std::string_view text);
  // A piece copied now: its text may change or go as soon as this returns.
  void add_copy(std::string_view text);
  // Room for a piece of at most `size` bytes, written in place as a copied piece is; end_room()
  // says where it ends. Nothing else may be added between the two.
  char* room(size_t size);
  void end_room(const char* end);
  // Writes every piece gathered, in order.
  void flush();

 private:
  // Pieces are written half a megabyte at a time: half of a widened pipe, so that a paced
  // writer finds room for a batch while its reader still has the other half to read.
  static constexpr size_t kMaxBytes = size_t{512} << 10;
  static constexpr size_t kMaxPieces = 1024;
  // A batch may be copied whole, and its last piece goes past the batch's bound.
  static constexpr size_t kCopyBytes = 2 * kMaxBytes;

  // Makes room for one more piece, and flushes stdio before a batch begins.
  void __before_piece();
  // Adds the copied piece that ends the copies, joined to the piece before when that one ends
  // where it begins.
  void __add_copied(char* copy, size_t size);

  pipe_pacer_t _pacer;
  struct iovec _pieces[kMaxPieces];
  size_t _nb_pieces = 0;
  size_t _nb_bytes = 0;
  // The copied pieces, one after another; moved only while no piece points into it.
  std::unique_ptr<char[]> _copies;
  size_t _copies_capacity = 0;
  size_t _copies_size = 0;
};

}  // namespace pivane
