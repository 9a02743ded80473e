#pragma once

// A library that only a few operations of this one use (the data store's SQLite, the host's
// WebSocket connections), opened by the first of them instead of being linked: loading this
// library then neither loads nor relocates it and what it depends on, which made a large part
// of the load's cost for calls that most runs never make.

#include <dlfcn.h>

#include <mutex>

class pv_lazy_library_t {
 public:
  // what: the library's name in reports; file_name: the name it is opened by (its soname).
  pv_lazy_library_t(const char* what, const char* file_name) : _what(what), _file_name(file_name) {}
  pv_lazy_library_t(const pv_lazy_library_t&) = delete;
  pv_lazy_library_t& operator=(const pv_lazy_library_t&) = delete;

  // The entry point `symbol`: the definition the process already resolves the name to (the
  // host's copy of the library, or a program's own definition in front of it) first, else the
  // library's own, opened by file name; null, with a warning, when neither exists.
  void* entry(const char* symbol);

  // The entry point as a function of type F, or null.
  template <typename F>
  F* function(const char* symbol) {
    return reinterpret_cast<F*>(entry(symbol));
  }

 private:
  const char* _what;
  const char* _file_name;
  std::once_flag _opened;
  // Kept open for the process: calls through its entry points may come at any time.
  void* _handle = nullptr;
};
