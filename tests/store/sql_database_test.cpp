/*
 * Checks PVUtilSQLDatabase against real SQLite files in temporary folders. The lifecycle tests
 * build stores themselves to watch files appear and vanish, while the SQLDatabaseTest fixture
 * gives each test a fresh store with three tables. A typical test changes rows through the store,
 * then compares the return code, the captured stderr, the subscriber log and the rows seen by a
 * separate connection. Writers check their input, run the statement and only then notify, so a
 * refused or failed statement must leave both the tables and the log unchanged, while a failing
 * callback comes too late to undo the row.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>

#include "common/base/exception.h"
#include "common/store/sql_database.h"
#include "store_test_util.h"
#include "support/test_env.h"

namespace {

using json = nlohmann::json;
using pv_store_test::capture_stderr_of;
using pv_store_test::Recorder;
using Rows = std::vector<std::vector<std::string>>;
namespace fs = std::filesystem;

// Serves only as a distinct address to pass as the subscriber pointer.
int kSubscriber;
void* const S = &kSubscriber;

// Searches subfolders too and looks only at the start of the name: rfind with position 0 can match
// nowhere else. A store file that landed in an unexpected subfolder is therefore still counted,
// and so is a side file that shares the prefix.
std::vector<fs::path> database_files(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename().string().rfind("pivane_scheduler_sqldb_", 0) == 0) files.push_back(entry.path());
  }
  return files;
}

// Reads a store's file through a second, read-only connection: what is committed, nothing else.
Rows read_only_rows(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns Rows.
  EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  Rows rows;
  char* errmsg = nullptr;
  // sqlite3_exec takes a plain function pointer, so the lambda captures nothing and reaches rows
  // through the void pointer. It has to return 0, since any other value makes SQLite abort the
  // query.
  int rc = sqlite3_exec(
      db, sql.c_str(),
      [](void* out, int count, char** values, char**) {
        std::vector<std::string> row;
        // SQL NULL arrives as a null pointer, which must not be turned into a std::string. The
        // marker keeps it apart from an empty text and from the JSON text null.
        for (int i = 0; i < count; ++i) row.emplace_back(values[i] ? values[i] : "<NULL>");
        static_cast<Rows*>(out)->push_back(row);
        return 0;
      },
      &rows, &errmsg);
  EXPECT_EQ(rc, SQLITE_OK) << (errmsg ? errmsg : "");
  // errmsg is still null after a success, and sqlite3_free accepts that.
  sqlite3_free(errmsg);
  sqlite3_close(db);
  return rows;
}

class SQLDatabaseTest : public testing::Test {
 protected:
  void SetUp() override {
    db = std::make_unique<PVUtilSQLDatabase>(dir.path().string());
    auto files = database_files(dir.path());
    // The file name is chosen by the store, so the fixture finds it by searching; exactly one
    // match is needed for files[0] to be the right file.
    ASSERT_EQ(files.size(), 1u);
    file = files[0];
    ASSERT_EQ(db->create_table("t", "(a TEXT, b INTEGER)"), 0);
    // The name contains "t", so a subscription that matched by substring, as the key-value store
    // does, would be caught by writes to this table.
    ASSERT_EQ(db->create_table("tt", "(a TEXT)"), 0);
    ASSERT_EQ(db->create_table("u", "(a TEXT)"), 0);
  }
  // Quotes inside the name are not doubled here, so a test with such a name writes its own SELECT.
  Rows rows_of(const std::string& table) { return read_only_rows(file, "SELECT * FROM \"" + table + "\";"); }

  // Declared before db and so destroyed after it: the store closes and removes its file while the
  // folder still exists.
  pv_test::TempDir dir;
  std::unique_ptr<PVUtilSQLDatabase> db;
  fs::path file;
};

TEST(SQLDatabaseLifecycleTest, EachStoreOwnsOneFileUntilItIsDestroyed) {
  pv_test::TempDir dir;
  auto first = std::make_unique<PVUtilSQLDatabase>(dir.path().string());
  // The trailing slash is kept and another is added, which gives the "//" expected below.
  auto second = std::make_unique<PVUtilSQLDatabase>(dir.path().string() + "/");
  EXPECT_NE(first->_filename, second->_filename);
  EXPECT_NE(second->_filename.find("//pivane_scheduler_sqldb_" + std::to_string(getpid()) + "_"), std::string::npos);
  EXPECT_EQ(second->_filename.substr(second->_filename.size() - 7), ".sqlite");
  EXPECT_EQ(database_files(dir.path()).size(), 2u);
  // Exactly owner read and write: a bit for the group or for others would fail the comparison.
  EXPECT_EQ(fs::status(first->_filename).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  first.reset();
  EXPECT_EQ(database_files(dir.path()).size(), 1u);
  second.reset();
  EXPECT_TRUE(database_files(dir.path()).empty());

  // The system's calls would end the path at the NUL and put the store in dir/x.
  try {
    // The explicit length 7 carries the NUL and "/sub" into the string; built from the literal
    // alone, it would stop after "/x".
    PVUtilSQLDatabase cut(dir.path().string() + std::string("/x\0/sub", 7));
    ADD_FAILURE() << "opened a store at a path holding a NUL byte";
  } catch (const PVException& e) {
    EXPECT_NE(std::string(e.what()).find("error(the path holds a NUL byte)"), std::string::npos) << e.what();
  }
  // Both earlier stores are gone, so an entry left here could only come from the refused path.
  EXPECT_TRUE(fs::is_empty(dir.path()));

  try {
    PVUtilSQLDatabase missing(dir.path().string() + "/no/such/dir");
    ADD_FAILURE() << "opened a store in a missing directory";
  } catch (const PVException& e) {
    EXPECT_NE(std::string(e.what()).find("failed to open sqlite database: file("), std::string::npos) << e.what();
  }
}

// SQLite reads "file:..." names as URIs when a process enables that; the store's name is a file
// name whatever the directory text is.
TEST(SQLDatabaseLifecycleTest, DirectoryThatLooksLikeAUriIsAFolder) {
  // sqlite3_config works only while the library is not initialized, so it is shut down first,
  // which in turn requires that no connection is open. The URI setting then stays on for the rest
  // of the process.
  sqlite3_shutdown();
  ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_URI, 1), SQLITE_OK);
  ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
  pv_test::TempDir dir;
  fs::path previous = fs::current_path();
  // The directory text has to begin with "file:", which only a relative path can do, so the
  // working directory moves for the length of the test.
  fs::current_path(dir.path());
  fs::create_directory("file:db#x");
  {
    // The inner scope destroys the store before the check that its file is gone, and while the
    // relative folder name still resolves.
    PVUtilSQLDatabase db("file:db#x");
    ASSERT_EQ(db.create_table("t", "(a)"), 0);
    ASSERT_EQ(db.insert_row("t", {{"a", 1}}), 0);
    auto files = database_files(dir.path() / "file:db#x");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(read_only_rows(files[0], "SELECT a FROM t;"), (Rows{{"1"}}));
    // Read as a URI, '#' would start a fragment and the file opened would be "db".
    EXPECT_FALSE(fs::exists(dir.path() / "db"));
  }
  EXPECT_TRUE(database_files(dir.path()).empty());
  fs::current_path(previous);
}

TEST_F(SQLDatabaseTest, ValuesAreStoredAsTheirJsonText) {
  // A string keeps its JSON quotes, so abc is stored as five characters and has to be compared as
  // '"abc"' in SQL. The text 5 becomes an integer through the column's INTEGER affinity, which
  // lets b = 5 match later.
  ASSERT_EQ(db->insert_row("t", {{"b", 5}, {"a", "abc"}}), 0);
  ASSERT_EQ(db->insert_row("t", {{"a", "it's"}, {"b", nullptr}}), 0);
  ASSERT_EQ(db->insert_row("t", {{"a", json{{"k", {1, true}}}}}), 0);
  PVUtilSqlQueryResult result;
  ASSERT_EQ(db->query("SELECT a, b FROM t;", result), 0);
  EXPECT_EQ(result.columns, (std::vector<std::string>{"a", "b"}));
  // A JSON null is stored as the text null, while a column left out of the insert is SQL NULL,
  // which query returns as an empty string.
  EXPECT_EQ(result.rows, (Rows{{"\"abc\"", "5"}, {"\"it's\"", "null"}, {R"({"k":[1,true]})", ""}}));
  EXPECT_EQ(result.serialize().dump(),
            R"({"columns":["a","b"],"rows":[["\"abc\"","5"],["\"it's\"","null"],["{\"k\":[1,true]}",""]]})");

  // Results accumulate; columns are kept from the first rows received.
  ASSERT_EQ(db->query("SELECT b FROM t WHERE b = 5; SELECT a FROM t WHERE a = '\"abc\"';", result), 0);
  EXPECT_EQ(result.columns, (std::vector<std::string>{"a", "b"}));
  // Three rows from the first query plus one from each of the two statements here. Row 3 has a
  // single cell although the header still lists two columns, so a reused result may hold rows that
  // do not fit its columns.
  EXPECT_EQ(result.rows.size(), 5u);
  EXPECT_EQ(result.rows[3], std::vector<std::string>{"5"});

  PVUtilSqlQueryResult empty;
  // Column names arrive with the rows, so a query that yields none leaves the header empty as
  // well.
  ASSERT_EQ(db->query("SELECT * FROM t WHERE 0;", empty), 0);
  EXPECT_EQ(empty.serialize().dump(), R"({"columns":[],"rows":[]})");
  // The statements run in order: the first delivers its three rows before the second fails on an
  // unknown column.
  std::string err = capture_stderr_of([&] { EXPECT_EQ(db->query("SELECT * FROM t; SELECT nope;", empty), PV_FAILED_SDK); });
  EXPECT_EQ(empty.rows.size(), 3u);  // rows delivered before the failure stay
  EXPECT_NE(err.find("failed to execute sqlite query: sql(SELECT * FROM t; SELECT nope;), error("), std::string::npos)
      << err;
}

TEST_F(SQLDatabaseTest, RowChangesHandTheWholeTableToExactSubscribers) {
  Recorder rec;
  ASSERT_EQ(db->subscribe(S, "t", "t", rec.callback("t"), nullptr, nullptr), 0);
  // An empty table name matches no table here, whereas an empty uri in the key-value store matches
  // any key.
  ASSERT_EQ(db->subscribe(S, "empty", "", rec.callback("empty"), nullptr, nullptr), 0);
  ASSERT_EQ(db->insert_row("tt", {{"a", 1}}), 0);
  // An insert or update without values returns 0 and sends nothing, and neither does creating a
  // table.
  ASSERT_EQ(db->insert_row("t", {}), 0);
  ASSERT_EQ(db->update_row("t", {}, ""), 0);
  ASSERT_EQ(db->create_table("t2", "(a)"), 0);
  EXPECT_TRUE(rec.calls.empty());

  ASSERT_EQ(db->insert_row("t", {{"a", "x"}, {"b", 1}}), 0);
  ASSERT_EQ(db->insert_row("t", {{"a", "y"}, {"b", 2}}), 0);
  ASSERT_EQ(db->update_row("t", {{"b", 7}}, ""), 0);  // empty where clause: every row
  ASSERT_EQ(db->delete_row("t", "a = '\"x\"'"), 0);
  ASSERT_EQ(rec.calls.size(), 4u);
  // Call 2 is the update, after the two inserts. Subscribers get the table as it stands after the
  // change, not just the rows touched.
  EXPECT_EQ(rec.calls[2].new_value, json::parse(R"({"columns":["a","b"],"rows":[["\"x\"","7"],["\"y\"","7"]]})"));
  EXPECT_EQ(rec.calls[3].new_value["rows"], json::parse(R"([["\"y\"","7"]])"));
  for (const auto& call : rec.calls) {
    EXPECT_EQ(call.name, "t");
    // The previous content is not handed over: the old value is the empty string even when the
    // table already had rows.
    EXPECT_EQ(call.old_value, json(""));
  }
  ASSERT_EQ(db->delete_row("t", ""), 0);
  EXPECT_EQ(rows_of("t"), Rows{});
}

TEST_F(SQLDatabaseTest, NamesWithQuotesAndBlanksWorkEverywhere) {
  // SQL doubles a quote inside a quoted name, so this table is written "my ""odd"" table" in a
  // statement. Callers pass the plain name and the store does the quoting.
  const std::string name = "my \"odd\" table";
  Recorder rec;
  ASSERT_EQ(db->subscribe(S, "id", name, rec.callback("odd"), nullptr, nullptr), 0);
  // The schema is SQL text, so the column has to be quoted by the caller; the row maps below use
  // the bare column name.
  ASSERT_EQ(db->create_table(name, "(\"col \"\"q\"\"\" TEXT)"), 0);
  ASSERT_EQ(db->insert_row(name, {{"col \"q\"", "v"}}), 0);
  // The condition 1 is true for each row, so the update hits the whole table.
  ASSERT_EQ(db->update_row(name, {{"col \"q\"", "w"}}, "1"), 0);
  ASSERT_EQ(db->update_rows(name, {{"1", {{"col \"q\"", "z"}}}}), 0);
  EXPECT_EQ(read_only_rows(file, "SELECT * FROM \"my \"\"odd\"\" table\";"), (Rows{{"\"z\""}}));
  ASSERT_EQ(db->delete_row(name, ""), 0);
  // One notification each for insert, update, update_rows and delete; create_table adds none.
  EXPECT_EQ(rec.calls.size(), 4u);
  ASSERT_EQ(db->drop_table(name), 0);
  EXPECT_EQ(read_only_rows(file, "SELECT name FROM sqlite_master WHERE name LIKE 'my%';"), Rows{});
}

// Where clauses and schemas are caller SQL, taken as part of one statement: text that would run a
// second statement, or that carries parameters, changes nothing.
TEST_F(SQLDatabaseTest, CallerTextThatIsNotOneStatementIsRefused) {
  ASSERT_EQ(db->insert_row("t", {{"a", "keep"}, {"b", 1}}), 0);
  ASSERT_EQ(db->insert_row("u", {{"a", "keep"}}), 0);
  Recorder rec;
  ASSERT_EQ(db->subscribe(S, "t", "t", rec.callback("t"), nullptr, nullptr), 0);
  // Run as two statements, this would change or delete each row through 1=1 and then drop u. The
  // checks after the loop look for both effects.
  const std::string drop = "1=1; DROP TABLE \"u\"";
  struct Case {
    const char* name;
    std::function<pv_retval_t()> run;
  };
  // The plain update_rows case puts a valid pair before the refused one, so b still being 1
  // afterwards also shows that the first pair left no trace.
  const Case cases[] = {
      {"delete", [&] { return db->delete_row("t", drop); }},
      {"update", [&] { return db->update_row("t", {{"b", 2}}, drop); }},
      {"update_rows", [&] { return db->update_rows("t", {{"1=1", {{"b", 3}}}, {drop, {{"b", 4}}}}); }},
      {"create", [&] { return db->create_table("v", "(a); DROP TABLE \"u\""); }},
      {"second statement after a comment", [&] { return db->delete_row("t", "1=1 /* c */; DELETE FROM \"u\""); }},
      {"parameter", [&] { return db->delete_row("t", "a = ?"); }},
      {"named parameter", [&] { return db->update_row("t", {{"b", 5}}, "a = :a"); }},
      // ?2 is the second value's own parameter: it bound the update's value b into the condition
      // and changed the row b = 1.
      {"numbered parameter of a value", [&] { return db->update_row("t", {{"a", "gone"}, {"b", 1}}, "b = ?2"); }},
      {"numbered parameter in update_rows",
       [&] { return db->update_rows("t", {{"b = ?2", {{"a", "gone"}, {"b", 1}}}}); }},
      {"numbered parameter past the values", [&] { return db->update_row("t", {{"b", 5}}, "b = ?3"); }},
      {"numbered parameter in a delete", [&] { return db->delete_row("t", "b = ?1"); }},
      {"at parameter", [&] { return db->update_row("t", {{"b", 5}}, "a = @a"); }},
      {"dollar parameter", [&] { return db->update_row("t", {{"b", 5}}, "a = $a"); }},
  };
  for (const Case& c : cases) {
    pv_retval_t retval = PV_SUCCESS;
    std::string err = capture_stderr_of([&] { retval = c.run(); });
    EXPECT_EQ(retval, PV_FAILED_INVALID_INPUT) << c.name << err;
    EXPECT_NE(err.find("refused sqlite statement"), std::string::npos) << c.name << err;
  }
  EXPECT_EQ(rows_of("t"), (Rows{{"\"keep\"", "1"}}));
  EXPECT_EQ(rows_of("u"), (Rows{{"\"keep\""}}));
  // The text before the semicolon is a complete CREATE TABLE, so this shows that the first
  // statement did not run either.
  EXPECT_EQ(read_only_rows(file, "SELECT count(*) FROM sqlite_master WHERE name = 'v';"), (Rows{{"0"}}));
  EXPECT_TRUE(rec.calls.empty());

  // Blanks, comments and empty statements after the one statement are fine, and so are
  // parameter marks inside quoted texts and names.
  EXPECT_EQ(db->update_row("t", {{"b", 6}}, "1=1; "), 0);
  EXPECT_EQ(db->update_row("t", {{"b", 6}}, "a <> '?1 :a @a $a ?' AND \"a\" <> '?'"), 0);
  // The comment hides whatever follows on the same line, so the statement has to be complete
  // without it. The row goes from 6 to 8.
  EXPECT_EQ(db->update_row("t", {{"b", 8}}, "b = 6 -- the only row"), 0);
  EXPECT_EQ(rows_of("t"), (Rows{{"\"keep\"", "8"}}));
}

TEST_F(SQLDatabaseTest, UpdateRowsIsAllOrNothing) {
  ASSERT_EQ(db->insert_row("t", {{"a", "x"}, {"b", 1}}), 0);
  ASSERT_EQ(db->insert_row("t", {{"a", "y"}, {"b", 2}}), 0);
  Recorder rec;
  ASSERT_EQ(db->subscribe(S, "t", "t", rec.callback("t"), nullptr, nullptr), 0);

  std::string err = capture_stderr_of([&] {
    // The first pair is valid and the second names an unknown column. Were the pairs applied one
    // by one, b = 1 would already have become 10; the rows below show it undone, and the third
    // pair never takes effect.
    EXPECT_EQ(db->update_rows("t", {{"b = 1", {{"b", 10}}}, {"nope = 2", {{"b", 20}}}, {"b = 2", {{"b", 30}}}}),
              PV_FAILED_SDK);
  });
  EXPECT_NE(err.find("failed to execute update_rows single update: table_name(t), sql(UPDATE \"t\" SET "
                     "\"b\"='20' WHERE nope = 2;)"),
            std::string::npos)
      << err;
  EXPECT_EQ(rows_of("t"), (Rows{{"\"x\"", "1"}, {"\"y\"", "2"}}));
  EXPECT_TRUE(rec.calls.empty());

  // A value that is no UTF-8 text is refused with 9 by every writer, and leaves no transaction behind.
  const std::map<std::string, json> not_utf8 = {{"a", std::string("\xff")}};
  err = capture_stderr_of([&] {
    EXPECT_EQ(db->update_rows("t", {{"b = 1", {{"b", 11}}}, {"b = 2", not_utf8}}), PV_FAILED_INVALID_INPUT);
    EXPECT_EQ(db->update_row("t", not_utf8, "b = 1"), PV_FAILED_INVALID_INPUT);
    EXPECT_EQ(db->insert_row("t", not_utf8), PV_FAILED_INVALID_INPUT);
  });
  EXPECT_NE(err.find("invalid value for SQL database, not UTF-8: table_name(t), column(a)"), std::string::npos) << err;
  // Dumped into the statement, a value nested this deep overflowed the stack. (Moved into the
  // maps, as a host must: a copy recurses.)
  auto deep_row = [] {
    std::map<std::string, json> row;
    row.emplace("a", pv_store_test::nested_arrays(200000));
    return row;
  };
  const std::map<std::string, json> too_deep = deep_row();
  // Filled with emplace_back because the elements of a braced list are const and would be copied,
  // deep value included.
  std::vector<std::pair<std::string, std::map<std::string, json>>> deep_updates;
  deep_updates.emplace_back("b = 1", std::map<std::string, json>{{"b", 11}});
  deep_updates.emplace_back("b = 2", deep_row());
  err = capture_stderr_of([&] {
    EXPECT_EQ(db->update_rows("t", deep_updates), PV_FAILED_INVALID_INPUT);
    EXPECT_EQ(db->update_row("t", too_deep, "b = 1"), PV_FAILED_INVALID_INPUT);
    EXPECT_EQ(db->insert_row("t", too_deep), PV_FAILED_INVALID_INPUT);
  });
  EXPECT_NE(err.find("invalid value for SQL database, nested too deep: table_name(t), column(a)"), std::string::npos)
      << err;
  EXPECT_EQ(rows_of("t"), (Rows{{"\"x\"", "1"}, {"\"y\"", "2"}}));
  EXPECT_TRUE(rec.calls.empty());

  // An empty list notifies nobody, but a pair with an empty value map does, unlike update_row
  // without values.
  EXPECT_EQ(db->update_rows("t", {}), 0);
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_EQ(db->update_rows("t", {{"b = 1", {}}}), 0);  // nothing to update, still one notification
  EXPECT_EQ(rec.calls.size(), 1u);
  ASSERT_EQ(db->update_rows("t", {{"b = 1", {{"b", 10}}}, {"b = 2", {{"b", 20}}}}), 0);
  EXPECT_EQ(rows_of("t"), (Rows{{"\"x\"", "10"}, {"\"y\"", "20"}}));
  ASSERT_EQ(rec.calls.size(), 2u);
  // One notification covers the whole call and shows the state after both pairs. Index 0 belongs
  // to the empty pair above.
  EXPECT_EQ(rec.calls[1].new_value["rows"], json::parse(R"([["\"x\"","10"],["\"y\"","20"]])"));
}

TEST_F(SQLDatabaseTest, FailedCallbackStopsThePassButTheChangeStays) {
  Recorder rec;
  pv_retval_t inner_query = PV_SUCCESS;
  size_t rows_seen = 0;
  ASSERT_EQ(db->subscribe(S, "1", "t",
                          [&](pv_db_subscribe_context*, json, json) {
                            PVUtilSqlQueryResult result;
                            // During a callback query answers PV_FAILED_NOT_READY, so a subscriber
                            // that wants to read the store has to use query_lockless.
                            pv_retval_t retval = db->query_lockless("SELECT * FROM t;", result);
                            // Taken before the second query, because results accumulate in the
                            // same object. The value 1 shows that the new row is already visible
                            // to the callback.
                            rows_seen = result.rows.size();
                            inner_query = db->query("SELECT * FROM t;", result);
                            // This lambda does not come from rec.callback, so it logs its own
                            // call.
                            rec.calls.push_back({"1", {}, {}});
                            return retval;
                          },
                          nullptr, nullptr),
            0);
  ASSERT_EQ(db->subscribe(S, "2", "t", rec.callback("2", PV_FAILED_MISMATCH), nullptr, nullptr), 0);
  ASSERT_EQ(db->subscribe(S, "3", "t", rec.callback("3"), nullptr, nullptr), 0);
  std::string err = capture_stderr_of([&] { EXPECT_EQ(db->insert_row("t", {{"a", 1}}), PV_FAILED_MISMATCH); });
  EXPECT_EQ(rec.names(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(rows_seen, 1u);
  EXPECT_EQ(inner_query, PV_FAILED_NOT_READY);
  EXPECT_NE(err.find("failed to call subs_ctx->callback(subs_ctx, result.serialize(), \"\"): retval(6)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[PVUtilSQLDatabase @ "), std::string::npos) << err;
  EXPECT_NE(err.find("failed to execute callback, set failed: table_name(t)"), std::string::npos) << err;
  // The row is written before the subscribers run, the reverse of the key-value store. An error
  // code from a callback therefore does not mean that nothing changed, and a caller that repeats
  // the insert adds a second row.
  EXPECT_EQ(rows_of("t"), (Rows{{"1", "<NULL>"}}));
}

// A value the connection cannot take whole (longer than its length limit, which a host may lower;
// at the default limit a value over 1 GB) is refused: the row is not written with NULL in its
// place, and update_rows leaves no pair of the call behind.
TEST_F(SQLDatabaseTest, AValueOverTheLengthLimitWritesNothing) {
  ASSERT_EQ(db->insert_row("t", {{"a", "keep"}, {"b", 1}}), 0);
  Recorder rec;
  ASSERT_EQ(db->subscribe(S, "t", "t", rec.callback("t"), nullptr, nullptr), 0);
  // The limit applies to this connection only; read_only_rows opens its own and keeps the default.
  sqlite3_limit(db->_db, SQLITE_LIMIT_LENGTH, 100000);
  // The JSON quotes add two bytes, hence the 200002 in the expected message.
  const json long_value = std::string(200000, 'x');
  struct Case {
    const char* name;
    std::function<pv_retval_t()> run;
    const char* message;
  };
  // In the update_rows case the first pair sets b to 10 and the second, which looks for that 10,
  // fails on its value. Finding b = 1 at the end proves that the first change was undone.
  const Case cases[] = {
      {"insert", [&] { return db->insert_row("t", {{"a", long_value}, {"b", 2}}); },
       "failed to insert row in SQL database: table_name(t)"},
      {"update", [&] { return db->update_row("t", {{"a", long_value}}, "b = 1"); },
       "failed to update row in SQL database: table_name(t)"},
      {"update_rows", [&] { return db->update_rows("t", {{"b = 1", {{"b", 10}}}, {"b = 10", {{"a", long_value}}}}); },
       "failed to execute update_rows single update: table_name(t)"},
  };
  for (const Case& c : cases) {
    pv_retval_t retval = PV_SUCCESS;
    std::string err = capture_stderr_of([&] { retval = c.run(); });
    EXPECT_EQ(retval, PV_FAILED_SDK) << c.name << err;
    EXPECT_NE(err.find("failed to call sqlite3_bind_text("), std::string::npos) << c.name << err;
    EXPECT_NE(err.find("failed to bind sqlite value: parameter(1), bytes(200002), error(string or blob too big)"),
              std::string::npos)
        << c.name << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.name << err;
  }
  EXPECT_EQ(rows_of("t"), (Rows{{"\"keep\"", "1"}}));
  EXPECT_TRUE(rec.calls.empty());
  // A value within the limit is still stored whole.
  EXPECT_EQ(db->insert_row("t", {{"a", std::string(90000, 'y')}}), 0);
  EXPECT_EQ(read_only_rows(file, "SELECT length(a) FROM t WHERE b IS NULL;"), (Rows{{"90002"}}));
}

TEST_F(SQLDatabaseTest, FailingStatementsReportAndReturnSdkFailure) {
  std::string err = capture_stderr_of([&] {
    EXPECT_EQ(db->insert_row("t", {{"zz", 1}, {"a", "q'"}}), PV_FAILED_SDK);
    EXPECT_EQ(db->update_row("missing", {{"a", 1}}, "b = 1"), PV_FAILED_SDK);
    EXPECT_EQ(db->delete_row("t", "nope = 1"), PV_FAILED_SDK);
    EXPECT_EQ(db->create_table("w", "(a"), PV_FAILED_SDK);
  });
  // Columns follow the map's key order, so a comes before zz although the call lists zz first. The
  // logged value doubles the single quote as SQL does, turning q' into q''.
  EXPECT_NE(err.find("failed to insert row in SQL database: table_name(t), cols(\"a\",\"zz\"), vals('\"q''\"','1')"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("failed to update row in SQL database: table_name(missing), sets(\"a\"='1'), where_clause(b = 1)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("failed to delete row in SQL database: table_name(t), where_clause(nope = 1)"), std::string::npos)
      << err;
  // The schema passed was "(a"; the closing parenthesis belongs to the message. Unlike text
  // refused beforehand, which gives PV_FAILED_INVALID_INPUT, an error raised by SQLite itself
  // comes back as PV_FAILED_SDK.
  EXPECT_NE(err.find("failed to create table in SQL database: table_name(w), schema((a)"), std::string::npos) << err;
}

}  // namespace
