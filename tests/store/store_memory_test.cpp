// Memory that runs out inside a store operation is the operation's failure code and an Error
// report, never an exception into the host: a value of 64 MB under an address-space limit took
// std::bad_alloc out of set_resource, append and insert_row. The limit needs a build without
// AddressSanitizer (see address_space_cap.h).

#include <gtest/gtest.h>

#include <functional>

#include "common/store/kv_database.h"
#include "common/store/sql_database.h"
#include "common/store/timeseries_database.h"
#include "store_test_util.h"
#include "support/address_space_cap.h"
#include "support/test_env.h"

namespace {

using json = nlohmann::json;
using pv_store_test::capture_stderr_of;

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
      pv_test::AddressSpaceCap cap(size_t{32} << 20);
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
