// Time from dlopen of the built library to the end of its load-time run (the entry reading
// the shipped assets/cuda beside it). Each iteration loads the library in a fresh child
// process, since a loaded library stays loaded. Target: under 50 ms with the sm_90 description.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace {

// Milliseconds that dlopen took in a child, or a negative value when loading failed.
double load_in_child() {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const auto start = std::chrono::steady_clock::now();
    void* handle = dlopen(PV_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    const double ms = handle == nullptr ? -1.0 : took.count();
    (void)!write(fds[1], &ms, sizeof(ms));
    _exit(0);
  }
  close(fds[1]);
  double ms = -1;
  if (read(fds[0], &ms, sizeof(ms)) != static_cast<ssize_t>(sizeof(ms))) ms = -1;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return ms;
}

void BM_DlopenToEndOfLoadTimeRun(benchmark::State& state) {
  for (auto _ : state) {
    const double ms = load_in_child();
    if (ms < 0) {
      state.SkipWithError("dlopen of the library failed");
      break;
    }
    state.SetIterationTime(ms / 1000.0);
  }
}
BENCHMARK(BM_DlopenToEndOfLoadTimeRun)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
