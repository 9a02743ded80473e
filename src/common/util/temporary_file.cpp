#include "common/util/temporary_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <tuple>

namespace {

constexpr size_t kRandomLength = 6;
// The characters of a name's random part.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Six characters of [A-Za-z0-9], from the kernel's random source (or the clock and a counter
// when it has none to give: the name is then still new, only easier to guess, and O_EXCL
// keeps a guessed name from being reused).
std::string random_text() {
  unsigned char bytes[kRandomLength] = {};
  if (getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(bytes))) {
    static unsigned counter = 0;
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long long seed = static_cast<unsigned long long>(now.tv_nsec) * 2654435761u + ++counter;
    for (unsigned char& byte : bytes) {
      byte = static_cast<unsigned char>(seed);
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      byte ^= static_cast<unsigned char>(seed >> 56);
    }
  }
  std::string text;
  for (unsigned char byte : bytes) text += kAlphabet[byte % (sizeof(kAlphabet) - 1)];
  return text;
}

bool is_random_character(char c) { return c != '\0' && memchr(kAlphabet, c, sizeof(kAlphabet) - 1) != nullptr; }

// The process id in a temporary's name; 0 when the name is not exactly of the form this file
// makes (prefix + id + "_" + six characters of the alphabet + suffix). Anything else that
// happens to share the prefix (a user's ".pivane_4000001_notes.txt") is no temporary of ours.
pid_t writer_of(const std::string& name, const std::string& prefix, const std::string& suffix) {
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return 0;
  }
  const size_t id_end = name.find('_', prefix.size());
  if (id_end == std::string::npos || id_end + 1 + kRandomLength + suffix.size() != name.size()) return 0;
  // The id as std::to_string writes a pid: decimal digits without a leading zero.
  const size_t id_size = id_end - prefix.size();
  if (id_size == 0 || id_size > 10 || name[prefix.size()] == '0') return 0;
  long long pid = 0;
  for (size_t at = prefix.size(); at < id_end; ++at) {
    if (name[at] < '0' || name[at] > '9') return 0;
    pid = pid * 10 + (name[at] - '0');
  }
  for (size_t at = id_end + 1; at < id_end + 1 + kRandomLength; ++at) {
    if (!is_random_character(name[at])) return 0;
  }
  if (pid > 0x7fffffff) return 0;
  return static_cast<pid_t>(pid);
}

// True for a process that runs no more (one of another user still runs: kill then says EPERM).
bool gone(pid_t pid) { return pid != getpid() && kill(pid, 0) != 0 && errno == ESRCH; }

// Whether this process has looked through the folder for leftovers of that form yet (and marks it).
bool first_look(int dir_fd, const std::string& prefix, const std::string& suffix) {
  struct stat status {};
  if (fstat(dir_fd, &status) != 0) return false;
  static std::mutex mutex;
  static std::set<std::tuple<dev_t, ino_t, std::string, std::string>> looked;
  std::lock_guard<std::mutex> lock(mutex);
  return looked.emplace(status.st_dev, status.st_ino, prefix, suffix).second;
}

}  // namespace

int pv_create_temporary(int dir_fd, const std::string& prefix, const std::string& suffix, std::string& name) {
  const std::string stem = prefix + std::to_string(getpid()) + "_";
  // A name taken (by chance, or planted) is passed over for another.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = stem + random_text() + suffix;
    const int fd = openat(dir_fd, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      name = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

void pv_remove_leftover_temporaries(int dir_fd, const std::string& prefix, const std::string& suffix) {
  if (!first_look(dir_fd, prefix, suffix)) return;
  // The listing reads through a descriptor of its own; the folder's stays where it is.
  const int listing_fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing_fd < 0) return;
  DIR* listing = fdopendir(listing_fd);
  if (listing == nullptr) {
    close(listing_fd);
    return;
  }
  const uid_t user = geteuid();
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    const pid_t pid = writer_of(name, prefix, suffix);
    if (pid == 0 || !gone(pid)) continue;
    struct stat status {};
    if (fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
        status.st_uid == user) {
      (void)unlinkat(dir_fd, name.c_str(), 0);
    }
  }
  closedir(listing);
}
