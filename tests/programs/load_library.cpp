// Usage: load_library LIBRARY [WORKING_DIRECTORY]
// Loads LIBRARY the way a host does (after changing to WORKING_DIRECTORY when given) and
// prints "loaded" on success. Exit status 0 when the library loaded, 1 otherwise.

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    fprintf(stderr, "usage: load_library LIBRARY [WORKING_DIRECTORY]\n");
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
  fflush(stdout);
  return 0;
}
