// The delivery database: per network, the time of the last delivered row
// and the last error, and the figures read from it.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>

#include "upload/upload.h"

namespace upload {

namespace {

constexpr int BUSY_TIMEOUT_MS = 1000;

constexpr const char *SCHEMA =
    "CREATE TABLE IF NOT EXISTS delivery ("
    " network TEXT PRIMARY KEY NOT NULL,"
    " delivered INTEGER,"     // dateTime of the last delivered row
    " delivered_at INTEGER,"  // when it was delivered, UTC seconds
    " last_error TEXT,"
    " last_error_at INTEGER)";

struct statement {
    sqlite3_stmt *handle = nullptr;
    ~statement() { sqlite3_finalize(handle); }
};

std::optional<std::int64_t> optional_int(sqlite3_stmt *s, int column) {
    if (sqlite3_column_type(s, column) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int64(s, column);
}

}  // namespace

delivery_db::delivery_db(const std::string &path, bool read_only) : path_(path) {
    struct stat info {};
    if (read_only && ::stat(path.c_str(), &info) != 0)
        throw error("upload database " + path + ": no such file");
    const int flags =
        (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
        SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) fail("cannot open");
    sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS);
    if (!read_only) {
        // The -wal and -shm files stay when the service closes the database:
        // the readers (nimbulog-web, nimbulog-mqtt, nimbulog-ctl) are other
        // users, who can read them but cannot make them in the service's
        // directory, and SQLite reads a database in this mode only with both.
        int persist = 1;
        sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        exec("PRAGMA journal_mode=WAL");
        exec("PRAGMA synchronous=NORMAL");
        exec(SCHEMA);
    }
}

delivery_db::~delivery_db() { sqlite3_close(db_); }

void delivery_db::fail(const char *what) {
    const std::string reason = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw error("upload database " + path_ + ": " + what + ": " + reason);
}

void delivery_db::exec(const char *sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail("cannot write");
}

delivery delivery_db::get(const char *network) {
    statement s;
    if (sqlite3_prepare_v2(db_,
                           "SELECT delivered, delivered_at, last_error, last_error_at FROM "
                           "delivery WHERE network = ?1",
                           -1, &s.handle, nullptr) != SQLITE_OK) {
        // A database the service has not yet made its table in has no record.
        if (std::string(sqlite3_errmsg(db_)).find("no such table") != std::string::npos) return {};
        fail("cannot read");
    }
    sqlite3_bind_text(s.handle, 1, network, -1, SQLITE_STATIC);
    delivery d;
    const int rc = sqlite3_step(s.handle);
    if (rc == SQLITE_ROW) {
        d.delivered = optional_int(s.handle, 0);
        d.delivered_at = optional_int(s.handle, 1);
        if (const unsigned char *text = sqlite3_column_text(s.handle, 2))
            d.last_error = reinterpret_cast<const char *>(text);
        d.last_error_at = optional_int(s.handle, 3);
    } else if (rc != SQLITE_DONE) {
        fail("cannot read");
    }
    return d;
}

void delivery_db::upsert(const char *sql, const char *network, unix_time at,
                         const std::function<void(sqlite3_stmt *)> &bind) {
    statement s;
    if (sqlite3_prepare_v2(db_, sql, -1, &s.handle, nullptr) != SQLITE_OK) fail("cannot write");
    sqlite3_bind_text(s.handle, 1, network, -1, SQLITE_STATIC);
    sqlite3_bind_int64(s.handle, 3, at);
    bind(s.handle);
    if (sqlite3_step(s.handle) != SQLITE_DONE) fail("cannot write");
}

void delivery_db::delivered(const char *network, unix_time row, unix_time at) {
    upsert(
        "INSERT INTO delivery (network, delivered, delivered_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (network) DO UPDATE SET delivered = ?2, delivered_at = ?3",
        network, at, [row](sqlite3_stmt *s) { sqlite3_bind_int64(s, 2, row); });
}

void delivery_db::failed(const char *network, const std::string &words, unix_time at) {
    upsert(
        "INSERT INTO delivery (network, last_error, last_error_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT (network) DO UPDATE SET last_error = ?2, last_error_at = ?3",
        network, at, [&words](sqlite3_stmt *s) {
            sqlite3_bind_text(s, 2, words.c_str(), -1, SQLITE_TRANSIENT);
        });
}

std::vector<network_status> read_status(const config_record &config, archive::reader &source,
                                        unix_time now) {
    const std::string path = database_path(config);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return {};
    delivery_db db(path, true);
    std::vector<network_status> out;
    for (const network &net : networks) {
        if (!configured(net, config)) continue;
        network_status status{&net, db.get(net.name)};
        const unix_time window = backfill_seconds(net, config);
        if (window > 0 && status.record.delivered) {
            status.pending =
                source.count(std::max(*status.record.delivered + 1, now - window), archive::LATEST);
        } else if (const std::optional<archive::row> newest = source.newest()) {
            // A network sent only the newest row, or new to the service
            // (which starts it with the newest row).
            status.pending =
                !status.record.delivered || newest->date_time > *status.record.delivered ? 1 : 0;
        }
        out.push_back(status);
    }
    return out;
}

}  // namespace upload
