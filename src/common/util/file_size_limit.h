#pragma once

// Every file the library writes counts against the process's file-size limit (RLIMIT_FSIZE,
// `ulimit -f`), an in-memory file too. A write that would pass the limit raises SIGXFSZ, whose
// default ends the process: a host that keeps that default would end over a file of the
// library's. So each write is checked against the limit before it is made, and a file that
// would pass it is refused, after a warning that names the limit. The host's signal
// dispositions are its own and stay untouched.

#include <cstdint>

// Whether a file may grow to `end` bytes. false after the warning "failed to WHAT: FILE would
// take END bytes, more than the file-size limit (RLIMIT_FSIZE) of LIMIT bytes".
bool pv_file_may_grow_to(uint64_t end, const char* what, const char* file);

// The same for `size` bytes written at the current offset of the file open at fd. A descriptor
// without an offset (a pipe, a socket) is no file the limit holds for.
bool pv_file_may_take(int fd, uint64_t size, const char* what, const char* file);
