// sync: nimbulog-sync, the archive's rows copied to a PostgreSQL server.
//
// Each station keeps its own archive; nimbulog-sync copies its rows into one
// table of a PostgreSQL server (PGSQL_CONNECT, a libpq connection string)
// that many stations share.  The table (PGSQL_TABLE) has the archive's
// columns under their own names plus `station` TEXT (PGSQL_STATION), with
// the primary key (station, "dateTime"); it is created when missing, and a
// value column it lacks is added.
//
// Copying is idempotent: the program resumes after the newest row the
// server holds for its station, sends at most BATCH_ROWS rows per
// transaction, and a row the server already has is left alone (ON CONFLICT
// DO NOTHING).  A restart at any moment neither loses nor duplicates a row.
//
// The archive is opened read-only; a server that is down never touches the
// logger or the archive, the rows simply wait there.  No message ever holds
// the password, whether it comes from PGSQL_CONNECT or libpq's password file.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "archive/archive.h"
#include "rw2300/rw2300.h"

namespace pgsync {

inline constexpr const char *PROGRAM = "nimbulog-sync";

// Rows sent in one transaction.
inline constexpr std::size_t BATCH_ROWS = 10000;
// Bounds added to PGSQL_CONNECT where it does not set its own.
inline constexpr int CONNECT_TIMEOUT_S = 10;
inline constexpr int STATEMENT_TIMEOUT_MS = 30000;
// A dead network drops the connection after this long without an answer.
inline constexpr int TCP_USER_TIMEOUT_MS = 30000;
// Pauses after a failure: the first, doubled after each further failure up
// to the longest.
inline constexpr unsigned FIRST_PAUSE_S = 5;
inline constexpr unsigned LONGEST_PAUSE_S = 300;
// How long one look for new archive rows waits before the loop checks
// whether it should stop.  New rows are seen within FOLLOW_POLL_MS.
inline constexpr int FOLLOW_WAIT_MS = 1000;

// A failure of the server, of the archive, or of PGSQL_CONNECT itself.
// what() never holds a password.
class error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct options {
    // Send what is pending, then return instead of following the archive.
    bool once = false;
};

// Copies the archive of `config` (archive_database) to its PostgreSQL table
// until `stop` becomes true.  With `options.once` it sends the rows that
// are pending and returns 0 when every row of the archive is on the server,
// 1 when something failed or it was stopped first.  Otherwise it follows the
// archive for ever, retrying a server or an archive that fails with pauses
// from FIRST_PAUSE_S doubling to LONGEST_PAUSE_S, each outage reported once
// on standard error when it starts and once when it ends; it returns 0 when
// stopped.  A malformed PGSQL_CONNECT or an archive turned off returns 1 at
// once.  Messages begin with PROGRAM.  It never ends the process.
int run(const config_record &config, const options &options, const std::atomic<bool> &stop);

// Whether the configuration names a server to copy to: PGSQL_CONNECT is
// set to something other than its built-in default.
bool configured(const config_record &config);

// The number of rows of `archive` that the server of `config` does not hold
// for config.pgsql_station yet (all of them while the table is missing).
// Reads only; creates nothing.  Throws pgsync::error when PGSQL_CONNECT is
// malformed or the server cannot be asked.
std::int64_t pending_rows(const config_record &config, archive::reader &archive);

}  // namespace pgsync
