#pragma once

// A pipe's reader that takes a few kilobytes at a time (a line reader) wakes a writer blocked on
// the pipe at every read: a writer that outruns such a reader is switched in and out every few
// kilobytes, and on a listing of hundreds of megabytes the switches cost more processor time
// than the copies. The pacer widens a pipe on standard output to a megabyte and has a batch wait,
// asleep, until the pipe has room for it, so that the writer wakes about once a batch instead of
// once a read. It never waits on a reader that made no progress while it slept (one that stopped
// reading, or closed its end): the write then blocks, or fails, as it would have.

#include <cstddef>

namespace pivane {

class pipe_pacer_t {
 public:
  // Returns when a write of nb_bytes to standard output should not block, or when the reader
  // made no progress since the last look. Standard output is looked at on the first call:
  // anything but a pipe is not paced.
  void wait_for_room(size_t nb_bytes);

 private:
  void __look();

  bool _looked = false;
  // The pipe's capacity in bytes; 0 when standard output is not a pipe.
  size_t _capacity = 0;
  // Bytes the reader takes per microsecond, as last seen; 0 before it is known.
  double _rate = 0;
};

}  // namespace pivane
