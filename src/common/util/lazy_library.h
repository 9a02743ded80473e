#pragma once

// A library that only a few operations of this one use (the CUDA driver and runtime, the data
// store's SQLite, the host's WebSocket connections), opened by the first of them instead of being
// linked: loading this library then neither loads nor relocates it and what it depends on.
//
// Its entry points are resolved together, once: from the libraries the process has already
// loaded when every one of them is there (a host that uses the library brings its own copy, and
// its handles belong to that copy), otherwise all from the library opened by the first of its
// file names that opens. A library or entry point that cannot be found is reported once; its
// entries are null.

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

class pv_lazy_library_t {
 public:
  // what: the library's name in reports; names: the file names (sonames) tried in order;
  // symbols: its entry points. search_loaded off skips the libraries already loaded (a test
  // points the names at a stand-in).
  pv_lazy_library_t(const char* what, std::vector<std::string> names, std::vector<const char*> symbols,
                    bool search_loaded = true);
  // Closes the library if it was opened here.
  ~pv_lazy_library_t();
  pv_lazy_library_t(const pv_lazy_library_t&) = delete;
  pv_lazy_library_t& operator=(const pv_lazy_library_t&) = delete;

  // The entry point symbols[index], or null.
  void* entry(size_t index);
  // The entry point of that name among the symbols, or null (also for a name not listed).
  void* entry(const char* symbol);

  // The entry point as a function of type F, or null.
  template <typename F, typename Key>
  F* function(Key key) {
    return reinterpret_cast<F*>(entry(key));
  }

 private:
  void __resolve();

  const char* _what;
  std::vector<std::string> _names;
  std::vector<const char*> _symbols;
  bool _search_loaded;
  std::once_flag _resolved;
  std::vector<void*> _entries;  // parallel to _symbols
  // Our own reference when the library was opened here; calls may come at any time until the
  // object goes.
  void* _handle = nullptr;
};
