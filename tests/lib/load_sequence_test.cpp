/*
 * Checks how loading an instruction-set folder fails and what it leaves registered, by running the
 * load sequence in the test process over temporary folders. Tests write a meta.json, mostly built
 * by element(), and run_load() turns the outcome into one string, from which position_of and
 * detail_of pick the reported place and file. Smaller tests cover the helpers behind it: message
 * form, path cutting, folder lookup and tool process names. The PTX sets live in a map shared by
 * the whole process, so what one load registers is still there for later tests. A check that
 * depends on the process name runs in a forked child.
 */
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "common/base/exception.h"
#include "fenn/cuda_impl/assemble/load_failure.h"
#include "fenn/cuda_impl/assemble/ptx/instruction_set_ptx.h"
#include "fenn/cuda_impl/kernel/kernel_def_cuda_ptx.h"
#include "fenn/cuda_impl/lib/fenn_lib.h"
#include "lib/lib_fixture.h"

namespace {

using pv_lib_test::detail_of;
using pv_lib_test::position_of;
namespace fs = std::filesystem;

// Cases append the reported number as decimal text, so 98 gives "/src/fenn/cuda_impl/lib:98". The
// numbers are part of the expected messages and have to move together with the positions the load
// reports.
const std::string kEntry = "/src/fenn/cuda_impl/lib:";

// What a load sequence over `dir` throws: a PVException's message, "json: " and the JSON
// library's message for its errors, or "" when it succeeds.
std::string run_load(const fs::path& dir) {
  // The PVException handler stands first so that its message comes back without the "json: "
  // prefix, which marks the other errors. An exception of neither kind leaves the function and
  // fails the test.
  try {
    __pv_run_load_sequence(dir.string());
  } catch (const PVException& error) {
    return error.what();
  } catch (const std::exception& error) {
    return std::string("json: ") + error.what();
  }
  return "";
}

// extra: more members, each after ", ".
std::string element(const std::string& arch, const std::string& file, const std::string& type,
                    const std::string& metadata = "{}", const std::string& extra = "") {
  // The arguments go in as raw JSON text, so a string value has to bring its own quotes: "\"90\""
  // yields the string "90", while "90" yields a number. That is how the cases produce members of
  // the wrong type.
  return R"({"arch_version": )" + arch + R"(, "file": )" + file + R"(, "type": )" + type +
         R"(, "metadata": )" + metadata + extra + "}";
}

TEST(LoadFailure, MessageForm) {
  const std::string message = __pv_load_failure_message(kPVEntrySource, 98, "dir/x.pbx");
  const std::string head =
      "failure occurs in libpivane_fenn.so\n  - position: /src/fenn/cuda_impl/lib:98\n  - metadata: dir/x.pbx\n"
      "please try to reinstall Pivane, or open a issue at ";
  // Only the fixed head is compared. What follows it is the address, and the next check merely
  // asks that there is some text.
  EXPECT_EQ(message.substr(0, head.size()), head);
  EXPECT_GT(message.size(), head.size()) << "the issue-tracker address is missing";
}

TEST(LoadFailure, RelativePathCutsOnlyTheBuildRoot) {
  const std::string root(__pv_build_root());
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(__pv_relative_path(root + "/src/fenn/cuda_impl/lib"), "/src/fenn/cuda_impl/lib");
  EXPECT_EQ(__pv_relative_path("/elsewhere/src/a.cpp"), "/elsewhere/src/a.cpp");
  // The root without its last character is a prefix of the root, not the other way round, so
  // nothing may be cut from it.
  EXPECT_EQ(__pv_relative_path(root.substr(0, root.size() - 1)), root.substr(0, root.size() - 1));
  EXPECT_EQ(__pv_relative_path("src/a.cpp"), "src/a.cpp");
}

TEST(InstructionSetDirectory, BesideTheLibraryFile) {
  EXPECT_EQ(__pv_instruction_set_directory_of("/opt/pv/lib/libpivane_fenn_cuda_x86_64.so"), "/opt/pv/lib/assets/cuda");
  EXPECT_EQ(__pv_instruction_set_directory_of("./libpivane_fenn_cuda_x86_64.so"), "./assets/cuda");
  // A bare file name has no folder part, so the result is relative and has no leading "./", unlike
  // the case above.
  EXPECT_EQ(__pv_instruction_set_directory_of("libpivane_fenn_cuda_x86_64.so"), "assets/cuda");
  EXPECT_EQ(__pv_instruction_set_directory_of(nullptr), "/usr/share/pivane/cuda");
  // Linked into this test program, the entry finds the program's own folder.
  const fs::path dir = get_instruction_set_directory();
  EXPECT_EQ(dir.filename(), "cuda");
  // Going up twice from assets/cuda gives the folder of the program. equivalent() compares the
  // files themselves rather than the spelling, so a relative or linked path to the same folder
  // passes too.
  EXPECT_TRUE(fs::equivalent(dir.parent_path().parent_path(), fs::read_symlink("/proc/self/exe").parent_path()));
}

TEST(ToolProcesses, ListedNamesOnly) {
  for (const char* name : {"ptxas", "nvcc", "g++", "sh", "bash", "htop", "cudafe++", "ldconfig"}) {
    EXPECT_TRUE(__pv_is_tool_process(name)) << name;
  }
  // Near misses show that the whole name has to match, with case and trailing blanks counting:
  // "bash5" is not "bash", and "ptxas " is not "ptxas".
  for (const char* name : {"bash5", "python3", "", "SH", "ptxas ", "myapp"}) {
    EXPECT_FALSE(__pv_is_tool_process(name)) << name;
  }
}

// Runs the load sequence in a child renamed to `name`; 0 when it returned, 3 when it threw.
int load_in_process_named(const char* name, const fs::path& dir) {
  // The rename and whatever the load registers stay in the child, so the test process keeps its
  // name and its maps.
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_NAME, name, 0, 0, 0);
    int status = 0;
    try {
      __pv_run_load_sequence(dir.string());
    } catch (...) {
      status = 3;
    }
    // _exit skips the exit handlers and destructors copied from the parent, so the child neither
    // removes the parent's temporary folder nor flushes its buffered output a second time.
    _exit(status);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which matches neither expected value. The same holds if
  // waitpid fails, as the initial -1 does not read as a normal exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ToolProcesses, ShellLoadsNothingOtherNamesLoad) {
  pv_test::TempDir dir;
  pv_test::write_file(dir / "meta.json", std::string("{}"));  // any load attempt fails
  // Both names get the same folder. The 3 from "bash5" proves that loading it throws, so the 0
  // from "sh" means that the load was skipped.
  EXPECT_EQ(load_in_process_named("sh", dir.path()), 0);
  EXPECT_EQ(load_in_process_named("bash5", dir.path()), 3);
}

// One meta.json and the place where loading it has to stop. Two values are special: "<fifo>" as
// meta makes meta.json a FIFO, and "*" as detail leaves the detail unchecked, for parse errors.
struct MetaCase {
  const char* name;
  std::string meta;  // empty: no meta.json at all
  int line;          // 0: no PVException expected
  std::string detail;  // "@" stands for the folder
};

// Used on both the meta text and the expected detail. With the folder /tmp/d, the file "@/present"
// becomes "/tmp/d/present", and the detail "@/@/present" becomes "/tmp/d//tmp/d/present": an
// absolute name is still appended to the folder.
std::string with_dir(std::string text, const fs::path& dir) {
  for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    text.replace(at, 1, dir.string());
  }
  return text;
}

TEST(LoadSequence, MetaJsonCases) {
  // The cases also pin the order of the checks. A missing file is reported at 98 even when its
  // type is unknown, while an unknown type with its file present is passed over silently. The text
  // with a NUL gives its length, 10, because a plain C string would end after "[]". The 1 MB case
  // holds 1048576 letters inside its JSON, so the whole file is just over the limit.
  const std::vector<MetaCase> cases = {
      {"missing meta.json", "", 60, "@/meta.json"},
      {"not JSON", "[1,", 71, "*"},
      {"a NUL and garbage after the array", std::string("[]\0garbage", 10), 71, "@/meta.json: holds a NUL byte"},
      {"comments are not allowed", "// note\n[]", 71, "*"},
      {"object root", "{}", 74, "@/meta.json"},
      {"empty array", "[]", 0, ""},
      {"element that is no object", "[1]", 85, "@/meta.json"},
      {"element without metadata", R"([{"arch_version": "90", "file": "x", "type": "isa_sass"}])", 85, "@/meta.json"},
      {"arch_version not a string", "[" + element("90", "\"present\"", "\"isa_sass\"") + "]", 88, "@/meta.json"},
      {"file not a string", "[" + element("\"90\"", "7", "\"isa_sass\"") + "]", 91, "@/meta.json"},
      {"unknown type, file present", "[" + element("\"90\"", "\"present\"", "\"isa_foo\"") + "]", 0, ""},
      {"unknown type, file missing", "[" + element("\"90\"", "\"absent\"", "\"isa_foo\"") + "]", 98, "@/absent"},
      {"file outside the folder", "[" + element("\"90\"", "\"../outside\"", "\"isa_foo\"") + "]", 98, "@/../outside"},
      {"absolute file", "[" + element("\"90\"", "\"@/present\"", "\"isa_foo\"") + "]", 98, "@/@/present"},
      {"meta.json is a FIFO", "<fifo>", 66, "@/meta.json"},
      {"metadata nested 100000 deep",
       "[" + element("\"9.0\"", "\"present\"", "\"isa_ptx\"", std::string(100000, '[') + std::string(100000, ']')) +
           "]",
       71, "meta.json nests deeper than 64 levels"},
      // Refused before it is read or parsed: a 300 MB meta.json kept the load busy past a minute.
      {"meta.json over 1 MB",
       "[" + element("\"90\"", "\"present\"", "\"isa_foo\"", "{\"note\": \"" + std::string(1 << 20, 'x') + "\"}") + "]",
       66, "@/meta.json: larger than 1048576 bytes, the most a meta.json holds"},
      {"arch_version of 64 KB", "[" + element("\"" + std::string(1 << 16, '9') + "\"", "\"present\"", "\"isa_ptx\"") + "]",
       88, "@/meta.json"},
      {"PTX table is a FIFO", "[" + element("\"97.1\"", "\"fifo\"", "\"isa_ptx\"") + "]", 155, "@/fifo"},
      // A table listed without a digest is loaded at once; with one, it is read and hashed.
      {"PTX table without a digest that is no table", "[" + element("\"97.2\"", "\"present\"", "\"isa_ptx\"") + "]",
       155, "@/present"},
      {"PTX table whose digest differs",
       "[" + element("\"97.3\"", "\"present\"", "\"isa_ptx\"", "{}", ", \"sha256\": \"" + std::string(64, '0') + "\"") +
           "]",
       155, "@/present"},
      {"PTX table digest that is no text",
       "[" + element("\"97.4\"", "\"present\"", "\"isa_ptx\"", "{}", ", \"sha256\": 7") + "]", 155, "@/present"},
      {"sass architecture without a key", "[" + element("\"75\"", "\"present\"", "\"isa_sass\"") + "]", 103, "75"},
      {"third element fails",
       "[" + element("\"90\"", "\"present\"", "\"isa_foo\"") + "," + element("\"91\"", "\"present\"", "\"other\"") + "," +
           element("\"90\"", "\"gone\"", "\"isa_foo\"") + "]",
       98, "@/gone"},
  };
  for (const MetaCase& c : cases) {
    SCOPED_TRACE(c.name);
    pv_test::TempDir dir;
    // Exists but is neither an archive nor JSON, so an element naming it gets past the file check
    // and can only fail in a later step.
    pv_test::write_file(dir / "present", std::string("not an archive"));
    // Written next to the folder so that "../outside" does exist: the failure at 98 then comes
    // from where the file lies, not from its absence.
    pv_test::write_file(dir.path().parent_path() / "outside", std::string("x"));
    // Nobody writes to this FIFO, so a load that opened it for a plain blocking read would hang
    // instead of reporting 155.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    if (c.meta == "<fifo>") {
      ASSERT_EQ(mkfifo((dir / "meta.json").c_str(), 0600), 0);
    } else if (!c.meta.empty()) {
      pv_test::write_file(dir / "meta.json", with_dir(c.meta, dir.path()));
    }
    testing::internal::CaptureStderr();
    const std::string message = run_load(dir.path());
    // The capture ends before the checks, so that the early continue below cannot leave it running
    // into the next case.
    const std::string reports = testing::internal::GetCapturedStderr();
    if (c.line == 0) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(reports, "");
      continue;
    }
    EXPECT_EQ(position_of(message), kEntry + std::to_string(c.line)) << message;
    if (c.detail != "*") {
      EXPECT_EQ(detail_of(message), with_dir(c.detail, dir.path()));
    }
  }
}

TEST(LoadSequence, TypeErrorsOfTheJsonLibraryPassThrough) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {element("\"90\"", "\"present\"", "3"), "type must be string, but is number"},
      {element("\"9.0\"", "\"present\"", "\"isa_ptx\"", "[]"), "type must be object, but is array"},
  };
  // These errors carry no position of the loader. The same "[]" as metadata is a type error for
  // isa_ptx here, but is refused at 122 for isa_sass in the size cases below.
  for (const auto& [meta_element, text] : cases) {
    SCOPED_TRACE(text);
    pv_test::TempDir dir;
    pv_test::write_file(dir / "present", std::string("{}"));
    pv_test::write_file(dir / "meta.json", "[" + meta_element + "]");
    const std::string message = run_load(dir.path());
    EXPECT_EQ(message.rfind("json: ", 0), 0u) << message;
    EXPECT_NE(message.find("[json.exception.type_error.302] " + text), std::string::npos) << message;
  }
}

// "ok" promises only that the size was accepted; the load may still fail for another reason.
struct SizeCase {
  std::string metadata;
  std::string outcome;  // "122", "json" or "ok"
};

TEST(LoadSequence, InstructionSizeIsCheckedAfterTheArchiveIsRead) {
  pv_test::TempDir dir;
  // The archive has no members, so nothing here depends on decoding instructions.
  pv_lib_test::pack_archive("90", dir / "sm_90.pbx", {});
  // 16 is the only size accepted, also when written 16.0. 4294967312 is 2^32 + 16 and would become
  // 16 if cut to 32 bits, as 16.9 would if its fraction were dropped.
  const std::vector<SizeCase> cases = {
      {"{}", "122"},
      {"[]", "122"},
      {R"({"instruction_size": 0})", "122"},
      {R"({"instruction_size": 8})", "122"},
      {R"({"instruction_size": true})", "122"},
      {R"({"instruction_size": -3.5})", "122"},
      {R"({"instruction_size": 1e12})", "122"},
      // Values a wrapping or truncating conversion would have taken, and a width the decoder
      // does not read.
      {R"({"instruction_size": -1})", "122"},
      {R"({"instruction_size": 4294967312})", "122"},
      {R"({"instruction_size": 16.9})", "122"},
      {R"({"instruction_size": 32})", "122"},
      {R"({"instruction_size": "16"})", "json"},
      {R"({"instruction_size": 16.0})", "ok"},
      {R"({"instruction_size": 16})", "ok"},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.metadata);
    pv_test::write_file(dir / "meta.json", "[" + element("\"90\"", "\"sm_90.pbx\"", "\"isa_sass\"", c.metadata) + "]");
    testing::internal::CaptureStderr();
    const std::string message = run_load(dir.path());
    testing::internal::GetCapturedStderr();
    if (c.outcome == "122") {
      EXPECT_EQ(position_of(message), kEntry + "122") << message;
      EXPECT_EQ(detail_of(message), (dir / "meta.json").string());
    } else if (c.outcome == "json") {
      EXPECT_NE(message.find("type must be number, but is string"), std::string::npos) << message;
    } else {
      EXPECT_EQ(position_of(message).find(kEntry + "122"), std::string::npos) << message;
    }
  }
}

TEST(LoadSequence, ArchiveFailuresPassThrough) {
  pv_test::TempDir dir;
  pv_test::write_file(dir / "bad.pbx", std::string("PBX2 is not the magic"));
  // The size is a valid 16, so the archive is the only thing wrong. The position expected below is
  // that of the archive reader, not of kEntry, because its exception arrives unchanged.
  pv_test::write_file(dir / "meta.json",
                      "[" + element("\"90\"", "\"bad.pbx\"", "\"isa_sass\"", R"({"instruction_size": 16})") + "]");
  const std::string message = run_load(dir.path());
  EXPECT_EQ(position_of(message), "/src/fenn/cuda_impl/assemble/load_instruction_set:86") << message;
}

TEST(LoadSequence, SecondRunKeepsPtxDefinitionsOnce) {
  pv_test::TempDir dir;
  pv_test::write_file(dir / "ptx.json", std::string(R"([{"name": "RET", "asm": "ret;"}, {"name": "EXIT", "asm": "exit;"}])"));
  pv_test::write_file(dir / "meta.json", "[" + element("\"99.7\"", "\"ptx.json\"", "\"isa_ptx\"", R"({"k": 1})") + "]");
  ASSERT_EQ(run_load(dir.path()), "");
  // A reference to the live map, so the checks after the second run see what that run did to it.
  auto& sets = PVKernelDef_CUDA_PTX::get_instruction_set_ptx_map();
  ASSERT_EQ(sets.count("99.7"), 1u);
  PVInstructionSet_PTX* set = sets.at("99.7");
  // Parsing can be put off until a table is needed, so the definitions are counted only after
  // pending tables are loaded.
  set->load_pending_tables();
  const size_t loaded = set->list_instruction_defs.size();
  EXPECT_EQ(loaded, 2u);
  ASSERT_EQ(run_load(dir.path()), "");
  // The same pointer means the second run kept the set instead of replacing it. Had it added the
  // table again, the count below would be 4 instead of 2.
  EXPECT_EQ(sets.at("99.7"), set);
  set->load_pending_tables();
  EXPECT_EQ(set->list_instruction_defs.size(), loaded);
  EXPECT_EQ(set->arch_metadata.at("k"), 1);
}

}  // namespace
