// Memory that runs out inside a store operation is the operation's failure code and an Error
// report, never an exception into the host: a value of 64 MB under an address-space limit took
// std::bad_alloc out of set_resource, append and insert_row. A sanitizer's runtime reserves
// terabytes of address space and ends the process itself when an allocation fails, so the case
// runs in builds without one.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "common/store/kv_database.h"
#include "common/store/sql_database.h"
#include "common/store/timeseries_database.h"
#include "store_test_util.h"
#include "support/test_env.h"

namespace {

using json = nlohmann::json;
using pv_store_test::capture_stderr_of;

// The process's address space limited to what it uses now and headroom more, for the object's life.
class AddressSpaceCap {
 public:
  explicit AddressSpaceCap(uint64_t headroom) {
    getrlimit(RLIMIT_AS, &_saved);
    uint64_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    rlimit capped = _saved;
    capped.rlim_cur = pages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) + headroom;
    _set = setrlimit(RLIMIT_AS, &capped) == 0;
  }
  ~AddressSpaceCap() { setrlimit(RLIMIT_AS, &_saved); }
  bool set() const { return _set; }

 private:
  rlimit _saved{};
  bool _set = false;
};

TEST(StoreMemory, RunningOutIsAFailureCodeNotAnException) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address-space limit needs a build without AddressSanitizer";
#endif
  pv_test::TempDir dir;
  PVUtilKVDatabase kv;
  PVUtilTimeSeriesDatabase ts;
  PVUtilSQLDatabase sql(dir.path().string());
  ASSERT_EQ(sql.create_table("t", "(a)"), 0);

  // The host's values, made before the limit; each store copies or dumps its value whole.
  const size_t big = size_t{64} << 20;
  const json resource = std::string(big, 'r');
  PVUtilTimeSeriesSample sample;
  sample.payload = std::string(big, 's');
  const std::map<std::string, json> row = {{"a", std::string(big, 'q')}};
  const std::vector<std::pair<std::string, std::map<std::string, json>>> updates = {
      {"", {{"a", std::string(big, 'u')}}}};
  struct Case {
    const char* name;
    std::function<pv_retval_t()> run;
    const char* message;
  };
  const Case cases[] = {
      {"set_resource", [&] { return kv.set_resource("/big", resource); }, "out of memory while setting a resource"},
      {"append", [&] { return ts.append("/big", sample); }, "out of memory while appending a timeseries sample"},
      {"insert_row", [&] { return sql.insert_row("t", row); }, "out of memory while inserting a row"},
      {"update_rows", [&] { return sql.update_rows("t", updates); }, "out of memory while updating rows"},
  };
  for (const Case& c : cases) {
    pv_retval_t retval = PV_SUCCESS;
    std::string err;
    {
      AddressSpaceCap cap(size_t{32} << 20);
      ASSERT_TRUE(cap.set());
      err = capture_stderr_of([&] { retval = c.run(); });
    }
    EXPECT_EQ(retval, PV_FAILED) << c.name;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << err;
  }

  // Nothing half done stays, and the stores go on.
  json out;
  EXPECT_EQ(kv.get_resource("/big", out), 0);
  EXPECT_EQ(out, json(""));
  std::vector<PVUtilTimeSeriesSample> samples;
  capture_stderr_of([&] { EXPECT_EQ(ts.query("/big", samples), PV_FAILED_NOT_EXIST); });
  PVUtilSqlQueryResult result;
  EXPECT_EQ(sql.query("SELECT count(*) FROM t;", result), 0);
  EXPECT_EQ(result.rows, (std::vector<std::vector<std::string>>{{"0"}}));
  EXPECT_EQ(kv.set_resource("/small", 1), 0);
  EXPECT_EQ(sql.insert_row("t", {{"a", 1}}), 0);
}

}  // namespace
