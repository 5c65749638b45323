// A PostgreSQL server of its own for the tests and the benchmark: Debian's
// initdb and postgres in a temporary directory, on a Unix socket there and
// nowhere else, run as an unprivileged user when the caller is root.  It is
// stopped by its process id, also when the test fails, and gets SIGQUIT if
// the process that started it dies first.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"

namespace pgtest {

// The superuser, who logs in without a password over the socket.
inline constexpr const char *SUPERUSER = "postgres";
// The one role that must give a password (SCRAM); create it with
// server::create_password_role.
inline constexpr const char *PASSWORD_ROLE = "keeper";

using result_rows = std::vector<std::vector<std::optional<std::string>>>;

// The newest Debian PostgreSQL's program `name` ("initdb", "psql").
// Throws std::runtime_error when there is none.
std::string postgres_program(const std::string &name);

class server {
  public:
    // A new cluster, started.  `durable` keeps fsync and synchronous commits
    // on, as a real server has them; tests run faster without.  Throws
    // std::runtime_error with the server's log when it does not come up.
    explicit server(bool durable = false);
    // Stops the server and removes its directory.
    ~server();
    server(const server &) = delete;
    server &operator=(const server &) = delete;

    // Starts the server and waits (bounded) until it answers on its socket.
    void start();
    // Fast shutdown; waits for the process to end.
    void stop();
    bool running() const { return pid_ > 0; }

    // The directory of the socket (and of everything else).
    const std::string &directory() const { return directory_; }
    // A libpq connection string with no blanks, as PGSQL_CONNECT takes it.
    std::string connect_string(const std::string &database = "postgres",
                               const std::string &user = SUPERUSER) const;

    // Runs `sql` as the superuser with text parameters; the rows, NULL as
    // an empty optional.  Throws std::runtime_error with the server's
    // message.
    result_rows query(const std::string &sql, const std::vector<std::string> &parameters = {},
                      const std::string &database = "postgres") const;
    // The first column of the first row, "NULL" for NULL, "" for no row.
    std::string value(const std::string &sql, const std::vector<std::string> &parameters = {},
                      const std::string &database = "postgres") const;
    void create_database(const std::string &name) const;
    // PASSWORD_ROLE with `password`, owning a database of its own name.
    void create_password_role(const std::string &password) const;

  private:
    void initialise();
    void wait_until_ready();
    std::string log_tail() const;

    std::string directory_;
    std::string data_;
    std::string log_;
    bool durable_;
    pid_t pid_ = -1;
};

// The row `sample_row` makes for `time`: values that vary from row to row
// at full precision, some of them NULL.
archive::row sample_row(archive::unix_time time);
// Adds `count` rows (sample_row) a minute apart from `first` to the archive
// at `path`, created with the archive's own schema when missing, all in one
// transaction.
void add_archive_rows(const std::string &path, archive::unix_time first, std::size_t count);

}  // namespace pgtest
