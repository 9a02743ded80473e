// A shared library with the CUDA driver and runtime entry points that the library resolves at
// run time, each answering with values derived from its arguments, so a test can see that
// arguments and results pass through the dynamic loading path unchanged.

#include <cstddef>
#include <cstring>

extern "C" {

__attribute__((visibility("default"))) int cuCtxGetDevice(int* device) {
  *device = 7;
  return 0;
}

__attribute__((visibility("default"))) int cuDeviceGetAttribute(int* value, int attribute, int device) {
  *value = attribute * 100 + device;
  return 0;
}

__attribute__((visibility("default"))) int cuDeviceGetName(char* name, int length, int device) {
  if (length < 8) return 1;
  strcpy(name, device == 7 ? "fake-7" : "fake");
  return 0;
}

__attribute__((visibility("default"))) int cudaMalloc(void** pointer, size_t size) {
  *pointer = reinterpret_cast<void*>(size + 1);
  return 0;
}

// A failure code that names the arguments, so the test sees them arrive.
__attribute__((visibility("default"))) int cudaMemset(void*, int value, size_t count) {
  return static_cast<int>(1000 + value + count);
}

__attribute__((visibility("default"))) int cudaMemcpy(void*, const void*, size_t count, int kind) {
  return static_cast<int>(2000 + count * 10 + kind);
}

// No cudaFree: a runtime that lacks an entry point.
}
