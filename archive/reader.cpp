// Reading the archive read-only, and following it as rows arrive.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "archive/archive.h"
#include "archive/sqlite_internal.h"
#include "linux2300/platform_time.h"

namespace archive {

namespace {

// A reader waits this long for the writer to finish a recovery or a
// checkpoint that holds the database for a moment.
constexpr int reader_busy_timeout_ms = 1000;

std::string select_sql(const std::string &columns, const char *tail) {
    return "SELECT " + columns + " FROM " + TABLE + " " + tail;
}

// A prepare or step that fails counts as no table, so the constructor also reports a file that is
// no database as not an archive.
bool has_table(sqlite3 *db) {
    sqlite3_stmt *statement = nullptr;
    const std::string sql =
        std::string("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '") + TABLE + "'";
    bool found = false;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK)
        found = sqlite3_step(statement) == SQLITE_ROW;
    sqlite3_finalize(statement);
    return found;
}

// Resets the statement when the scope ends, whatever way it ends.
struct statement_reset {
    sqlite3_stmt *statement;
    ~statement_reset() {
        // The reset ends the statement's read, which could otherwise keep a checkpoint from
        // finishing, and makes it ready to bind again. Bindings survive a reset, so they are
        // cleared separately.
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
    }
};

}  // namespace

reader::reader(const std::string &path) : path_(path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throw error("archive " + path + ": no such file");
    // The destructor does not run for an object whose constructor throws, so the handle and any
    // statements already prepared are released here.
    try {
        // SQLite usually hands back a handle even when opening fails; fail() takes the message
        // from it and release() closes it. NOMUTEX leaves out the connection's own lock, so one
        // reader must not be used by two threads at once.
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK)
            fail("cannot open");
        sqlite3_busy_timeout(db_, reader_busy_timeout_ms);
        sqlite3_exec(db_, detail::CACHE_SIZE_PRAGMA, nullptr, nullptr, nullptr);
        // Checked before the statements are prepared, which would fail on a missing table with a
        // less telling message.
        if (!has_table(db_)) throw error("archive " + path + ": not an archive (no archive table)");
        prepare_statements();
    } catch (...) {
        release();
        throw;
    }
}

reader::~reader() { release(); }

// Statements go before the connection, because sqlite3_close refuses to close while any are left.
// Finalizing a null pointer does nothing, so this also works when only some statements were
// prepared.
void reader::release() {
    for (sqlite3_stmt **statement : {&newest_, &oldest_, &after_, &range_, &count_, &version_}) {
        sqlite3_finalize(*statement);
        *statement = nullptr;
    }
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
}

void reader::prepare_statements() {
    const std::string key = DATE_TIME_COLUMN;
    // An archive that no writer has opened since columns were added reads
    // NULL for them.
    const std::string columns = detail::column_list_of(db_);
    newest_ = prepare(select_sql(columns, ("ORDER BY " + key + " DESC LIMIT 1").c_str()));
    oldest_ = prepare(select_sql(columns, ("ORDER BY " + key + " ASC LIMIT 1").c_str()));
    // Strictly later than ?1, so a caller can pass the time of the last row it has without getting
    // that row again. The ranges below include both ends.
    after_ = prepare(
        select_sql(columns, ("WHERE " + key + " > ?1 ORDER BY " + key + " LIMIT ?2").c_str()));
    range_ = prepare(
        select_sql(columns, ("WHERE " + key + " BETWEEN ?1 AND ?2 ORDER BY " + key).c_str()));
    count_ = prepare("SELECT COUNT(*) FROM " + std::string(TABLE) + " WHERE " + key +
                     " BETWEEN ?1 AND ?2");
    version_ = prepare("PRAGMA data_version");
}

// The caller owns the statement: it either goes into a member that release() finalizes or is
// finalized by the method that asked for it.
sqlite3_stmt *reader::prepare(const std::string &sql) {
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) !=
        SQLITE_OK)
        fail("cannot read");
    return statement;
}

void reader::fail(const char *what) { throw error(detail::describe(path_, what, db_)); }

// The returned row is built before `reset` is destroyed, so read_row still finds the statement on
// its row. An empty archive gives no row and is not an error.
std::optional<row> reader::first_row(sqlite3_stmt *statement) {
    statement_reset reset{statement};
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW) return detail::read_row(statement);
    if (rc != SQLITE_DONE) fail("cannot read");
    return std::nullopt;
}

std::optional<row> reader::newest() { return first_row(newest_); }

std::optional<row> reader::oldest() { return first_row(oldest_); }

std::vector<row> reader::after(unix_time time, std::size_t limit) {
    std::vector<row> rows;
    statement_reset reset{after_};
    sqlite3_bind_int64(after_, 1, time);
    // A limit too large for a signed 64-bit integer turns negative, which SQLite takes as no
    // limit.
    sqlite3_bind_int64(after_, 2, static_cast<sqlite3_int64>(limit));
    int rc;
    while ((rc = sqlite3_step(after_)) == SQLITE_ROW) rows.push_back(detail::read_row(after_));
    if (rc != SQLITE_DONE) fail("cannot read");
    return rows;
}

// `visit` runs while range_ is in the middle of its rows, so it must not call for_each or range on
// the same reader. If it throws, the statement is still reset.
void reader::for_each(unix_time from, unix_time to, const std::function<void(const row &)> &visit) {
    statement_reset reset{range_};
    sqlite3_bind_int64(range_, 1, from);
    sqlite3_bind_int64(range_, 2, to);
    int rc;
    while ((rc = sqlite3_step(range_)) == SQLITE_ROW) visit(detail::read_row(range_));
    if (rc != SQLITE_DONE) fail("cannot read");
}

std::vector<row> reader::range(unix_time from, unix_time to) {
    std::vector<row> rows;
    for_each(from, to, [&](const row &r) { rows.push_back(r); });
    return rows;
}

std::int64_t reader::count(unix_time from, unix_time to) {
    statement_reset reset{count_};
    sqlite3_bind_int64(count_, 1, from);
    sqlite3_bind_int64(count_, 2, to);
    // COUNT gives one row even for an empty span, so anything else is an error.
    if (sqlite3_step(count_) != SQLITE_ROW) fail("cannot count");
    return sqlite3_column_int64(count_, 0);
}

// Asked on each call rather than once at opening, so a table that a writer creates later is found.
bool reader::has_qc_table() {
    sqlite3_stmt *statement = nullptr;
    const std::string sql =
        std::string("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '") + QC_TABLE +
        "'";
    bool found = false;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK)
        found = sqlite3_step(statement) == SQLITE_ROW;
    sqlite3_finalize(statement);
    return found;
}

std::vector<rejection> reader::rejections(unix_time from, unix_time to) {
    std::vector<rejection> found;
    if (!has_qc_table()) return found;
    // The rowid settles the order of rejections that share a time.
    const std::string sql = std::string("SELECT ") + DATE_TIME_COLUMN +
                            ", quantity, value, rule FROM " + QC_TABLE + " WHERE " +
                            DATE_TIME_COLUMN + " BETWEEN ?1 AND ?2 ORDER BY " + DATE_TIME_COLUMN +
                            ", rowid";
    sqlite3_stmt *statement = prepare(sql);
    sqlite3_bind_int64(statement, 1, from);
    sqlite3_bind_int64(statement, 2, to);
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        const unsigned char *quantity = sqlite3_column_text(statement, 1);
        const unsigned char *rule = sqlite3_column_text(statement, 3);
        found.push_back({sqlite3_column_int64(statement, 0),
                         quantity ? reinterpret_cast<const char *>(quantity) : "",
                         sqlite3_column_double(statement, 2),
                         rule ? reinterpret_cast<const char *>(rule) : ""});
    }
    // Finalized before rc is tested, because fail() throws and nothing else would free this
    // statement.
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) fail("cannot read");
    return found;
}

std::vector<std::pair<std::string, std::int64_t>> reader::rejection_counts() {
    std::vector<std::pair<std::string, std::int64_t>> counts;
    if (!has_qc_table()) return counts;
    sqlite3_stmt *statement = prepare(std::string("SELECT quantity, COUNT(*) FROM ") + QC_TABLE +
                                      " GROUP BY quantity ORDER BY quantity");
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        // Rejections with a NULL quantity form one group, which is reported under an empty name.
        const unsigned char *quantity = sqlite3_column_text(statement, 0);
        counts.emplace_back(quantity ? reinterpret_cast<const char *>(quantity) : "",
                            sqlite3_column_int64(statement, 1));
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) fail("cannot read");
    return counts;
}

std::optional<double> reader::sum(const column &c, unix_time from, unix_time to) {
    // The column's name comes from the table of columns, never from outside.
    sqlite3_stmt *statement =
        prepare(std::string("SELECT total(") + c.name + "), count(" + c.name + ") FROM " + TABLE +
                " WHERE " + DATE_TIME_COLUMN + " BETWEEN ?1 AND ?2");
    // Frees the statement on each way out: the throw in fail() and both returns.
    struct finalize {
        sqlite3_stmt *statement;
        ~finalize() { sqlite3_finalize(statement); }
    } done{statement};
    sqlite3_bind_int64(statement, 1, from);
    sqlite3_bind_int64(statement, 2, to);
    if (sqlite3_step(statement) != SQLITE_ROW) fail("cannot read");
    // total() gives 0.0 when there is nothing to add, so the count of non-NULL values tells no
    // readings from a true zero. Values 0.2, NULL and 0.4 give 0.6 with count 2; NULLs alone give
    // count 0 and no sum.
    if (sqlite3_column_int64(statement, 1) == 0) return std::nullopt;
    return sqlite3_column_double(statement, 0);
}

// The number changes when another connection commits, and has meaning only when compared with an
// earlier one from this same connection.
std::int64_t reader::data_version() {
    statement_reset reset{version_};
    if (sqlite3_step(version_) != SQLITE_ROW) fail("cannot read");
    return sqlite3_column_int64(version_, 0);
}

// ---------------------------------------------------------------------------

// The archive's directory is watched rather than its files: the
// write-ahead log comes and goes with checkpoints and the logger's starts.
follower::follower(reader &source, unix_time time) : source_(source), last_(time) {
    // Only a reference to the reader is kept, so it must outlive the follower. The path splits at
    // its last slash: "data/a.db" watches "data" for "a.db", "/a.db" watches "/", and a bare
    // "a.db" watches ".".
    const std::string &path = source.path();
    const std::size_t slash = path.rfind('/');
    const std::string directory =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    file_name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    // Non-blocking, so that the read loop in wait() ends once the queue is empty. If inotify
    // cannot be set up, watch_ stays negative and wait() merely sleeps.
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ >= 0 &&
        inotify_add_watch(watch_, directory.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO) < 0) {
        ::close(watch_);
        watch_ = -1;
    }
}

follower::~follower() {
    if (watch_ >= 0) ::close(watch_);
}

void follower::wait(int ms) {
    if (watch_ < 0) {
        platform::sleep_microseconds(static_cast<unsigned long>(ms) * 1000UL);
        return;
    }
    // The end is fixed once, so events of other files use up the time left instead of starting the
    // wait afresh.
    const auto end = platform::monotonic_ms() + ms;
    for (int left = ms; left > 0; left = static_cast<int>(end - platform::monotonic_ms())) {
        if (platform::wait_readable(watch_, left) <= 0) return;
        // Only writes to the archive and its log count; the events of
        // other files (the readers' shared memory) are taken and dropped.
        alignas(inotify_event) std::array<char, 4096> events;
        bool ours = false;
        for (ssize_t n; (n = ::read(watch_, events.data(), events.size())) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(events.data() + at);
                // The name is padded with zero bytes, so it is read as a C string and not by
                // event->len. An event without a name has length 0.
                const std::string_view name = event->len ? event->name : "";
                ours = ours || name == file_name_ ||
                       (name.starts_with(file_name_) && name.substr(file_name_.size()) == "-wal");
                // Events vary in size: the fixed header is followed by len bytes of name.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        // The whole queue is drained first, so one burst of writes does not wake the following
        // waits again.
        if (ours) return;
    }
}

std::vector<row> follower::next(int timeout_ms, std::size_t limit) {
    // Rounded up to whole polls, so a short positive timeout still waits once; zero or less means
    // a single look. A wait cut short by a write also counts as a poll, so an empty result can
    // come before timeout_ms has passed.
    const int polls = timeout_ms > 0 ? (timeout_ms + FOLLOW_POLL_MS - 1) / FOLLOW_POLL_MS : 0;
    for (int poll = 0;; ++poll) {
        // Rows are read the first time and whenever another connection has
        // committed since the last look; the data version is cheap to ask.
        const std::int64_t version = source_.data_version();
        // The version is taken before the rows are read. A commit that falls between the two shows
        // up as a new version next time, which costs one more query but misses no row.
        if (!version_ || *version_ != version) {
            std::vector<row> rows = source_.after(last_, limit);
            // A batch cut by the limit leaves rows unread: look again next time.
            version_ = rows.size() < limit ? std::optional(version) : std::nullopt;
            if (!rows.empty()) {
                // after() returns rows in rising time, so the last one marks where the next call
                // continues.
                last_ = rows.back().date_time;
                return rows;
            }
        }
        if (poll >= polls) return {};
        wait(FOLLOW_POLL_MS);
    }
}

}  // namespace archive
