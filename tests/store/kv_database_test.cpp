/*
 * Checks PVUtilKVDatabase by return code, by what its subscribers receive and by what it writes to
 * stderr. Each test builds its own store; where notifications matter, a Recorder logs callback
 * calls, and the subscription has to exist before the write it should observe. A write passes the
 * uri and depth checks, then the matching callbacks, and reaches the map last, so a failure at an
 * earlier stage leaves the stored data as it was. Reads and deletes also take a trailing '*' as a
 * prefix match.
 */
#include <gtest/gtest.h>

#include "common/store/kv_database.h"
#include "common/util/json_depth.h"
#include "store_test_util.h"

namespace {

using json = nlohmann::json;
using pv_store_test::capture_stderr_of;
using pv_store_test::Recorder;

// Only the address is used, as the subscriber pointer passed to subscribe; the int is never read.
int kSubscriber;
void* const S = &kSubscriber;

TEST(KVDatabaseTest, OverwriteHandsSubscribersTheNewAndTheOldValue) {
  PVUtilKVDatabase db;
  Recorder rec;
  ASSERT_EQ(db.subscribe(S, "id", "/a", rec.callback("a"), nullptr, nullptr), 0);
  ASSERT_EQ(db.set_resource("/a", json{{"v", 1}}), 0);
  // Overwriting succeeds but logs a line, hence the capture. The value may change type, here from
  // object to array.
  std::string err = capture_stderr_of([&] { EXPECT_EQ(db.set_resource("/a", json::array({2})), 0); });
  EXPECT_NE(err.find("[PVUtilKVDatabase @ "), std::string::npos) << err;
  EXPECT_NE(err.find("resource already exists, udpate: uri(/a)"), std::string::npos) << err;
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[0].new_value, (json{{"v", 1}}));
  // A key without a previous value hands its callbacks the empty JSON string, so a subscriber
  // cannot tell a first write from overwriting a stored "".
  EXPECT_EQ(rec.calls[0].old_value, json(""));
  EXPECT_EQ(rec.calls[1].new_value, json::array({2}));
  EXPECT_EQ(rec.calls[1].old_value, (json{{"v", 1}}));
  json out;
  EXPECT_EQ(db.get_resource("/a", out), 0);
  EXPECT_EQ(out, json::array({2}));
  ASSERT_EQ(db.set_resource("/n", nullptr), 0);  // null is a resource like any other
  EXPECT_EQ(db.get_resource("/n", out), 0);
  EXPECT_TRUE(out.is_null());
}

TEST(KVDatabaseTest, SetNotifiesEverySubscriptionWhoseUriOccursInTheKey) {
  PVUtilKVDatabase db;
  Recorder rec;
  // Matching is by substring: "/a/b" contains "/a", "/b" and "" but not "/a/b/c". Callbacks run in
  // subscription order; sorted order would put "" first.
  for (const char* uri : {"/a/b", "/a", "/b", "", "/a/b/c"}) {
    ASSERT_EQ(db.subscribe(S, uri, uri, rec.callback(uri), nullptr, nullptr), 0);
  }
  ASSERT_EQ(db.set_resource("/a/b", 1), 0);
  EXPECT_EQ(rec.names(), (std::vector<std::string>{"/a/b", "/a", "/b", ""}));
}

TEST(KVDatabaseTest, FirstFailingCallbackStopsThePassAndNothingIsStored) {
  PVUtilKVDatabase db;
  Recorder rec;
  ASSERT_EQ(db.set_resource("/a", "old"), 0);
  ASSERT_EQ(db.subscribe(S, "1", "/a", rec.callback("1"), nullptr, nullptr), 0);
  // The callback's own code comes back from set_resource unchanged; it is the 6 in the logged
  // retval(6).
  ASSERT_EQ(db.subscribe(S, "2", "/a", rec.callback("2", PV_FAILED_MISMATCH), nullptr, nullptr), 0);
  ASSERT_EQ(db.subscribe(S, "3", "/a", rec.callback("3"), nullptr, nullptr), 0);
  std::string err = capture_stderr_of([&] { EXPECT_EQ(db.set_resource("/a", "new"), PV_FAILED_MISMATCH); });
  EXPECT_EQ(rec.names(), (std::vector<std::string>{"1", "2"}));
  EXPECT_NE(err.find("failed to call subs_ctx->callback( subs_ctx, resource, this->_map_uri_resource.count(uri) > 0 "
                     "? this->_map_uri_resource[uri] : \"\" ): retval(6)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("failed to execute callback, set failed: uri(/a)"), std::string::npos) << err;
  // Callbacks run before the store is written, so "old" survives, although subscriber 1 has
  // already been handed "new".
  json out;
  db.get_resource("/a", out);
  EXPECT_EQ(out, "old");
}

TEST(KVDatabaseTest, RefusesWhatCannotBeStored) {
  PVUtilKVDatabase db;
  Recorder rec;
  // The empty uri matches any key, so a notification for a refused write would show up in rec.
  ASSERT_EQ(db.subscribe(S, "id", "", rec.callback("any"), nullptr, nullptr), 0);
  const json one = 1;
  // Copied for the callbacks and the store, a value nested this deep overflowed the stack.
  const json too_deep = pv_store_test::nested_arrays(200000);
  const json past_limit = pv_store_test::nested_arrays(k_pv_json_depth_limit + 1);
  struct Case {
    std::string uri;
    // Held by reference because copying the deeply nested value into the table would recurse
    // through all its levels.
    const json& resource;
    const char* message;
  };
  const Case cases[] = {
      {"a", one, "invalid uri to insert\n"},
      {"", one, "invalid uri to insert\n"},
      {"a/", one, "invalid uri to insert\n"},
      {"/deep", too_deep, "invalid resource, nested deeper than 512 levels: uri(/deep)\n"},
      {"/deep", past_limit, "invalid resource, nested deeper than 512 levels: uri(/deep)\n"},
  };
  for (const Case& c : cases) {
    std::string err =
        capture_stderr_of([&] { EXPECT_EQ(db.set_resource(c.uri, c.resource), PV_FAILED_INVALID_INPUT); });
    EXPECT_NE(err.find(c.message), std::string::npos) << c.uri << err;
  }
  // An empty path has a message of its own, unlike the empty string uri above.
  std::string err = capture_stderr_of(
      [&] { EXPECT_EQ(db.set_resource(std::vector<std::string>{}, 1), PV_FAILED_INVALID_INPUT); });
  EXPECT_NE(err.find("empty uri to insert\n"), std::string::npos) << err;
  EXPECT_TRUE(db._map_uri_resource.empty());
  EXPECT_TRUE(rec.calls.empty());

  // Nested to the limit is stored.
  EXPECT_EQ(db.set_resource("/deep", pv_store_test::nested_arrays(k_pv_json_depth_limit)), 0);
  EXPECT_EQ(rec.calls.size(), 1u);
}

TEST(KVDatabaseTest, WildcardReadsAndDeletesWholePrefixes) {
  PVUtilKVDatabase db;
  json out;
  EXPECT_EQ(db.get_resource("*", out), 0);
  EXPECT_EQ(out, json::array());
  // Results come back in key order, not insertion order: '/' sorts before 'b', so "/a/b" precedes
  // "/ab". The prefix is plain text, so "/a*" takes "/ab" as well as the children of "/a".
  for (const char* uri : {"/b", "/ab", "/a/b", "/a", "/x*", "/xy"}) ASSERT_EQ(db.set_resource(uri, uri), 0);

  EXPECT_EQ(db.get_resource("/a*", out), 0);
  EXPECT_EQ(out, json::array({"/a", "/a/b", "/ab"}));
  EXPECT_EQ(db.get_resource("*", out), 0);
  EXPECT_EQ(out, json::array({"/a", "/a/b", "/ab", "/b", "/x*", "/xy"}));
  EXPECT_EQ(db.get_resource("/q*", out), 0);
  EXPECT_EQ(out, json::array());
  // A stored key that ends in '*' is read and deleted as itself.
  EXPECT_EQ(db.get_resource("/x*", out), 0);
  EXPECT_EQ(out, "/x*");
  EXPECT_EQ(db.delete_resource("/x*"), 0);
  EXPECT_EQ(db.get_resource("/xy", out), 0);
  EXPECT_EQ(out, "/xy");

  EXPECT_EQ(db.delete_resource("/a*"), 0);
  EXPECT_EQ(db.get_resource("*", out), 0);
  EXPECT_EQ(out, json::array({"/b", "/xy"}));
  // A prefix that matches nothing still deletes with 0, while a missing plain key gives
  // PV_FAILED_NOT_EXIST.
  EXPECT_EQ(db.delete_resource("/q*"), 0);
}

TEST(KVDatabaseTest, MissingKeysReadAsEmptyStringAndDeleteAsNotExist) {
  PVUtilKVDatabase db;
  // Starts as a number so that a get which left it untouched would fail the first pass.
  json out = 7;
  for (const char* uri : {"/missing", ""}) {
    std::string err = capture_stderr_of([&] {
      EXPECT_EQ(db.get_resource(uri, out), 0);
      EXPECT_EQ(db.delete_resource(uri), PV_FAILED_NOT_EXIST);
    });
    EXPECT_EQ(out, json(""));
    EXPECT_EQ(err, "");
  }
}

TEST(KVDatabaseTest, PathFormsShareOneUri) {
  PVUtilKVDatabase db;
  // Each component gets a leading slash, so this path and the string "/a/b" name the same entry.
  const std::vector<std::string> path = {"a", "b"};
  ASSERT_EQ(db.set_resource(path, 5), 0);
  json out;
  EXPECT_EQ(db.get_resource("/a/b", out), 0);
  EXPECT_EQ(out, 5);
  EXPECT_EQ(db.get_resource(path, out), 0);
  EXPECT_EQ(out, 5);
  EXPECT_EQ(db.delete_resource(path), 0);
  EXPECT_EQ(db.get_resource(path, out), 0);
  EXPECT_EQ(out, json(""));
  EXPECT_EQ(db.delete_resource(path), PV_FAILED_NOT_EXIST);

  // An empty first component builds "//c".
  ASSERT_EQ(db.set_resource(std::vector<std::string>{"", "c"}, 1), 0);
  EXPECT_EQ(db._map_uri_resource.count("//c"), 1u);
  // An empty path cannot be written, but reading it acts like reading a missing key.
  EXPECT_EQ(db.get_resource(std::vector<std::string>{}, out), 0);
  EXPECT_EQ(out, json(""));
  EXPECT_EQ(db.delete_resource(std::vector<std::string>{}), PV_FAILED_NOT_EXIST);
}

}  // namespace
