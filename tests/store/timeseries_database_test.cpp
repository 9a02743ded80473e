/*
 * Tests how a timeseries sample turns into JSON and back, and how the database stores samples by
 * uri and tells subscribers. The sample tests compare fields, return code and stderr text, since a
 * refused member is reported and leaves its field as it was. The database tests append first, then
 * look for the outcome in the recorder's log of callbacks, in query and, in one case, in the map
 * of samples itself. Failing calls run inside capture_stderr_of, which also lets their reports be
 * matched.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/store/timeseries_database.h"
#include "store_test_util.h"

namespace {

using json = nlohmann::json;
using pv_store_test::capture_stderr_of;
using pv_store_test::Recorder;

// Just the address matters: it is the subscriber handle passed to subscribe, and the value is not
// read.
int kSubscriber;
void* const S = &kSubscriber;

PVUtilTimeSeriesSample make_sample(uint64_t index, uint64_t timestamp, json payload) {
  PVUtilTimeSeriesSample sample;
  sample.index = index;
  sample.timestamp = timestamp;
  sample.payload = std::move(payload);
  return sample;
}

TEST(TimeSeriesSampleTest, SerialisesToThreeMembersAndReadsBack) {
  // An unset payload is the JSON string "", not null. The member order comes from the JSON
  // library, which keeps object keys sorted.
  PVUtilTimeSeriesSample empty;
  EXPECT_EQ(empty.serialize().dump(), R"({"index":0,"payload":"","timestamp":0})");

  // UINT64_MAX fits neither a signed 64-bit integer nor, exactly, a double, and 2^40 is past 32
  // bits, so a narrower step on the way through JSON would change them.
  PVUtilTimeSeriesSample source = make_sample(UINT64_MAX, 1ull << 40, json{{"k", {1, 2}}});
  PVUtilTimeSeriesSample copy;
  EXPECT_EQ(copy.deserialize(source.serialize()), 0);
  EXPECT_EQ(copy.index, UINT64_MAX);
  EXPECT_EQ(copy.timestamp, 1ull << 40);
  EXPECT_EQ(copy.payload, source.payload);
}

// The fields after retval are what the sample must hold afterwards, having started as (1, 2, "p").
// Each warning is a part of the expected stderr text, and an empty list demands silence.
struct DeserializeCase {
  const char* name;
  json input;
  pv_retval_t retval;
  uint64_t index;
  uint64_t timestamp;
  json payload;
  std::vector<std::string> warnings;
};

TEST(TimeSeriesSampleTest, DeserializeReadsWhatIsPresentAndRefusesWhatIsNot) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Members are taken one by one, so a bad one does not hold back the rest: in "too large",
  // 1.8446744073709552e19 is 2^64, one past UINT64_MAX, so index stays 1 while timestamp becomes 3
  // and payload null. The nesting case is refused before any member is taken, so its 3 and 4 do
  // not arrive.
  const DeserializeCase cases[] = {
      {"no index", {{"timestamp", 7}}, PV_FAILED_INVALID_INPUT, 1, 7, "p", {"missing index: payload({\"timestamp\":7})"}},
      {"array", json::array({1, 2}), PV_FAILED_INVALID_INPUT, 1, 2, "p", {"missing index", "missing timestamp"}},
      {"no payload", {{"index", 4}, {"timestamp", 5}}, PV_SUCCESS, 4, 5, "p", {}},
      {"float truncates", {{"index", 3.9}, {"timestamp", 0.0}}, PV_SUCCESS, 3, 0, "p", {}},
      {"negative integer keeps its bits", {{"index", -1}, {"timestamp", 1}}, PV_SUCCESS, UINT64_MAX, 1, "p", {}},
      {"nan", {{"index", nan}, {"timestamp", 9}}, PV_FAILED_INVALID_INPUT, 1, 9, "p", {"index out of range"}},
      {"infinite", {{"index", 8}, {"timestamp", -inf}}, PV_FAILED_INVALID_INPUT, 8, 2, "p", {"timestamp out of range"}},
      {"negative float", {{"index", -2.5}, {"timestamp", 3}}, PV_FAILED_INVALID_INPUT, 1, 3, "p", {"index out of range"}},
      {"too large", {{"index", 1.8446744073709552e19}, {"timestamp", 3}, {"payload", nullptr}},
       PV_FAILED_INVALID_INPUT, 1, 3, nullptr, {"index out of range"}},
      {"string", {{"index", "1"}, {"timestamp", 6}}, PV_FAILED_INVALID_INPUT, 1, 6, "p", {"index is not a number"}},
      {"boolean", {{"index", 5}, {"timestamp", true}}, PV_FAILED_INVALID_INPUT, 5, 2, "p",
       {"timestamp is not a number"}},
      {"object", {{"index", json::object()}, {"timestamp", nullptr}}, PV_FAILED_INVALID_INPUT, 1, 2, "p",
       {"index is not a number", "timestamp is not a number"}},
      // Dumped into the reports and copied as the payload, it overflowed the stack.
      {"nested too deep", {{"index", 3}, {"timestamp", 4}, {"payload", pv_store_test::nested_arrays(200000)}},
       PV_FAILED_INVALID_INPUT, 1, 2, "p", {"invalid timeseries sample, nested deeper than 512 levels\n"}},
  };
  for (const DeserializeCase& c : cases) {
    PVUtilTimeSeriesSample sample = make_sample(1, 2, "p");
    pv_retval_t retval = PV_SUCCESS;
    std::string err = capture_stderr_of([&] { retval = sample.deserialize(c.input); });
    EXPECT_EQ(retval, c.retval) << c.name;
    EXPECT_EQ(sample.index, c.index) << c.name;
    EXPECT_EQ(sample.timestamp, c.timestamp) << c.name;
    EXPECT_EQ(sample.payload, c.payload) << c.name;
    if (c.warnings.empty()) {
      EXPECT_EQ(err, "") << c.name;
    }
    for (const std::string& warning : c.warnings) {
      EXPECT_NE(err.find("[PVUtilTimeSeriesSample @ "), std::string::npos) << c.name << err;
      EXPECT_NE(err.find(warning), std::string::npos) << c.name << ": " << err;
    }
  }
}

TEST(TimeSeriesDatabaseTest, QueryReturnsSamplesInAppendOrder) {
  PVUtilTimeSeriesDatabase db;
  // The first sample has the larger index and the larger timestamp, so sorting by either would
  // turn the order round.
  PVUtilTimeSeriesSample first = make_sample(2, 10, "x"), second = make_sample(1, 5, "y");
  ASSERT_EQ(db.append("/a", first), 0);
  ASSERT_EQ(db.append("/a", second), 0);
  // The result replaces what the vector held: starting from 0, 1 or 5 entries, it must end with 2.
  for (size_t before : {0u, 1u, 5u}) {
    std::vector<PVUtilTimeSeriesSample> samples(before);
    ASSERT_EQ(db.query("/a", samples), 0);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].payload, "x");
    EXPECT_EQ(samples[1].index, 1u);
  }
  // A failed query leaves the caller's vector alone, with its 3 entries.
  std::vector<PVUtilTimeSeriesSample> untouched(3);
  std::string err = capture_stderr_of([&] { EXPECT_EQ(db.query("/b", untouched), PV_FAILED_NOT_EXIST); });
  EXPECT_EQ(untouched.size(), 3u);
  EXPECT_NE(err.find("[PVUtilTimeSeriesDatabase @ "), std::string::npos) << err;
  EXPECT_NE(err.find("failed query, uri not found: uri(/b)"), std::string::npos) << err;
}

TEST(TimeSeriesDatabaseTest, AppendNotifiesExactUrisOnly) {
  PVUtilTimeSeriesDatabase db;
  Recorder rec;
  ASSERT_EQ(db.subscribe(S, "a", "/a", rec.callback("/a"), nullptr, nullptr), 0);
  // The empty uri is not a wildcard: its callback stays silent for /a and /a/b and runs for the
  // append to "".
  ASSERT_EQ(db.subscribe(S, "empty", "", rec.callback("empty"), nullptr, nullptr), 0);
  PVUtilTimeSeriesSample sample = make_sample(1, 2, json{{"p", 1}});
  ASSERT_EQ(db.append("/a", sample), 0);
  EXPECT_EQ(rec.names(), std::vector<std::string>{"/a"});
  ASSERT_EQ(db.append("/a/b", sample), 0);
  EXPECT_EQ(rec.names(), std::vector<std::string>{"/a"});
  ASSERT_EQ(db.append("", sample), 0);
  EXPECT_EQ(rec.names(), (std::vector<std::string>{"/a", "/a", "empty"}));
  for (const auto& call : rec.calls) {
    // The callback gets the whole serialised sample, index and timestamp included, not the payload
    // alone. The old value is the JSON string "", on a repeated append too.
    EXPECT_EQ(call.new_value, sample.serialize());
    EXPECT_EQ(call.old_value, json(""));
  }
}

TEST(TimeSeriesDatabaseTest, PayloadNestedTooDeepIsRefusedBeforeAnyoneIsTold) {
  PVUtilTimeSeriesDatabase db;
  Recorder rec;
  ASSERT_EQ(db.subscribe(S, "a", "/a", rec.callback("/a"), nullptr, nullptr), 0);
  PVUtilTimeSeriesSample sample = make_sample(1, 2, pv_store_test::nested_arrays(200000));
  std::string err = capture_stderr_of([&] { EXPECT_EQ(db.append("/a", sample), PV_FAILED_INVALID_INPUT); });
  EXPECT_NE(err.find("invalid timeseries sample, payload nested deeper than 512 levels: uri(/a)"), std::string::npos)
      << err;
  EXPECT_TRUE(rec.calls.empty());
  // Not even an empty entry for the uri may stay behind.
  EXPECT_TRUE(db._map_uri_samples.empty());
}

TEST(TimeSeriesDatabaseTest, FailedCallbackKeepsTheSampleOut) {
  PVUtilTimeSeriesDatabase db;
  Recorder rec;
  // The callback's own code must come back from append unchanged; it is the 4 in the report
  // matched below.
  ASSERT_EQ(db.subscribe(S, "a", "/a", rec.callback("/a", PV_FAILED_NOT_READY), nullptr, nullptr), 0);
  PVUtilTimeSeriesSample sample;
  std::string err = capture_stderr_of([&] { EXPECT_EQ(db.append("/a", sample), PV_FAILED_NOT_READY); });
  EXPECT_NE(err.find("failed to call subs_ctx->callback( subs_ctx, data.serialize(), \"\" ): retval(4)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("failed to execute callback, set failed: uri(/a)"), std::string::npos) << err;
  std::vector<PVUtilTimeSeriesSample> samples;
  capture_stderr_of([&] { EXPECT_EQ(db.query("/a", samples), PV_FAILED_NOT_EXIST); });
}

}  // namespace
