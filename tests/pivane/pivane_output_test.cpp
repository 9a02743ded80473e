// Files pivane writes where the user names them (-o, the export folder): a new file renamed over
// a regular one, never through a link, into a FIFO or device, nor by deleting what is there. And
// its standard output: a listing that does not reach its reader is a failure.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pivane_kit.h"

namespace {

namespace fs = std::filesystem;
using pivane_kit::run_pivane;

// The commands that write one file: each given the output path.
struct writer_t {
  const char* name;
  std::function<std::vector<std::string>(const std::string& out)> args;
};

std::vector<writer_t> writers() {
  const std::string cubin = pivane_kit::kernels_cubin().string();
  const std::string ptx = pivane_kit::kernels_ptx().string();
  return {
      {"instrument -o",
       [cubin](const std::string& out) {
         return std::vector<std::string>{"instrument", cubin, "--kernel", "scale", "--task", "count_control_flow",
                                         "-o", out};
       }},
      {"ptx --jit -o",
       [ptx](const std::string& out) { return std::vector<std::string>{"ptx", ptx, "--jit", "90", "-o", out}; }},
  };
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// What may be planted at the output's name: each must be refused with exit status 1, be found
// afterwards as it was, and nothing else may appear beside it.
struct planted_t {
  const char* what;
  std::function<void(const fs::path& at, const fs::path& victim)> plant;
  fs::file_type type;
};

const planted_t kPlanted[] = {
    {"a link to a file", [](const fs::path& at, const fs::path& victim) { fs::create_symlink(victim, at); },
     fs::file_type::symlink},
    {"a dangling link", [](const fs::path& at, const fs::path&) { fs::create_symlink("nowhere", at); },
     fs::file_type::symlink},
    {"a FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); },
     fs::file_type::fifo},
    {"a folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, fs::file_type::directory},
};

TEST(PivaneOutput, ANameHoldingNoRegularFileIsRefusedAndLeftAsItIs) {
  for (const writer_t& writer : writers()) {
    for (const planted_t& planted : kPlanted) {
      SCOPED_TRACE(std::string(writer.name) + ", " + planted.what);
      pv_test::TempDir dir;
      const fs::path victim = dir / "victim";
      pv_test::write_file(victim, std::string("precious"));
      const fs::path out = dir / "out.cubin";
      planted.plant(out, victim);
      const std::vector<std::string> before = names_in(dir.path());
      std::string stdout_text, err;
      EXPECT_EQ(run_pivane(writer.args(out.string()), stdout_text, err, dir / "tmp", 60), 1) << err;
      EXPECT_NE(err.find(out.string() + " is not a regular file"), std::string::npos) << err;
      EXPECT_EQ(fs::symlink_status(out).type(), planted.type);
      EXPECT_EQ(pv_test::read_text(victim), "precious");
      fs::remove_all(dir / "tmp");
      EXPECT_EQ(names_in(dir.path()), before);
    }
  }
}

// An existing file is replaced by a new one (mode 0600), never written in place: a second name
// of the old file keeps the old bytes.
TEST(PivaneOutput, AnExistingFileIsReplacedNotOverwritten) {
  for (const writer_t& writer : writers()) {
    SCOPED_TRACE(writer.name);
    pv_test::TempDir dir;
    const fs::path out = dir / "out.cubin";
    pv_test::write_file(out, std::string("old"));
    fs::permissions(out, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::others_read);
    fs::create_hard_link(out, dir / "second_name");
    std::string stdout_text, err;
    ASSERT_EQ(run_pivane(writer.args(out.string()), stdout_text, err, dir / "tmp", 60), 0) << err;
    EXPECT_EQ(pv_test::read_text(dir / "second_name"), "old");
    const std::vector<uint8_t> written = pv_test::read_file(out);
    ASSERT_GE(written.size(), 4u);
    EXPECT_EQ(std::string(written.begin(), written.begin() + 4), "\x7f" "ELF");
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    fs::remove_all(dir / "tmp");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"out.cubin", "second_name"}));
  }
}

// A name of the longest length a folder takes is written: the temporary beside it is short. A
// write that fails says why, also when only errors are shown.
TEST(PivaneOutput, TheLongestNamesAreWrittenAndAFailureSaysWhy) {
  for (const writer_t& writer : writers()) {
    SCOPED_TRACE(writer.name);
    pv_test::TempDir dir;
    const fs::path longest = dir / std::string(255, 'o');
    std::string out, err;
    EXPECT_EQ(run_pivane(writer.args(longest.string()), out, err, dir / "tmp", 60), 0) << err;
    EXPECT_TRUE(fs::is_regular_file(longest));
    std::vector<std::string> args = writer.args((dir / "missing" / "out.cubin").string());
    args.insert(args.begin(), "-q");
    EXPECT_EQ(run_pivane(args, out, err, dir / "tmp", 60), 1);
    EXPECT_NE(err.find("cannot write " + (dir / "missing" / "out.cubin").string() +
                       ": the folder does not open: No such file or directory"),
              std::string::npos)
        << err;
  }
}

// What a killed run left behind (its temporary beside the output, its ptxas files in the private
// folder) is removed by the next run; the files of a process that still runs are not, nor a
// user's files whose names merely begin as a temporary's do.
TEST(PivaneOutput, TheTemporariesOfKilledRunsAreRemovedByTheNext) {
  pv_test::TempDir dir;
  const fs::path private_folder = dir / "tmp" / "pivane";
  const fs::path export_folder = dir / "exported";
  fs::create_directories(private_folder);
  fs::create_directories(export_folder);
  fs::permissions(private_folder, fs::perms::owner_all);
  const std::string ended = std::to_string(pv_test::ended_process_id());
  const std::string running = std::to_string(getpid());
  const std::vector<std::string> users_files = {".pivane_" + ended + "_important-notes.txt",
                                                ".pivane_" + ended + "_abcdef.bak"};
  const std::vector<std::string> users_jit_files = {"pv_jit_" + ended + "_important-notes.ptx",
                                                    "pv_jit_" + ended + "_abcdef.ptx.bak",
                                                    "pv_jit_" + ended + "_abcdef"};
  std::vector<fs::path> planted = {dir / (".pivane_" + ended + "_abcdef"),
                                   dir / (".pivane_" + running + "_abcdef"),
                                   export_folder / (".pivane_" + ended + "_abcdef"),
                                   private_folder / ("pv_jit_" + ended + "_abcdef.ptx"),
                                   private_folder / ("pv_jit_" + ended + "_abcdef.cubin"),
                                   private_folder / ("pv_jit_" + running + "_abcdef.ptx")};
  for (const std::string& name : users_files) {
    planted.push_back(dir / name);
    planted.push_back(export_folder / name);
  }
  for (const std::string& name : users_jit_files) planted.push_back(private_folder / name);
  for (const fs::path& file : planted) pv_test::write_file(file, std::string("left"));
  std::string out, err;
  ASSERT_EQ(run_pivane({"ptx", pivane_kit::kernels_ptx().string(), "--jit", "90", "-o", (dir / "out.cubin").string()},
                       out, err, dir / "tmp", 60),
            0)
      << err;
  ASSERT_EQ(run_pivane({"export", "--kernel", "scale", "--content", "cfg", pivane_kit::kernels_cubin().string(),
                        export_folder.string()},
                       out, err, dir / "tmp", 60),
            0)
      << err;
  std::vector<std::string> expected = users_files;
  expected.insert(expected.end(), {".pivane_" + running + "_abcdef", "exported", "out.cubin", "tmp"});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path()), expected);
  std::vector<std::string> exported = names_in(export_folder);
  for (const std::string& name : users_files) {
    EXPECT_NE(std::find(exported.begin(), exported.end(), name), exported.end()) << name;
  }
  EXPECT_EQ(std::find(exported.begin(), exported.end(), ".pivane_" + ended + "_abcdef"), exported.end());
  expected = users_jit_files;
  expected.push_back("pv_jit_" + running + "_abcdef.ptx");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(private_folder), expected);
}

// Standard output made by a shell text that runs "$0" "$@" (pivane and its arguments) with its
// standard output redirected; standard error in err. The exit status, -1 for a signal.
int run_pivane_into(const std::string& sink, const std::vector<std::string>& args, std::string& err) {
  pv_test::TempDir captured;
  std::vector<std::string> argv = {"/bin/sh", "-c", sink + " 2>\"" + (captured / "err").string() + "\"",
                                   pv_test::pivane_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  const int status = pv_test::run(argv);
  err = pv_test::read_text(captured / "err");
  return status;
}

// A file system with no room left: a small tmpfs of a mount namespace of our own, filled, where
// the system lets any user make one; else a file at the size limit the process may write (its
// signal ignored, so that a write past it fails with EFBIG as a full disk's fails with ENOSPC).
struct full_file_system_t {
  std::string sink;
  int error;
};

full_file_system_t full_file_system(const fs::path& dir) {
  const std::string at = (dir / "full").string();
  fs::create_directory(at);
  if (pv_test::run({"unshare", "-rm", "mount", "-t", "tmpfs", "-o", "size=16k", "none", at}) == 0) {
    return {"exec unshare -rm sh -c 'mount -t tmpfs -o size=16k none \"$0\" || exit 125; cat /dev/zero >\"$0/fill\" "
            "2>/dev/null; exec \"$@\" >\"$0/out\"' \"" + at + "\" \"$0\" \"$@\"",
            ENOSPC};
  }
  return {"trap '' XFSZ; ulimit -f 32; cat /dev/zero >\"" + at + "/out\" 2>/dev/null; exec \"$0\" \"$@\" >>\"" +
              at + "/out\"",
          EFBIG};
}

// Every command that prints: whatever keeps its output from the reader makes it fail, with the
// reason, and a reader that closed the pipe ends it without a word.
TEST(PivaneStandardOutput, AListingThatCannotBeWrittenIsAFailure) {
  const std::string cubin = pivane_kit::kernels_cubin().string();
  const std::string ptx = pivane_kit::kernels_ptx().string();
  pv_test::TempDir dir;
  const std::vector<std::vector<std::string>> commands = {
      {"--help"},
      {"disasm", cubin},
      {"disasm", "--json", cubin},
      {"cfg", cubin},
      {"cfg", "--json", cubin},
      {"ptx", ptx},
      {"ptx", "--json", ptx},
      {"instrument", cubin, "--kernel", "scale", "--task", "count_control_flow", "--dry-run"},
      {"instrument", cubin, "--kernel", "scale", "--task", "count_control_flow", "-o", (dir / "o.cubin").string()},
  };
  const full_file_system_t full = full_file_system(dir.path());
  // A pipe whose reader is gone before pivane writes: a FIFO opened for reading and writing, then
  // for writing, and its reading end closed.
  const std::string closed_pipe = "mkfifo \"" + (dir / "fifo").string() + "\"; exec 3<>\"" + (dir / "fifo").string() +
                                  "\" 4>\"" + (dir / "fifo").string() + "\" 3<&-; ";
  const std::string limited = "\"" + (dir / "limited").string() + "\"";
  struct sink_t {
    std::string what;
    std::string script;
    int status;  // -1: ended by a signal
    std::string message;
  };
  const sink_t sinks[] = {
      {"/dev/full", "exec \"$0\" \"$@\" >/dev/full", 1, std::string("pivane: standard output: ") + strerror(ENOSPC)},
      {"a full file system", full.sink, 1, std::string("pivane: standard output: ") + strerror(full.error)},
      // SIGXFSZ left at its default: it used to end pivane without a word.
      {"a file at its size limit",
       "ulimit -f 32; (trap '' XFSZ; cat /dev/zero >" + limited + ") 2>/dev/null; exec \"$0\" \"$@\" >>" + limited,
       1, std::string("pivane: standard output: ") + strerror(EFBIG)},
      {"a pipe whose reader closed it", closed_pipe + "exec \"$0\" \"$@\" >&4 4>&-", -1, ""},
      {"a pipe whose reader closed it, SIGPIPE ignored", closed_pipe + "trap '' PIPE; exec \"$0\" \"$@\" >&4 4>&-",
       1, ""},
  };
  for (const sink_t& sink : sinks) {
    for (const std::vector<std::string>& args : commands) {
      SCOPED_TRACE(sink.what + ": " + args[0] + " " + args.back());
      fs::remove(dir / "fifo");
      std::string err;
      EXPECT_EQ(run_pivane_into(sink.script, args, err), sink.status) << err;
      if (sink.message.empty()) {
        EXPECT_EQ(err, "");
      } else {
        EXPECT_NE(err.find(sink.message + "\n"), std::string::npos) << err;
      }
    }
  }
}

// A private folder that is refused (a link, a folder of another user) is what the user reads of
// a failed assembly, also when only errors are shown.
TEST(PivanePrivateFolder, ItsRefusalIsTheMessageAlsoWithErrorsOnly) {
  struct row_t {
    const char* what;
    std::function<void(const fs::path& at)> plant;
    const char* reason;
  };
  std::vector<row_t> rows = {
      {"a link to a folder of ours",
       [](const fs::path& at) {
         fs::create_directory(at.parent_path() / "elsewhere");
         fs::create_directory_symlink("elsewhere", at);
       },
       "not a folder or a link"},
  };
  // Only the superuser can give a folder to another user.
  if (geteuid() == 0) {
    rows.push_back({"a folder of another user",
                    [](const fs::path& at) {
                      fs::create_directory(at);
                      ASSERT_EQ(chown(at.c_str(), 4242, 4242), 0);
                    },
                    "owned by another user"});
  }
  for (const row_t& row : rows) {
    SCOPED_TRACE(row.what);
    pv_test::TempDir dir;
    fs::create_directory(dir / "tmp");
    row.plant(dir / "tmp" / "pivane");
    std::string out, err;
    EXPECT_EQ(run_pivane({"-q", "ptx", pivane_kit::kernels_ptx().string(), "--jit", "90", "-o",
                          (dir / "out.cubin").string()},
                         out, err, dir / "tmp", 60),
              1);
    EXPECT_NE(err.find("refused private folder: " + std::string(row.reason)), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir / "out.cubin"));
  }
}

// An empty folder name is refused as a usage error before anything is read or written: it used to
// put the files into the root folder.
TEST(PivaneExport, AnEmptyFolderNameIsAUsageError) {
  std::string out, err;
  EXPECT_EQ(run_pivane({"export", "--kernel", "scale", "--content", "cfg", pivane_kit::kernels_cubin().string(), ""},
                       out, err),
            2);
  EXPECT_NE(err.find("pivane export: the folder name is empty\nusage: pivane export "), std::string::npos) << err;
  for (const auto& entry : fs::directory_iterator("/")) {
    EXPECT_NE(entry.path().filename().string().rfind("cfg__", 0), 0u) << entry.path();
  }
}

// The export's file names are fixed and can be guessed: what is planted under them is refused.
TEST(PivaneExport, PlantedLinksAndFifosUnderTheFileNamesAreRefused) {
  const std::string cubin = pivane_kit::kernels_cubin().string();
  pv_test::TempDir first;
  std::string out, err;
  const std::vector<std::string> args = {"export", "--kernel", "scale", "--content", "instructions,cfg", cubin};
  std::vector<std::string> with_dir = args;
  with_dir.push_back(first.path().string());
  ASSERT_EQ(run_pivane(with_dir, out, err), 0) << err;
  const std::vector<std::string> names = names_in(first.path());
  ASSERT_EQ(names.size(), 2u);
  for (const planted_t& planted : kPlanted) {
    SCOPED_TRACE(planted.what);
    pv_test::TempDir dir;
    const fs::path victim = dir / "victim";
    pv_test::write_file(victim, std::string("precious"));
    for (const std::string& name : names) planted.plant(dir / name, victim);
    with_dir = args;
    with_dir.push_back(dir.path().string());
    EXPECT_EQ(run_pivane(with_dir, out, err, {}, 60), 1) << err;
    EXPECT_NE(err.find("not a regular file"), std::string::npos) << err;
    for (const std::string& name : names) EXPECT_EQ(fs::symlink_status(dir / name).type(), planted.type) << name;
    EXPECT_EQ(pv_test::read_text(victim), "precious");
    EXPECT_EQ(names_in(dir.path()).size(), names.size() + 1);
  }
}

// An export file past the size limit (ulimit -f, SIGXFSZ at its default) is a failed write like
// any other: the export fails with the reason, and nothing is left in the folder, not even a
// temporary. The signal used to end pivane without a word, its temporary left behind.
TEST(PivaneExport, AFilePastTheSizeLimitFailsAndLeavesNothing) {
  pv_test::TempDir dir;
  const fs::path folder = dir / "out";
  fs::create_directory(folder);
  // The limit holds for every file pivane writes; its messages go through a pipe.
  std::string output;
  EXPECT_EQ(pv_test::run({"env", "TMPDIR=" + (dir / "tmp").string(), "/bin/sh", "-c", "ulimit -f 1; exec \"$0\" \"$@\"",
                          pv_test::pivane_path(), "export", "--kernel", "scale", "--content", "instructions",
                          pivane_kit::kernels_cubin().string(), folder.string()},
                         &output),
            1)
      << output;
  EXPECT_NE(output.find("the write failed: File too large"), std::string::npos) << output;
  EXPECT_EQ(names_in(folder), std::vector<std::string>{});
}

}  // namespace
