#include "pipe_pacer.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace pivane {

namespace {

constexpr int kWideBytes = 1 << 20;
// Bounds of one sleep: below the shorter a timer's slack takes over, and past the longer a fast
// reader could find the pipe empty.
constexpr int64_t kMinSleepMicros = 50;
constexpr int64_t kMaxSleepMicros = 2000;

int64_t now_micros() {
  struct timespec time;
  clock_gettime(CLOCK_MONOTONIC, &time);
  return static_cast<int64_t>(time.tv_sec) * 1000000 + time.tv_nsec / 1000;
}

// Bytes waiting in the pipe on standard output; -1 when that cannot be told.
int64_t queued_bytes() {
  int queued = 0;
  return ioctl(STDOUT_FILENO, FIONREAD, &queued) == 0 ? queued : -1;
}

}  // namespace

void pipe_pacer_t::__look() {
  _looked = true;
  struct stat status;
  if (fstat(STDOUT_FILENO, &status) != 0 || !S_ISFIFO(status.st_mode)) return;
  // A pipe the user may not widen keeps its size, and is paced as it is.
  fcntl(STDOUT_FILENO, F_SETPIPE_SZ, kWideBytes);
  const int capacity = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
  if (capacity > 0) _capacity = static_cast<size_t>(capacity);
}

void pipe_pacer_t::wait_for_room(size_t nb_bytes) {
  if (!_looked) __look();
  if (_capacity == 0) return;
  const auto wanted = static_cast<int64_t>(std::min(nb_bytes, _capacity));
  int64_t queued = queued_bytes();
  int64_t at = now_micros();
  while (queued >= 0 && static_cast<int64_t>(_capacity) - queued < wanted) {
    const auto missing = static_cast<double>(wanted - (static_cast<int64_t>(_capacity) - queued));
    const int64_t micros =
        std::clamp(_rate > 0 ? static_cast<int64_t>(missing / _rate) : kMaxSleepMicros, kMinSleepMicros, kMaxSleepMicros);
    const struct timespec pause = {0, static_cast<long>(micros * 1000)};
    nanosleep(&pause, nullptr);
    const int64_t now_queued = queued_bytes();
    const int64_t now = now_micros();
    if (now_queued < 0 || now_queued >= queued) return;
    _rate = static_cast<double>(queued - now_queued) / static_cast<double>(std::max<int64_t>(1, now - at));
    queued = now_queued;
    at = now;
  }
}

}  // namespace pivane
