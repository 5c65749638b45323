// Internal to the archive unit: the SQL texts built from the column table,
// and moving a row in and out of a statement.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

#include "archive/archive.h"

namespace archive::detail {

// Every connection's page cache: 128 KiB (SQLite's default is 2 MB), so a
// program's memory stops growing once the cache is full, within a day of
// minute rows; the file system's own cache keeps older pages near.
inline constexpr const char *CACHE_SIZE_PRAGMA = "PRAGMA cache_size=-128";

// "dateTime, usUnits, interval, barometer, ..." in the table's order.
const std::string &column_list();
// The same list for a table that may lack some value columns (an archive
// made before they were added, not yet opened by a writer): NULL stands for
// each missing one.
std::string column_list_of(sqlite3 *db);
// The value columns the table of `db` has not got yet.
std::vector<const column *> missing_columns(sqlite3 *db);
// The CREATE TABLE IF NOT EXISTS statement of the qc table.
const std::string &qc_schema_sql();
// Binds the row's columns to parameters 1 onwards, in column_list order.
// NULL for an empty value and for one that is not a finite number.
void bind_row(sqlite3_stmt *statement, const row &r);
// The row in the current result of a statement that selects column_list.
row read_row(sqlite3_stmt *statement);
// "archive PATH: WHAT: SQLite's message".
std::string describe(const std::string &path, const char *what, sqlite3 *db);

}  // namespace archive::detail
