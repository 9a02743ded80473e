/*
 * Holds an image's bytes and moves them between memory and files. Both fills replace the whole
 * buffer, and neither touches the parsed flag, so a subclass that refills must manage that flag
 * itself.
 */
#include "common/binary/binary_image.h"

#include <cstring>

#include "common/base/report.h"
#include "common/util/util_bytes.h"
#include "common/util/util_filesystem.h"

PVBinaryImage::PVBinaryImage() : _is_parsed(false) {}

PVBinaryImage::~PVBinaryImage() = default;

pv_retval_t PVBinaryImage::fill(const void* data, size_t size) {
  if (data == nullptr && size != 0) {
    PV_WARN_M("failed to fill binary image: %zu bytes at a null address", size);
    return PV_FAILED_INVALID_INPUT;
  }
  // Copied aside first: data may lie inside the image's own bytes, and an image that cannot
  // take the copy keeps its bytes.
  std::vector<uint8_t> bytes;
  try {
    bytes.resize(size);
  } catch (const std::exception& e) {
    PV_WARN_M("failed to fill binary image: %zu bytes: %s", size, e.what());
    return PV_FAILED;
  }
  // An empty fill may come with a null address, which memcpy must not receive even for zero bytes.
  if (size != 0) memcpy(bytes.data(), data, size);
  // Swapping cannot throw, so the image changes only once the copy is complete; the old bytes are
  // freed on return.
  _binary.swap(bytes);
  return PV_SUCCESS;
}

pv_retval_t PVBinaryImage::fill(const std::string& path) {
  pv_retval_t retval = PV_SUCCESS;
  if (PV_CALL_FAILED(retval, PVUtilFileSystem::read_file_to_buffer(path, _binary))) {
    PV_WARN_M("failed to fill binary image from file: path(%s)", path.c_str());
    return retval;
  }
  return PV_SUCCESS;
}

pv_retval_t PVBinaryImage::parse() { return PV_FAILED_NOT_IMPLEMENTED; }

// The code is dropped here; callers that need the outcome use the checked form.
void PVBinaryImage::dump(std::string path) { __dump_checked(path); }

pv_retval_t PVBinaryImage::__dump_checked(const std::string& path) const {
  pv_retval_t retval = PV_SUCCESS;
  if (PV_CALL_FAILED(retval, PVUtilBytes::dump_bytes_to_file(_binary, path))) {
    PV_WARN_M("failed to dump binary image: path(%s)", path.c_str());
  }
  return retval;
}
