// The table: its statement, the column list, and rows in and out of SQLite.
#include <cmath>
#include <cstring>

#include "archive/archive.h"
#include "archive/sqlite_internal.h"

namespace archive {

namespace {

// Parameters and result columns before the first value column.
constexpr int key_columns = 3;

// IF NOT EXISTS leaves an older table as it is, so columns added to value_columns since then reach
// it through the writer's migrate. The INTEGER PRIMARY KEY makes the time the table's rowid: one
// row per time, kept in time order.
std::string build_schema() {
    std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + TABLE + " (" + DATE_TIME_COLUMN +
                      " INTEGER NOT NULL PRIMARY KEY, " + US_UNITS_COLUMN + " INTEGER NOT NULL, " +
                      INTERVAL_COLUMN + " INTEGER NOT NULL";
    for (const column &c : value_columns) sql += std::string(", ") + c.name + " REAL";
    return sql + ")";
}

// Names every column because ALTER TABLE appends new ones at the end, so a migrated table's own
// order can differ from value_columns. bind_row and read_row go by position and rely on this
// order.
std::string build_column_list() {
    std::string list =
        std::string(DATE_TIME_COLUMN) + ", " + US_UNITS_COLUMN + ", " + INTERVAL_COLUMN;
    for (const column &c : value_columns) list += std::string(", ") + c.name;
    return list;
}

// The names of the columns the archive table of `db` has.
std::vector<std::string> table_columns(sqlite3 *db) {
    std::vector<std::string> names;
    sqlite3_stmt *statement = nullptr;
    const std::string sql = std::string("PRAGMA table_info(") + TABLE + ")";
    // A table that does not exist gives no rows and a failed prepare skips the loop; both return
    // an empty list, which missing_columns reads as every value column missing.
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK)
        while (sqlite3_step(statement) == SQLITE_ROW)
            names.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(statement, 1)));
    sqlite3_finalize(statement);
    return names;
}

bool listed(const std::vector<std::string> &names, const char *name) {
    for (const std::string &n : names)
        if (n == name) return true;
    return false;
}

}  // namespace

// Knows value columns only: the three key columns give nullptr, as an unknown name does.
const column *find_column(const std::string &name) {
    for (const column &c : value_columns)
        if (name == c.name) return &c;
    return nullptr;
}

const std::string &schema_sql() {
    static const std::string sql = build_schema();
    return sql;
}

namespace detail {

const std::string &column_list() {
    static const std::string list = build_column_list();
    return list;
}

// The pointers go into value_columns itself and keep its order, so column_list_of can compare them
// by address.
std::vector<const column *> missing_columns(sqlite3 *db) {
    const std::vector<std::string> names = table_columns(db);
    std::vector<const column *> missing;
    for (const column &c : value_columns)
        if (!listed(names, c.name)) missing.push_back(&c);
    return missing;
}

std::string column_list_of(sqlite3 *db) {
    const std::vector<const column *> missing = missing_columns(db);
    if (missing.empty()) return column_list();
    std::string list =
        std::string(DATE_TIME_COLUMN) + ", " + US_UNITS_COLUMN + ", " + INTERVAL_COLUMN;
    for (const column &c : value_columns) {
        bool absent = false;
        for (const column *m : missing) absent = absent || m == &c;
        // The NULL holds the column's place, so read_row's positions still fit. Without barometer
        // the list starts "dateTime, usUnits, interval, NULL AS barometer", and result column 3
        // reads as empty.
        list += absent ? std::string(", NULL AS ") + c.name : std::string(", ") + c.name;
    }
    return list;
}

// No key on the time, so one moment can have several rejections.
const std::string &qc_schema_sql() {
    static const std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + QC_TABLE + " (" +
                                   DATE_TIME_COLUMN +
                                   " INTEGER NOT NULL, quantity TEXT NOT NULL, value REAL, rule "
                                   "TEXT NOT NULL)";
    return sql;
}

void bind_row(sqlite3_stmt *statement, const row &r) {
    sqlite3_bind_int64(statement, 1, r.date_time);
    sqlite3_bind_int(statement, 2, r.us_units);
    sqlite3_bind_int(statement, 3, r.interval);
    // Parameters count from 1, so the first value is ?4; read_row finds the same value at result
    // column 3.
    int index = key_columns + 1;
    for (const column &c : value_columns) {
        const std::optional<double> &value = r.*c.member;
        // An empty value is bound as NULL, not skipped: sqlite3_reset keeps old bindings, and a
        // reused statement would store the previous row's value.
        if (value && std::isfinite(*value))
            sqlite3_bind_double(statement, index, *value);
        else
            sqlite3_bind_null(statement, index);
        ++index;
    }
}

row read_row(sqlite3_stmt *statement) {
    row r;
    r.date_time = sqlite3_column_int64(statement, 0);
    r.us_units = sqlite3_column_int(statement, 1);
    r.interval = sqlite3_column_int(statement, 2);
    int index = key_columns;
    for (const column &c : value_columns) {
        // The type is tested first because sqlite3_column_double returns 0.0 for NULL, which would
        // turn a missing reading into a real zero.
        if (sqlite3_column_type(statement, index) != SQLITE_NULL)
            r.*c.member = sqlite3_column_double(statement, index);
        ++index;
    }
    return r;
}

// SQLite's message belongs to the latest call on the connection, so call this before using `db`
// again. A null `db` leaves the message out.
std::string describe(const std::string &path, const char *what, sqlite3 *db) {
    std::string text = "archive " + path + ": " + what;
    if (db) text += std::string(": ") + sqlite3_errmsg(db);
    return text;
}

}  // namespace detail

bool enabled(const config_record &config) {
    const char *name = config.archive_database;
    return name[0] != '\0' && std::strcmp(name, DISABLED) != 0;
}

}  // namespace archive
