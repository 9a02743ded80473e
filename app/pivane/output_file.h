#pragma once

// Files the commands write where the user names them (-o). Only a new file is written, at a
// temporary name beside the target, and renamed over the name when complete: a link, FIFO,
// device or folder at the name is refused and left as it is, and a failure leaves nothing.

#include <string>

#include "library.h"

class PVBinaryImage;

namespace pivane {

// False after a message when something other than a regular file is at path; commands check
// before any work, so that nothing is done for an output that will be refused.
bool check_output_file(const std::string& path);

// Writes the image's bytes to path through the library's writer; false after a message.
bool write_output(const library_t& library, PVBinaryImage* image, const std::string& path);

}  // namespace pivane
