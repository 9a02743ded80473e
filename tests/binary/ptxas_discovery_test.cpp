/*
 * Plants shell scripts named ptxas in a temporary directory and checks which one pv_find_ptxas
 * picks from a search description that the test fills in. Each script logs a line to a shared runs
 * file before its own body, so the tests can tell a candidate that was started from one that was
 * only looked at. A search is judged by the returned path, the text on stderr and, in several
 * tests, the run count. The final test leaves the scripts behind and queries the toolkit installed
 * on the machine.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "fenn/cuda_impl/binary/binary_utility_cuda.h"
#include "fenn/cuda_impl/binary/ptxas_discovery.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;

// A made-up installation: executable scripts that print a release and count their runs.
class PtxasDiscoveryTest : public testing::Test {
 protected:
  fs::path fake_ptxas(const fs::path& folder, const std::string& body) {
    fs::create_directories(folder);
    fs::path script = folder / "ptxas";
    // The log line precedes the body, so a script that hangs or exits with an error is still
    // counted.
    pv_test::write_file(script, "#!/bin/sh\necho run >> '" + (dir / "runs").string() + "'\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
  static std::string release(const std::string& version) {
    // For "12.8" the script prints "Cuda compilation tools, release 12.8, V12.8.1". The single
    // quotes keep the shell from parsing the parentheses of "(R)".
    return "echo 'ptxas: NVIDIA (R) Ptx optimizing assembler'; echo 'Cuda compilation tools, release " + version +
           ", V" + version + ".1'";
  }
  size_t runs() {
    // The first script to run creates the file, so its absence means that nothing was started.
    if (!fs::exists(dir / "runs")) return 0;
    auto bytes = pv_test::read_file(dir / "runs");
    return static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
  }
  std::string find(const pv_ptxas_search_t& search, std::string& report) {
    testing::internal::CaptureStderr();
    std::string found = pv_find_ptxas(search);
    report = testing::internal::GetCapturedStderr();
    return found;
  }

  pv_test::TempDir dir;
};

TEST_F(PtxasDiscoveryTest, OverrideIsTakenWithoutAProbe) {
  // The override prints no release, so a probe would turn it down; it must be accepted unprobed.
  fs::path script = fake_ptxas(dir / "any", "echo not ptxas at all");
  fake_ptxas(dir / "bin", release("12.8"));
  pv_ptxas_search_t search;
  search.map_env = {{"PV_PTXAS_PATH", script.string()}, {"PATH", (dir / "bin").string()}};
  std::string report;
  EXPECT_EQ(find(search, report), script.string());
  EXPECT_NE(report.find("ptxas selected via $PV_PTXAS_PATH: " + script.string()), std::string::npos);
  EXPECT_EQ(runs(), 0u);

  // The last value is a directory, which also carries execute permission, so checking that bit
  // alone would accept it.
  for (const std::string& unusable : {std::string(), (dir / "missing").string(), (dir / "any").string()}) {
    search.map_env["PV_PTXAS_PATH"] = unusable;
    EXPECT_EQ(find(search, report), (dir / "bin" / "ptxas").string());
    EXPECT_NE(report.find("$PV_PTXAS_PATH is set but points to a non-executable path: " + unusable + "\n"),
              std::string::npos);
  }
}

TEST_F(PtxasDiscoveryTest, NewestReadableCandidateWinsAndTheFirstOfEquals) {
  fake_ptxas(dir / "conda/lib/python3.11/site-packages/nvidia/cuda_nvcc/bin", release("12.4"));
  fs::path toolkit = fake_ptxas(dir / "root/cuda-12.8/bin", release("12.8"));
  fake_ptxas(dir / "path1", release("12.8"));
  fake_ptxas(dir / "path2", release("13.0"));  // behind the first PATH hit: never a candidate
  fake_ptxas(dir / "root/cudnn/bin", release("99.0"));  // not a toolkit folder
  pv_ptxas_search_t search;
  // The empty variable, the empty PATH elements and the folder that does not exist must add no
  // candidate.
  search.map_env = {{"CONDA_PREFIX", (dir / "conda").string()},
                    {"VIRTUAL_ENV", ""},
                    {"PATH", "::" + (dir / "nothing").string() + ":" + (dir / "path1").string() + ":" +
                                 (dir / "path2").string()}};
  search.list_toolkit_roots = {(dir / "root").string(), (dir / "absent").string()};
  std::string report;
  // The toolkit folder and path1 both report 12.8, so this also fixes the order: toolkit roots
  // come before PATH.
  EXPECT_EQ(find(search, report), toolkit.string());
  EXPECT_NE(report.find("ptxas auto-selected: " + toolkit.string() + " (CUDA 12.8)"), std::string::npos);
  // The three runs are 12.4 from conda and 12.8 from the toolkit and path1.
  EXPECT_EQ(runs(), 3u);
}

TEST_F(PtxasDiscoveryTest, LinkedCandidatesAreProbedOnce) {
  fs::path real = fake_ptxas(dir / "root/cuda-12.6/bin", release("12.6"));
  fs::create_directory_symlink(dir / "root/cuda-12.6", dir / "root/cuda");
  pv_ptxas_search_t search;
  search.map_env = {{"PATH", (dir / "root/cuda/bin").string()}};
  search.list_toolkit_roots = {(dir / "root").string()};
  std::string report;
  std::string found = find(search, report);
  // Either spelling of the path is accepted, but the single run shows that links are resolved
  // before probing.
  EXPECT_TRUE(found == real.string() || found == (dir / "root/cuda/bin/ptxas").string()) << found;
  EXPECT_EQ(runs(), 1u);
}

// A candidate that hangs is killed at the probe's limit, also one that left the process group it
// was started in (to the caller's own, which is not signalled) and ignores SIGTERM.
TEST_F(PtxasDiscoveryTest, CandidatesThatHangFailOrPrintNoReleaseAreSkipped) {
  fake_ptxas(dir / "root/cuda-1/bin", "sleep 30");
  // With exec, perl takes over the shell's process, so getppid() gives the process that launched
  // the script, not the shell.
  fake_ptxas(dir / "root/cuda-0/bin",
             "exec perl -e '$SIG{TERM} = \"IGNORE\"; setpgrp(0, getpgrp(getppid())) or die; sleep 30'");
  // A well-formed release does not count when the exit status is nonzero.
  fake_ptxas(dir / "root/cuda-2/bin", release("12.9") + "; exit 1");
  fake_ptxas(dir / "root/cuda-3/bin", "echo 'release twelve'");
  fake_ptxas(dir / "root/cuda-4/bin", "echo 'release 99999999999.1'");
  pv_ptxas_search_t search;
  search.list_toolkit_roots = {(dir / "root").string()};
  search.probe_timeout_ms = 300;
  std::string report;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(find(search, report), "");
  // The bound lies well below the 30 second sleeps, so waiting out even one of them fails the
  // test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_NE(report.find("no usable ptxas found; set $PV_PTXAS_PATH to override"), std::string::npos);

  fs::path good = fake_ptxas(dir / "root/cuda-5/bin", release("11.8"));
  EXPECT_EQ(find(search, report), good.string());
}

TEST(PtxasOfThisMachine, IsFoundOnceAndReadsItsRelease) {
  testing::internal::CaptureStderr();
  const std::string& first = PVBinaryUtility_CUDA::get_ptxas();
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(first.empty()) << "the CUDA toolkit's ptxas is part of the machine";
  // Equal addresses show that both calls return the same stored string.
  EXPECT_EQ(&PVBinaryUtility_CUDA::get_ptxas(), &first);
  EXPECT_GE(pv_parse_ptxas_version(first, 60000), 12000);
}

}  // namespace
