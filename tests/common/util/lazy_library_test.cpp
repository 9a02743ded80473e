#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/util/lazy_library.h"

namespace {

struct entry_case_t {
  const char* what;
  const char* file_name;
  const char* symbol;
  bool found;
  std::string report;  // a piece of the warning, empty when none is expected
};

// This test program links neither SQLite nor anything named like the missing library, so each
// way an entry point is found or missed shows on its own.
TEST(LazyLibraryTest, FindsTheProcessDefinitionFirstThenTheLibraryByName) {
  const std::vector<entry_case_t> cases = {
      {"a definition the process has, whatever the library", "libpivane-no-such-library.so.0", "strlen", true, ""},
      {"a library not yet loaded is opened by name", "libsqlite3.so.0", "sqlite3_libversion", true, ""},
      {"a library that does not exist", "libpivane-no-such-library.so.0", "pv_no_such_call", false, "not available"},
      {"a call the library lacks", "libsqlite3.so.0", "pv_no_such_call", false, "has no entry point pv_no_such_call"},
  };
  for (const entry_case_t& c : cases) {
    SCOPED_TRACE(c.what);
    pv_lazy_library_t library("the library", {c.file_name}, {c.symbol});
    testing::internal::CaptureStderr();
    void* entry = library.entry(c.symbol);
    const std::string report = testing::internal::GetCapturedStderr();
    EXPECT_EQ(entry != nullptr, c.found);
    if (c.report.empty()) {
      EXPECT_EQ(report, "");
    } else {
      EXPECT_NE(report.find(c.report), std::string::npos) << report;
    }
  }
}

TEST(LazyLibraryTest, OpenedEntryPointsAreTheLibrarysOwn) {
  pv_lazy_library_t library("SQLite", {"libsqlite3.so.0"}, {"sqlite3_libversion"});
  auto* version = library.function<const char*()>("sqlite3_libversion");
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::strncmp(version(), "3.", 2), 0) << version();
}

}  // namespace
