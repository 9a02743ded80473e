#include "common/util/lazy_library.h"

#include "common/base/report.h"

void* pv_lazy_library_t::entry(const char* symbol) {
  if (void* loaded = dlsym(RTLD_DEFAULT, symbol)) return loaded;
  std::call_once(_opened, [this] {
    _handle = dlopen(_file_name, RTLD_NOW | RTLD_LOCAL);
    if (_handle == nullptr) {
      const char* error = dlerror();
      PV_WARN("%s not available, its calls fail: %s", _what, error != nullptr ? error : _file_name);
    }
  });
  void* found = _handle != nullptr ? dlsym(_handle, symbol) : nullptr;
  if (found == nullptr && _handle != nullptr) PV_WARN("%s has no entry point %s, its calls fail", _what, symbol);
  return found;
}
