/*
 * Chooses the ptxas to run by gathering candidate paths, dropping those that reach a file already
 * listed, asking each of the rest for its release and keeping the highest. A usable PV_PTXAS_PATH
 * ends the search before a candidate is gathered or started. Candidates are gathered from python
 * environments first, then toolkit roots, then PATH, and that order decides between equal
 * releases. The search takes its variables and roots from the struct passed in; the process
 * environment is read when that struct is filled, and get_ptxas keeps the one result for the life
 * of the process.
 */
#include "fenn/cuda_impl/binary/ptxas_discovery.h"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>

#include "common/base/report.h"
#include "common/util/regex.h"
#include "common/util/util_command_caller.h"
#include "fenn/cuda_impl/binary/binary_utility_cuda.h"

namespace fs = std::filesystem;

namespace {

// The error_code overload turns a missing or unreadable path into false instead of an exception.
// The regular-file test is needed because directories usually carry the execute bit too and would
// pass access alone.
bool is_executable_file(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && access(path.c_str(), X_OK) == 0;
}

// Null means the name is unset, which differs from a set but empty value. The pointer leads into
// search.map_env, so it is good only while that map lives and keeps the entry.
const std::string* env_value(const pv_ptxas_search_t& search, const char* name) {
  auto found = search.map_env.find(name);
  return found == search.map_env.end() ? nullptr : &found->second;
}

// ptxas of the nvidia-cuda-nvcc wheel in every python folder of an environment's lib folder.
void add_python_env_candidates(const std::string& prefix, std::vector<std::string>& out) {
  std::error_code error;
  fs::path lib = fs::path(prefix) / "lib";
  if (!fs::is_directory(lib, error)) return;
  fs::directory_iterator it(lib, error);
  // A failed open or increment sets error and ends the walk without throwing; candidates found up
  // to then stay in out.
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    // rfind from position 0 is a prefix test: "python3.11" passes, "libpython3.11.so" does not.
    if (it->path().filename().string().rfind("python", 0) != 0) continue;
    fs::path candidate = it->path() / "site-packages" / "nvidia" / "cuda_nvcc" / "bin" / "ptxas";
    if (is_executable_file(candidate)) out.push_back(candidate.string());
  }
}

// Directory iteration has no defined order, so neither have the candidates of one root. A "cuda"
// link beside the "cuda-12.4" it points to yields two candidates here, which without_duplicates
// later merges.
void add_toolkit_candidates(const std::string& root, std::vector<std::string>& out) {
  std::error_code error;
  if (!fs::is_directory(root, error)) return;
  fs::directory_iterator it(root, error);
  for (; !error && it != fs::directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name != "cuda" && name.rfind("cuda-", 0) != 0) continue;
    // The status check has its own error code because the loop condition reads error: one
    // unreadable entry must not end the walk.
    std::error_code status_error;
    if (!fs::is_directory(it->path(), status_error)) continue;
    fs::path candidate = it->path() / "bin" / "ptxas";
    if (is_executable_file(candidate)) out.push_back(candidate.string());
  }
}

// Stops at the first folder that has an executable ptxas, as a shell lookup would, so PATH adds at
// most one candidate.
void add_path_candidate(const std::string& path_list, std::vector<std::string>& out) {
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string part = path_list.substr(start, end - start);
    // Stepping past the colon also ends the loop: for "/a::/b" the parts are "/a", an empty one
    // and "/b", after which start is 7, beyond the size of 6.
    start = end + 1;
    // An empty part would otherwise become "/ptxas" in the root folder.
    if (part.empty()) continue;
    std::string candidate = part + "/ptxas";
    if (is_executable_file(candidate)) {
      out.push_back(candidate);
      return;
    }
  }
}

// Keeps the first of every set of candidates that reach the same file.
std::vector<std::string> without_duplicates(const std::vector<std::string>& candidates) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const std::string& candidate : candidates) {
    std::error_code error;
    fs::path canonical = fs::canonical(candidate, error);
    // A path that cannot be resolved stands for itself, so it is still kept once. What is returned
    // is the path as found, not its resolved form.
    std::string identity = error ? candidate : canonical.string();
    if (seen.insert(identity).second) kept.push_back(candidate);
  }
  return kept;
}

}  // namespace

int64_t pv_parse_ptxas_version(const std::string& path, uint32_t timeout_ms) {
  // Compiled on the first call and shared by later ones; initialization of a local static is
  // thread-safe.
  static const PVUtilRegex release_re = [] {
    PVUtilRegex compiled;
    std::string error;
    if (PVUtilRegex::compile("release\\s+(\\d+)\\.(\\d+)", compiled, error) != PV_SUCCESS) {
      PV_FATAL("failed to compile the ptxas release pattern: %s", error.c_str());
    }
    return compiled;
  }();
  std::string output;
  if (PVUtilCommandCaller::exec_sync({path, "--version"}, output, timeout_ms) != PV_SUCCESS) return -1;
  PVUtilRegexMatch match;
  if (!release_re.search(output, &match)) return -1;
  // A release number beyond 32 bits is no release ptxas has; the candidate is skipped.
  int32_t major = 0;
  int32_t minor = 0;
  auto read = [](std::string_view digits, int32_t& value) {
    // from_chars reports overflow as an error instead of wrapping, and the end check demands that
    // every digit was consumed.
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc() && end == digits.data() + digits.size();
  };
  if (!read(match.group(1), major) || !read(match.group(2), minor)) return -1;
  // Release 12.4 becomes 12004 and 12.10 becomes 12010, so 12.10 ranks higher, which a decimal
  // reading would get wrong. Widening before the multiplication keeps a large major from
  // overflowing 32 bits.
  return static_cast<int64_t>(major) * 1000 + minor;
}

std::string pv_find_ptxas(const pv_ptxas_search_t& search) {
  if (const std::string* override_path = env_value(search, "PV_PTXAS_PATH")) {
    // The override is taken without being run, so its release is not looked at. An empty or
    // unusable value gets the warning below and the automatic search goes on.
    if (!override_path->empty() && is_executable_file(*override_path)) {
      PV_LOG("ptxas selected via $PV_PTXAS_PATH: %s", override_path->c_str());
      return *override_path;
    }
    PV_WARN("$PV_PTXAS_PATH is set but points to a non-executable path: %s", override_path->c_str());
  }

  std::vector<std::string> candidates;
  for (const char* name : {"CONDA_PREFIX", "VIRTUAL_ENV"}) {
    const std::string* prefix = env_value(search, name);
    if (prefix != nullptr && !prefix->empty()) add_python_env_candidates(*prefix, candidates);
  }
  for (const std::string& root : search.list_toolkit_roots) add_toolkit_candidates(root, candidates);
  if (const std::string* path_list = env_value(search, "PATH")) add_path_candidate(*path_list, candidates);

  std::string best;
  int64_t best_version = -1;
  for (const std::string& candidate : without_duplicates(candidates)) {
    int64_t version = pv_parse_ptxas_version(candidate, search.probe_timeout_ms);
    // A failed probe gives -1, which cannot exceed the starting -1, so best stays empty until a
    // release is read. The strict comparison keeps the earlier of two equal releases.
    if (version > best_version) {
      best_version = version;
      best = candidate;
    }
  }
  if (best.empty()) {
    PV_WARN("no usable ptxas found; set $PV_PTXAS_PATH to override");
    return best;
  }
  PV_LOG("ptxas auto-selected: %s (CUDA %d.%d)", best.c_str(), static_cast<int>(best_version / 1000),
         static_cast<int>(best_version % 1000));
  return best;
}

pv_ptxas_search_t pv_ptxas_search_of_process() {
  pv_ptxas_search_t search;
  for (const char* name : {"PV_PTXAS_PATH", "CONDA_PREFIX", "VIRTUAL_ENV", "PATH"}) {
    // An unset variable is left out of the map, so env_value returns null for it; a set but empty
    // one is stored as an empty string.
    if (const char* value = std::getenv(name)) search.map_env[name] = value;
  }
  // The folders CUDA toolkit installers put their versioned "cuda-X.Y" folders in.
  search.list_toolkit_roots = {"/usr/local", "/opt"};
  return search;
}

const std::string& PVBinaryUtility_CUDA::get_ptxas() {
  // The first call pays for the probes and concurrent callers wait for it. An empty result is kept
  // too, so later changes to the environment or the installation go unnoticed by this process.
  static const std::string cached = pv_find_ptxas(pv_ptxas_search_of_process());
  return cached;
}
