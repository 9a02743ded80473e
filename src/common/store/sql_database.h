#pragma once

// SQL store: a private SQLite database file, created under a directory that the host names and
// deleted with the store. Every successful row change hands the whole table to the table's
// subscribers (exact match on the table name).

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/base/export.h"
#include "common/store/database.h"

struct sqlite3;

// Rows of a query as texts; SQL NULL reads as the empty text.
class PV_EXPORT PVUtilSqlQueryResult {
 public:
  // {"columns": [...], "rows": [[...], ...]}
  nlohmann::json serialize() const;

  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
};

class PV_EXPORT PVUtilSQLDatabase : public PVUtilDatabase {
 public:
  // Creates "<directory>/pivane_scheduler_sqldb_<pid>_<tsc>.sqlite" exclusively and opens it;
  // throws PVException when that fails, and for a directory text that holds a NUL byte.
  explicit PVUtilSQLDatabase(std::string directory);
  // Closes the database and deletes its file; never throws.
  ~PVUtilSQLDatabase() override;

  // Runs every statement of sql and appends the rows to result (columns taken while empty).
  pv_retval_t query(const std::string& sql, PVUtilSqlQueryResult& result);
  // The same for callers that hold the store's locks (init functions and callbacks).
  pv_retval_t query_lockless(const std::string& sql, PVUtilSqlQueryResult& result);
  // Runs every statement of sql, discarding rows. For callers that hold the store's locks.
  pv_retval_t __execute(const std::string& sql);

  // schema is the caller's column definition text, for example "(a TEXT, b INTEGER)"; it must
  // hold no second statement (9).
  pv_retval_t create_table(const std::string& table_name, const std::string& schema);
  pv_retval_t drop_table(const std::string& table_name);
  // Values are stored as their compact JSON text; a string value that is not UTF-8 has none and
  // is refused with 9 before anything runs, as is a value nested deeper than 512 levels
  // (k_pv_json_depth_limit). Where clauses are the caller's SQL, one condition without
  // parameters (any ?, ?NNN, :x, @x or $x outside a quoted text is refused with 9); an empty one
  // selects every row.
  pv_retval_t insert_row(const std::string& table_name, const std::map<std::string, nlohmann::json>& values);
  pv_retval_t update_row(const std::string& table_name, const std::map<std::string, nlohmann::json>& values,
                         const std::string& where_clause);
  pv_retval_t delete_row(const std::string& table_name, const std::string& where_clause);
  // One update per (where clause, values) pair inside one transaction; all or nothing.
  pv_retval_t update_rows(const std::string& table_name,
                          const std::vector<std::pair<std::string, std::map<std::string, nlohmann::json>>>& updates);

  sqlite3* _db = nullptr;
  std::string _filename;

 private:
  // One composed statement: what runs, with a '?' for each bound value, and the same statement
  // with the values written as SQL literals, which is what reports show.
  struct __Statement {
    std::string sql;
    std::string display;
    std::vector<std::string> params;
  };

  // Prepares statement.sql as exactly one statement, binds the params and steps it to the end,
  // appending any rows to result when given. Text that holds a second statement, or parameters
  // beyond the bound ones, is refused with 9 before anything runs.
  pv_retval_t __execute_bound(const __Statement& statement, PVUtilSqlQueryResult* result = nullptr);
  // Hands the table's contents to the table's subscribers after a row change.
  pv_retval_t __notify(const std::string& table_name, bool from_update_rows);
};
