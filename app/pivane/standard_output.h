#pragma once

// Standard output, every write of it checked. A listing that did not reach its reader in full is
// a failed command: a write that fails (a full disk, /dev/full, a file past its size limit) ends
// the process at once with status 1 and "pivane: standard output: REASON" on standard error,
// rather than a run that formats the rest for nothing and exits 0. A reader that closed its end
// of a pipe (`pivane disasm x | head`) ends it quietly, as it ends any command-line tool: by
// SIGPIPE, or, where that signal is ignored, with status 1 and no message.

namespace pivane {

// Puts stdout behind a writer that checks each write as above; stdio's buffer is a megabyte
// (a listing runs to hundreds of them) unless standard output is a terminal, which keeps its
// line buffering. Called once, before anything is printed.
void open_standard_output();

// Writes what stdout still holds and checks the close of standard output (a network file system
// may report a failed write only there); returns status, or ends the process as above.
int finish_standard_output(int status);

// Ends the process for a write to standard output that failed with error, as above.
[[noreturn]] void standard_output_failed(int error);

// For a write to standard output that wrote nothing with error: returns when the write may be
// tried again, else ends the process as above. An interruption is tried again at once; a
// non-blocking standard output (a pipe whose other users set O_NONBLOCK on it) that has no room
// is waited on until it takes more: the listing goes on, however slowly its reader reads.
void standard_output_retry_or_fail(int error);

}  // namespace pivane
