/*
 * Keeps tables in an SQLite file that belongs to one store, with SQLite itself loaded at run time.
 * A row change composes its statement from quoted names and '?' placeholders and sends it through
 * __execute_bound(), which runs it only if it is a single statement without foreign parameters;
 * __notify() then hands the whole table to the table's subscribers. Public operations take the
 * store's lock once and call only lockless helpers below it, since a second lock on the same
 * thread would be refused. query() and query_lockless() run the caller's SQL as it stands.
 */
#include "common/store/sql_database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>
#include <x86intrin.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <type_traits>

#include "common/base/exception.h"
#include "common/base/guarded_call.h"
#include "common/util/json_depth.h"
#include "common/util/lazy_library.h"

using json = nlohmann::json;

namespace {

// The text between two marks, every mark within it doubled: the text can never end the
// quoted run early.
std::string __quote(const std::string& text, char mark) {
  // With the mark '"', the text a"b becomes "a""b", which SQL reads back as the one name a"b.
  std::string out(1, mark);
  for (char c : text) {
    if (c == mark) out += mark;
    out += c;
  }
  return out + mark;
}

// "name": an identifier.
std::string __quote_identifier(const std::string& name) { return __quote(name, '"'); }

// 'text': a literal; only reports show values this way.
std::string __quote_literal(const std::string& text) { return __quote(text, '\''); }

// A value that has no text to store, named by its column and why.
struct __invalid_value_t {
  std::string column;
  // Points at a string literal, so copies of the struct need not own it.
  const char* reason = nullptr;
};

// Values are stored as their compact JSON text. A string that is not UTF-8 has none (the JSON
// library throws on it), and the dump of a value nested past the limit would recurse past the
// stack: the column and the reason go into invalid and false is returned, so that the caller
// refuses the value with 9 instead of letting the exception out of the library, or crashing.
bool __value_text(const std::string& column, const json& value, std::string& text, __invalid_value_t& invalid) {
  if (!pv_json_depth_within(value)) {
    invalid = {column, "nested too deep"};
    return false;
  }
  try {
    // The JSON text keeps its own quotes: the number 5 is stored as 5, but the string abc as "abc"
    // with both quote marks. A where clause on such a column has to compare with that text.
    text = value.dump();
    return true;
  } catch (const json::type_error&) {
    // Only the encoding error is turned into a refusal. Memory running out is a different
    // exception and goes on to the guard of the calling operation.
    invalid = {column, "not UTF-8"};
    return false;
  }
}

// The report and code of a value that has no text (above), for the store at self.
pv_retval_t __refuse_value(const void* self, const std::string& table_name, const __invalid_value_t& invalid) {
  // A free function has no this for PV_STORE_WARN, so the store comes in as self and the report is
  // made directly, under the same class name.
  pv_report_member(PV_REPORT_WARN, typeid(PVUtilSQLDatabase), self,
                   "invalid value for SQL database, %s: table_name(%s), column(%s)", invalid.reason,
                   table_name.c_str(), invalid.column.c_str());
  return PV_FAILED_INVALID_INPUT;
}

// Lists of one statement: items joined by ',' without blanks.
void __append_item(std::string& list, const std::string& item) {
  // An empty list marks the first item, so "a" and then "b" give "a","b". An empty first item
  // would lose its comma; the callers pass quoted names, placeholders and assignments, which are
  // not empty.
  if (!list.empty()) list += ',';
  list += item;
}

// Row callback for sqlite3_exec(), called once per result row, with the result object passed
// through as context. Returning 0 asks for the next row, anything else stops the query.
int __collect_row(void* context, int count, char** values, char** names) {
  auto* result = static_cast<PVUtilSqlQueryResult*>(context);
  try {
    // The names are taken along with the first row, so a query without rows leaves columns empty.
    // A result that already has columns keeps them, and further rows are appended.
    if (result->columns.empty()) {
      for (int i = 0; i < count; ++i) result->columns.emplace_back(names[i] != nullptr ? names[i] : "");
    }
    std::vector<std::string> row;
    row.reserve(count);
    // An SQL NULL arrives as a null pointer and is stored as "", so it can't be told from an empty
    // text afterwards.
    for (int i = 0; i < count; ++i) row.emplace_back(values[i] != nullptr ? values[i] : "");
    result->rows.push_back(std::move(row));
  } catch (...) {
    return 1;  // no exception may cross SQLite's frames; the query reports the abort
  }
  return 0;
}

// The store's SQLite calls. SQLite is opened by the first store instead of being linked, so
// that loading this library does not load it.
struct sqlite_calls_t {
  // decltype takes each pointer's type from the SQLite header without using the function, so the
  // signatures follow the header and no link to the library arises.
  decltype(&sqlite3_open_v2) open_v2;
  decltype(&sqlite3_close) close;
  decltype(&sqlite3_errmsg) errmsg;
  decltype(&sqlite3_errstr) errstr;
  decltype(&sqlite3_exec) exec;
  decltype(&sqlite3_free) free;
  decltype(&sqlite3_prepare_v2) prepare_v2;
  decltype(&sqlite3_finalize) finalize;
  decltype(&sqlite3_bind_parameter_count) bind_parameter_count;
  decltype(&sqlite3_bind_parameter_name) bind_parameter_name;
  decltype(&sqlite3_bind_text) bind_text;
  decltype(&sqlite3_step) step;
  decltype(&sqlite3_column_count) column_count;
  decltype(&sqlite3_column_name) column_name;
  decltype(&sqlite3_column_text) column_text;
  decltype(&sqlite3_column_bytes) column_bytes;
};

// The calls, or null when SQLite or one of its calls is missing (reported when first asked).
const sqlite_calls_t* sqlite() {
  // A function-local static is initialised once, even when several threads ask at the same time. A
  // failure is kept as well: after a null the load is not tried again in this process.
  static const sqlite_calls_t* const calls = []() -> const sqlite_calls_t* {
    // Not deleted on purpose of lifetime: the table's pointers lead into this library and are
    // still needed by a store that is destroyed late in the process.
    static auto* library = new pv_lazy_library_t(
        "SQLite", {PV_SQLITE_FILE_NAME},
        {"sqlite3_open_v2", "sqlite3_close", "sqlite3_errmsg", "sqlite3_errstr", "sqlite3_exec", "sqlite3_free",
         "sqlite3_prepare_v2", "sqlite3_finalize", "sqlite3_bind_parameter_count", "sqlite3_bind_parameter_name",
         "sqlite3_bind_text", "sqlite3_step", "sqlite3_column_count", "sqlite3_column_name", "sqlite3_column_text",
         "sqlite3_column_bytes"});
    static sqlite_calls_t table{};
    bool complete = true;
    // Casts each looked-up address to the pointer type of its slot. decltype(slot) is a reference
    // here, which has to be stripped before it can serve as the cast's target. One missing entry
    // turns complete false for good.
    auto resolve = [&complete](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(library->entry(name));
      complete = complete && slot != nullptr;
    };
    resolve(table.open_v2, "sqlite3_open_v2");
    resolve(table.close, "sqlite3_close");
    resolve(table.errmsg, "sqlite3_errmsg");
    resolve(table.errstr, "sqlite3_errstr");
    resolve(table.exec, "sqlite3_exec");
    resolve(table.free, "sqlite3_free");
    resolve(table.prepare_v2, "sqlite3_prepare_v2");
    resolve(table.finalize, "sqlite3_finalize");
    resolve(table.bind_parameter_count, "sqlite3_bind_parameter_count");
    resolve(table.bind_parameter_name, "sqlite3_bind_parameter_name");
    resolve(table.bind_text, "sqlite3_bind_text");
    resolve(table.step, "sqlite3_step");
    resolve(table.column_count, "sqlite3_column_count");
    resolve(table.column_name, "sqlite3_column_name");
    resolve(table.column_text, "sqlite3_column_text");
    resolve(table.column_bytes, "sqlite3_column_bytes");
    // All or nothing: whoever gets a table may use each of its calls without testing the single
    // pointers.
    return complete ? &table : nullptr;
  }();
  return calls;
}

}  // namespace

// Gives an object such as {"columns":["id"],"rows":[["1"],["2"]]}. Cells are strings whatever the
// column held. Both members are set to arrays first, so an empty result shows [] and not null.
json PVUtilSqlQueryResult::serialize() const {
  json value = json::object();
  value["columns"] = json::array();
  for (const std::string& column : columns) value["columns"].push_back(column);
  value["rows"] = json::array();
  for (const std::vector<std::string>& row : rows) {
    json cells = json::array();
    for (const std::string& cell : row) cells.push_back(cell);
    value["rows"].push_back(std::move(cells));
  }
  return value;
}

// Creates the file, then opens it with SQLite. A constructor has no code to return, so each
// failure throws; the destructor does not run in that case, which is why a failed open cleans up
// here.
PVUtilSQLDatabase::PVUtilSQLDatabase(std::string directory) {
  // The system's calls end a path at its first NUL: the store would live at the shorter path.
  if (directory.find('\0') != std::string::npos) {
    throw PVException("failed to open sqlite database: directory(%s), error(the path holds a NUL byte)",
                      directory.c_str());
  }
  // Asked before anything else, so that a store that exists implies a loaded SQLite. The other
  // methods rely on this and use sqlite() without a null test.
  if (sqlite() == nullptr) {
    throw PVException("failed to open sqlite database: directory(%s), error(SQLite is not available)",
                      directory.c_str());
  }
  // The file is created here, exclusively and never through a link, so that no two stores (and
  // nothing planted at the name) share a database. The counter makes names of one process
  // distinct; a collision reads it again.
  for (int attempt = 0;; ++attempt) {
    // For the directory /tmp and process 4242 the name is /tmp/pivane_scheduler_sqldb_4242_
    // followed by the counter and .sqlite.
    _filename = directory + "/pivane_scheduler_sqldb_" + std::to_string(getpid()) + "_" +
                std::to_string(static_cast<unsigned long long>(__rdtsc())) + ".sqlite";
    // O_EXCL makes creating the file and testing for it one step: of two stores that pick the same
    // name, one gets EEXIST. Mode 0600 gives access to the owner alone.
    int fd = open(_filename.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Only the file's existence was needed; SQLite opens it again by name and takes an empty
      // file as an empty database.
      close(fd);
      break;
    }
    // Only a taken name is worth another try, and attempts 0 to 7 make eight names at most. Any
    // other error, such as a missing directory, ends the loop at once.
    if (errno != EEXIST || attempt == 7) {
      throw PVException("failed to open sqlite database: file(%s), error(%s)", _filename.c_str(), strerror(errno));
    }
  }
  // A relative name that begins with "file:" would be read as a URI when the process enables
  // URI names; "./" keeps it a plain file name.
  std::string open_name = _filename[0] == '/' ? _filename : "./" + _filename;
  // Without SQLITE_OPEN_CREATE the open succeeds only on an existing file, which is the one
  // created above.
  int retval = sqlite()->open_v2(open_name.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
  if (retval != SQLITE_OK) {
    PV_CHECK_RETVAL(retval, "sqlite3_open_v2(open_name.c_str(), &(this->_db), SQLITE_OPEN_READWRITE | "
                            "SQLITE_OPEN_NOFOLLOW, nullptr)");
    // Copied into a string before the close, because the message belongs to the handle. If not
    // even a handle could be allocated, the text comes from the code instead.
    std::string error = _db != nullptr ? sqlite()->errmsg(_db) : sqlite()->errstr(retval);
    sqlite()->close(_db);  // a failed open still allocates a handle
    _db = nullptr;
    // A failed removal is ignored, so that the exception reports the failed open, which is the
    // cause.
    std::error_code ignored;
    std::filesystem::remove(_filename, ignored);
    throw PVException("failed to open sqlite database: file(%s), error(%s)", _filename.c_str(), error.c_str());
  }
}

// Closes the database and then deletes its file, so the tables do not outlive the store.
PVUtilSQLDatabase::~PVUtilSQLDatabase() {
  if (_db == nullptr) return;
  int retval = sqlite()->close(_db);
  // SQLite refuses the close while a statement is unfinished. The handle then stays in use, so the
  // file is left where it is.
  if (retval != SQLITE_OK) {
    PV_CHECK_RETVAL(retval, "sqlite3_close(this->_db)");
    PV_STORE_WARN(PVUtilSQLDatabase, "failed to close sqlite database: file(%s), error(%s)", _filename.c_str(),
                  sqlite()->errmsg(_db));
    return;
  }
  _db = nullptr;
  std::error_code error;
  // remove() returns false both when it fails and when there was no file. Only the first case sets
  // error, hence the two texts.
  if (!std::filesystem::remove(_filename, error)) {
    PV_STORE_WARN(PVUtilSQLDatabase, "failed to remove sqlite database file: file(%s), error(%s)", _filename.c_str(),
                  error ? error.message().c_str() : "file not found");
  }
}

// Runs fixed text without values, which here means BEGIN, COMMIT and ROLLBACK. The caller holds
// the lock. Since the guard turns exceptions into a code, a ROLLBACK issued from a catch block
// does not replace the exception being handled.
pv_retval_t PVUtilSQLDatabase::__execute(const std::string& sql) {
  return pv_guarded_call(this, "running a sqlite statement", [&]() -> pv_retval_t {
    char* errmsg = nullptr;
    int retval = sqlite()->exec(this->_db, sql.c_str(), nullptr, nullptr, &errmsg);
    if (retval != SQLITE_OK) {
      PV_CHECK_RETVAL(retval, "sqlite3_exec(this->_db, sql.c_str(), nullptr, nullptr, &errmsg)");
      PV_STORE_WARN(PVUtilSQLDatabase, "failed to execute sqlite query: sql(%s), error(%s)", sql.c_str(),
                    errmsg != nullptr ? errmsg : sqlite()->errmsg(_db));
      // SQLite allocated this text, so it has to go back through SQLite's own free; a null pointer
      // is accepted there.
      sqlite()->free(errmsg);
      return PV_FAILED_SDK;
    }
    return PV_SUCCESS;
  });
}

// Appends the rows of the given SQL to result. It takes no lock, so it also works inside a
// callback, where query() would be refused; elsewhere the caller has to keep other threads out of
// the store.
pv_retval_t PVUtilSQLDatabase::query_lockless(const std::string& sql, PVUtilSqlQueryResult& result) {
  return pv_guarded_call(this, "running a sqlite query", [&]() -> pv_retval_t {
    char* errmsg = nullptr;
    // When __collect_row returns 1, sqlite3_exec() stops with SQLITE_ABORT and the branch below
    // reports it. Rows collected up to then stay in result.
    int retval = sqlite()->exec(this->_db, sql.c_str(), __collect_row, &result, &errmsg);
    if (retval != SQLITE_OK) {
      PV_CHECK_RETVAL(retval, "sqlite3_exec(this->_db, sql.c_str(), callback, &result, &errmsg)");
      PV_STORE_WARN(PVUtilSQLDatabase, "failed to execute sqlite query: sql(%s), error(%s)", sql.c_str(),
                    errmsg != nullptr ? errmsg : sqlite()->errmsg(_db));
      sqlite()->free(errmsg);
      PV_STORE_WARN(PVUtilSQLDatabase, "failed to execute sqlite query: sql(%s)", sql.c_str());
      return PV_FAILED_SDK;
    }
    return PV_SUCCESS;
  });
}

// The locking form of query_lockless(), for callers outside of any store operation.
pv_retval_t PVUtilSQLDatabase::query(const std::string& sql, PVUtilSqlQueryResult& result) {
  return pv_guarded_call(this, "running a sqlite query", [&]() -> pv_retval_t {
    __Lock lock(this, "query");
    if (!lock.acquired()) return __Lock::kReentered;
    return query_lockless(sql, result);
  });
}

// Prepares the statement, checks that it is alone and has only its own parameters, binds the
// values and steps to the end. Nothing is executed before both checks and all binds have
// succeeded. The caller holds the lock and provides the guard: exceptions leave this method. Each
// exit after a successful prepare finalizes stmt, since one left open would make the store's close
// fail.
pv_retval_t PVUtilSQLDatabase::__execute_bound(const __Statement& statement, PVUtilSqlQueryResult* result) {
  const char* begin = statement.sql.data();
  const char* end = begin + statement.sql.size();
  // Sizes go to SQLite as int. One above INT_MAX (2147483647) would not fit, and a negative length
  // tells SQLite to read up to the first NUL instead.
  bool too_long = statement.sql.size() > INT_MAX;
  for (const std::string& param : statement.params) too_long = too_long || param.size() > INT_MAX;
  if (too_long) {
    PV_STORE_WARN(PVUtilSQLDatabase, "refused sqlite statement, too long: sql(%.256s)", statement.display.c_str());
    return PV_FAILED_INVALID_INPUT;
  }

  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  // Compiles only the first statement of the text and sets tail to the character after it.
  int retval = sqlite()->prepare_v2(_db, begin, static_cast<int>(end - begin), &stmt, &tail);
  if (retval != SQLITE_OK) {
    PV_CHECK_RETVAL(retval, "sqlite3_prepare_v2(this->_db, begin, size, &stmt, &tail)");
    PV_STORE_WARN(PVUtilSQLDatabase, "failed to execute sqlite query: sql(%s), error(%s)", statement.display.c_str(),
                  sqlite()->errmsg(_db));
    return PV_FAILED_SDK;
  }
  // Caller text (a where clause or a schema) may end the composed statement and start another;
  // only blanks, comments and empty statements may follow the first one.
  bool single = stmt != nullptr;
  // With the clause "id=1; DELETE FROM t" the rest compiles to a second statement, extra is not
  // null and the whole text is refused. With "id=1; -- note" the rest is a comment, extra stays
  // null and the text passes.
  for (const char* rest = tail; single && rest < end;) {
    sqlite3_stmt* extra = nullptr;
    const char* next = nullptr;
    int extra_retval = sqlite()->prepare_v2(_db, rest, static_cast<int>(end - rest), &extra, &next);
    // Compiled only to see whether something is there, so it is dropped unexecuted.
    sqlite()->finalize(extra);
    // A rest that does not compile counts as foreign text too. Asking for next to have moved on
    // keeps the loop from standing still.
    single = extra_retval == SQLITE_OK && extra == nullptr && next > rest;
    rest = next;
  }
  if (!single) {
    sqlite()->finalize(stmt);
    PV_STORE_WARN(PVUtilSQLDatabase, "refused sqlite statement, it must be exactly one statement: sql(%s)",
                  statement.display.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  // The composed statement's own parameters are the nameless ones; any parameter of caller text
  // (?, ?NNN, :x, @x, $x) either adds to their count or names one of them (?1 is the first
  // value's), and would be bound to the statement's values.
  bool own_parameters_only = sqlite()->bind_parameter_count(stmt) == static_cast<int>(statement.params.size());
  // SQLite numbers parameters from 1, while params is indexed from 0.
  for (size_t i = 1; own_parameters_only && i <= statement.params.size(); ++i) {
    own_parameters_only = sqlite()->bind_parameter_name(stmt, static_cast<int>(i)) == nullptr;
  }
  if (!own_parameters_only) {
    sqlite()->finalize(stmt);
    PV_STORE_WARN(PVUtilSQLDatabase, "refused sqlite statement, parameters in caller text: sql(%s)",
                  statement.display.c_str());
    return PV_FAILED_INVALID_INPUT;
  }
  // A bind that fails (a value over the connection's length limit, no memory) leaves its
  // parameter NULL: stepping then would store a NULL in the value's place, so nothing runs.
  for (size_t i = 0; i < statement.params.size(); ++i) {
    const std::string& param = statement.params[i];
    // SQLITE_STATIC lets SQLite read the bytes in place without a copy. That holds because
    // statement keeps the strings unchanged until stmt is finalized at the end of this method.
    retval = sqlite()->bind_text(stmt, static_cast<int>(i + 1), param.data(), static_cast<int>(param.size()),
                                 SQLITE_STATIC);
    if (retval != SQLITE_OK) {
      PV_CHECK_RETVAL(retval, "sqlite3_bind_text(stmt, index, param.data(), size, SQLITE_STATIC)");
      PV_STORE_WARN(PVUtilSQLDatabase, "failed to bind sqlite value: parameter(%zu), bytes(%zu), error(%s)", i + 1,
                    param.size(), sqlite()->errstr(retval));
      sqlite()->finalize(stmt);
      return PV_FAILED_SDK;
    }
  }
  try {
    // A statement that yields no rows goes straight to SQLITE_DONE; a query gives SQLITE_ROW once
    // for each row before it.
    while ((retval = sqlite()->step(stmt)) == SQLITE_ROW) {
      // Rows nobody wants are still stepped over, so that the statement runs to its end.
      if (result == nullptr) continue;
      int count = sqlite()->column_count(stmt);
      if (result->columns.empty()) {
        for (int i = 0; i < count; ++i) result->columns.emplace_back(sqlite()->column_name(stmt, i));
      }
      std::vector<std::string> row;
      for (int i = 0; i < count; ++i) {
        // The text is fetched before its length, because fetching may convert the value and the
        // length has to be that of the converted text. With the length given, a text containing a
        // NUL byte is kept whole; SQL NULL becomes "".
        const unsigned char* text = sqlite()->column_text(stmt, i);
        row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "",
                         text != nullptr ? sqlite()->column_bytes(stmt, i) : 0);
      }
      result->rows.push_back(std::move(row));
    }
  } catch (...) {
    // Copying a row can run out of memory. The statement is closed first, then the exception goes
    // on to the caller's guard.
    sqlite()->finalize(stmt);
    throw;
  }
  // The loop ends on any code but SQLITE_ROW, so everything except SQLITE_DONE is a failure of the
  // statement.
  if (retval != SQLITE_DONE) {
    PV_CHECK_RETVAL(retval, "sqlite3_step(stmt)");
    PV_STORE_WARN(PVUtilSQLDatabase, "failed to execute sqlite query: sql(%s), error(%s)", statement.display.c_str(),
                  sqlite()->errmsg(_db));
    sqlite()->finalize(stmt);
    return PV_FAILED_SDK;
  }
  sqlite()->finalize(stmt);
  return PV_SUCCESS;
}

// Tells the subscribers of exactly this table about its new content. It runs after the change has
// been made, so the code of a failing callback reaches the caller but does not undo the change.
// from_update_rows only selects the wording of the reports.
pv_retval_t PVUtilSQLDatabase::__notify(const std::string& table_name, bool from_update_rows) {
  std::vector<pv_db_subscribe_context*> list;
  pv_retval_t retval = __get_all_subscribers(nullptr, "", table_name, true, list);
  // Without subscribers the whole-table query is skipped; retval is then PV_SUCCESS.
  if (retval != PV_SUCCESS || list.empty()) return retval;

  std::string sql = "SELECT * FROM " + __quote_identifier(table_name) + ";";
  PVUtilSqlQueryResult result;
  // The same text serves for running and for reports, as there are no values to bind.
  retval = __execute_bound({sql, sql, {}}, &result);
  if (retval != PV_SUCCESS) {
    PV_CHECK_RETVAL(retval, "this->__execute_bound({sql, sql, {}}, &result)");
    if (from_update_rows) {
      PV_STORE_WARN(PVUtilSQLDatabase,
                    "failed to query all result from database before executing callback: table_name(%s), sql(%s)",
                    table_name.c_str(), sql.c_str());
    } else {
      PV_STORE_WARN(PVUtilSQLDatabase,
                    "failed to query all result from dababase before executing callback: table_name(%s), sql(%s)",
                    table_name.c_str(), sql.c_str());
    }
    return retval;
  }
  // The new value is the complete table and the old value is the JSON string "". For a table
  // without rows, the column list is empty too, because names are taken from the first row.
  retval = __run_callbacks(list, result.serialize(), json(""), "subs_ctx->callback(subs_ctx, result.serialize(), \"\")");
  if (retval != PV_SUCCESS) {
    if (from_update_rows) {
      PV_STORE_WARN(PVUtilSQLDatabase, "failed to execute callback in update_rows, table_name(%s)", table_name.c_str());
    } else {
      PV_STORE_WARN(PVUtilSQLDatabase, "failed to execute callback, set failed: table_name(%s)", table_name.c_str());
    }
  }
  return retval;
}

pv_retval_t PVUtilSQLDatabase::create_table(const std::string& table_name, const std::string& schema) {
  return pv_guarded_call(this, "creating a table", [&]() -> pv_retval_t {
    __Lock lock(this, "create_table");
    if (!lock.acquired()) return __Lock::kReentered;
    // The name is quoted, the schema is inserted as it stands: "t" with "(id TEXT)" gives CREATE
    // TABLE IF NOT EXISTS "t" (id TEXT);. An existing table is kept as it is, whatever its
    // columns, and the call succeeds.
    std::string sql = "CREATE TABLE IF NOT EXISTS " + __quote_identifier(table_name) + " " + schema + ";";
    pv_retval_t retval = __execute_bound({sql, sql, {}});
    if (retval != PV_SUCCESS) {
      PV_STORE_WARN(PVUtilSQLDatabase, "failed to create table in SQL database: table_name(%s), schema(%s)",
                    table_name.c_str(), schema.c_str());
    }
    return retval;
  });
}

pv_retval_t PVUtilSQLDatabase::drop_table(const std::string& table_name) {
  return pv_guarded_call(this, "dropping a table", [&]() -> pv_retval_t {
    __Lock lock(this, "drop_table");
    if (!lock.acquired()) return __Lock::kReentered;
    // A table that does not exist counts as success. Subscribers are not told, and their
    // subscriptions stay for a later table of that name.
    std::string sql = "DROP TABLE IF EXISTS " + __quote_identifier(table_name) + ";";
    pv_retval_t retval = __execute_bound({sql, sql, {}});
    if (retval != PV_SUCCESS) {
      PV_STORE_WARN(PVUtilSQLDatabase, "failed to drop table in SQL database: table_name(%s)", table_name.c_str());
    }
    return retval;
  });
}

pv_retval_t PVUtilSQLDatabase::insert_row(const std::string& table_name, const std::map<std::string, json>& values) {
  return pv_guarded_call(this, "inserting a row", [&]() -> pv_retval_t {
    __Lock lock(this, "insert_row");
    if (!lock.acquired()) return __Lock::kReentered;
    // Nothing to insert is a success without a statement and without a notification.
    if (values.empty()) return PV_SUCCESS;

    __Statement statement;
    std::string cols, placeholders, vals;
    // One pass builds names, placeholders and values, so the n-th '?' belongs to the n-th name.
    // {a: 1, b: "x"} runs as ("a","b") VALUES (?,?) and is reported as VALUES ('1','"x"').
    for (const auto& [name, value] : values) {
      std::string text;
      __invalid_value_t invalid;
      if (!__value_text(name, value, text, invalid)) return __refuse_value(this, table_name, invalid);
      __append_item(cols, __quote_identifier(name));
      __append_item(placeholders, "?");
      __append_item(vals, __quote_literal(text));
      // Moved last, because the literal for the report still reads the text.
      statement.params.push_back(std::move(text));
    }
    std::string head = "INSERT INTO " + __quote_identifier(table_name) + " (" + cols + ") VALUES (";
    statement.sql = head + placeholders + ");";
    statement.display = head + vals + ");";
    pv_retval_t retval = __execute_bound(statement);
    if (retval != PV_SUCCESS) {
      PV_STORE_WARN(PVUtilSQLDatabase, "failed to insert row in SQL database: table_name(%s), cols(%s), vals(%s)",
                    table_name.c_str(), cols.c_str(), vals.c_str());
      return retval;
    }
    return __notify(table_name, false);
  });
}

namespace {

// UPDATE "t" SET "a"=?,"b"=? [WHERE clause]; sets receives the assignments with literal values.
// False, with the column of a value that has no text in invalid, before anything is composed.
bool __build_update(const std::string& table_name, const std::map<std::string, json>& values,
                    const std::string& where_clause, std::string& sql, std::string& display, std::string& sets,
                    std::vector<std::string>& params, __invalid_value_t& invalid) {
  std::string bound_sets;
  // For {n: 5} and the clause id=1, sql becomes UPDATE "t" SET "n"=? WHERE id=1; and display shows
  // '5' in place of the '?'. params fills in the same order as the placeholders.
  for (const auto& [name, value] : values) {
    std::string text;
    if (!__value_text(name, value, text, invalid)) return false;
    __append_item(bound_sets, __quote_identifier(name) + "=?");
    __append_item(sets, __quote_identifier(name) + "=" + __quote_literal(text));
    params.push_back(std::move(text));
  }
  // The clause is SQL and can't be quoted; __execute_bound() checks what it adds. An empty clause
  // leaves WHERE out, so every row is updated.
  std::string where = where_clause.empty() ? "" : " WHERE " + where_clause;
  std::string head = "UPDATE " + __quote_identifier(table_name) + " SET ";
  sql = head + bound_sets + where + ";";
  display = head + sets + where + ";";
  return true;
}

}  // namespace

pv_retval_t PVUtilSQLDatabase::update_row(const std::string& table_name, const std::map<std::string, json>& values,
                                          const std::string& where_clause) {
  return pv_guarded_call(this, "updating rows", [&]() -> pv_retval_t {
    __Lock lock(this, "update_row");
    if (!lock.acquired()) return __Lock::kReentered;
    if (values.empty()) return PV_SUCCESS;

    // The bound text is what runs; display and sets carry the values as literals and appear only
    // in reports.
    __Statement statement;
    std::string sets;
    __invalid_value_t invalid;
    if (!__build_update(table_name, values, where_clause, statement.sql, statement.display, sets, statement.params,
                        invalid)) {
      return __refuse_value(this, table_name, invalid);
    }
    pv_retval_t retval = __execute_bound(statement);
    if (retval != PV_SUCCESS) {
      PV_STORE_WARN(PVUtilSQLDatabase,
                    "failed to update row in SQL database: table_name(%s), sets(%s), where_clause(%s)",
                    table_name.c_str(), sets.c_str(), where_clause.c_str());
      return retval;
    }
    // Reached also when the clause matched no row: subscribers then get the unchanged table.
    return __notify(table_name, false);
  });
}

pv_retval_t PVUtilSQLDatabase::delete_row(const std::string& table_name, const std::string& where_clause) {
  return pv_guarded_call(this, "deleting rows", [&]() -> pv_retval_t {
    __Lock lock(this, "delete_row");
    if (!lock.acquired()) return __Lock::kReentered;

    // An empty clause leaves WHERE out and deletes all rows, but keeps the table.
    std::string sql = "DELETE FROM " + __quote_identifier(table_name) +
                      (where_clause.empty() ? "" : " WHERE " + where_clause) + ";";
    pv_retval_t retval = __execute_bound({sql, sql, {}});
    if (retval != PV_SUCCESS) {
      PV_STORE_WARN(PVUtilSQLDatabase, "failed to delete row in SQL database: table_name(%s), where_clause(%s)",
                    table_name.c_str(), where_clause.c_str());
      return retval;
    }
    return __notify(table_name, false);
  });
}

// Applies a list of updates, each a where clause with its values, in one transaction: either all
// of them stay or none. They run in list order, so a later one sees what the earlier ones wrote.
// Subscribers are told once at the end, not once per update.
pv_retval_t PVUtilSQLDatabase::update_rows(
    const std::string& table_name, const std::vector<std::pair<std::string, std::map<std::string, json>>>& updates) {
  return pv_guarded_call(this, "updating rows", [&]() -> pv_retval_t {
    __Lock lock(this, "update_rows");
    if (!lock.acquired()) return __Lock::kReentered;
    if (updates.empty()) return PV_SUCCESS;

    pv_retval_t retval = __execute("BEGIN;");
    if (retval != PV_SUCCESS) {
      PV_STORE_WARN(PVUtilSQLDatabase, "failed to begin transaction for update_rows: table_name(%s)",
                    table_name.c_str());
      return retval;
    }
    try {
      for (const auto& [where_clause, values] : updates) {
        // An entry without values has no SET list to compose, so it is passed over; the others
        // still run.
        if (values.empty()) continue;
        __Statement statement;
        std::string sets;
        __invalid_value_t invalid;
        if (!__build_update(table_name, values, where_clause, statement.sql, statement.display, sets, statement.params,
                            invalid)) {
          // The transaction has to be closed before returning. Left open, it would keep the
          // earlier updates pending and make the BEGIN of the next call fail.
          __execute("ROLLBACK;");
          return __refuse_value(this, table_name, invalid);
        }
        retval = __execute_bound(statement);
        if (retval != PV_SUCCESS) {
          PV_STORE_WARN(PVUtilSQLDatabase, "failed to execute update_rows single update: table_name(%s), sql(%s)",
                        table_name.c_str(), statement.display.c_str());
          // The rollback's own code is dropped, so that the caller gets the code of the update
          // that failed.
          __execute("ROLLBACK;");
          return retval;
        }
      }
    } catch (...) {
      __execute("ROLLBACK;");  // anything thrown on the way (memory): nothing of the call stays
      throw;
    }
    retval = __execute("COMMIT;");
    if (retval != PV_SUCCESS) {
      PV_STORE_WARN(PVUtilSQLDatabase, "failed to commit transaction for update_rows: table_name(%s)",
                    table_name.c_str());
      // A COMMIT can fail and leave the transaction open, for instance when the file is locked, so
      // it is ended here as well.
      __execute("ROLLBACK;");
      return retval;
    }
    // Comes after the commit, so callbacks see the final table and a failing one can't take the
    // updates back.
    return __notify(table_name, true);
  });
}
