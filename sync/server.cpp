// One connection to the PostgreSQL server: the table, the newest row of the
// station, and batches of rows sent by COPY, one transaction each.
//
// The table's name comes from the configuration file and is quoted as an
// identifier; every value travels as a parameter or as COPY's data, never
// as SQL text.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include "sync/pg_internal.h"

namespace pgsync::detail {

namespace {

// dateTime, usUnits, interval and the value columns of one row, after the
// station.
constexpr std::size_t KEY_COLUMNS = 3;

// The session's own table that each batch is copied into before it joins
// the shared table.
constexpr const char *INCOMING_TABLE = "nimbulog_sync_incoming";
// The SQLSTATE of a key the table holds already.
constexpr const char *UNIQUE_VIOLATION = "23505";
// Rows written and sent at a time within one COPY.
constexpr std::size_t COPY_PIECE_ROWS = 500;

using result_ptr = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Notices ("relation already exists, skipping") are of no use to anyone.
void ignore_notice(void *, const char *) {}

// `text` as a field of COPY's text format.
void append_field(std::string &out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
}

template <class Number>
void append_number(std::string &out, Number value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, end);
}

// Rows first..end as COPY's text format: tab-separated, NULL as \N,
// numbers in their shortest exact form.  A value that is not finite goes as
// NULL.
std::string copy_text(const std::string &station, const std::vector<archive::row> &rows,
                      std::size_t first, std::size_t end) {
    std::string escaped;
    append_field(escaped, station);
    std::string out;
    out.reserve((end - first) *
                (escaped.size() + 24 * (KEY_COLUMNS + archive::value_columns.size())));
    for (std::size_t i = first; i < end; ++i) {
        const archive::row &r = rows[i];
        out += escaped;
        out += '\t';
        append_number(out, r.date_time);
        out += '\t';
        append_number(out, r.us_units);
        out += '\t';
        append_number(out, r.interval);
        for (const archive::column &c : archive::value_columns) {
            const std::optional<double> &value = r.*c.member;
            out += '\t';
            if (value && std::isfinite(*value))
                append_number(out, *value);
            else
                out += "\\N";
        }
        out += '\n';
    }
    return out;
}

}  // namespace

server::server(const connection_settings &settings, const std::string &table,
               const std::string &station)
    : secrets_(settings.secrets), station_(station) {
    std::vector<const char *> keywords, values;
    for (std::size_t i = 0; i < settings.keywords.size(); ++i) {
        keywords.push_back(settings.keywords[i].c_str());
        values.push_back(settings.values[i].c_str());
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    conn_.reset(PQconnectdbParams(keywords.data(), values.data(), 0));
    if (!conn_) throw error("PostgreSQL: out of memory");
    // The password libpq took, from the string or from its password file.
    if (const char *password = PQpass(conn_.get()); password && *password)
        secrets_.emplace_back(password);
    if (PQstatus(conn_.get()) != CONNECTION_OK) {
        throw error(redact(std::string("PostgreSQL: ") + PQerrorMessage(conn_.get()), secrets_));
    }
    PQsetNoticeProcessor(conn_.get(), ignore_notice, nullptr);
    table_name_ = quote(table.c_str());
    columns_ = quote(STATION_COLUMN) + ", " + quote(archive::DATE_TIME_COLUMN) + ", " +
               quote(archive::US_UNITS_COLUMN) + ", " + quote(archive::INTERVAL_COLUMN);
    for (const archive::column &c : archive::value_columns) columns_ += ", " + quote(c.name);
}

server::~server() = default;

bool server::lost() const { return PQstatus(conn_.get()) != CONNECTION_OK; }

std::string server::quote(const char *identifier) {
    char *quoted = PQescapeIdentifier(conn_.get(), identifier, std::strlen(identifier));
    if (!quoted) fail("cannot quote a name", PQerrorMessage(conn_.get()));
    std::string text = quoted;
    PQfreemem(quoted);
    return text;
}

void server::fail(const char *what, const char *reason) {
    throw error(
        redact(std::string("PostgreSQL: ") + what + ": " + (reason ? reason : ""), secrets_));
}

PGresult *server::checked(PGresult *result, ExecStatusType expected, const char *what) {
    if (PQresultStatus(result) == expected) return result;
    const std::string reason = result ? PQresultErrorMessage(result) : PQerrorMessage(conn_.get());
    PQclear(result);
    fail(what, reason.c_str());
}

PGresult *server::execute(const std::string &sql, const std::vector<const char *> &values) {
    return PQexecParams(conn_.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                        values.data(), nullptr, nullptr, 0);
}

bool server::has_table() {
    const result_ptr result(
        checked(execute("SELECT to_regclass($1) IS NOT NULL", {table_name_.c_str()}),
                PGRES_TUPLES_OK, "cannot look for the table"),
        PQclear);
    return std::strcmp(PQgetvalue(result.get(), 0, 0), "t") == 0;
}

void server::prepare_table() {
    if (!has_table()) {
        PGresult *created = execute(create_sql(), {});
        // Another station may have created it at the same moment.
        if (PQresultStatus(created) != PGRES_COMMAND_OK && has_table())
            PQclear(created);
        else
            PQclear(checked(created, PGRES_COMMAND_OK, "cannot create the table"));
    }
    add_missing_columns();
}

std::string server::create_sql() {
    std::string sql = "CREATE TABLE IF NOT EXISTS " + table_name_ + " (" + quote(STATION_COLUMN) +
                      " text NOT NULL, " + quote(archive::DATE_TIME_COLUMN) + " bigint NOT NULL, " +
                      quote(archive::US_UNITS_COLUMN) + " integer NOT NULL, " +
                      quote(archive::INTERVAL_COLUMN) + " integer NOT NULL";
    for (const archive::column &c : archive::value_columns)
        sql += ", " + quote(c.name) + " double precision";
    return sql + ", PRIMARY KEY (" + quote(STATION_COLUMN) + ", " +
           quote(archive::DATE_TIME_COLUMN) + "))";
}

// A table made by an older release lacks the value columns added since:
// they are added.  A table of any other layout (a column nimbulog does not
// write, a type of its own, a key column missing) is refused with the
// columns that differ, and left as it is.
void server::add_missing_columns() {
    const result_ptr result(
        checked(execute("SELECT attname, format_type(atttypid, atttypmod) FROM pg_attribute "
                        "WHERE attrelid = to_regclass($1) AND attnum > 0 AND NOT attisdropped "
                        "ORDER BY attnum",
                        {table_name_.c_str()}),
                PGRES_TUPLES_OK, "cannot read the table's columns"),
        PQclear);
    struct expected_column {
        std::string name;
        const char *type;
        bool key;
    };
    std::vector<expected_column> layout{{STATION_COLUMN, "text", true},
                                        {archive::DATE_TIME_COLUMN, "bigint", true},
                                        {archive::US_UNITS_COLUMN, "integer", true},
                                        {archive::INTERVAL_COLUMN, "integer", true}};
    for (const archive::column &c : archive::value_columns)
        layout.push_back({c.name, "double precision", false});
    std::vector<std::string> present, differences;
    for (int i = 0; i < PQntuples(result.get()); ++i) {
        const std::string name = PQgetvalue(result.get(), i, 0);
        const std::string type = PQgetvalue(result.get(), i, 1);
        present.push_back(name);
        const auto ours = std::find_if(layout.begin(), layout.end(),
                                       [&](const expected_column &e) { return e.name == name; });
        if (ours == layout.end())
            differences.push_back("\"" + name + "\" " + type + " is not nimbulog's");
        else if (type != ours->type)
            differences.push_back("\"" + name + "\" is " + type + ", not " + ours->type);
    }
    for (const expected_column &e : layout)
        if (e.key && std::find(present.begin(), present.end(), e.name) == present.end())
            differences.push_back("\"" + e.name + "\" " + e.type + " is missing");
    if (!differences.empty()) {
        std::string list;
        for (const std::string &d : differences) list += (list.empty() ? "" : "; ") + d;
        throw error(redact("PostgreSQL: the table " + table_name_ +
                               " has another layout than nimbulog's and is left as it is: " + list,
                           secrets_));
    }
    for (const expected_column &e : layout) {
        if (std::find(present.begin(), present.end(), e.name) != present.end()) continue;
        PQclear(checked(execute("ALTER TABLE " + table_name_ + " ADD COLUMN IF NOT EXISTS " +
                                    quote(e.name.c_str()) + " " + e.type,
                                {}),
                        PGRES_COMMAND_OK, "cannot add a column to the table"));
    }
}

std::optional<archive::unix_time> server::newest() {
    const std::string sql = "SELECT max(" + quote(archive::DATE_TIME_COLUMN) + ") FROM " +
                            table_name_ + " WHERE " + quote(STATION_COLUMN) + " = $1";
    const result_ptr result(checked(execute(sql, {station_.c_str()}), PGRES_TUPLES_OK,
                                    "cannot read the station's newest row"),
                            PQclear);
    if (PQgetisnull(result.get(), 0, 0)) return std::nullopt;
    const char *text = PQgetvalue(result.get(), 0, 0);
    archive::unix_time time = 0;
    std::from_chars(text, text + std::strlen(text), time);
    return time;
}

// The session's table for incoming rows: the shared table's columns, no
// key, emptied at each commit.
void server::prepare_incoming() {
    if (incoming_ready_) return;
    std::string sql = std::string("CREATE TEMPORARY TABLE IF NOT EXISTS ") + INCOMING_TABLE + " (" +
                      quote(STATION_COLUMN) + " text, " + quote(archive::DATE_TIME_COLUMN) +
                      " bigint, " + quote(archive::US_UNITS_COLUMN) + " integer, " +
                      quote(archive::INTERVAL_COLUMN) + " integer";
    for (const archive::column &c : archive::value_columns)
        sql += ", " + quote(c.name) + " double precision";
    PQclear(checked(execute(sql + ") ON COMMIT DELETE ROWS", {}), PGRES_COMMAND_OK,
                    "cannot create the table for incoming rows"));
    incoming_ready_ = true;
}

void server::command(const std::string &sql, const char *what) {
    PQclear(checked(execute(sql, {}), PGRES_COMMAND_OK, what));
}

// The rows go out in pieces as they are written, so that the server reads
// one while the next is made.
bool server::copy(const std::string &table, const std::vector<archive::row> &rows,
                  bool may_conflict) {
    PQclear(checked(execute("COPY " + table + " (" + columns_ + ") FROM STDIN", {}), PGRES_COPY_IN,
                    "cannot copy rows"));
    for (std::size_t first = 0; first < rows.size(); first += COPY_PIECE_ROWS) {
        const std::size_t end = std::min(rows.size(), first + COPY_PIECE_ROWS);
        const std::string text = copy_text(station_, rows, first, end);
        if (PQputCopyData(conn_.get(), text.data(), static_cast<int>(text.size())) != 1)
            fail("cannot copy rows", PQerrorMessage(conn_.get()));
    }
    if (PQputCopyEnd(conn_.get(), nullptr) != 1)
        fail("cannot copy rows", PQerrorMessage(conn_.get()));
    PGresult *result = PQgetResult(conn_.get());
    while (PGresult *rest = PQgetResult(conn_.get())) PQclear(rest);
    const char *state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (may_conflict && state && std::strcmp(state, UNIQUE_VIOLATION) == 0) {
        PQclear(result);
        return false;
    }
    PQclear(checked(result, PGRES_COMMAND_OK, "cannot copy rows"));
    return true;
}

// The rows go straight into the table by COPY, the server's fastest way in,
// as one statement and so one transaction.  When the table holds some of
// them already (another sync of the station at the same moment), that copy
// fails as a whole, and they go through the session's table instead, so
// that those it holds are left alone.
void server::send(const std::vector<archive::row> &rows) {
    if (rows.empty()) return;
    if (copy(table_name_, rows, true)) return;
    prepare_incoming();
    command("BEGIN", "cannot begin a transaction");
    try {
        copy(INCOMING_TABLE, rows, false);
        command("INSERT INTO " + table_name_ + " (" + columns_ + ") SELECT " + columns_ + " FROM " +
                    INCOMING_TABLE + " ON CONFLICT (" + quote(STATION_COLUMN) + ", " +
                    quote(archive::DATE_TIME_COLUMN) + ") DO NOTHING",
                "cannot insert rows");
        command("COMMIT", "cannot commit rows");
    } catch (const error &) {
        if (!lost()) PQclear(execute("ROLLBACK", {}));
        throw;
    }
}

}  // namespace pgsync::detail
