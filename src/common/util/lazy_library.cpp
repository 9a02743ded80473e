/*
 * Looks up a fixed list of symbols on the first request for a listed one and hands out the cached
 * addresses afterwards. Both entry overloads end in the indexed one, whose call_once runs
 * __resolve; concurrent first callers wait for it, and _entries is only read from then on.
 */
#include "common/util/lazy_library.h"

#include <dlfcn.h>

#include <cstring>
#include <utility>

#include "common/base/report.h"

// Nothing is opened here. The what and symbol pointers are kept as given, so their text must
// outlive the object.
pv_lazy_library_t::pv_lazy_library_t(const char* what, std::vector<std::string> names,
                                     std::vector<const char*> symbols, bool search_loaded)
    : _what(what), _names(std::move(names)), _symbols(std::move(symbols)), _search_loaded(search_loaded) {}

pv_lazy_library_t::~pv_lazy_library_t() {
  if (_handle != nullptr) dlclose(_handle);
}

void pv_lazy_library_t::__resolve() {
  _entries.assign(_symbols.size(), nullptr);
  bool all_loaded = _search_loaded;
  if (_search_loaded) {
    for (size_t i = 0; i < _symbols.size(); ++i) {
      _entries[i] = dlsym(RTLD_DEFAULT, _symbols[i]);
      all_loaded = all_loaded && _entries[i] != nullptr;
    }
  }
  // With two of three symbols found, all three are looked up again below, so entries never mix two
  // libraries.
  if (all_loaded) return;
  for (const std::string& name : _names) {
    // RTLD_NOW makes an unresolvable dependency fail here, where the next name can still be tried,
    // not at a later call.
    _handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (_handle != nullptr) break;
  }
  if (_handle == nullptr) {
    const char* error = dlerror();
    PV_WARN("%s not available, its calls fail: %s", _what, error != nullptr ? error : "no library name");
    _entries.assign(_symbols.size(), nullptr);
    return;
  }
  for (size_t i = 0; i < _symbols.size(); ++i) {
    _entries[i] = dlsym(_handle, _symbols[i]);
    if (_entries[i] == nullptr) PV_WARN("%s has no entry point %s, its calls fail", _what, _symbols[i]);
  }
}

void* pv_lazy_library_t::entry(size_t index) {
  std::call_once(_resolved, [this] { __resolve(); });
  return index < _entries.size() ? _entries[index] : nullptr;
}

void* pv_lazy_library_t::entry(const char* symbol) {
  for (size_t i = 0; i < _symbols.size(); ++i) {
    if (std::strcmp(_symbols[i], symbol) == 0) return entry(i);
  }
  return nullptr;
}
