// Internal to the sync unit: the connection settings taken from
// PGSQL_CONNECT, and one connection to the server for one table and one
// station.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "rw2300/rw2300.h"
#include "sync/sync.h"

namespace pgsync::detail {

// The column that tells the stations apart.
inline constexpr const char *STATION_COLUMN = "station";

// PGSQL_CONNECT taken apart by libpq, with the bounds (connect_timeout,
// statement_timeout, TCP time-outs) added where it sets none.
struct connection_settings {
    std::vector<std::string> keywords;
    std::vector<std::string> values;
    // The passwords it holds, never to be printed.
    std::vector<std::string> secrets;
};

// The settings of config.pgsql_connect.  Throws pgsync::error naming
// PGSQL_CONNECT (and the configuration file) when libpq cannot parse it;
// the message repeats no part of the string but libpq's option names.
connection_settings parse_connection(const config_record &config);

// `text` on one line, with every secret in it replaced by "*****".
std::string redact(std::string text, const std::vector<std::string> &secrets);

// One connection to the server, for the rows of one station in one table.
// Every failure throws pgsync::error with the server's reason, redacted.
class server {
  public:
    // Connects.  Throws when the server cannot be reached or refuses.
    server(const connection_settings &settings, const std::string &table,
           const std::string &station);
    ~server();
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    // Whether the table exists.
    bool has_table();
    // Creates the table when it is missing and adds the value columns it
    // lacks.
    void prepare_table();
    // The newest dateTime the table holds for the station; empty when none.
    std::optional<archive::unix_time> newest();
    // Inserts `rows` (at most BATCH_ROWS) in one transaction, leaving alone
    // those the table already holds: by COPY, through a table of the
    // session's own where the table holds some of them.
    void send(const std::vector<archive::row> &rows);
    // Whether the connection has broken (as against a statement refused).
    bool lost() const;

  private:
    PGresult *execute(const std::string &sql, const std::vector<const char *> &values);
    PGresult *checked(PGresult *result, ExecStatusType expected, const char *what);
    std::string create_sql();
    void add_missing_columns();
    void prepare_incoming();
    // COPYs `rows` into `table`; false when `may_conflict` and the table
    // holds one of their keys already (nothing is copied then).
    bool copy(const std::string &table, const std::vector<archive::row> &rows, bool may_conflict);
    void command(const std::string &sql, const char *what);
    [[noreturn]] void fail(const char *what, const char *reason);
    std::string quote(const char *identifier);

    std::unique_ptr<PGconn, void (*)(PGconn *)> conn_{nullptr, PQfinish};
    std::vector<std::string> secrets_;
    std::string station_;
    std::string table_name_;  // as quoted for SQL
    std::string columns_;     // the station, key and value columns, quoted
    bool incoming_ready_ = false;
};

}  // namespace pgsync::detail
