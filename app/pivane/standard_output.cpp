#include "standard_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace pivane {

namespace {

// stdio calls this for every buffer it writes out: the buffer goes whole, through short writes,
// interruptions and a full non-blocking pipe, or the process ends.
ssize_t write_checked(void* /*cookie*/, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t written = write(STDOUT_FILENO, data + done, size - done);
    if (written < 0) {
      standard_output_retry_or_fail(errno);
      continue;
    }
    // A write of nothing for something to write has no reason of its own: the device failed.
    if (written == 0) standard_output_failed(EIO);
    done += static_cast<size_t>(written);
  }
  return static_cast<ssize_t>(size);
}

}  // namespace

void standard_output_failed(int error) {
  if (error != EPIPE) fprintf(stderr, "pivane: standard output: %s\n", strerror(error));
  _exit(1);
}

void standard_output_retry_or_fail(int error) {
  if (error == EINTR) return;
  if (error != EAGAIN && error != EWOULDBLOCK) standard_output_failed(error);
  // Only the reader can make room; a reader that closed its end wakes the poll too, and the next
  // write then says so.
  struct pollfd output = {STDOUT_FILENO, POLLOUT, 0};
  if (poll(&output, 1, -1) < 0 && errno != EINTR) standard_output_failed(errno);
}

void open_standard_output() {
  static char buffer[size_t{1} << 20];
  const cookie_io_functions_t functions = {nullptr, write_checked, nullptr, nullptr};
  FILE* checked = fopencookie(nullptr, "w", functions);
  if (checked == nullptr) return;  // stdio's own stream stays, and its end is still checked
  // Pieces of a megabyte take a fraction of the system calls of stdio's few kilobytes, and on a
  // pipe a fraction of the reader's wake-ups.
  if (isatty(STDOUT_FILENO) != 0) {
    setvbuf(checked, nullptr, _IOLBF, 0);
  } else {
    setvbuf(checked, buffer, _IOFBF, sizeof(buffer));
  }
  stdout = checked;
}

int finish_standard_output(int status) {
  if (fflush(stdout) != 0) standard_output_failed(errno != 0 ? errno : EIO);
  // A second descriptor is closed, so that standard output stays open for whatever the process
  // still does on its way out; the file system sees the close all the same.
  const int second = dup(STDOUT_FILENO);
  if (second >= 0 && close(second) != 0 && errno != EINTR) standard_output_failed(errno);
  return status;
}

}  // namespace pivane
