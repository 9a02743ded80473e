/*
 * Exercises the subscription layer shared by the vector, key-value, time-series and SQL stores:
 * who is matched, what a write notifies, and what happens when a callback fails, throws or calls
 * back into its store. A subscription is identified by instance, id and uri together. Subscribing
 * runs the optional init, and a later write to a matching uri runs the callback. Tests watch this
 * through recorded names, returned codes, captured stderr and the store's own subscription list.
 * Each test builds its own stores, so only the two instance identities are shared.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <new>
#include <stdexcept>

#include "common/store/kv_database.h"
#include "common/store/sql_database.h"
#include "common/store/timeseries_database.h"
#include "common/store/vector_database.h"
#include "store_test_util.h"
#include "support/test_env.h"

namespace {

using json = nlohmann::json;
using pv_store_test::capture_stderr_of;
using pv_store_test::Recorder;

// Only the addresses matter; the ints are never read. Two distinct objects give two distinct
// non-null pointers.
int kA, kB;  // two subscriber identities
void* const A = &kA;
void* const B = &kB;

// One query and its expected answer. A null instance or an empty id or uri leaves that part of the
// query open, so every subscription passes it.
struct MatchCase {
  void* instance;
  std::string id;
  std::string uri;
  bool exact;
  std::vector<std::string> expected;  // subscribe ids of the matches, in order
};

TEST(SubscriptionTest, MatchingFollowsInstanceIdAndUriRules) {
  PVUtilVectorDatabase db(pv_util_vector_database_config_t{"cfg"});
  // Subscriptions are registered in a mixed order of instances and uris, so a result sorted or
  // grouped by either would differ from registration order.
  Recorder rec;
  // id = name; registration order is the order of every match.
  struct {
    void* instance;
    const char* id;
    const char* uri;
  } subs[] = {{A, "s_a", "/a"}, {A, "s_ab", "/a/b"}, {B, "s_b", "/b"}, {B, "s_empty", ""}, {A, "s_abc", "/a/b/c"}};
  for (const auto& s : subs) ASSERT_EQ(db.subscribe(s.instance, s.id, s.uri, rec.callback(s.id), nullptr, nullptr), 0);

  const std::vector<std::string> all = {"s_a", "s_ab", "s_b", "s_empty", "s_abc"};
  // Containment runs one way only: the subscription's uri is looked for in the key. Key "/a/b"
  // therefore finds "/a", "/a/b" and "/b" but not the longer "/a/b/c", and "/ab" finds "/a" but
  // not "/a/b". The last row pairs instance A with an id that belongs to B, so it finds nothing.
  const MatchCase cases[] = {
      {nullptr, "", "", false, all},
      {nullptr, "", "", true, all},
      // not exact: the subscription's uri occurs anywhere in the key, or is empty
      {nullptr, "", "/a/b", false, {"s_a", "s_ab", "s_b", "s_empty"}},
      {nullptr, "", "/x/a", false, {"s_a", "s_empty"}},
      {nullptr, "", "/ab", false, {"s_a", "s_empty"}},
      {nullptr, "", "/a", false, {"s_a", "s_empty"}},
      // exact: byte for byte, an empty subscription uri only for an empty key
      {nullptr, "", "/a", true, {"s_a"}},
      {nullptr, "", "/a/b/c/d", true, {}},
      {A, "", "", false, {"s_a", "s_ab", "s_abc"}},
      {B, "s_empty", "/zz", false, {"s_empty"}},
      {A, "s_b", "/b", false, {}},
  };
  for (const MatchCase& c : cases) {
    // The null entry stands for content the caller already had. It must still be first afterwards,
    // and the matches are read from index 1.
    std::vector<pv_db_subscribe_context*> list;
    pv_db_subscribe_context* sentinel = nullptr;
    list.push_back(sentinel);  // the list is appended to, never cleared
    EXPECT_EQ(db.__get_all_subscribers(c.instance, c.id, c.uri, c.exact, list), 0);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front(), nullptr);
    std::vector<std::string> got;
    for (size_t i = 1; i < list.size(); ++i) got.push_back(list[i]->subscribe_id);
    EXPECT_EQ(got, c.expected) << "uri(" << c.uri << ") exact(" << c.exact << ")";
  }
  EXPECT_EQ(db._config.config_text, "cfg");
}

// A repeated instance, id and uri replaces the callback and user data but keeps its place in the
// list, so notification order doesn't change.
TEST(SubscriptionTest, OverwriteKeepsOneRecordInPlaceWithTheNewCallback) {
  PVUtilKVDatabase db;
  Recorder rec;
  int first_data = 0, second_data = 0;
  ASSERT_EQ(db.subscribe(A, "id", "/a", rec.callback("first"), nullptr, &first_data), 0);
  ASSERT_EQ(db.subscribe(A, "id2", "/a", rec.callback("other"), nullptr, nullptr), 0);
  std::string err = capture_stderr_of(
      [&] { EXPECT_EQ(db.subscribe(A, "id", "/a", rec.callback("second"), nullptr, &second_data), 0); });
  EXPECT_NE(err.find("[PVUtilDatabase @ "), std::string::npos) << err;
  // Formatted here with %p so that the pointer is printed as the platform prints it.
  char expected[128];
  snprintf(expected, sizeof(expected), "]  duplicate subscription, overwrite: instance(%p), subscribe_id(id), uri(/a)\n",
           A);
  EXPECT_NE(err.find(expected), std::string::npos) << err;
  // Searches again just past the first hit: the overwrite must be reported once, not twice.
  EXPECT_EQ(err.find("duplicate", err.find("duplicate") + 1), std::string::npos) << err;
  ASSERT_EQ(db._list_subscribe_context.size(), 2u);
  EXPECT_EQ(db._list_subscribe_context[0]->user_data, &second_data);

  // One write notifies both subscriptions. "second" comes before "other" because the overwritten
  // record kept the first place, and "first" must no longer run.
  ASSERT_EQ(db.set_resource("/a", 1), 0);
  EXPECT_EQ(rec.names(), (std::vector<std::string>{"second", "other"}));
}

TEST(SubscriptionTest, UnsubscribeRemovesOnlyItsTripleAndCanFreeUserData) {
  PVUtilKVDatabase db;
  Recorder rec;
  // Comes from malloc because unsubscribe frees it when the last argument is true; after that call
  // the test must not touch it.
  void* owned = malloc(16);  // released by unsubscribe; ASan reports a leak otherwise
  ASSERT_EQ(db.subscribe(A, "id", "/a", rec.callback("a"), nullptr, owned), 0);
  ASSERT_EQ(db.subscribe(A, "id", "/b", rec.callback("b"), nullptr, nullptr), 0);
  ASSERT_EQ(db.subscribe(A, "id", "/c", rec.callback("c"), nullptr, nullptr), 0);

  EXPECT_EQ(db.unsubscribe(A, "id", "/a", true), 0);
  EXPECT_EQ(db.unsubscribe(A, "id", "/b", true), 0);  // null user_data: nothing to free
  // The triple is already gone, so this is the not-found case. The freed pointer must not be
  // released a second time.
  std::string err = capture_stderr_of([&] { EXPECT_EQ(db.unsubscribe(A, "id", "/a", true), PV_FAILED_NOT_EXIST); });
  EXPECT_NE(err.find("failed to unsubscribe, subscription not exist: instance("), std::string::npos) << err;
  // Differs from the live "/c" subscription in the instance only, and the next call in the id
  // only. A partial match must remove nothing.
  EXPECT_EQ(db.unsubscribe(B, "id", "/c", false), PV_FAILED_NOT_EXIST);
  EXPECT_EQ(db.unsubscribe(A, "other", "/c", false), PV_FAILED_NOT_EXIST);

  // Starts empty, unlike the sentinel case above, so the size is the number of matches.
  std::vector<pv_db_subscribe_context*> list;
  db.__get_all_subscribers(A, "id", "", false, list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->uri, "/c");
  // An emptied inner map must not make the triple look subscribed.
  ASSERT_EQ(db.subscribe(A, "id", "/a", rec.callback("a2"), nullptr, nullptr), 0);
  EXPECT_EQ(db._list_subscribe_context.size(), 2u);
}

// The empty callback is refused before init runs and before a record is stored, so a later write
// has no subscriber to call.
TEST(SubscriptionTest, RefusesAnEmptyCallback) {
  PVUtilKVDatabase db;
  bool init_ran = false;
  std::string err = capture_stderr_of([&] {
    EXPECT_EQ(db.subscribe(A, "id", "/a", nullptr,
                           [&](PVUtilDatabase*, pv_db_subscribe_context*) {
                             init_ran = true;
                             return PV_SUCCESS;
                           },
                           nullptr),
              PV_FAILED_INVALID_INPUT);
  });
  EXPECT_NE(err.find("empty callback"), std::string::npos) << err;
  EXPECT_FALSE(init_ran);
  EXPECT_TRUE(db._list_subscribe_context.empty());
  EXPECT_EQ(db.set_resource("/a", 1), 0);
}

// A failing init doesn't undo the subscription. subscribe returns init's code, but the record
// stays in the list and the next write still notifies it, so a caller that gives up has to
// unsubscribe.
TEST(SubscriptionTest, FailedInitIsReportedAndTheSubscriptionStays) {
  PVUtilKVDatabase db;
  Recorder rec;
  pv_db_subscribe_context* seen = nullptr;
  std::string err = capture_stderr_of([&] {
    EXPECT_EQ(db.subscribe(A, "id", "/a", rec.callback("a"),
                           [&](PVUtilDatabase* store, pv_db_subscribe_context* ctx) {
                             EXPECT_EQ(store, &db);
                             seen = ctx;
                             return PV_FAILED_NOT_READY;
                           },
                           nullptr),
              PV_FAILED_NOT_READY);
  });
  EXPECT_NE(err.find("failed to call init(this, subs_ctx): retval(4)"), std::string::npos) << err;
  EXPECT_NE(err.find("failed to init subscription: instance("), std::string::npos) << err;
  ASSERT_EQ(db._list_subscribe_context.size(), 1u);
  // init was given the stored record itself, not a temporary copy.
  EXPECT_EQ(seen, db._list_subscribe_context[0]);
  EXPECT_EQ(db.set_resource("/a", 1), 0);
  EXPECT_EQ(rec.names(), std::vector<std::string>{"a"});
}

// A callback or init that calls a locking operation of its own store would block forever on the
// store's non-recursive locks; it is refused instead, and the store stays usable.
TEST(SubscriptionTest, CallingBackIntoTheSameStoreIsRefusedNotDeadlocked) {
  PVUtilKVDatabase db;
  // These start as success, so a callback or init that never ran fails the checks below.
  pv_retval_t inner_set = PV_SUCCESS, inner_get = PV_SUCCESS, inner_subscribe = PV_SUCCESS;
  std::string err = capture_stderr_of([&] {
    ASSERT_EQ(db.subscribe(A, "id", "/a",
                           [&](pv_db_subscribe_context*, json, json) {
                             json out;
                             inner_set = db.set_resource("/b", 2);
                             inner_get = db.get_resource("/a", out);
                             return PV_SUCCESS;
                           },
                           [&](PVUtilDatabase* store, pv_db_subscribe_context*) {
                             // init hands the refusal on as its own result, so subscribe returns
                             // it too. The subscription stays all the same, which lets the write
                             // below reach the callback.
                             inner_subscribe = store->unsubscribe(A, "id", "/a", false);
                             return inner_subscribe;
                           },
                           nullptr),
              PV_FAILED_NOT_READY);
    // The outer write succeeds although both inner calls were refused, because the callback itself
    // returns success.
    EXPECT_EQ(db.set_resource("/a", 1), 0);
  });
  EXPECT_EQ(inner_subscribe, PV_FAILED_NOT_READY);
  EXPECT_EQ(inner_set, PV_FAILED_NOT_READY);
  EXPECT_EQ(inner_get, PV_FAILED_NOT_READY);
  EXPECT_NE(err.find("operation(set_resource)"), std::string::npos) << err;
  json out;
  // The refused inner write left no 2 under "/b", and the lookup shows that the store still
  // answers.
  EXPECT_EQ(db.get_resource("/b", out), 0);
  EXPECT_EQ(out, json(""));

  // Another thread waits for the lock as usual.
  std::thread other([&] { EXPECT_EQ(db.set_resource("/c", 3), 0); });
  // Joined before the read, so the value 3 is stored by then and the two threads don't use the
  // test's data at once.
  other.join();
  EXPECT_EQ(db.get_resource("/c", out), 0);
  EXPECT_EQ(out, 3);
}

// init runs while subscribe holds the store's lock, so it has to use query_lockless; a locking
// call would be refused as in the test above. The sample is appended before subscribing, so init
// must see exactly one.
TEST(SubscriptionTest, InitReadsTheStoreThroughItsLocklessQuery) {
  PVUtilTimeSeriesDatabase db;
  PVUtilTimeSeriesSample sample;
  sample.index = 3;
  ASSERT_EQ(db.append("/a", sample), 0);
  size_t seen = 0;
  Recorder rec;
  ASSERT_EQ(db.subscribe(A, "id", "/a", rec.callback("a"),
                         [&](PVUtilDatabase*, pv_db_subscribe_context*) {
                           std::vector<PVUtilTimeSeriesSample> samples;
                           pv_retval_t retval = db.query_lockless("/a", samples);
                           seen = samples.size();
                           return retval;
                         },
                         nullptr),
            0);
  EXPECT_EQ(seen, 1u);
}

// What a host's callback or init throws comes back as the operation's code and an Error report,
// with the store unlocked: running out of memory as 1, anything else as 9.
TEST(SubscriptionTest, ExceptionsOfCallbacksComeBackAsCodes) {
  PVUtilKVDatabase kv;
  PVUtilTimeSeriesDatabase ts;
  // Declared before the SQL store that uses its path, so the store is destroyed first.
  pv_test::TempDir dir;
  PVUtilSQLDatabase sql(dir.path().string());
  ASSERT_EQ(sql.create_table("t", "(a)"), 0);
  // The shared callback captures this by reference, so assigning a new function changes what all
  // three subscriptions do without subscribing again. It does nothing until the loop replaces it.
  std::function<void()> raise = [] {};
  auto callback = [&](pv_db_subscribe_context*, json, json) {
    raise();
    return PV_SUCCESS;
  };
  ASSERT_EQ(kv.subscribe(A, "id", "/a", callback, nullptr, nullptr), 0);
  ASSERT_EQ(ts.subscribe(A, "id", "/a", callback, nullptr, nullptr), 0);
  // For the SQL store the uri is the table name, so inserting a row into "t" notifies this
  // subscription.
  ASSERT_EQ(sql.subscribe(A, "id", "t", callback, nullptr, nullptr), 0);
  PVUtilTimeSeriesSample sample;
  // what also serves as the expected wording of the error report, so it must match the store's
  // text for that operation.
  struct Case {
    const char* what;
    std::function<pv_retval_t()> run;
  };
  const Case cases[] = {
      {"setting a resource", [&] { return kv.set_resource("/a", 1); }},
      {"appending a timeseries sample", [&] { return ts.append("/a", sample); }},
      {"inserting a row", [&] { return sql.insert_row("t", {{"a", 1}}); }},
      {"subscribing", [&] {
         // Here init throws, not the callback. This covers the other place where a store runs host
         // code.
         return kv.subscribe(B, "id", "/b", callback,
                             [&](PVUtilDatabase*, pv_db_subscribe_context*) {
                               raise();
                               return PV_SUCCESS;
                             },
                             nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each operation runs twice, first out of memory and then with an ordinary exception. The
    // second run on the same store also shows that the first one released its lock. For the first
    // case the reports read "out of memory while setting a resource" and "setting a resource
    // failed: host error".
    raise = [] { throw std::bad_alloc(); };
    std::string err = capture_stderr_of([&] { EXPECT_EQ(c.run(), PV_FAILED); });
    EXPECT_NE(err.find(std::string("PIVANE Error ")), std::string::npos) << err;
    EXPECT_NE(err.find(std::string("out of memory while ") + c.what), std::string::npos) << err;
    raise = [] { throw std::runtime_error("host error"); };
    err = capture_stderr_of([&] { EXPECT_EQ(c.run(), PV_FAILED_INVALID_INPUT); });
    EXPECT_NE(err.find(std::string(c.what) + " failed: host error"), std::string::npos) << err;
  }
  // With the throwing function removed, the same stores and subscriptions must work again.
  raise = [] {};
  EXPECT_EQ(kv.set_resource("/a", 2), 0);
  EXPECT_EQ(ts.append("/a", sample), 0);
  EXPECT_EQ(sql.insert_row("t", {{"a", 2}}), 0);
}

// Four threads write, subscribe and unsubscribe on one store at the same time; lost updates would
// show in the totals.
TEST(SubscriptionTest, ConcurrentOperationsAreSerialised) {
  PVUtilKVDatabase db;
  // Atomic, so that the count stays well defined even if the store failed to serialise its
  // callbacks.
  std::atomic<int> notified{0};
  ASSERT_EQ(db.subscribe(A, "id", "", [&](pv_db_subscribe_context*, json, json) { ++notified; return PV_SUCCESS; },
                         nullptr, nullptr),
            0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while threads run. It makes ids such as "2_17"
    // unique, so no write or subscription overwrites another.
    threads.emplace_back([&db, t] {
      for (int i = 0; i < 100; ++i) {
        std::string id = std::to_string(t) + "_" + std::to_string(i);
        EXPECT_EQ(db.set_resource("/t/" + id, i), 0);
        // "/none" occurs in none of the written keys, so these short-lived subscriptions are never
        // notified and don't disturb the count.
        EXPECT_EQ(db.subscribe(B, id, "/none", [](pv_db_subscribe_context*, json, json) { return PV_SUCCESS; },
                               nullptr, nullptr),
                  0);
        EXPECT_EQ(db.unsubscribe(B, id, "/none", false), 0);
      }
    });
  }
  // All threads must have finished before the totals are read.
  for (std::thread& thread : threads) thread.join();
  json all;
  ASSERT_EQ(db.get_resource("/t/*", all), 0);
  // 4 threads times 100 writes give 400 keys and 400 notifications. Only the first subscription
  // remains, since each thread removed its own.
  EXPECT_EQ(all.size(), 400u);
  EXPECT_EQ(notified.load(), 400);
  EXPECT_EQ(db._list_subscribe_context.size(), 1u);
}

}  // namespace
