// One connection to the PostgreSQL server: the table, the newest row of the
// station, and batches of rows sent as one INSERT each.
//
// The table's name comes from the configuration file and is quoted as an
// identifier; every value travels as a parameter, never as SQL text.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

#include "sync/pg_internal.h"

namespace pgsync::detail {

namespace {

// PostgreSQL's type numbers of the parameters.
constexpr Oid TEXT_OID = 25;
constexpr Oid BIGINT_OID = 20;
constexpr Oid INTEGER_OID = 23;
constexpr Oid DOUBLE_OID = 701;

// dateTime, usUnits, interval and the value columns of one row.
constexpr std::size_t KEY_COLUMNS = 3;
constexpr std::size_t ROW_PARAMETERS = KEY_COLUMNS + archive::value_columns.size();
// The station is one parameter shared by every row of a batch.
constexpr std::size_t BATCH_PARAMETERS = 1 + ROW_PARAMETERS * BATCH_ROWS;
static_assert(BATCH_PARAMETERS <= 65535, "PostgreSQL takes at most 65535 parameters");

// Room for the text of one number: a double's shortest exact form or a
// 64-bit integer.
constexpr std::size_t NUMBER_CHARS = 32;

constexpr const char *BATCH_STATEMENT = "nimbulog_sync_batch";

using result_ptr = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Notices ("relation already exists, skipping") are of no use to anyone.
void ignore_notice(void *, const char *) {}

// The parameters of one batch, as text, with the rows' NULLs as null
// pointers.
class batch_parameters {
  public:
    batch_parameters(const std::string &station, const std::vector<archive::row> &rows)
        : text_(rows.size() * ROW_PARAMETERS * NUMBER_CHARS) {
        values_.reserve(1 + rows.size() * ROW_PARAMETERS);
        values_.push_back(station.c_str());
        for (const archive::row &r : rows) add_row(r);
    }
    const std::vector<const char *> &values() const { return values_; }

  private:
    template <class Number>
    void add(Number value) {
        char *slot = text_.data() + used_ * NUMBER_CHARS;
        ++used_;
        const auto end = std::to_chars(slot, slot + NUMBER_CHARS - 1, value).ptr;
        *end = '\0';
        values_.push_back(slot);
    }
    void add_row(const archive::row &r) {
        add(r.date_time);
        add(r.us_units);
        add(r.interval);
        for (const archive::column &c : archive::value_columns) {
            const std::optional<double> &value = r.*c.member;
            if (value && std::isfinite(*value)) {
                add(*value);
            } else {
                ++used_;
                values_.push_back(nullptr);
            }
        }
    }

    std::vector<char> text_;
    std::size_t used_ = 0;
    std::vector<const char *> values_;
};

std::vector<Oid> batch_types(std::size_t rows) {
    std::vector<Oid> types{TEXT_OID};
    for (std::size_t i = 0; i < rows; ++i) {
        types.insert(types.end(), {BIGINT_OID, INTEGER_OID, INTEGER_OID});
        types.insert(types.end(), archive::value_columns.size(), DOUBLE_OID);
    }
    return types;
}

// "($2, $3, ...), ($20, ...)": every row's placeholders after the station's $1.
std::string placeholders(std::size_t rows) {
    std::string text;
    std::size_t number = 2;
    for (std::size_t i = 0; i < rows; ++i) {
        text += i ? ", ($1" : "($1";
        for (std::size_t j = 0; j < ROW_PARAMETERS; ++j) text += ", $" + std::to_string(number++);
        text += ')';
    }
    return text;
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
    insert_head_ = "INSERT INTO " + table_name_ + " (" + quote(STATION_COLUMN) + ", " +
                   quote(archive::DATE_TIME_COLUMN) + ", " + quote(archive::US_UNITS_COLUMN) +
                   ", " + quote(archive::INTERVAL_COLUMN);
    for (const archive::column &c : archive::value_columns) insert_head_ += ", " + quote(c.name);
    insert_head_ += ") VALUES ";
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

std::string server::insert_sql(std::size_t rows) {
    return insert_head_ + placeholders(rows) + " ON CONFLICT (" + quote(STATION_COLUMN) + ", " +
           quote(archive::DATE_TIME_COLUMN) + ") DO NOTHING";
}

// Full batches, the whole of a backlog, go through one statement prepared
// once per connection.
void server::prepare_batch() {
    if (batch_prepared_) return;
    const std::vector<Oid> types = batch_types(BATCH_ROWS);
    PQclear(checked(PQprepare(conn_.get(), BATCH_STATEMENT, insert_sql(BATCH_ROWS).c_str(),
                              static_cast<int>(types.size()), types.data()),
                    PGRES_COMMAND_OK, "cannot prepare the insert"));
    batch_prepared_ = true;
}

void server::send(const std::vector<archive::row> &rows) {
    for (std::size_t first = 0; first < rows.size(); first += BATCH_ROWS) {
        const std::vector<archive::row> batch(
            rows.begin() + static_cast<std::ptrdiff_t>(first),
            rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), first + BATCH_ROWS)));
        send_batch(batch);
    }
}

void server::send_batch(const std::vector<archive::row> &rows) {
    const batch_parameters parameters(station_, rows);
    const std::vector<const char *> &values = parameters.values();
    const int count = static_cast<int>(values.size());
    PGresult *result;
    if (rows.size() == BATCH_ROWS) {
        prepare_batch();
        result =
            PQexecPrepared(conn_.get(), BATCH_STATEMENT, count, values.data(), nullptr, nullptr, 0);
    } else {
        const std::vector<Oid> types = batch_types(rows.size());
        result = PQexecParams(conn_.get(), insert_sql(rows.size()).c_str(), count, types.data(),
                              values.data(), nullptr, nullptr, 0);
    }
    PQclear(checked(result, PGRES_COMMAND_OK, "cannot insert rows"));
}

}  // namespace pgsync::detail
