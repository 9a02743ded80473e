#pragma once

// Finding the ptxas to assemble PTX with. PVBinaryUtility_CUDA::get_ptxas runs the search
// once per process over the real environment; the search itself takes its environment and
// folders as arguments so it can be run over a made-up installation.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct pv_ptxas_search_t {
  // The values of PV_PTXAS_PATH, CONDA_PREFIX, VIRTUAL_ENV and PATH; a name not in the map is unset.
  std::map<std::string, std::string> map_env;
  // Folders whose "cuda" and "cuda-*" subfolders hold CUDA toolkits.
  std::vector<std::string> list_toolkit_roots;
  // A candidate whose "--version" runs longer than this is skipped.
  uint32_t probe_timeout_ms = 10000;
};

// The environment and toolkit folders of this machine.
pv_ptxas_search_t pv_ptxas_search_of_process();

// The override when usable, else the candidate with the highest readable version (the first
// of equals); empty when none. Reports the choice.
std::string pv_find_ptxas(const pv_ptxas_search_t& search);

// major * 1000 + minor of the release that "path --version" prints; -1 when it cannot be
// started, fails, runs past the time limit or prints no release.
int64_t pv_parse_ptxas_version(const std::string& path, uint32_t timeout_ms);
