// The writer: a fixed queue in front of one connection, one transaction per
// call, and one message when a failure starts and one when it ends.
#include <cmath>
#include <cstdio>

#include "archive/archive.h"
#include "archive/sqlite_internal.h"
#include "timekeeping/timekeeping.h"

namespace archive {

namespace {

// WAL lets readers go on while the logger commits; NORMAL synchronisation
// in WAL mode never corrupts the database, and a crash of the machine can
// only lose the last commits, not earlier rows.
constexpr const char *open_pragmas = "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;";

// A row is appended only when it is newer than every stored row, so readers
// that ask for the rows after the last they saw never miss one.
std::string insert_sql() {
    std::string parameters = "?1";
    const std::size_t columns = 3 + value_columns.size();
    for (std::size_t i = 2; i <= columns; ++i) parameters += ", ?" + std::to_string(i);
    return std::string("INSERT INTO ") + TABLE + " (" + detail::column_list() + ") SELECT " +
           parameters + " WHERE ?1 > (SELECT IFNULL(MAX(" + DATE_TIME_COLUMN +
           "), -9223372036854775807 - 1) FROM " + TABLE + ")";
}

std::string newest_sql() {
    return std::string("SELECT MAX(") + DATE_TIME_COLUMN + ") FROM " + TABLE;
}

bool execute(sqlite3 *db, const char *sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string insert_rejection_sql() {
    return std::string("INSERT INTO ") + QC_TABLE + " (" + DATE_TIME_COLUMN +
           ", quantity, value, rule) VALUES (?1, ?2, ?3, ?4)";
}

// Fills the columns an old archive has just gained, once, from each row's
// stored values; the values it had keep theirs.
bool fill_added_columns(sqlite3 *db, const std::vector<const column *> &added) {
    std::string update = std::string("UPDATE ") + TABLE + " SET ";
    for (std::size_t i = 0; i < added.size(); ++i)
        update += std::string(i ? ", " : "") + added[i]->name + " = ?" + std::to_string(i + 2);
    update += std::string(" WHERE ") + DATE_TIME_COLUMN + " = ?1";
    const std::string select =
        "SELECT " + detail::column_list() + " FROM " + TABLE + " ORDER BY " + DATE_TIME_COLUMN;
    sqlite3_stmt *rows = nullptr;
    sqlite3_stmt *set = nullptr;
    bool ok = sqlite3_prepare_v2(db, select.c_str(), -1, &rows, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(db, update.c_str(), -1, &set, nullptr) == SQLITE_OK;
    int rc = SQLITE_DONE;
    while (ok && (rc = sqlite3_step(rows)) == SQLITE_ROW) {
        const row stored = detail::read_row(rows);
        row derived = stored;
        fill_derived(derived);
        sqlite3_bind_int64(set, 1, stored.date_time);
        for (std::size_t i = 0; i < added.size(); ++i) {
            const std::optional<double> &value = derived.*added[i]->member;
            const int index = static_cast<int>(i + 2);
            if (value && std::isfinite(*value))
                sqlite3_bind_double(set, index, *value);
            else
                sqlite3_bind_null(set, index);
        }
        ok = sqlite3_step(set) == SQLITE_DONE;
        sqlite3_reset(set);
    }
    ok = ok && rc == SQLITE_DONE;
    sqlite3_finalize(rows);
    sqlite3_finalize(set);
    return ok;
}

}  // namespace

writer::writer(std::string path, std::string program)
    : path_(std::move(path)),
      program_(std::move(program)),
      queue_(new row[QUEUE_ROWS]),
      rejections_(new queued_rejection[QUEUE_REJECTIONS]),
      outcome_(new bool[QUEUE_ROWS]) {}

writer::~writer() { close(); }

bool writer::open() {
    if (db_) return true;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    bool ok = sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr) == SQLITE_OK &&
              sqlite3_busy_timeout(db_, BUSY_TIMEOUT_MS) == SQLITE_OK && keep_log_files() &&
              execute(db_, open_pragmas) && execute(db_, detail::CACHE_SIZE_PRAGMA) &&
              execute(db_, schema_sql().c_str()) && execute(db_, detail::qc_schema_sql().c_str()) &&
              migrate();
    ok = ok && sqlite3_prepare_v3(db_, insert_sql().c_str(), -1, SQLITE_PREPARE_PERSISTENT,
                                  &insert_, nullptr) == SQLITE_OK;
    ok = ok && sqlite3_prepare_v3(db_, newest_sql().c_str(), -1, SQLITE_PREPARE_PERSISTENT,
                                  &newest_, nullptr) == SQLITE_OK;
    ok =
        ok && sqlite3_prepare_v3(db_, insert_rejection_sql().c_str(), -1, SQLITE_PREPARE_PERSISTENT,
                                 &insert_rejection_, nullptr) == SQLITE_OK;
    if (!ok) {
        report_failure(db_ ? sqlite3_errmsg(db_) : "out of memory");
        close();
    }
    return ok;
}

// The -wal and -shm files stay when the writer closes the database: the
// companions read as other users who may not make files in the archive's
// directory, and SQLite reads a database in WAL mode only with both there,
// so they go on reading while the logger is stopped.
bool writer::keep_log_files() {
    int persist = 1;
    return sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist) == SQLITE_OK;
}

// Adds the value columns an archive made by an older version lacks, and
// fills them for its rows, in one transaction.
bool writer::migrate() {
    const std::vector<const column *> added = detail::missing_columns(db_);
    if (added.empty()) return true;
    if (!execute(db_, "BEGIN IMMEDIATE")) return false;
    bool ok = true;
    for (const column *c : added) {
        const std::string sql =
            std::string("ALTER TABLE ") + TABLE + " ADD COLUMN " + c->name + " REAL";
        ok = ok && execute(db_, sql.c_str());
    }
    ok = ok && fill_added_columns(db_, added) && execute(db_, "COMMIT");
    if (!ok && !sqlite3_get_autocommit(db_)) execute(db_, "ROLLBACK");
    return ok;
}

void writer::close() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(newest_);
    sqlite3_finalize(insert_rejection_);
    insert_ = nullptr;
    newest_ = nullptr;
    insert_rejection_ = nullptr;
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

void writer::push(const row &r) {
    if (count_ == QUEUE_ROWS) {
        // The oldest waiting row makes room for the newest.
        first_ = (first_ + 1) % QUEUE_ROWS;
        --count_;
        ++lost_total_;
        ++lost_in_failure_;
    }
    queue_[(first_ + count_) % QUEUE_ROWS] = r;
    ++count_;
}

// Inserts every waiting row in one transaction; on success the queue is
// empty and `stored` holds the rows that were new.  On failure nothing is
// stored and every row still waits.
bool writer::insert_waiting(std::size_t &stored) {
    stored = 0;
    std::size_t passed = 0;
    if (!execute(db_, "BEGIN IMMEDIATE")) return remember_failure(false);
    for (std::size_t i = 0; i < count_; ++i) {
        detail::bind_row(insert_, queue_[(first_ + i) % QUEUE_ROWS]);
        const int rc = sqlite3_step(insert_);
        if (rc != SQLITE_DONE) return remember_failure(true);
        sqlite3_reset(insert_);
        outcome_[i] = sqlite3_changes(db_) == 0;
        if (outcome_[i])
            ++passed;
        else
            ++stored;
    }
    if (!insert_rejections()) return remember_failure(true);
    if (!execute(db_, "COMMIT")) return remember_failure(true);
    passed_over_ += passed;
    first_rejection_ = 0;
    rejection_count_ = 0;
    for (std::size_t i = 0; i < count_; ++i)
        report_passed_over(queue_[(first_ + i) % QUEUE_ROWS], outcome_[i]);
    first_ = 0;
    count_ = 0;
    return true;
}

bool writer::insert_rejections() {
    for (std::size_t i = 0; i < rejection_count_; ++i) {
        const queued_rejection &q = rejections_[(first_rejection_ + i) % QUEUE_REJECTIONS];
        sqlite3_bind_int64(insert_rejection_, 1, q.time);
        sqlite3_bind_text(insert_rejection_, 2, q.quantity, -1, SQLITE_STATIC);
        if (std::isfinite(q.value))
            sqlite3_bind_double(insert_rejection_, 3, q.value);
        else
            sqlite3_bind_null(insert_rejection_, 3);
        sqlite3_bind_text(insert_rejection_, 4, q.rule.data(), -1, SQLITE_STATIC);
        const int rc = sqlite3_step(insert_rejection_);
        sqlite3_reset(insert_rejection_);
        if (rc != SQLITE_DONE) return false;
    }
    return true;
}

void writer::add_rejection(unix_time time, const char *quantity, double value, const char *rule) {
    if (rejection_count_ == QUEUE_REJECTIONS) {
        first_rejection_ = (first_rejection_ + 1) % QUEUE_REJECTIONS;
        --rejection_count_;
    }
    queued_rejection &q = rejections_[(first_rejection_ + rejection_count_) % QUEUE_REJECTIONS];
    q.time = time;
    q.quantity = quantity;
    q.value = value;
    std::snprintf(q.rule.data(), q.rule.size(), "%s", rule);
    ++rejection_count_;
}

// Keeps SQLite's reason, then ends the transaction when one is open.
// Returns false, for the caller to return.
bool writer::remember_failure(bool in_transaction) {
    failure_code_ = sqlite3_extended_errcode(db_);
    std::snprintf(failure_.data(), failure_.size(), "%s", sqlite3_errmsg(db_));
    if (in_transaction) {
        sqlite3_reset(insert_);
        if (!sqlite3_get_autocommit(db_)) execute(db_, "ROLLBACK");
    }
    return false;
}

std::size_t writer::store(const row &r) {
    push(r);
    return flush();
}

void writer::add(const row &r) { push(r); }

std::size_t writer::flush() {
    if ((count_ == 0 && rejection_count_ == 0) || !open()) return 0;
    std::size_t stored = 0;
    if (!insert_waiting(stored)) {
        report_failure(failure_.data());
        // A busy or full database keeps its connection; anything else is
        // opened afresh next time, in case the file was replaced or removed.
        const int code = failure_code_ & 0xFF;
        if (code != SQLITE_BUSY && code != SQLITE_LOCKED && code != SQLITE_FULL) close();
        return 0;
    }
    report_recovery(stored);
    return stored;
}

std::optional<unix_time> writer::newest() {
    if (!open()) return std::nullopt;
    std::optional<unix_time> time;
    if (sqlite3_step(newest_) == SQLITE_ROW && sqlite3_column_type(newest_, 0) != SQLITE_NULL)
        time = sqlite3_column_int64(newest_, 0);
    sqlite3_reset(newest_);
    return time;
}

void writer::report_passed_over(const row &r, bool passed) {
    if (passed) {
        if (passed_in_run_++ == 0)
            std::fprintf(stderr,
                         "%s: archive %s: passing over rows not newer than its newest row, from "
                         "the row of %s (was the host's clock set back?)\n",
                         program_.c_str(), path_.c_str(),
                         timekeeping::format_local(r.date_time).c_str());
        return;
    }
    if (passed_in_run_ == 0) return;
    std::fprintf(stderr,
                 "%s: archive %s: storing rows again from the row of %s; %zu rows passed over\n",
                 program_.c_str(), path_.c_str(), timekeeping::format_local(r.date_time).c_str(),
                 passed_in_run_);
    passed_in_run_ = 0;
}

void writer::report_failure(const char *reason) {
    if (failing_) return;
    failing_ = true;
    lost_in_failure_ = 0;
    std::fprintf(stderr,
                 "%s: archive %s: cannot store rows (%s); they wait, up to %zu, for the "
                 "database\n",
                 program_.c_str(), path_.c_str(), reason, QUEUE_ROWS);
}

void writer::report_recovery(std::size_t stored) {
    if (!failing_) return;
    failing_ = false;
    std::fprintf(stderr, "%s: archive %s: storing rows again; %zu waiting rows stored",
                 program_.c_str(), path_.c_str(), stored);
    if (lost_in_failure_ > 0)
        std::fprintf(stderr, ", %zu older rows lost to the full queue", lost_in_failure_);
    std::fprintf(stderr, "\n");
}

}  // namespace archive
