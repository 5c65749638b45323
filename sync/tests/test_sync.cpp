// nimbulog-sync against a real PostgreSQL server that this program starts
// on a Unix socket in a temporary directory and shares between its cases;
// each case works in a database of its own.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "nimbulog/version.h"
#include "sync/pg_internal.h"
#include "sync/sync.h"
#include "sync/tests/pg_server.h"
#include "tests/support/fake_time.h"
#include "tests/support/station_fixture.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Borrowed from ServerEnvironment; null before its SetUp, after its TearDown, and when the server
// did not come up.
pgtest::server *pg = nullptr;

// Creating a cluster means running initdb and waiting for a server, so it is done once for the
// whole program and the cases keep apart by database.
class ServerEnvironment : public ::testing::Environment {
  public:
    void SetUp() override {
        try {
            server_ = std::make_unique<pgtest::server>();
            pg = server_.get();
        } catch (const std::exception &e) {
            FAIL() << e.what();
        }
    }
    void TearDown() override {
        // Cleared first, so the pointer never refers to a server that is being destroyed.
        pg = nullptr;
        server_.reset();
    }

  private:
    std::unique_ptr<pgtest::server> server_;
};

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// object, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment *const environment =
    ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// 2025-06-01 00:00 UTC.
constexpr archive::unix_time T0 = 1748736000;
// The step between the rows of add_archive_rows, so T0 + n * MINUTE is the time of row n counted
// from 0.
constexpr archive::unix_time MINUTE = 60;

// Makes an SQL identifier by doubling inner quotes: a"b becomes "a""b". Without this a name could
// end the identifier early.
std::string quoted(const std::string &identifier) {
    std::string text = "\"";
    for (char c : identifier) text += c == '"' ? std::string("\"\"") : std::string(1, c);
    return text + "\"";
}

// The order matters to server_rows, which reads the time, units and interval from fields 0 to 2
// and the value columns from field 3 on.
std::string key_and_value_columns() {
    std::string list = "\"dateTime\", \"usUnits\", \"interval\"";
    for (const archive::column &c : archive::value_columns) list += ", " + quoted(c.name);
    return list;
}

// Rows are compared for exact equality, so the server's text has to read back as the very same
// double. Text that is no number gives 0, not an error.
double number(const std::string &text) { return std::strtod(text.c_str(), nullptr); }

// Waits up to `seconds` of real time for `done`, looking every 10 ms.
template <class Predicate>
bool eventually(Predicate done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the deadline, so a condition met during the final sleep or a slow check
    // still counts.
    return done();
}

// Moves on by one character after each find, so overlapping matches would count too; the phrases
// searched for here do not overlap themselves.
std::size_t occurrences(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// nimbulog-sync running in the background, its messages in a file.
class background_sync {
  public:
    background_sync(const std::vector<std::string> &arguments, const std::string &messages)
        : messages_(messages) {
        // A failed fork leaves -1, which the other methods treat as a program that has ended, with
        // status -1.
        pid_ = ::fork();
        if (pid_ != 0) return;
        const int out = ::open(messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(out, 2);
        std::vector<std::string> argv{built_program("nimbulog-sync")};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char *> args;
        for (std::string &a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ~background_sync() {
        // A failed ASSERT leaves the test early; killing and reaping here keeps the program from
        // running on into the next case.
        if (pid_ > 0) ::kill(pid_, SIGKILL), ::waitpid(pid_, nullptr, 0);
    }
    // Whether it still runs; it is reaped once it has ended.
    bool running() {
        int status = 0;
        // waitpid returns 0 while the child lives, so the answer is then true; with pid_ at -1
        // nothing is asked and the answer is false.
        if (pid_ < 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return pid_ > 0;
        // Once reaped, the id may be given to another process, so it is dropped before anything
        // can signal it again.
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    // Waits up to `seconds` for the end: the exit status, -1 when a signal
    // ended it, -2 when it still runs.
    int wait(int seconds) {
        eventually([&] { return !running(); }, seconds);
        return pid_ > 0 ? -2 : status_;
    }
    int end_with(int signal, int seconds) {
        // A program that has already ended gets no signal, and wait() then returns the status it
        // ended with. A handled SIGTERM shows as the program's own exit status, SIGKILL as -1.
        if (pid_ > 0) ::kill(pid_, signal);
        return wait(seconds);
    }
    // Reads the file afresh on each call, so a test can poll it while the program is still
    // writing.
    std::string messages() const {
        std::stringstream text;
        text << std::ifstream(messages_).rdbuf();
        return text.str();
    }

  private:
    std::string messages_;
    pid_t pid_ = -1;
    // Meaningful only once pid_ is -1 again; wait() checks that first.
    int status_ = -1;
};

// Gives each case a fresh database and a directory for its archives and configuration files. The
// usual path is configure(), then add_archive_rows() on the configured archive, then a sync in
// this process or as a program, and at the end server_rows() compared with archive_rows().
class SyncTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(pg, nullptr) << "no PostgreSQL server";
        fake_time::reset();
        // The server is shared, so a case must not depend on the one before it having left it
        // running.
        if (!pg->running()) pg->start();
        // Short: the connection string must fit PGSQL_CONNECT.
        static int databases = 0;
        // The counter is static, so the names t1, t2 and so on stay distinct across all cases in
        // the one cluster.
        database = "t";
        database += std::to_string(++databases);
        pg->create_database(database);
    }
    void TearDown() override {
        fake_time::reset();
        // Runs also when an assertion failed between stop() and start(), so an aborted outage test
        // does not leave the server down.
        if (pg && !pg->running()) pg->start();
    }

    std::string archive_path(const std::string &name = "archive") const {
        return dir.file(name + ".sdb");
    }

    // A configuration file for `station`, read back as the programs read it;
    // a PGSQL_CONNECT in `extra` takes the place of the test server's.
    config_record configure(const std::string &station, const std::string &extra = "",
                            const std::string &table = "weather") {
        // The path depends on the station alone, so a second call for the same station overwrites
        // its file, and config_file names the file of the latest call. Tests that pass config_file
        // to a program rely on that.
        config_file = dir.file(station_file(station) + ".conf");
        // Only a prefix counts: `extra` must begin with PGSQL_CONNECT to replace the server's
        // string, otherwise the file would hold both.
        const bool own_connect = extra.starts_with("PGSQL_CONNECT ");
        // The temporary stream is closed at the end of this statement, so the whole file is on
        // disk before get_configuration reads it.
        std::ofstream(config_file)
            << "ARCHIVE_DATABASE " << archive_path(station_file(station))
            << (own_connect ? "" : "\nPGSQL_CONNECT " + pg->connect_string(database))
            << "\nPGSQL_TABLE " << table << "\nPGSQL_STATION " << station << "\n"
            << extra;
        config_record config{};
        EXPECT_EQ(get_configuration(&config, config_file.c_str()), 0);
        return config;
    }
    // Station names may hold characters that file names should not.
    static std::string station_file(const std::string &station) {
        std::string name;
        // o'hara"s becomes o_hara_s. Stations used together in one test must still differ after
        // this, or they would share an archive and a configuration file.
        for (char c : station) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    }

    int sync_once(const config_record &config) {
        // Never set, so run() ends only by finishing or failing: 0 means the whole archive is on
        // the server.
        const std::atomic<bool> stop{false};
        return pgsync::run(config, pgsync::options{true}, stop);
    }

    std::string in_database(const std::string &sql,
                            const std::vector<std::string> &parameters = {}) {
        return pg->value(sql, parameters, database);
    }
    // The station's rows on the server; 0 while the table is missing or the
    // server is down.
    long long count(const std::string &station, const std::string &table = "weather") {
        // Both a refused connection and a missing table arrive as std::runtime_error from query().
        // Returning 0 lets a test poll this while the server is down or the program has not
        // created the table yet.
        try {
            return std::stoll(in_database(
                "SELECT count(*) FROM " + quoted(table) + " WHERE station = $1", {station}));
        } catch (const std::runtime_error &) {
            return 0;
        }
    }

    // The station's rows on the server, as archive rows.
    std::vector<archive::row> server_rows(const std::string &station,
                                          const std::string &table = "weather") {
        const pgtest::result_rows result =
            pg->query("SELECT " + key_and_value_columns() + " FROM " + quoted(table) +
                          " WHERE station = $1 ORDER BY \"dateTime\"",
                      {station}, database);
        std::vector<archive::row> rows;
        for (const auto &fields : result) {
            archive::row r;
            // The first three columns are dereferenced unchecked because they are NOT NULL in the
            // table. A NULL value column leaves its member empty, so NULL and 0 stay distinct in
            // the comparison.
            r.date_time = std::stoll(*fields[0]);
            r.us_units = std::stoi(*fields[1]);
            r.interval = std::stoi(*fields[2]);
            for (std::size_t i = 0; i < archive::value_columns.size(); ++i)
                if (fields[3 + i]) r.*archive::value_columns[i].member = number(*fields[3 + i]);
            rows.push_back(r);
        }
        return rows;
    }
    std::vector<archive::row> archive_rows(const std::string &station) {
        archive::reader reader(archive_path(station_file(station)));
        return reader.range(archive::EARLIEST, archive::LATEST);
    }

    temp_dir dir;
    std::string database;
    std::string config_file;
};

std::string file_bytes(const std::string &path) {
    std::stringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}

// ---------------------------------------------------------------------------
// Copying

TEST_F(SyncTest, ThreeStationsShareOneTableWithEveryRowOnceAndUnchanged) {
    struct station {
        std::string name;
        archive::unix_time first;
        std::size_t rows;
    };
    // Overlapping times; one station has more than two batches, and one name
    // holds quotes.
    const std::vector<station> stations{{"north", T0, 2 * pgsync::BATCH_ROWS + 17},
                                        {"south", T0 + 30, 3},
                                        {"o'hara\"s", T0 - 600, 1}};
    std::vector<config_record> configs;
    for (const station &s : stations) {
        configs.push_back(configure(s.name));
        pgtest::add_archive_rows(archive_path(station_file(s.name)), s.first, s.rows);
    }
    // Compared byte for byte after the sync, which shows more than equal rows would: the file
    // itself was not rewritten.
    const std::string north_archive = file_bytes(archive_path("north"));
    for (const config_record &config : configs) EXPECT_EQ(sync_once(config), 0);

    for (const station &s : stations) {
        EXPECT_EQ(server_rows(s.name), archive_rows(s.name)) << s.name;
        EXPECT_EQ(count(s.name), static_cast<long long>(s.rows)) << s.name;
    }
    // The archive is only read.
    EXPECT_EQ(file_bytes(archive_path("north")), north_archive);

    // Again: nothing is pending and nothing changes.
    for (std::size_t i = 0; i < stations.size(); ++i) {
        EXPECT_EQ(sync_once(configs[i]), 0);
        archive::reader reader(configs[i].archive_database);
        EXPECT_EQ(pgsync::pending_rows(configs[i], reader), 0);
        EXPECT_EQ(count(stations[i].name), static_cast<long long>(stations[i].rows));
    }
    // The stations together have 20017 + 3 + 1 = 20021 rows, which is two batches and 21. Rows
    // stored under a wrong station name would show up here.
    EXPECT_EQ(in_database("SELECT count(*) FROM weather"),
              std::to_string(2 * pgsync::BATCH_ROWS + 21));
}

TEST_F(SyncTest, TableHasTheArchiveColumnsInTheirCaseThePrimaryKeyAndTypes) {
    const config_record config = configure("north");
    pgtest::add_archive_rows(config.archive_database, T0, 1);
    ASSERT_EQ(sync_once(config), 0);

    std::vector<std::string> expected{"station", "dateTime", "usUnits", "interval"};
    for (const archive::column &c : archive::value_columns) expected.emplace_back(c.name);
    std::vector<std::string> names, types;
    for (const auto &row :
         pg->query("SELECT column_name, data_type FROM information_schema.columns "
                   "WHERE table_name = 'weather' ORDER BY ordinal_position",
                   {}, database)) {
        names.push_back(*row[0]);
        types.push_back(*row[1]);
    }
    EXPECT_EQ(names, expected);
    std::vector<std::string> expected_types{"text", "bigint", "integer", "integer"};
    // Fills the list up to the number of columns: after the four fixed types, each value column is
    // expected to be double precision.
    expected_types.resize(expected.size(), "double precision");
    EXPECT_EQ(types, expected_types);
    // WITH ORDINALITY numbers the index's columns, so the names come back in key order, not table
    // order. A key of ("dateTime", station) would fail.
    EXPECT_EQ(in_database("SELECT string_agg(a.attname, ',' ORDER BY k.n) FROM pg_index i, "
                          "unnest(i.indkey) WITH ORDINALITY k(attnum, n) JOIN pg_attribute a ON "
                          "a.attnum = k.attnum WHERE i.indrelid = 'weather'::regclass AND "
                          "a.attrelid = i.indrelid AND i.indisprimary"),
              "station,dateTime");
}

TEST_F(SyncTest, ATableNameFromTheFileIsOneQuotedIdentifier) {
    // Unless its quote is doubled, this name closes the identifier and drops table k. The empty
    // comments stand in for blanks, which keeps the name a single word in the configuration file.
    const std::string table = "a\";DROP/**/TABLE/**/k;--";
    in_database("CREATE TABLE k (x integer)");
    const config_record config = configure("north", "", table);
    // A name cut short or altered on reading would make the rest of the test prove nothing.
    ASSERT_STREQ(config.pgsql_table, table.c_str());
    pgtest::add_archive_rows(config.archive_database, T0, 5);
    ASSERT_EQ(sync_once(config), 0);
    EXPECT_EQ(count("north", table), 5);
    // Table k is still there, so the text after the quote was never run as SQL.
    EXPECT_EQ(in_database("SELECT to_regclass('k') IS NOT NULL"), "t");
}

TEST_F(SyncTest, AnOlderTableGainsTheValueColumnsItLacks) {
    in_database(
        "CREATE TABLE weather (station text NOT NULL, \"dateTime\" bigint NOT NULL, "
        "\"usUnits\" integer NOT NULL, \"interval\" integer NOT NULL, \"outTemp\" double "
        "precision, PRIMARY KEY (station, \"dateTime\"))");
    // Has the key of the archive's first row but other values, so overwriting it would be noticed.
    in_database("INSERT INTO weather VALUES ('north', $1, 17, 1, 3.5)", {std::to_string(T0)});
    const config_record config = configure("north");
    pgtest::add_archive_rows(config.archive_database, T0, 4);
    ASSERT_EQ(sync_once(config), 0);
    const std::vector<archive::row> rows = server_rows("north");
    ASSERT_EQ(rows.size(), 4u);
    // The row the server had stays as it was; the others arrive whole.
    EXPECT_EQ(rows[0].out_temp, 3.5);
    // The barometer column was added after this row was written, so the row has NULL there even
    // though the archive holds a value for that time.
    EXPECT_EQ(rows[0].barometer, std::nullopt);
    const std::vector<archive::row> stored = archive_rows("north");
    // The row at T0 is left out of the comparison; the three after it must match the archive in
    // every column, including the added ones.
    EXPECT_EQ(std::vector(rows.begin() + 1, rows.end()),
              std::vector(stored.begin() + 1, stored.end()));
}

TEST_F(SyncTest, ATableOfAnotherLayoutIsRefusedWithItsDifferencesAndLeftAlone) {
    // The first table has foreign, wrongly typed and missing columns all at once, and the message
    // must name them together, not stop at the first. The second checks the type of a value
    // column.
    const struct {
        const char *create;
        std::vector<std::string> named;  // parts of the refusal
    } cases[] = {
        {"CREATE TABLE weather (id serial PRIMARY KEY, \"dateTime\" timestamp, temp real)",
         {"\"id\" integer is not nimbulog's", "\"temp\" real is not nimbulog's",
          "\"dateTime\" is timestamp without time zone, not bigint", "\"station\" text is missing",
          "\"usUnits\" integer is missing"}},
        {"CREATE TABLE weather (station text NOT NULL, \"dateTime\" bigint NOT NULL, "
         "\"usUnits\" integer NOT NULL, \"interval\" integer NOT NULL, \"outTemp\" real)",
         {"\"outTemp\" is real, not double precision"}},
    };
    const config_record config = configure("north");
    pgtest::add_archive_rows(config.archive_database, T0, 3);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.create);
        in_database("DROP TABLE IF EXISTS weather");
        in_database(c.create);
        // Taken before the sync and compared after it, so adding the missing columns before
        // refusing the table would be caught. Positive attnum values leave out PostgreSQL's system
        // columns.
        const std::string columns_before = in_database(
            "SELECT string_agg(attname || ' ' || format_type(atttypid, atttypmod), ',' ORDER BY "
            "attnum) FROM pg_attribute WHERE attrelid = 'weather'::regclass AND attnum > 0");
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(sync_once(config), 1);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find("the table \"weather\" has another layout than nimbulog's"),
                  std::string::npos)
            << said;
        for (const std::string &part : c.named)
            EXPECT_NE(said.find(part), std::string::npos) << said;
        EXPECT_EQ(in_database("SELECT string_agg(attname || ' ' || format_type(atttypid, "
                              "atttypmod), ',' ORDER BY attnum) FROM pg_attribute WHERE "
                              "attrelid = 'weather'::regclass AND attnum > 0"),
                  columns_before);
        // The archive had three rows to send, so an empty table shows the refusal came before any
        // copying.
        EXPECT_EQ(in_database("SELECT count(*) FROM weather"), "0");
    }
}

TEST_F(SyncTest, RowsTheTableHoldsAlreadyAreLeftAloneAndTheRestCopied) {
    const config_record config = configure("north");
    pgtest::add_archive_rows(config.archive_database, T0, 6);
    const std::vector<archive::row> stored = archive_rows("north");
    // Uses the server class directly because run() resumes after the newest row on the server:
    // with row 4 already there, it would never send rows 0, 1 and 3.
    pgsync::detail::server server(pgsync::detail::parse_connection(config), "weather", "north");
    server.prepare_table();
    // Another sync of the station got rows 2 and 4 in first, with values of
    // its own.
    in_database(
        "INSERT INTO weather (station, \"dateTime\", \"usUnits\", \"interval\", "
        "\"outTemp\") VALUES ('north', $1, 1, 1, -40), ('north', $2, 1, 1, -40)",
        {std::to_string(stored[2].date_time), std::to_string(stored[4].date_time)});
    server.send(stored);
    std::vector<archive::row> rows = server_rows("north");
    ASSERT_EQ(rows.size(), stored.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        // These two keep the other sync's -40, and the four around them arrive in full, so a
        // conflict skips one row and not its whole batch.
        if (i == 2 || i == 4)
            EXPECT_EQ(rows[i].out_temp, -40.0);
        else
            EXPECT_EQ(rows[i], stored[i]);
    }
    // Sent again, all of them are there already: nothing changes.
    server.send(stored);
    // Compared with the rows read before the second send, including the two that differ from the
    // archive.
    EXPECT_EQ(server_rows("north"), rows);
    // A tab, a newline and a backslash in the station's name reach the
    // server as they are.
    pgsync::detail::server odd(pgsync::detail::parse_connection(config), "weather", "a\tb\nc\\d");
    odd.send(stored);
    EXPECT_EQ(count("a\tb\nc\\d"), static_cast<long long>(stored.size()));
    EXPECT_EQ(server_rows("a\tb\nc\\d"), stored);
}

TEST_F(SyncTest, PendingRowsCountsWhatTheServerLacksAndCreatesNothing) {
    const config_record config = configure("north");
    pgtest::add_archive_rows(config.archive_database, T0, 40);
    archive::reader reader(config.archive_database);
    // The table does not exist yet, so the whole archive counts as pending; the next check shows
    // that asking did not create it.
    EXPECT_EQ(pgsync::pending_rows(config, reader), 40);
    EXPECT_EQ(in_database("SELECT to_regclass('weather') IS NULL"), "t");

    ASSERT_EQ(sync_once(config), 0);
    EXPECT_EQ(pgsync::pending_rows(config, reader), 0);
    // The first 40 rows cover minutes 0 to 39, so these continue at minute 40 without a gap.
    pgtest::add_archive_rows(config.archive_database, T0 + 40 * MINUTE, 6);
    EXPECT_EQ(pgsync::pending_rows(config, reader), 6);
    const config_record other = configure("south");
    // The same reader asked about another station: the server holds none of its rows, so all 40 +
    // 6 = 46 are pending.
    EXPECT_EQ(pgsync::pending_rows(other, reader), 46);

    // The test's own directory has no server socket in it, so connecting fails at once without a
    // network.
    const config_record unreachable =
        configure("north", "PGSQL_CONNECT host='" + dir.path() + "'password='Sup3rS3cret'\n");
    try {
        pgsync::pending_rows(unreachable, reader);
        ADD_FAILURE() << "no error without a server";
    } catch (const pgsync::error &e) {
        EXPECT_THAT(e.what(), HasSubstr("PostgreSQL"));
        EXPECT_THAT(e.what(), Not(HasSubstr("Sup3rS3cret")));
    }
}

TEST_F(SyncTest, ServerStoppedAcrossManyNewRowsThenStartedGetsEveryRowOnce) {
    const config_record config = configure("north");
    pgtest::add_archive_rows(config.archive_database, T0, 200);
    background_sync sync({"-c", config_file}, dir.file("messages"));
    ASSERT_TRUE(eventually([&] { return count("north") == 200; }, 60)) << sync.messages();

    // A new row is on the server within 10 s.
    archive::writer logger(config.archive_database);
    // The first 200 rows end at minute 199, so this one is new. It is written while the program
    // follows the archive, as a logger would do it.
    ASSERT_EQ(logger.store(pgtest::sample_row(T0 + 200 * MINUTE)), 1u);
    EXPECT_TRUE(eventually([&] { return count("north") == 201; }, 10)) << sync.messages();

    pg->stop();
    archive::unix_time next = T0 + 201 * MINUTE;
    // Adds 5 blocks of 500 rows, then 20 single ones, while the server is down. `next` moves with
    // them, so the times run on without gap or overlap.
    for (int i = 0; i < 5; ++i, next += 500 * MINUTE)
        pgtest::add_archive_rows(config.archive_database, next, 500);
    for (int i = 0; i < 20; ++i, next += MINUTE) logger.store(pgtest::sample_row(next));
    // The server may only come back once the program has noticed the outage, or there would be no
    // message to count.
    ASSERT_TRUE(
        eventually([&] { return sync.messages().find("trying again") != std::string::npos; }, 30))
        << sync.messages();
    pg->start();

    // 201 rows from before the outage and 2520 from during it make 2721.
    const long long total = 201 + 5 * 500 + 20;
    ASSERT_TRUE(eventually([&] { return count("north") == total; }, 60)) << sync.messages();
    EXPECT_EQ(sync.end_with(SIGTERM, 10), 0);
    EXPECT_EQ(server_rows("north"), archive_rows("north"));
    const std::string messages = sync.messages();
    EXPECT_EQ(occurrences(messages, "trying again"), 1u) << messages;
    EXPECT_EQ(occurrences(messages, "PostgreSQL back after"), 1u) << messages;
    // Two lines in all: one for the start of the outage and one for its end. Normal copying and
    // the stop by SIGTERM print nothing.
    EXPECT_EQ(occurrences(messages, "\n"), 2u) << messages;
}

TEST_F(SyncTest, ASyncKilledInMidBatchAndStartedAgainLeavesNoDuplicateAndNoGap) {
    const config_record config = configure("north");
    // Fifteen batches, which leaves time to kill the program after the first commit and well
    // before the last.
    const long long total = 150000;
    pgtest::add_archive_rows(config.archive_database, T0, static_cast<std::size_t>(total));
    long long at_kill = 0;
    {
        background_sync sync({"-c", config_file, "--once"}, dir.file("messages"));
        // Ends as soon as one batch is committed and visible. It also ends if the program stops by
        // itself, so a failure does not use up the full minute.
        ASSERT_TRUE(eventually([&] { return count("north") > 0 || !sync.running(); }, 60));
        at_kill = count("north");
        EXPECT_EQ(sync.end_with(SIGKILL, 10), -1);
        // Another batch may have been committed between the first count and the kill, so the
        // larger number is the one that is checked.
        at_kill = std::max(at_kill, count("north"));
    }
    ASSERT_GT(at_kill, 0);
    // Only a kill between the first and the last batch tests resuming, so a program that had
    // already finished fails the test here.
    ASSERT_LT(at_kill, total) << "the sync ended before it could be killed";

    const program_result again =
        run_program({built_program("nimbulog-sync"), "-c", config_file, "--once"});
    EXPECT_EQ(again.status, 0) << again.err;
    // Equal total and distinct counts rule out duplicates. With rows a minute apart, 150000
    // distinct times between T0 and T0 + 149999 minutes leave no room for a gap.
    EXPECT_EQ(
        in_database(
            "SELECT count(*) || ' ' || count(DISTINCT \"dateTime\") || ' ' || min(\"dateTime\") "
            "|| ' ' || max(\"dateTime\") FROM weather"),
        std::to_string(total) + " " + std::to_string(total) + " " + std::to_string(T0) + " " +
            std::to_string(T0 + (total - 1) * MINUTE));
    EXPECT_EQ(server_rows("north"), archive_rows("north"));
}

TEST_F(SyncTest, TwoSyncsOfOneStationAtOnceStoreEachRowOnce) {
    const config_record config = configure("north");
    // 50003 rows make six transactions for each program. Both begin with no table, so they may
    // also meet while creating it.
    const long long total = 5 * pgsync::BATCH_ROWS + 3;
    pgtest::add_archive_rows(config.archive_database, T0, static_cast<std::size_t>(total));
    background_sync first({"-c", config_file, "--once"}, dir.file("first"));
    background_sync second({"-c", config_file, "--once"}, dir.file("second"));
    // Losing the race for a row is no failure: both programs must report that the archive is on
    // the server.
    EXPECT_EQ(first.wait(60), 0) << first.messages();
    EXPECT_EQ(second.wait(60), 0) << second.messages();
    EXPECT_EQ(server_rows("north"), archive_rows("north"));
}

// ---------------------------------------------------------------------------
// Outages

TEST_F(SyncTest, AStoppedServerIsTriedWithGrowingPausesAndReportedOnceEachWay) {
    const config_record config = configure("north");
    pgtest::add_archive_rows(config.archive_database, T0, 30);
    pg->stop();
    // The fake clock runs only as the program waits: attempts come at
    // 0, 5, 15, 35, 75, 155, 315 and 615 s; the server is back at 600 s.
    const double start = fake_time::now();
    // The server is started by this thread: it is tied to the thread that
    // started it.  The program's clock stands still until it is up.
    std::atomic<bool> wanted{false}, started{false};
    // Runs on the thread that reads the clock. At the first reading from 600 s on it holds the
    // program until the main thread has started the server, so the attempt at 615 s is certain to
    // find it.
    fake_time::on_clock_read([&] {
        if (fake_time::now() < start + 600 || started) return;
        wanted = true;
        eventually([&] { return started.load(); }, 60);
    });
    std::atomic<bool> stop{false};
    int status = -1;
    ::testing::internal::CaptureStderr();
    std::thread sync([&] { status = pgsync::run(config, pgsync::options{}, stop); });
    const bool arrived = eventually(
        [&] {
            if (wanted && !started) {
                // eventually() calls this on the main thread, which lives until the test ends.
                // Started from the sync thread, the server would get SIGQUIT when that thread
                // finished.
                pg->start();
                started = true;
            }
            return started && count("north") == 30;
        },
        60);
    stop = true;
    // Joined before any ASSERT, because returning with a running thread would end the whole
    // process. After the join, `status` can be read without a race.
    sync.join();
    // The hook refers to local variables of this test, so it is removed before they go out of
    // scope.
    fake_time::on_clock_read(nullptr);
    const std::string messages = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(arrived) << messages;
    EXPECT_EQ(status, 0);
    EXPECT_EQ(occurrences(messages, "trying again with pauses growing to 5 min"), 1u) << messages;
    // The pauses 5, 10, 20, 40, 80 and 160 add up to 315 s; the next would be 320 but is capped at
    // 300, which gives 615.
    EXPECT_THAT(messages, HasSubstr("PostgreSQL back after 615 s")) << messages;
    EXPECT_EQ(occurrences(messages, "\n"), 2u) << messages;
}

TEST_F(SyncTest, SigtermEndsAPauseAtOnce) {
    const config_record config =
        configure("north", "PGSQL_CONNECT host='" + dir.path() + "'dbname='x'\n");
    pgtest::add_archive_rows(config.archive_database, T0, 3);
    background_sync sync({"-c", config_file}, dir.file("messages"));
    ASSERT_TRUE(
        eventually([&] { return sync.messages().find("trying again") != std::string::npos; }, 30));
    // The limit of 3 s is shorter than the first pause of 5 s, so a program that slept its pause
    // out would normally miss it.
    EXPECT_EQ(sync.end_with(SIGTERM, 3), 0);
}

// ---------------------------------------------------------------------------
// nimbulog-ctl archive info

// The value of `name` in a text report, or "(none)".
std::string report_value(const std::string &report, const std::string &name) {
    // The blank after the name keeps "rows" from matching the line of "rows_not_on_server". The
    // search for the value then skips the padding between the two.
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(name + " "))
            return line.substr(line.find_first_not_of(' ', name.size()));
    return "(none)";
}

TEST_F(SyncTest, ArchiveInfoTellsHowManyRowsTheServerLacks) {
    const config_record config = configure("north");
    pgtest::add_archive_rows(config.archive_database, T0, 25);
    // Refers to config_file, so each call sees what configure() wrote last.
    auto info = [&](const std::vector<std::string> &extra = {}) {
        std::vector<std::string> argv{built_program("nimbulog-ctl"), "-c", config_file, "archive",
                                      "info"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run_program(argv);
    };
    program_result r = info();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(report_value(r.out, "rows_not_on_server"), "25") << r.out;
    ASSERT_EQ(sync_once(config), 0);
    pgtest::add_archive_rows(config.archive_database, T0 + 25 * MINUTE, 3);
    EXPECT_EQ(report_value(info().out, "rows_not_on_server"), "3");
    EXPECT_THAT(info({"--json"}).out, HasSubstr("\"rows_not_on_server\": 3"));

    configure("north", "PGSQL_CONNECT host='" + dir.path() + "'password='Sup3rS3cret'\n");
    r = info();
    // An unreachable server does not fail the report: the count becomes "unknown", the reason goes
    // to standard error and the exit status stays 0.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(report_value(r.out, "rows_not_on_server"), "unknown");
    EXPECT_THAT(r.err, HasSubstr("nimbulog-ctl: PostgreSQL: "));
    EXPECT_THAT(r.out + r.err, Not(HasSubstr("Sup3rS3cret")));

    // The built-in PGSQL_CONNECT names no server of this station's own.
    configure("north", std::string("PGSQL_CONNECT ") + PGSQL_CONNECT_DEFAULT + "\n");
    r = info();
    EXPECT_EQ(r.status, 0) << r.err;
    // With the default connection string the line is left out altogether, which differs from the
    // "unknown" above.
    EXPECT_EQ(report_value(r.out, "rows_not_on_server"), "(none)") << r.out;
    // 25 rows and the 3 added later; the archive's own count does not depend on any server.
    EXPECT_EQ(report_value(r.out, "rows"), "28");
}

// ---------------------------------------------------------------------------
// Settings and passwords

struct password_case {
    const char *what;
    std::string connect;  // PGSQL_CONNECT; DIR is the server's directory, TMP the test's
    std::string password;
    int status;
    const char *message;  // a part of the error message, or "" for none
    // Set where the string itself cannot be parsed; the message must then name the configuration
    // file it came from.
    bool malformed = false;
};

std::string with_directories(std::string text, const std::string &server_dir,
                             const std::string &test_dir) {
    for (const auto &[mark, path] :
         {std::pair{std::string("DIR"), server_dir}, std::pair{std::string("TMP"), test_dir}})
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at))
            text.replace(at, mark.size(), path);
    return text;
}

TEST_F(SyncTest, APasswordIsInNoMessageWhateverFails) {
    // Only the last case gives this password and reaches the server, so it shows that the failures
    // before it come from their own strings and not from the role.
    pg->create_password_role("Corr3ctH0rse");
    // The first five strings fail while being parsed, where libpq's reason may quote the password;
    // the rest fail or succeed on connecting. In the password file case the secret is not in
    // PGSQL_CONNECT at all, since libpq reads it by itself.
    const std::vector<password_case> cases{
        {"a trailing word", "host='DIR'password='Sup3rS3cret'dbname", "Sup3rS3cret", 1,
         "missing \"=\" after \"dbname\"", true},
        {"an unterminated quote", "host='DIR'password='Sup3rS3cret", "Sup3rS3cret", 1,
         "unterminated quoted string", true},
        {"an unknown option", "password='Sup3rS3cret'colour='red'", "Sup3rS3cret", 1,
         "invalid connection option \"...\"", true},
        {"a bad URI", "postgresql://keeper:Sup3rS3cret@/db?host=%zz", "Sup3rS3cret", 1,
         "PGSQL_CONNECT in ", true},
        {"a URI with an unknown parameter", "postgresql://k@/?Sup3rS3cret=1", "Sup3rS3cret", 1,
         "PGSQL_CONNECT in ", true},
        {"a wrong password", "host='DIR'user='keeper'password='Wr0ngH0rse'", "Wr0ngH0rse", 1,
         "password authentication failed"},
        {"a wrong password file", "host='DIR'user='keeper'passfile='TMP/pgpass'", "Fil3dWr0ng", 1,
         "password authentication failed"},
        {"no server", "host='TMP'user='keeper'password='Corr3ctH0rse'", "Corr3ctH0rse", 1,
         "No such file"},
        {"the right password", "host='DIR'user='keeper'password='Corr3ctH0rse'", "Corr3ctH0rse", 0,
         ""},
    };
    // The fields are host, port, database, user and password. libpq ignores the file when group or
    // others may access it, hence the mode set next.
    std::ofstream(dir.file("pgpass")) << "*:*:*:keeper:Fil3dWr0ng\n";
    ::chmod(dir.file("pgpass").c_str(), 0600);
    for (const password_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string connect = with_directories(c.connect, pg->directory(), dir.path());
        const config_record config = configure("north", "PGSQL_CONNECT " + connect + "\n");
        // A string cut short on reading would test some other failure than the one described.
        ASSERT_STREQ(config.pgsql_connect, connect.c_str());
        // Adds no rows but creates the archive, so the program does not fail on a missing file
        // before it looks at the server.
        pgtest::add_archive_rows(config.archive_database, T0, 0);
        const program_result r =
            run_program({built_program("nimbulog-sync"), "-c", config_file, "--once"});
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_THAT(r.err + r.out, Not(HasSubstr(c.password)));
        if (*c.message) {
            EXPECT_THAT(r.err, HasSubstr(c.message));
        }
        if (c.status != 0) {
            // libpq's messages can span several lines; the program must have joined them into one.
            EXPECT_EQ(occurrences(r.err, "\n"), 1u) << r.err;
        }
        if (c.malformed) {
            EXPECT_THAT(r.err, HasSubstr("PGSQL_CONNECT in " + config_file + " is not"));
        }
    }
}

// The bounds are added where the string sets none, and never replace what
// it sets.
TEST(SyncSettings, ConnectionBoundsAreAddedWhereTheStringSetsNone) {
    // Parsing opens no connection, so this needs neither the server nor the fixture. The second
    // string keeps its own option and gets the timeout appended; the third sets a statement
    // timeout and stays as it is.
    struct {
        const char *connect;
        const char *connect_timeout;
        const char *options;
    } cases[] = {
        {"hostaddr='127.0.0.1'dbname='nimbulog'user='postgres'", "10",
         "-c statement_timeout=30000"},
        {"host='h'connect_timeout='3'options='-csearch_path=x'", "3",
         "-csearch_path=x -c statement_timeout=30000"},
        {"host='h'options='-cstatement_timeout=5s'", "10", "-cstatement_timeout=5s"},
        {"postgresql://u@h/db?connect_timeout=4", "4", "-c statement_timeout=30000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.connect);
        config_record config{};
        std::strcpy(config.pgsql_connect, c.connect);
        const pgsync::detail::connection_settings settings =
            pgsync::detail::parse_connection(config);
        // Looks the keyword up by position, since keywords and values are parallel lists. "(none)"
        // makes a missing keyword fail with a readable message.
        auto value_of = [&](const std::string &keyword) -> std::string {
            for (std::size_t i = 0; i < settings.keywords.size(); ++i)
                if (settings.keywords[i] == keyword) return settings.values[i];
            return "(none)";
        };
        EXPECT_EQ(value_of("connect_timeout"), c.connect_timeout);
        EXPECT_EQ(value_of("options"), c.options);
        EXPECT_EQ(value_of("tcp_user_timeout"), "30000");
        EXPECT_EQ(value_of("fallback_application_name"), "nimbulog-sync");
    }
}

TEST_F(SyncTest, CommandLineAndConfigurationFailures) {
    // Only the configuration is written, not the archive, so the last case finds a valid file that
    // names a missing archive.
    const config_record config = configure("north");
    const std::string program = built_program("nimbulog-sync");
    const std::string off = dir.file("off.conf");
    std::ofstream(off) << "ARCHIVE_DATABASE none\n";
    // A bad command line or an unreadable configuration file gives status 2; a copy that cannot be
    // done gives 1.
    struct {
        std::vector<std::string> arguments;
        int status;
        std::string output;  // in standard output or error
    } cases[] = {
        {{"--help"}, 0, "Usage: nimbulog-sync [-c FILE] [--once]"},
        {{"--version"}, 0, std::string("nimbulog-sync ") + NIMBULOG_VERSION},
        {{"--twice"}, 2, "unknown argument '--twice'"},
        {{"-c"}, 2, "-c needs a file"},
        {{"-c", dir.file("missing.conf")}, 2, "cannot read " + dir.file("missing.conf")},
        {{"-c", off, "--once"}, 1, "the archive is turned off"},
        {{"-c", config_file, "--once"},
         1,
         "archive " + std::string(config.archive_database) + ": no such file"},
    };
    for (const auto &c : cases) {
        const program_result r = [&] {
            std::vector<std::string> argv{program};
            argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
            return run_program(argv);
        }();
        EXPECT_EQ(r.status, c.status) << c.arguments[0] << r.err;
        EXPECT_THAT(r.out + r.err, HasSubstr(c.output));
        if (c.status != 0) {
            // Failures name the program first; help and version, with status 0, are exempt.
            EXPECT_THAT(r.err, ::testing::StartsWith("nimbulog-sync: "));
        }
    }
}

}  // namespace
