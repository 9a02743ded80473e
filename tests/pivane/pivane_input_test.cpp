// What pivane reads: files that are no regular file, huge or foreign files, names that begin
// with '-', and names that are not UTF-8.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pivane_kit.h"

namespace {

namespace fs = std::filesystem;
using pivane_kit::run_pivane;

// Every command, with the arguments it takes besides its input file.
struct command_t {
  const char* name;
  std::vector<std::string> before;  // before the file
  std::vector<std::string> after;   // after the file
};

std::vector<command_t> commands(const fs::path& dir) {
  return {
      {"ptx", {"ptx"}, {}},
      {"disasm", {"disasm"}, {}},
      {"disasm --json", {"disasm", "--json"}, {}},
      {"cfg --json", {"cfg", "--json"}, {}},
      {"export", {"export"}, {dir.string()}},
      {"instrument",
       {"instrument", "--kernel", "scale", "--task", "count_control_flow", "-o", (dir / "o.cubin").string()},
       {}},
  };
}

std::vector<std::string> with_file(const command_t& command, const std::string& file) {
  std::vector<std::string> args = command.before;
  args.push_back(file);
  args.insert(args.end(), command.after.begin(), command.after.end());
  return args;
}

// A FIFO is never opened in a way that waits for a writer.
TEST(PivaneInput, EveryCommandRefusesWhatIsNoRegularFileWithoutBlocking) {
  pv_test::TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  for (const std::string& path : {(dir / "fifo").string(), dir.path().string(), std::string("/dev/zero")}) {
    for (const command_t& command : commands(dir.path())) {
      SCOPED_TRACE(path + ": " + command.name);
      std::string out, err;
      EXPECT_EQ(run_pivane(with_file(command, path), out, err, {}, 60), 2) << err;
      EXPECT_NE(err.find(path + " is not a regular file"), std::string::npos) << err;
    }
  }
}

// The input is opened once and read through the descriptor that was checked: a name swapped
// after the check is never read. The PTX and cubin commands used to open it again by name. The
// opens are counted by strace (inotify folds repeated opens into one event), where it runs.
TEST(PivaneInput, EveryCommandOpensItsInputOnce) {
  pv_test::TempDir dir;
  fs::copy_file(pivane_kit::kernels_cubin(), dir / "k.cubin");
  fs::copy_file(pivane_kit::kernels_ptx(), dir / "k.ptx");
  // LeakSanitizer cannot run under a tracer.
  const std::vector<std::string> strace = {"env", "TMPDIR=" + (dir / "tmp").string(), "ASAN_OPTIONS=detect_leaks=0",
                                           "strace", "-f", "-qq", "-s", "4096", "-e", "trace=open,openat,openat2",
                                           "-o", (dir / "opens").string()};
  if (pv_test::run({"strace", "-o", "/dev/null", "true"}) != 0) GTEST_SKIP() << "strace does not run here";
  std::vector<command_t> all = commands(dir.path());
  all.push_back({"ptx --jit", {"ptx"}, {"--jit", "90", "-o", (dir / "o.cubin").string()}});
  all.push_back({"cfg", {"cfg"}, {}});
  for (const command_t& command : all) {
    SCOPED_TRACE(command.name);
    const fs::path input = dir / (command.before.front() == "ptx" ? "k.ptx" : "k.cubin");
    std::vector<std::string> argv = strace;
    argv.push_back(pv_test::pivane_path());
    for (const std::string& arg : with_file(command, input.string())) argv.push_back(arg);
    std::string output;
    EXPECT_EQ(pv_test::run(argv, &output), 0) << output;
    std::istringstream opens(pv_test::read_text(dir / "opens"));
    int count = 0;
    for (std::string line; std::getline(opens, line);) {
      count += line.find('"' + input.string() + '"') != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(count, 1) << pv_test::read_text(dir / "opens");
  }
}

// A sparse file of gigabytes: refused from its size and first bytes, not read whole. Each row is
// a start written at the beginning of a 2 GiB file of zero bytes.
TEST(PivaneInput, HugeOrForeignFilesAreRefusedBeforeTheyAreRead) {
  const std::vector<uint8_t> cubin = pv_test::read_file(pivane_kit::kernels_cubin());
  const std::string ptx = pv_test::read_text(pivane_kit::kernels_ptx());
  const std::string header = ptx.substr(0, ptx.find(".visible"));
  struct row_t {
    const char* what;
    std::vector<uint8_t> start;
  };
  const row_t rows[] = {
      {"zero bytes only", {}},
      {"a PTX header", std::vector<uint8_t>(header.begin(), header.end())},
      {"a cubin", cubin},
  };
  pv_test::TempDir dir;
  const fs::path huge = dir / "huge";
  for (const row_t& row : rows) {
    pv_test::write_file(huge, row.start);
    ASSERT_EQ(truncate(huge.c_str(), off_t{2} << 30), 0);
    for (const command_t& command : commands(dir.path())) {
      SCOPED_TRACE(std::string(row.what) + ": " + command.name);
      std::string out, err;
      EXPECT_EQ(run_pivane(with_file(command, huge.string()), out, err, dir / "tmp", 60), 1) << err.substr(0, 2000);
      EXPECT_NE(err.find(huge.string()), std::string::npos) << err.substr(0, 2000);
    }
  }
  // After the PTX header, the zero byte that follows it is named.
  std::string out, err;
  pv_test::write_file(huge, std::vector<uint8_t>(header.begin(), header.end()));
  ASSERT_EQ(truncate(huge.c_str(), off_t{2} << 30), 0);
  EXPECT_EQ(run_pivane({"ptx", huge.string()}, out, err), 1);
  EXPECT_NE(err.find("is not a PTX module (a zero byte at offset " + std::to_string(header.size())), std::string::npos)
      << err;
  // A few zero bytes at the end pad a text taken from a fat binary.
  pv_test::write_file(huge, ptx + std::string(8, '\0'));
  EXPECT_EQ(run_pivane({"ptx", huge.string()}, out, err), 0) << err;
}

// A program or library without fat binaries (here pivane itself) holds no GPU code: one message
// says so, also under -q, and the status is 1. It used to be taken for a cubin of "sm_0", and -q
// dropped the report its message pointed to.
TEST(PivaneInput, AFileWithoutGpuCodeGetsOneMessageThatSaysSo) {
  pv_test::TempDir dir;
  const std::string program = pv_test::pivane_path();
  for (const command_t& command : commands(dir.path())) {
    if (std::string(command.name) == "ptx") continue;
    for (const bool quiet : {false, true}) {
      SCOPED_TRACE(std::string(command.name) + (quiet ? " -q" : ""));
      std::vector<std::string> args = with_file(command, program);
      if (quiet) args.insert(args.begin(), "-q");
      std::string out, err;
      EXPECT_EQ(run_pivane(args, out, err, dir / "tmp", 60), 1) << err;
      EXPECT_EQ(err, "pivane: " + program + " holds no GPU code (an ELF file for another processor, without fat binaries)\n");
    }
  }
}

// A file whose name begins with '-' is named after "--"; an argument that is not understood is
// named on standard error before the usage.
TEST(PivaneArguments, DashDashEndsTheOptionsAndTheArgumentNotUnderstoodIsNamed) {
  pv_test::TempDir dir;
  const fs::path cubin = dir / "-k.cubin";
  fs::copy_file(pivane_kit::kernels_cubin(), cubin);
  const fs::path ptx = dir / "-k.ptx";
  fs::copy_file(pivane_kit::kernels_ptx(), ptx);
  const fs::path exported = dir / "exported";
  fs::create_directory(exported);
  struct row_t {
    std::vector<std::string> args;  // with "--" before the file
    size_t file;                    // the file's position among args, "--" left out
  };
  const std::string c = cubin.filename().string();
  const row_t rows[] = {
      {{"ptx", "--", ptx.filename().string()}, 1},
      {{"disasm", "--json", "--", c}, 2},
      {{"cfg", "--kernel", "scale", "--", c}, 3},
      {{"export", "--content", "cfg", "--", c, exported.string()}, 3},
      {{"instrument", "--kernel", "scale", "--task", "count_control_flow", "--dry-run", "--", c}, 6},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.args.front());
    std::vector<std::string> args;
    for (const std::string& arg : row.args) args.push_back(arg.rfind("-k.", 0) == 0 ? (dir / arg).string() : arg);
    std::string out, err;
    EXPECT_EQ(run_pivane(args, out, err), 0) << err;
    // Without "--" the name is taken for an option, and said to be one not understood.
    args.erase(std::find(args.begin(), args.end(), "--"));
    const std::string file = args[row.file];
    args[row.file] = file.substr(file.rfind('/') + 1);
    EXPECT_EQ(run_pivane(args, out, err), 2);
    EXPECT_NE(err.find("pivane " + row.args.front() + ": argument not understood: " + args[row.file]),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("usage: pivane " + row.args.front()), std::string::npos) << err;
  }
}

// A kernel name with a byte that is not UTF-8 comes out in one form in every JSON text, pivane's
// listings and the library's export files alike: the byte replaced by U+FFFD. The CFG listing
// used to end the process on it, and the listings used to write "\\xff" where the files wrote
// U+FFFD.
TEST(PivaneJson, NamesThatAreNotUtf8ReadAlikeInEveryJsonText) {
  std::vector<uint8_t> cubin = pv_test::read_file(pivane_kit::kernels_cubin());
  // "scale" becomes "sc\xffle" everywhere: symbol and section names agree.
  const std::string name = "scale";
  for (auto at = std::search(cubin.begin(), cubin.end(), name.begin(), name.end()); at != cubin.end();
       at = std::search(at + 1, cubin.end(), name.begin(), name.end())) {
    at[2] = 0xff;
  }
  pv_test::TempDir dir;
  pv_test::write_file(dir / "names.cubin", cubin);
  const std::vector<std::string> expected = {"count", "sc\xEF\xBF\xBDle"};
  for (const std::string command : {"disasm", "cfg"}) {
    SCOPED_TRACE(command);
    std::string out, err;
    ASSERT_EQ(run_pivane({command, "--json", (dir / "names.cubin").string()}, out, err), 0) << err;
    const nlohmann::json listing = nlohmann::json::parse(out, nullptr, false);
    ASSERT_TRUE(listing.is_array()) << out;
    std::vector<std::string> names;
    const char* key = command == "cfg" ? "mangled_prototype" : "kernel";
    for (const auto& kernel : listing) names.push_back(kernel.value(key, ""));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
  }
  fs::create_directory(dir / "exported");
  std::string out, err;
  ASSERT_EQ(run_pivane({"export", "--content", "instructions", (dir / "names.cubin").string(),
                        (dir / "exported").string()},
                       out, err),
            0)
      << err;
  std::vector<std::string> names;
  for (const auto& file : fs::directory_iterator(dir / "exported")) {
    const nlohmann::json exported = nlohmann::json::parse(pv_test::read_text(file.path()), nullptr, false);
    ASSERT_TRUE(exported.is_object()) << file.path();
    names.push_back(exported.value("mangled_prototype", ""));
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, expected);
}

// A kernel name holding control characters reaches no terminal as they are: the listings, pivane's
// messages and the library's reports write "\n" and "\x1b" for them, as the JSON texts do.
TEST(PivaneText, ControlCharactersOfNamesAreEscapedInListingsAndMessages) {
  std::vector<uint8_t> cubin = pv_test::read_file(pivane_kit::kernels_cubin());
  // "scale" becomes "s\n\x1ble" and "count" "c\x1bunt" everywhere: symbol and section names agree.
  const auto rename = [&cubin](const std::string& name, const std::vector<std::pair<size_t, uint8_t>>& edits) {
    for (auto at = std::search(cubin.begin(), cubin.end(), name.begin(), name.end()); at != cubin.end();
         at = std::search(at + 1, cubin.end(), name.begin(), name.end())) {
      for (const auto& [offset, byte] : edits) at[static_cast<long>(offset)] = byte;
    }
  };
  rename("scale", {{1, '\n'}, {2, 0x1b}});
  rename("count", {{1, 0x1b}});
  // The second kernel cannot be read: its text section is empty.
  pivane_kit::set_section_size(cubin, pivane_kit::section(cubin, ".text.c\x1bunt"), 0);
  pv_test::TempDir dir;
  pv_test::write_file(dir / "names.cubin", cubin);
  struct row_t {
    std::vector<std::string> args;
    std::string listed;  // in standard output
  };
  const row_t rows[] = {
      {{"disasm"}, ".text.s\\n\\x1ble  (sm_90"},
      {{"cfg"}, "kernel s\\n\\x1ble  ("},
      {{"instrument", "--kernel", "s\n\x1ble", "--task", "count_control_flow", "--dry-run"}, "kernel s\\n\\x1ble: "},
  };
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.args.front());
    std::vector<std::string> args = row.args;
    args.insert(args.begin() + 1, (dir / "names.cubin").string());
    std::string out, err;
    EXPECT_EQ(run_pivane(args, out, err), 1) << err;
    EXPECT_NE(out.find(row.listed), std::string::npos) << out.substr(0, 2000);
    EXPECT_NE(err.find("kernel c\\x1bunt cannot be read"), std::string::npos) << err;
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  }
}

}  // namespace
