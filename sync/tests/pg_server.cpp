/*
 * Runs a throwaway PostgreSQL cluster for tests and makes archive rows to copy into it. The
 * constructor creates a temporary directory, runs initdb there, then starts postgres and polls
 * until it accepts connections. The process id is the state that start, stop and wait_until_ready
 * share: positive while there is a child to signal, -1 once it has been reaped. Each query opens
 * its own connection, so it needs a started server and leaves no session behind. Sample rows
 * depend on their time alone, so copies can be compared exactly.
 */
#include "sync/tests/pg_server.h"

#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <libpq-fe.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "tests/support/archive_seed.h"

namespace pgtest {

namespace {

constexpr int READY_TIMEOUT_MS = 30000;
// Granted to each signal in stop(), so a server that ignores the first two can take 60 s before
// SIGKILL.
constexpr int STOP_TIMEOUT_MS = 30000;
constexpr int POLL_STEP_MS = 10;
constexpr std::size_t LOG_TAIL_CHARS = 2000;
constexpr const char *UNPRIVILEGED_USER = "nobody";

void pause_ms(int ms) { ::poll(nullptr, 0, ms); }

}  // namespace

std::string postgres_program(const std::string &name) {
    glob_t found{};
    const std::string pattern = "/usr/lib/postgresql/*/bin/" + name;
    std::vector<std::string> paths;
    if (::glob(pattern.c_str(), 0, nullptr, &found) == 0)
        for (std::size_t i = 0; i < found.gl_pathc; ++i) paths.emplace_back(found.gl_pathv[i]);
    ::globfree(&found);
    if (paths.empty()) throw std::runtime_error("no " + pattern + " (install postgresql)");
    // Versions are whole numbers: the longest, then the greatest, is the newest.
    std::sort(paths.begin(), paths.end(), [](const std::string &a, const std::string &b) {
        // Length goes first because plain text order would put a directory 9 after 10; between
        // paths of equal length, text order is number order.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return paths.back();
}

namespace {

// PostgreSQL refuses to run as root: then it runs as nobody.
struct identity {
    bool change = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

identity run_as() {
    identity who;
    if (::geteuid() != 0) return who;
    const passwd *user = ::getpwnam(UNPRIVILEGED_USER);
    if (!user) throw std::runtime_error("no user nobody to run PostgreSQL as");
    who = {true, user->pw_uid, user->pw_gid};
    return who;
}

// Starts `argv` with its output appended to `log`, as the unprivileged
// user when needed.  With `tied`, it gets SIGQUIT when this process dies.
pid_t spawn(const std::vector<std::string> &argv, const std::string &log, bool tied) {
    // Looked up before the fork, so a missing user throws in the caller and not in the child's
    // copy of the test process.
    const identity who = run_as();
    // The child compares this with getppid() after asking for the death signal: had the parent
    // died before that request, no signal would ever come, so the child exits instead.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid > 0) return pid;
    // Opened before the change of user; the descriptor stays usable afterwards. Appending lets
    // initdb and each later start of postgres share one log.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The user id goes last: once root is given up, the process may no longer change its groups.
    if (who.change &&
        (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0))
        ::_exit(126);
    // Set after the change of user, which clears it.
    if (tied && (::prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || ::getppid() != parent)) ::_exit(126);
    ::setenv("LC_ALL", "C", 1);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
}

// Waits up to `timeout_ms` for `pid`; its exit status, or -1 when it is
// still running (or did not exit normally).
int wait_for(pid_t pid, int timeout_ms, bool &ended) {
    int status = 0;
    for (int waited = 0;; waited += POLL_STEP_MS) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            ended = true;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        // A failing waitpid means there is no such child left to wait for, so it counts as ended.
        // With a timeout of 0 the loop looks once and returns without sleeping.
        if (r < 0 || waited >= timeout_ms) {
            ended = r < 0;
            return -1;
        }
        pause_ms(POLL_STEP_MS);
    }
}

using connection_ptr = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using result_ptr = std::unique_ptr<PGresult, decltype(&PQclear)>;

}  // namespace

server::server(bool durable) : durable_(durable) {
    char pattern[] = "/tmp/nimbulog-pg-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
    directory_ = pattern;
    data_ = directory_ + "/data";
    log_ = directory_ + "/log";
    // A constructor that throws gets no destructor call, so the directory is removed here. The
    // error code keeps a failed removal from replacing the exception that is passed on.
    try {
        const identity who = run_as();
        // mkdtemp makes the directory accessible to its owner alone, so the unprivileged user must
        // own it before initdb can write there.
        if (who.change && ::chown(directory_.c_str(), who.uid, who.gid) != 0)
            throw std::runtime_error("cannot hand " + directory_ + " to nobody");
        initialise();
        start();
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(directory_, ignored);
        throw;
    }
}

server::~server() {
    try {
        stop();
    } catch (...) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void server::initialise() {
    const pid_t pid = spawn({postgres_program("initdb"), "-D", data_, "-U", SUPERUSER, "-A",
                             "trust", "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
                            log_, false);
    bool ended = false;
    if (wait_for(pid, READY_TIMEOUT_MS, ended) != 0) {
        // Only a child that timed out is killed and reaped; one that has ended was already reaped
        // by wait_for, and its id may belong to another process.
        if (!ended) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
        throw std::runtime_error("initdb failed: " + log_tail());
    }
    // The password role is matched first; everyone else is trusted on the
    // socket, which only this directory holds.
    const std::string hba = data_ + "/pg_hba.conf";
    // PostgreSQL applies the first line of pg_hba.conf that matches, so the password rule must
    // stand before initdb's trust lines. The old text is read completely before the file is
    // truncated.
    std::stringstream original;
    original << std::ifstream(hba).rdbuf();
    std::ofstream(hba, std::ios::trunc) << "local all " << PASSWORD_ROLE << " scram-sha-256\n"
                                        << original.str();
}

void server::start() {
    if (running()) return;
    std::vector<std::string> argv{postgres_program("postgres"),
                                  "-D",
                                  data_,
                                  "-k",
                                  directory_,
                                  "-c",
                                  "listen_addresses=",
                                  "-c",
                                  "max_connections=40"};
    // These settings give up protection against a crash of the machine, not against a stop of the
    // server, so rows survive stop() followed by start().
    if (!durable_)
        for (const char *setting : {"fsync=off", "synchronous_commit=off", "full_page_writes=off"})
            argv.insert(argv.end(), {"-c", setting});
    pid_ = spawn(argv, log_, true);
    wait_until_ready();
}

void server::wait_until_ready() {
    const std::string conninfo = connect_string();
    for (int waited = 0; waited < READY_TIMEOUT_MS; waited += POLL_STEP_MS) {
        // PQping needs no valid login, and a server still starting up does not yet report
        // PQPING_OK, so this waits until sessions are accepted.
        if (PQping(conninfo.c_str()) == PQPING_OK) return;
        bool ended = false;
        wait_for(pid_, 0, ended);
        if (ended) {
            // The child has been reaped, so its id must be forgotten before the throw, or a later
            // stop() could signal an unrelated process.
            pid_ = -1;
            throw std::runtime_error("postgres ended: " + log_tail());
        }
        pause_ms(POLL_STEP_MS);
    }
    stop();
    throw std::runtime_error("postgres did not answer: " + log_tail());
}

// Tries SIGINT, then SIGQUIT, then SIGKILL, moving on only when the process outlives the timeout.
// The directory stays, so start() can bring the same data up again.
void server::stop() {
    if (!running()) return;
    bool ended = false;
    // Fast shutdown: sessions are ended, the data is kept.
    for (int signal : {SIGINT, SIGQUIT, SIGKILL}) {
        ::kill(pid_, signal);
        wait_for(pid_, STOP_TIMEOUT_MS, ended);
        if (ended) break;
    }
    pid_ = -1;
}

std::string server::log_tail() const {
    std::stringstream text;
    text << std::ifstream(log_).rdbuf();
    const std::string all = text.str();
    return all.size() > LOG_TAIL_CHARS ? all.substr(all.size() - LOG_TAIL_CHARS) : all;
}

// A quoted value ends at its closing quote, so libpq accepts the next keyword right behind it. The
// names go in unescaped and must hold no quote or backslash.
std::string server::connect_string(const std::string &database, const std::string &user) const {
    return "host='" + directory_ + "'dbname='" + database + "'user='" + user + "'";
}

result_rows server::query(const std::string &sql, const std::vector<std::string> &parameters,
                          const std::string &database) const {
    const connection_ptr conn(PQconnectdb(connect_string(database).c_str()), PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK)
        throw std::runtime_error("cannot connect: " + std::string(PQerrorMessage(conn.get())));
    // By default libpq prints notices to standard error, for example when DROP TABLE IF EXISTS
    // finds no table; they would clutter the test output.
    PQsetNoticeProcessor(
        conn.get(), [](void *, const char *) {}, nullptr);
    // These pointers borrow from `parameters`, which outlives the call. No types are passed, so
    // the server infers them from the statement.
    std::vector<const char *> values;
    for (const std::string &p : parameters) values.push_back(p.c_str());
    const result_ptr result(PQexecParams(conn.get(), sql.c_str(), static_cast<int>(values.size()),
                                         nullptr, values.data(), nullptr, nullptr, 0),
                            PQclear);
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
        throw std::runtime_error(sql + ": " + PQresultErrorMessage(result.get()));
    result_rows rows(static_cast<std::size_t>(PQntuples(result.get())));
    for (int i = 0; i < PQntuples(result.get()); ++i)
        for (int j = 0; j < PQnfields(result.get()); ++j)
            rows[static_cast<std::size_t>(i)].push_back(
                PQgetisnull(result.get(), i, j)
                    ? std::nullopt
                    : std::optional<std::string>(PQgetvalue(result.get(), i, j)));
    return rows;
}

std::string server::value(const std::string &sql, const std::vector<std::string> &parameters,
                          const std::string &database) const {
    const result_rows rows = query(sql, parameters, database);
    if (rows.empty() || rows[0].empty()) return "";
    return rows[0][0].value_or("NULL");
}

void server::create_database(const std::string &name) const {
    query("CREATE DATABASE \"" + name + "\"");
}

void server::create_password_role(const std::string &password) const {
    // CREATE ROLE takes no parameters; the test's own password is plain.
    query(std::string("CREATE ROLE ") + PASSWORD_ROLE + " LOGIN PASSWORD '" + password + "'");
    // A query of its own, because CREATE DATABASE cannot run inside a transaction block. It has
    // the role's name because libpq uses the user name as the database when a connection string
    // names none.
    query(std::string("CREATE DATABASE ") + PASSWORD_ROLE + " OWNER " + PASSWORD_ROLE);
}

// ---------------------------------------------------------------------------

archive::row sample_row(archive::unix_time time) {
    const double t = static_cast<double>(time);
    archive::row r;
    r.date_time = time;
    r.out_temp = 8.0 + 6.0 * std::sin(t / 13751.0);
    r.in_temp = 21.0 + std::cos(t / 7919.0) / 3.0;
    // The remainders keep the values in range: 40 to 56 here and 60 to 88 outdoors.
    r.in_humidity = 40.0 + static_cast<double>(time % 17);
    r.out_humidity = 60.0 + static_cast<double>(time % 29);
    r.barometer = 1013.25 + std::sin(t / 86400.0) * 9.7;
    r.pressure = *r.barometer - 12.3456789;
    // A window without a valid wind sample now and then.
    if (time % 7 != 0) {
        r.wind_speed = static_cast<double>(time % 130) / 10.0;
        r.wind_gust = *r.wind_speed * 1.6;
        r.wind_dir = static_cast<double>(time % 16) * 22.5;
        r.wind_samples = static_cast<double>(20 + time % 11);
    }
    // Rain falls in one minute out of 97; the 0.3 then gives a rate of 0.3 * 60 = 18.
    r.rain = (time / 60) % 97 == 0 ? 0.3 : 0.0;
    r.rain_rate = *r.rain * 60.0;
    r.rain_total = 1234.5 + static_cast<double>((time / 60) % 1000) * 0.1;
    r.dewpoint = *r.out_temp - 3.3;
    // Without wind there is no windchill either, so rows at times divisible by 7 have NULL in five
    // columns. At one-minute steps that is every seventh row.
    r.windchill = r.wind_speed ? std::optional(*r.out_temp - *r.wind_speed / 3.0) : std::nullopt;
    return r;
}

void add_archive_rows(const std::string &path, archive::unix_time first, std::size_t count) {
    seed_archive(path, count, [first](std::size_t i) {
        return sample_row(first + static_cast<archive::unix_time>(i) * 60);
    });
}

}  // namespace pgtest
