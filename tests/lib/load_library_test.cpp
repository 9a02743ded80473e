// The built shared object loaded into a fresh process, as a host loads it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "lib/lib_fixture.h"
#include "support/pivane_runner.h"

namespace {

namespace fs = std::filesystem;

const std::string kLoader = std::string(PV_TEST_PROGRAM_DIR) + "/load_library";

// Runs the loader program. Registered instruction sets live until the process ends by design,
// so the child does not count them as leaks.
int run_loader(const std::vector<std::string>& args, std::string* output) {
  const char* old = getenv("ASAN_OPTIONS");
  const std::string saved = old != nullptr ? old : "";
  setenv("ASAN_OPTIONS", (saved.empty() ? std::string("detect_leaks=0") : saved + ":detect_leaks=0").c_str(), 1);
  std::vector<std::string> argv{kLoader};
  argv.insert(argv.end(), args.begin(), args.end());
  const int status = pv_test::run(argv, output);
  if (old != nullptr) {
    setenv("ASAN_OPTIONS", saved.c_str(), 1);
  } else {
    unsetenv("ASAN_OPTIONS");
  }
  return status;
}

// A folder holding a link to the built library and an assets/cuda folder with `meta`.
struct LibraryBeside {
  explicit LibraryBeside(const std::string& meta) {
    fs::create_directories(dir / "assets/cuda");
    fs::create_symlink(fs::absolute(PV_LIBRARY_FILE), library());
    pv_test::write_file(dir / "assets/cuda/meta.json", meta);
  }
  fs::path library() const { return dir / fs::path(PV_LIBRARY_FILE).filename(); }
  // Copies in every asset the build shipped but meta.json.
  void copy_shipped_assets() const {
    for (const auto& file : fs::directory_iterator(shipped_assets())) {
      const fs::path name = file.path().filename();
      if (name != "meta.json") fs::copy_file(file.path(), dir.path() / "assets/cuda" / name);
    }
  }
  static fs::path shipped_assets() { return fs::absolute(PV_LIBRARY_FILE).parent_path() / "assets/cuda"; }
  pv_test::TempDir dir;
};

TEST(LoadLibrary, ShippedAssetsLoadWithoutReports) {
  std::string output;
  EXPECT_EQ(run_loader({fs::absolute(PV_LIBRARY_FILE).string()}, &output), 0) << output;
  EXPECT_EQ(output, "loaded\n");
}

TEST(LoadLibrary, BrokenMetaJsonIsReportedAndTheProcessGoesOn) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"not\": \"an array\"}", "/src/fenn/cuda_impl/lib:74"},
      {"[{\"arch_version\": \"90\", \"file\": \"sm_90.pbx\", \"type\": \"isa_sass\", \"metadata\": {}}]",
       "/src/fenn/cuda_impl/lib:98"},
      {"[{\"arch_version\": \"90\", \"file\": \"meta.json\", \"type\": 5, \"metadata\": {}}]",
       "type must be string, but is number"},
  };
  for (const auto& [meta, expected] : cases) {
    SCOPED_TRACE(meta);
    LibraryBeside beside(meta);
    std::string output;
    EXPECT_EQ(run_loader({beside.library().string()}, &output), 0) << output;
    EXPECT_NE(output.find("PIVANE Error"), std::string::npos) << output;
    EXPECT_NE(output.find(expected), std::string::npos) << output;
    EXPECT_NE(output.find("loaded\n"), std::string::npos) << output;
  }
}

TEST(LoadLibrary, RelativeLibraryPathLooksInTheWorkingDirectory) {
  LibraryBeside beside("{}");
  std::string output;
  const std::string relative = "./" + beside.library().filename().string();
  EXPECT_EQ(run_loader({relative, beside.dir.path().string()}, &output), 0) << output;
  EXPECT_NE(output.find("  - metadata: ./assets/cuda/meta.json"), std::string::npos) << output;
}

TEST(LoadLibrary, ExplicitCallOfTheExportedEntryThrows) {
  LibraryBeside beside("{}");
  std::string output;
  EXPECT_EQ(run_loader({beside.library().string(), "--call-entry"}, &output), 0) << output;
  EXPECT_NE(output.find("entry threw: failure occurs in libpivane_fenn.so\n  - position: /src/fenn/cuda_impl/lib:74"),
            std::string::npos)
      << output;
}

// A command run with the library beside `beside`, as a host would load it from there.
int run_pivane_with(const LibraryBeside& beside, const std::vector<std::string>& args, std::string* output) {
  setenv("PIVANE_LIBRARY", beside.library().c_str(), 1);
  std::vector<std::string> argv{pv_test::pivane_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  const int status = pv_test::run(argv, output);
  unsetenv("PIVANE_LIBRARY");
  return status;
}

// Bytes appended to an asset file: a NUL and then text, or zeros up to a size no asset has (a
// sparse file, refused before it is read).
void append_garbage(const fs::path& file) {
  std::vector<uint8_t> bytes = pv_test::read_file(file);
  const std::string garbage = std::string(1, '\0') + "]} trailing garbage";
  bytes.insert(bytes.end(), garbage.begin(), garbage.end());
  pv_test::write_file(file, bytes);
}

void append_3gb_of_zeros(const fs::path& file) { fs::resize_file(file, uint64_t{3} << 30); }

// A shipped instruction set that does not load is the library's fault, not the input's: the
// command names the file and why, and fails. Before, a fat binary's kernels were listed as "no
// instruction set, not decoded" with status 0, and a cubin was called no cubin the library reads.
TEST(LoadLibrary, DamagedInstructionSetFailsTheCommandNamingTheFile) {
  const std::string kernel = "__global__ void k(float* a) { a[threadIdx.x] *= 2.0f; }\n";
  const fs::path cubin = pv_test::compile_cuda(kernel, {"-cubin", "-arch=sm_90"}, ".cubin");
  const fs::path fatbin = pv_test::compile_cuda(kernel, {"-fatbin", "-arch=sm_90"}, ".fatbin");
  struct {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::string why;
    bool grown = false;  // 3 GB of zeros appended after the damage
  } cases[] = {
      {"flipped byte", [](auto& b) { b[b.size() / 2] ^= 0x40; }, "does not authenticate"},
      {"cut short", [](auto& b) { b.resize(5); }, "is shorter than an archive header"},
      {"another format", [](auto& b) { b[3] = '2'; }, "is no instruction-set archive"},
      {"a NUL and garbage appended",
       [](auto& b) {
         const std::string garbage = std::string(1, '\0') + "trailing garbage";
         b.insert(b.end(), garbage.begin(), garbage.end());
       },
       "has a damaged archive header or trailer"},
      {"3 GB of zeros appended", [](auto&) {}, "is larger than an instruction-set archive can be", true},
  };
  for (const auto& c : cases) {
    LibraryBeside beside(pv_test::read_text(LibraryBeside::shipped_assets() / "meta.json"));
    beside.copy_shipped_assets();
    const fs::path archive = beside.dir / "assets/cuda/isa_sass_90.bin";
    std::vector<uint8_t> bytes = pv_test::read_file(archive);
    c.damage(bytes);
    pv_test::write_file(archive, bytes);
    if (c.grown) append_3gb_of_zeros(archive);
    for (const fs::path& input : {cubin, fatbin}) {
      SCOPED_TRACE(std::string(c.name) + ", " + input.extension().string());
      std::string output;
      EXPECT_EQ(run_pivane_with(beside, {"disasm", input.string()}, &output), 1) << output;
      EXPECT_NE(output.find("the library's instruction set for sm_90 failed to load: " + archive.string() + ": " + c.why),
                std::string::npos)
          << output;
      EXPECT_EQ(output.find("not decoded"), std::string::npos) << output;
      EXPECT_EQ(output.find("is no cubin the library reads"), std::string::npos) << output;
    }
  }
}

// A damaged PTX instruction table fails the load, as every damaged asset does: the load checks
// the table against the digest meta.json gives (or, for a table listed without one, loads it),
// though the parse of a whole table waits for the first PTX decode. The load's report names the
// file and why; SASS decoding, whose sets were registered, goes on.
TEST(LoadLibrary, DamagedPtxTableFailsTheLoad) {
  const std::string kernel = "__global__ void k(float* a) { a[threadIdx.x] *= 2.0f; }\n";
  const fs::path cubin = pv_test::compile_cuda(kernel, {"-cubin", "-arch=sm_90"}, ".cubin");
  const fs::path ptx = pv_test::compile_cuda(kernel, {"-ptx", "-arch=sm_90"}, ".ptx");
  const std::string shipped_meta = pv_test::read_text(LibraryBeside::shipped_assets() / "meta.json");
  ASSERT_NE(shipped_meta.find("\"sha256\": \""), std::string::npos) << shipped_meta;
  struct {
    const char* name;
    std::function<void(const fs::path&)> damage;
    bool listed_with_digest;
    std::string why;
  } cases[] = {
      {"cut in half", [](const fs::path& f) { fs::resize_file(f, fs::file_size(f) / 2); }, true, "SHA-256 digest"},
      {"emptied", [](const fs::path& f) { fs::resize_file(f, 0); }, true, "SHA-256 digest"},
      {"a NUL and garbage appended", append_garbage, true, "a NUL byte at offset"},
      {"3 GB of zeros appended", append_3gb_of_zeros, true, "larger than 67108864 bytes"},
      {"a NUL and garbage appended, listed without a digest", append_garbage, false, "a NUL byte at offset"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string meta = shipped_meta;
    if (!c.listed_with_digest) {
      const size_t at = meta.find("\"sha256\": \"");
      meta.erase(at, meta.find(',', at) + 2 - at);
    }
    LibraryBeside beside(meta);
    beside.copy_shipped_assets();
    const fs::path table = beside.dir / "assets/cuda/ptx_isa_9_0.json";
    c.damage(table);

    std::string output;
    EXPECT_EQ(run_pivane_with(beside, {"ptx", ptx.string()}, &output), 1) << output;
    EXPECT_NE(output.find("/src/fenn/cuda_impl/lib:155\n  - metadata: " + table.string()), std::string::npos)
        << output;
    EXPECT_NE(output.find(c.why), std::string::npos) << output;
    EXPECT_EQ(run_pivane_with(beside, {"-q", "disasm", cubin.string()}, &output), 0) << output;
    EXPECT_NE(output.find("  /*"), std::string::npos) << output;
  }

  // The table's own digest written in capitals names the same table: it loads.
  std::string meta = shipped_meta;
  const size_t digest_at = meta.find("\"sha256\": \"") + 11;
  std::transform(meta.begin() + digest_at, meta.begin() + digest_at + 64, meta.begin() + digest_at,
                 [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
  ASSERT_NE(meta, shipped_meta);
  LibraryBeside beside(meta);
  beside.copy_shipped_assets();
  std::string output;
  EXPECT_EQ(run_pivane_with(beside, {"ptx", ptx.string()}, &output), 0) << output;
  EXPECT_EQ(output.find("SHA-256"), std::string::npos) << output;
}

}  // namespace
