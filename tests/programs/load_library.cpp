// Usage: load_library LIBRARY [WORKING_DIRECTORY] [--call-entry]
// Loads LIBRARY the way a host does (after changing to WORKING_DIRECTORY when given) and
// prints "loaded". With --call-entry it then calls the exported entry again and prints
// "entry returned" or "entry threw: " and the exception's text.
// Exit status 0 when the library loaded, 1 otherwise.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

int main(int argc, char** argv) {
  bool call_entry = false;
  if (argc > 1 && strcmp(argv[argc - 1], "--call-entry") == 0) {
    call_entry = true;
    --argc;
  }
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: load_library LIBRARY [WORKING_DIRECTORY] [--call-entry]\n");
    return 2;
  }
  if (argc == 3 && chdir(argv[2]) != 0) {
    perror("chdir");
    return 1;
  }
  void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    fprintf(stderr, "dlopen failed: %s\n", dlerror());
    return 1;
  }
  printf("loaded\n");
  if (call_entry) {
    auto entry = reinterpret_cast<void (*)()>(dlsym(handle, "_Z15fenn_lib_loadedv"));
    if (entry == nullptr) {
      printf("entry not exported\n");
      return 1;
    }
    try {
      entry();
      printf("entry returned\n");
    } catch (const std::exception& error) {
      printf("entry threw: %s\n", error.what());
    }
  }
  fflush(stdout);
  return 0;
}
