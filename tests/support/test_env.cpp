/*
 * Gives test programs scratch folders, child processes, CUDA binaries and file access.
 * compile_cuda() joins most of the pieces: it writes the source with write_file(), finds the
 * compiler through nvcc_path(), starts it through run() and keeps the result in a cache folder
 * that later calls and other test processes share. Names built from the process id keep parallel
 * test programs out of each other's files. process_runs() and process_ends() read /proc, so they
 * need Linux.
 */
#include "support/test_env.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>

extern char** environ;

namespace pv_test {

namespace fs = std::filesystem;

namespace {
fs::path test_root() {
  fs::path root = fs::path(PV_TEST_BINARY_DIR) / "tmp";
  fs::create_directories(root);
  return root;
}
}  // namespace

TempDir::TempDir() {
  // The process id separates test programs and the atomic counter separates objects within one,
  // also across threads: the first two folders of process 4711 are t4711_0 and t4711_1.
  static std::atomic<unsigned> counter{0};
  _path = test_root() / ("t" + std::to_string(getpid()) + "_" + std::to_string(counter++));
  // Process ids come round again, so an earlier process that was killed may have left a folder of
  // this name; it must start out empty.
  fs::remove_all(_path);
  fs::create_directories(_path);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the program.
  std::error_code ec;
  fs::remove_all(_path, ec);
}

int run(const std::vector<std::string>& argv, std::string* output) {
  std::vector<char*> args;
  // The pointers refer to the strings of argv, which outlive the spawn. argv must not be empty, as
  // args[0] names the program.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  // Only the child's standard output and error write into the pipe: what it leaves running after
  // it ends (a helper that kept those open, say) must not hold up the read, through a third copy.
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its own write end before it reads: while that stays open, read() would
  // wait for more and not report the end of the output.
  close(pipe_fds[1]);
  std::string collected;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof(buf))) > 0) collected.append(buf, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);
  if (output) *output = collected;
  if (rc != 0) return -1;
  int status = 0;
  // The wait comes after the output is drained. A child that writes more than the pipe holds would
  // otherwise block on its write while the parent waits for its end.
  if (waitpid(pid, &status, 0) < 0) return -1;
  // A child ended by a signal has no exit status and gives -1, the same answer as a failed spawn.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int ended_process_id() {
  const pid_t child = fork();
  // _exit() skips the exit handlers and the flush of stdio buffers that the child copied from the
  // test program.
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

bool process_runs(int pid, const std::string& command_line) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::ifstream stat_file(proc / "stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The name in stat stands in parentheses and may itself hold ')' or spaces, so the last ')'
  // counts. In "12 (a) b) S 1" the state letter S is two characters after it. An unreadable file
  // gives an empty text and false.
  const size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] == 'Z') return false;
  std::ifstream cmdline_file(proc / "cmdline");
  std::string cmdline((std::istreambuf_iterator<char>(cmdline_file)), std::istreambuf_iterator<char>());
  // Each argument ends in a zero byte: "sh", "-c", "x" is read as sh\0-c\0x\0, and dropping the
  // last zero before the replacement gives "sh -c x" without a trailing space.
  if (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  return cmdline == command_line;
}

bool process_ends(int pid, const std::string& command_line) {
  // kill() takes 0 and negative ids as process groups, or as every process it may signal, and 1 is
  // init.
  if (pid <= 1) return false;
  // 100 polls 50 ms apart make about five seconds.
  for (int i = 0; i < 100; ++i) {
    if (!process_runs(pid, command_line)) return true;
    usleep(50 * 1000);
  }
  if (process_runs(pid, command_line)) kill(pid, SIGKILL);
  return false;
}

std::string nvcc_path() {
  if (const char* env = getenv("PV_NVCC")) return env;
  for (const char* candidate : {"/usr/local/cuda/bin/nvcc", "/usr/bin/nvcc"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  std::string out;
  if (run({"sh", "-c", "command -v nvcc"}, &out) == 0) {
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  return "";
}

fs::path compile_cuda(const std::string& source, const std::vector<std::string>& options,
                      const std::string& extension) {
  // Threads of one process share the intermediate file names below, which differ by process id
  // only.
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::string key = source;
  for (const auto& o : options) key += "\n" + o;
  std::stringstream name;
  name << std::hex << std::hash<std::string>{}(key);
  fs::path dir = fs::path(PV_TEST_BINARY_DIR) / "cuda_cache";
  fs::create_directories(dir);
  fs::path out = dir / (name.str() + extension);
  // The extension is not part of the hash but of the file name, so two kinds of output from one
  // source do not collide.
  if (fs::exists(out)) return out;
  // Test programs run in parallel processes: each writes its own intermediate files and
  // publishes the result with an atomic rename.
  std::string unique = name.str() + "." + std::to_string(getpid());
  fs::path src = dir / (unique + ".cu");
  write_file(src, source);
  std::string nvcc = nvcc_path();
  if (nvcc.empty()) {
    ADD_FAILURE() << "nvcc not found";
    return out;
  }
  // The partial file is in the same folder as the result, since a rename is atomic only within one
  // file system.
  fs::path partial = dir / (unique + ".partial" + extension);
  std::vector<std::string> argv{nvcc};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-o", partial.string(), src.string()});
  std::string log;
  int status = run(argv, &log);
  if (status != 0) {
    ADD_FAILURE() << "nvcc failed (" << status << "): " << log;
    // After a failure the returned path names a file that this call did not make; the failure is
    // already recorded with the test.
    return out;
  }
  fs::rename(partial, out);
  return out;
}

std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string read_text(const fs::path& path) {
  std::vector<uint8_t> bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace pv_test
