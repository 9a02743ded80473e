/*
 * Vets the path a command writes to, then has the library write the image there; write_output
 * repeats the check itself.
 */
#include "output_file.h"

#include <sys/stat.h>

#include <cstdio>


namespace pivane {

bool check_output_file(const std::string& path) {
  struct stat status {};
  // lstat judges a link itself and not its target. When lstat fails, as for a name not yet taken,
  // the path passes and the write decides.
  if (lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    fprintf(stderr,
            "pivane: %s is not a regular file (a link, FIFO, device or folder there is left as it is); "
            "nothing written\n",
            path.c_str());
    return false;
  }
  return true;
}

bool write_output(const library_t& library, PVBinaryImage* image, const std::string& path) {
  // Checked again: the name may have changed since the command began.
  if (!check_output_file(path)) return false;
  if (library.image_write_file(image, path) != PV_SUCCESS) {
    fprintf(stderr, "pivane: cannot write %s (see the report above); nothing written\n",
            path.c_str());
    return false;
  }
  return true;
}

}  // namespace pivane
