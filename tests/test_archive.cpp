// The archive unit on its own: the table as published, rows written and
// read back, readers beside a writer, the writer's queue while the database
// is held by another connection, the follower, and the display units.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "archive/archive.h"
#include "tests/support/fake_time.h"
#include "tests/support/station_fixture.h"

namespace {

using archive::quantity;
using archive::row;

// A second connection of the test's own, as another program would hold it.
class connection {
  public:
    // sqlite3_open makes the file when it is missing, which the tests that build a database by
    // hand rely on. The busy timeout lets a statement wait up to 2 s for another connection's lock
    // before it fails.
    explicit connection(const std::string &path) {
        sqlite3_open(path.c_str(), &db_);
        sqlite3_busy_timeout(db_, 2000);
    }
    ~connection() { sqlite3_close(db_); }
    // sqlite3_exec stops at the first statement that fails, and the result tells only whether all
    // went through.
    bool exec(const std::string &sql) {
        return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // Every row of a one-column query, as text ("NULL" for NULL).
    std::vector<std::string> column(const std::string &sql) {
        std::vector<std::string> out;
        sqlite3_stmt *s = nullptr;
        sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr);
        // The loop ends on an error as it does after the last row, and a query that could not be
        // prepared leaves `s` null, which steps to an error too. Such a query gives a short or
        // empty list, and the comparison in the test then fails.
        while (sqlite3_step(s) == SQLITE_ROW) {
            // The text belongs to the statement and lasts only until the next step, so it is
            // copied into the list.
            const unsigned char *text = sqlite3_column_text(s, 0);
            out.emplace_back(text ? reinterpret_cast<const char *>(text) : "NULL");
        }
        sqlite3_finalize(s);
        return out;
    }

  private:
    sqlite3 *db_ = nullptr;
};

// A row with just its time and outdoor temperature given; everything else keeps the defaults of
// `row`. Tests tell rows apart by these two values.
row minute(archive::unix_time t, double out_temp = 1.5) {
    row r;
    r.date_time = t;
    r.out_temp = out_temp;
    return r;
}

// Each test has a directory of its own and a fake clock set back to its start. The archive file is
// not made here, so a test can begin with no archive, an old one or a foreign file.
class ArchiveTest : public ::testing::Test {
  protected:
    void SetUp() override { fake_time::reset(); }
    std::string path() const { return dir.file("archive.sdb"); }
    temp_dir dir;
};

// ---------------------------------------------------------------------------
// The table

TEST_F(ArchiveTest, TableHasThePublishedColumnsTypesAndKey) {
    archive::writer w(path());
    // A row is stored before the second connection looks, so that the table is sure to be there
    // and the units and interval of a default row can be checked as well.
    w.store(minute(1000));
    connection c(path());
    // Each entry is name, type, not-null flag and place in the primary key: "dateTime INTEGER 1 1"
    // may not be null and is the key's first column, while "barometer REAL 0 0" may be null and is
    // in no key.
    const std::vector<std::string> expected{
        "dateTime INTEGER 1 1", "usUnits INTEGER 1 0",  "interval INTEGER 1 0",
        "barometer REAL 0 0",   "pressure REAL 0 0",    "inTemp REAL 0 0",
        "outTemp REAL 0 0",     "inHumidity REAL 0 0",  "outHumidity REAL 0 0",
        "windSpeed REAL 0 0",   "windGust REAL 0 0",    "windDir REAL 0 0",
        "rain REAL 0 0",        "rainRate REAL 0 0",    "dewpoint REAL 0 0",
        "windchill REAL 0 0",   "windSamples REAL 0 0", "rainTotal REAL 0 0",
        "heatindex REAL 0 0",   "appTemp REAL 0 0",     "humidex REAL 0 0",
        "cloudbase REAL 0 0"};
    // notnull is a keyword of SQLite's SQL, so the column of that name has to be quoted.
    EXPECT_EQ(c.column("SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || pk "
                       "FROM pragma_table_info('archive')"),
              expected);
    // WAL mode is kept in the database file, so a connection that never asked for it reports it
    // too.
    EXPECT_EQ(c.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    EXPECT_EQ(c.column("SELECT usUnits || ' ' || interval FROM archive"),
              std::vector<std::string>{"17 1"});
    // dateTime is the table's key: a second row with the same time is refused.
    EXPECT_FALSE(c.exec("INSERT INTO archive (dateTime, usUnits, interval) VALUES (1000, 17, 1)"));
    // The column table names the same columns in the same order.
    ASSERT_EQ(archive::value_columns.size() + 3, expected.size());
    // value_columns leaves out dateTime, usUnits and interval, hence the offset of 3. For i = 0
    // the entry "barometer REAL 0 0" is cut at its first space and compared with the first
    // column's name.
    for (std::size_t i = 0; i < archive::value_columns.size(); ++i)
        EXPECT_EQ(expected[i + 3].substr(0, expected[i + 3].find(' ')),
                  archive::value_columns[i].name);
}

// A minute's row costs one page in the write-ahead log: the table is its
// one b-tree (an index beside it would double what an SD card is written).
TEST_F(ArchiveTest, EachRowAddsOnePageToTheLog) {
    archive::writer w(path());
    w.store(minute(60));
    const std::string wal = path() + "-wal";
    // The size is taken after the first row, so that what creating the table wrote to the log is
    // not counted.
    const auto before = std::filesystem::file_size(wal);
    constexpr int rows = 10;
    // i runs from 2 to 11, giving ten rows at 120 to 660. Each is newer than the one before, as
    // the writer requires.
    for (int i = 2; i <= rows + 1; ++i) w.store(minute(60 * i));
    connection c(path());
    const auto page = std::stoul(c.column("PRAGMA page_size").at(0));
    constexpr std::uintmax_t frame_header = 24;
    // The log holds each changed page behind a header of 24 bytes. With pages of 4096 bytes a row
    // adds 4120 and the ten rows 41200; a second page touched by each row would double that.
    EXPECT_EQ(std::filesystem::file_size(wal) - before, rows * (page + frame_header));
}

// An archive as the releases before the derived columns made it.
void make_old_archive(const std::string &path) {
    // The three rows are the cases of the later filling: 60 has every input, 120 has temperature
    // and wind but no humidity or dew point, and 180 has no values at all. The table stops at
    // rainTotal, so heatindex, appTemp, humidex and cloudbase are missing.
    connection c(path);
    ASSERT_TRUE(c.exec(
        "CREATE TABLE archive (dateTime INTEGER NOT NULL UNIQUE PRIMARY KEY, usUnits INTEGER NOT "
        "NULL, interval INTEGER NOT NULL, barometer REAL, pressure REAL, inTemp REAL, outTemp "
        "REAL, inHumidity REAL, outHumidity REAL, windSpeed REAL, windGust REAL, windDir REAL, "
        "rain REAL, rainRate REAL, dewpoint REAL, windchill REAL, windSamples REAL, rainTotal "
        "REAL)"));
    ASSERT_TRUE(c.exec(
        "INSERT INTO archive (dateTime, usUnits, interval, outTemp, outHumidity, windSpeed, "
        "dewpoint, windchill) VALUES (60, 17, 1, 30.0, 60.0, 2.0, 21.4, 30.5), "
        "(120, 17, 1, 5.0, NULL, 3.0, NULL, NULL), (180, 17, 1, NULL, NULL, NULL, NULL, NULL)"));
}

TEST_F(ArchiveTest, AnOldArchiveReadsNullForNewColumnsAndGainsThemFilledOnTheWritersFirstOpen) {
    make_old_archive(path());
    {
        // The reader comes before any writer, so it meets the table without the four columns and
        // must read them as null. Its block closes it before the writer changes the table.
        archive::reader r(path());
        const std::vector<row> before = r.range(0, archive::LATEST);
        ASSERT_EQ(before.size(), 3u);
        EXPECT_FALSE(before[0].heatindex.has_value());
        EXPECT_EQ(before[0].out_temp, 30.0);
        EXPECT_TRUE(r.rejections().empty()) << "no qc table yet";
        EXPECT_TRUE(r.rejection_counts().empty());
    }
    archive::writer w(path());
    // The new row is later than 180, so it is appended, and the archive then holds four rows.
    w.store(minute(240, 12.0));
    const std::vector<row> after = archive::reader(path()).range(0, archive::LATEST);
    ASSERT_EQ(after.size(), 4u);
    // Filled from the stored values; the stored dew point and wind chill
    // stand as they were.
    EXPECT_DOUBLE_EQ(*after[0].heatindex, archive::heat_index_celsius(30.0, 60.0));
    EXPECT_DOUBLE_EQ(*after[0].app_temp, archive::apparent_temperature_celsius(30.0, 60.0, 2.0));
    // Humidex and cloud base are expected from the stored dew point of 21.4, not from one worked
    // out again from the humidity.
    EXPECT_DOUBLE_EQ(*after[0].humidex, archive::humidex_celsius(30.0, 21.4));
    EXPECT_DOUBLE_EQ(*after[0].cloudbase, archive::cloudbase_metres(30.0, 21.4));
    EXPECT_EQ(after[0].windchill, 30.5);
    EXPECT_EQ(after[0].dewpoint, 21.4);
    EXPECT_FALSE(after[1].heatindex.has_value()) << "no humidity";
    // The row at 120 has 5.0 degrees and a wind of 3.0, enough for a wind chill, yet its null
    // stays because the old table already had that column.
    EXPECT_FALSE(after[1].windchill.has_value()) << "only new columns are filled";
    EXPECT_FALSE(after[2].cloudbase.has_value());

    // Once: a value changed afterwards is not filled over by the next open.
    connection c(path());
    // 99 is a mark that the formula would not give for this row, so a second filling would show.
    ASSERT_TRUE(c.exec("UPDATE archive SET heatindex = 99 WHERE dateTime = 60"));
    {
        archive::writer again(path());
        // The store makes the second writer really open and write the archive; merely constructing
        // it might prove nothing.
        again.store(minute(300));
    }
    EXPECT_EQ(archive::reader(path()).range(60, 60).at(0).heatindex, 99.0);
}

TEST_F(ArchiveTest, RejectionsAreStoredWithTheRowsAndCountedByQuantity) {
    archive::writer w(path());
    // The rejections of a minute are handed over before its row, and the store that follows writes
    // them. Two fall to the row at 60 and one to the row at 120.
    w.add_rejection(60, "outTemp", 80.0, "range -60..70");
    w.add_rejection(60, "pressure", 600.0, "range 850..1100");
    w.store(minute(60));
    w.add_rejection(120, "outTemp", 75.5, "range -60..70");
    w.store(minute(120));
    archive::reader r(path());
    const std::vector<archive::rejection> all = r.rejections();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], (archive::rejection{60, "outTemp", 80.0, "range -60..70"}));
    EXPECT_EQ(all[2], (archive::rejection{120, "outTemp", 75.5, "range -60..70"}));
    // Of the times 60, 60 and 120 only the last lies within 100 to 200.
    EXPECT_EQ(r.rejections(100, 200).size(), 1u);
    using count = std::pair<std::string, std::int64_t>;
    // The counts run over all minutes: outTemp was rejected at 60 and at 120, pressure only at 60.
    EXPECT_EQ(r.rejection_counts(), (std::vector<count>{{"outTemp", 2}, {"pressure", 1}}));
}

TEST_F(ArchiveTest, RowsComeBackAsWrittenWithNullsAndFullPrecision) {
    // Thirds and sevenths have no short decimal form, so a value that passed through rounded text
    // on its way would not compare equal afterwards.
    row full = minute(1766400060, 21.37 / 3.0);
    // Going through the column table by member pointer covers a column added there later without a
    // change here. It also overwrites the outdoor temperature just given.
    for (const archive::column &c : archive::value_columns) full.*c.member = 1.0 / 7.0 + 100.0;
    row sparse = minute(1766400120);
    sparse.wind_speed = std::nullopt;
    sparse.interval = 15;
    row not_numbers = minute(1766400180, std::numeric_limits<double>::quiet_NaN());
    not_numbers.dewpoint = std::numeric_limits<double>::infinity();
    {
        // The writer is closed at the end of this block, so the rows are read back from the files
        // and not from anything it still holds.
        archive::writer w(path());
        EXPECT_EQ(w.store(full), 1u);
        EXPECT_EQ(w.store(sparse), 1u);
        EXPECT_EQ(w.store(not_numbers), 1u);
    }
    archive::reader r(path());
    const std::vector<row> rows = r.range(archive::EARLIEST, archive::LATEST);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], full);
    EXPECT_EQ(rows[1], sparse);
    EXPECT_FALSE(rows[1].wind_speed.has_value());
    EXPECT_FALSE(rows[2].out_temp.has_value()) << "NaN is stored as NULL";
    EXPECT_FALSE(rows[2].dewpoint.has_value()) << "infinity is stored as NULL";
    connection c(path());
    // quote() spells a null as NULL but an empty text as two quote marks and a zero as a number,
    // so this shows that a real null was stored.
    EXPECT_EQ(c.column("SELECT quote(windSpeed) FROM archive WHERE dateTime = 1766400120"),
              std::vector<std::string>{"NULL"});
}

TEST_F(ArchiveTest, ReadsNewestOldestAfterRangeAndCount) {
    archive::writer w(path());
    // Ten rows from 60 to 600, each with its own time as temperature, so that a value tells which
    // row it came from.
    for (archive::unix_time t = 60; t <= 600; t += 60) w.store(minute(t, static_cast<double>(t)));
    archive::reader r(path());
    EXPECT_EQ(r.newest()->date_time, 600);
    EXPECT_EQ(r.oldest()->date_time, 60);
    // `after` leaves out the given time itself: from 120 with a limit of 3 come 180, 240 and 300.
    const std::vector<row> batch = r.after(120, 3);
    ASSERT_EQ(batch.size(), 3u);
    EXPECT_EQ(batch.front().date_time, 180);
    EXPECT_EQ(batch.back().date_time, 300);
    EXPECT_TRUE(r.after(600, 10).empty());
    // `range` includes both ends, so 180 to 300 is three rows.
    const std::vector<row> span = r.range(180, 300);
    ASSERT_EQ(span.size(), 3u);
    EXPECT_EQ(span[1].out_temp, 240.0);
    EXPECT_EQ(r.count(), 10);
    // 121 shuts out the row at 120, which leaves 180, 240, 300 and 360.
    EXPECT_EQ(r.count(121, 360), 4);
}

TEST_F(ArchiveTest, OnlyRowsNewerThanTheNewestAreAppended) {
    archive::writer w(path());
    w.store(minute(600, 1.0));
    // A row at the newest time is turned away even though its temperature differs, and so is the
    // older one at 540. Both are counted as passed over and neither puts the writer into its
    // failing state.
    EXPECT_EQ(w.store(minute(600, 2.0)), 0u);
    EXPECT_EQ(w.store(minute(540, 3.0)), 0u);
    EXPECT_EQ(w.passed_over(), 2u);
    EXPECT_FALSE(w.failing());
    EXPECT_EQ(w.store(minute(660, 4.0)), 1u);
    EXPECT_EQ(w.newest(), 660);
    archive::reader r(path());
    EXPECT_EQ(r.count(), 2);
    // The oldest row still being 1.0 shows both that 2.0 did not replace it and that the row at
    // 540 was not slipped in before it.
    EXPECT_EQ(r.oldest()->out_temp, 1.0);
}

// ---------------------------------------------------------------------------
// Readers

TEST_F(ArchiveTest, AMissingDatabaseIsAClearErrorAndIsNotCreated) {
    // The exception is caught by hand because its text is checked, not only its type.
    try {
        archive::reader r(path());
        FAIL() << "opened a missing archive";
    } catch (const archive::error &e) {
        EXPECT_EQ(std::string(e.what()), "archive " + path() + ": no such file");
    }
    EXPECT_FALSE(std::filesystem::exists(path()));
    // Two more files that are no archive: one that is not a database, and below it a sound
    // database without the archive table. Both must fail when the reader is constructed, before a
    // query is made.
    dir.write("other.sdb", "not a database at all, just text in a file");
    EXPECT_THROW(archive::reader(dir.file("other.sdb")), archive::error);
    connection(dir.file("empty.sdb")).exec("CREATE TABLE t (x)");
    EXPECT_THROW(archive::reader(dir.file("empty.sdb")), archive::error);
}

TEST_F(ArchiveTest, ReaderIsReadOnlyAndReadsWhileAWriterHoldsATransaction) {
    archive::writer w(path());
    w.store(minute(60));
    archive::reader r(path());
    // Another writer in the middle of a transaction does not block reading,
    // and its rows are seen only once committed.
    connection other(path());
    // BEGIN IMMEDIATE takes the write lock at once, where a plain BEGIN would wait for the first
    // write.
    ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(
        other.exec("INSERT INTO archive (dateTime, usUnits, interval) VALUES (120, 17, 1)"));
    // The same reader is asked before and after the commit, so it must not hold on to an old
    // snapshot between calls: it sees one row here and the row at 120 as soon as it is committed.
    EXPECT_EQ(r.count(), 1);
    EXPECT_EQ(r.newest()->date_time, 60);
    ASSERT_TRUE(other.exec("COMMIT"));
    EXPECT_EQ(r.newest()->date_time, 120);
    // The logger's writer goes on beside the reader.
    EXPECT_EQ(w.store(minute(180)), 1u);
    EXPECT_EQ(r.count(), 3);
    // The reader's connection cannot write: SQLite opened it read-only.
    sqlite3 *ro = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path().c_str(), &ro, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(ro, "DELETE FROM archive", nullptr, nullptr, nullptr), SQLITE_READONLY);
    sqlite3_close(ro);
}

// The companions read as other users, who may make nothing in the archive's
// directory: SQLite reads a WAL database then only beside its -wal and
// -shm files, which the writer leaves when it closes, so they go on reading
// while the logger is stopped.
TEST_F(ArchiveTest, AReaderThatCannotWriteTheDirectoryReadsAfterTheWriterHasClosed) {
    { archive::writer(path()).store(minute(60)); }
    for (const char *suffix : {"-wal", "-shm"})
        EXPECT_TRUE(std::filesystem::exists(path() + suffix)) << suffix;

    // The callback runs in the child process, where a failed expectation would not reach this
    // test. It therefore answers by exit status, and an exception is turned into a number there
    // too.
    const int status = status_of_reader_in(dir.path(), [this] {
        try {
            return archive::reader(path()).count() == 1 ? 0 : 1;
        } catch (const archive::error &e) {
            // The child ends by _exit, which flushes no buffers; stderr is unbuffered, so the
            // message still gets out.
            std::fprintf(stderr, "%s\n", e.what());
            return 2;
        }
    });
    // Negative means that the callback was never run, so there is nothing to judge. The statuses
    // 126 and 127 of a child that failed otherwise are not skipped and fail the comparison below.
    if (status < 0) GTEST_SKIP() << "no user nobody to read as";
    EXPECT_EQ(status, 0) << "0: read, 1: other rows, 2: cannot read (above)";
}

// ---------------------------------------------------------------------------
// The writer's queue

TEST_F(ArchiveTest, RowsWaitWhileAnotherConnectionHoldsTheDatabase) {
    archive::writer w(path());
    // The first row is stored before the lock is taken, so the database and its table exist and
    // only the lock stands in the way.
    w.store(minute(60));
    connection other(path());
    ASSERT_TRUE(other.exec("BEGIN IMMEDIATE"));

    ::testing::internal::CaptureStderr();
    // A store that cannot write returns 0 and keeps its row instead of throwing, so the caller can
    // go on with the next minute.
    EXPECT_EQ(w.store(minute(120)), 0u);
    EXPECT_EQ(w.store(minute(180)), 0u);
    EXPECT_EQ(w.store(minute(240)), 0u);
    EXPECT_TRUE(w.failing());
    EXPECT_EQ(w.waiting(), 3u);
    ASSERT_TRUE(other.exec("COMMIT"));
    // The three waiting rows go in together with the new one, which makes 4. The next store is
    // back to its own single row.
    EXPECT_EQ(w.store(minute(300)), 4u);
    EXPECT_EQ(w.waiting(), 0u);
    EXPECT_EQ(w.store(minute(360)), 1u);
    const std::string err = ::testing::internal::GetCapturedStderr();

    // Three failed stores give one message, and a second one comes when storing works again. The 4
    // in it counts the row at 300 along with the three that waited.
    EXPECT_EQ(err, "nimbulog: archive " + path() +
                       ": cannot store rows (database is locked); they wait, up to 1440, for the "
                       "database\n"
                       "nimbulog: archive " +
                       path() + ": storing rows again; 4 waiting rows stored\n");
    EXPECT_EQ(archive::reader(path()).count(), 6);
}

TEST_F(ArchiveTest, AFullQueueGivesUpItsOldestRows) {
    // A database whose directory is not there yet fails at once, so the
    // queue fills without waiting for a lock each time.
    const std::string later = dir.file("later");
    archive::writer w(later + "/archive.sdb");
    ::testing::internal::CaptureStderr();
    // 1445 rows are offered to a queue of 1440, so the rows of minutes 1 to 5 are given up.
    const std::size_t extra = 5;
    for (std::size_t i = 1; i <= archive::QUEUE_ROWS + extra; ++i)
        EXPECT_EQ(w.store(minute(static_cast<archive::unix_time>(i) * 60)), 0u);
    EXPECT_EQ(w.waiting(), archive::QUEUE_ROWS);
    EXPECT_EQ(w.lost(), extra);
    std::filesystem::create_directory(later);
    // flush writes the queue without a new row, once the directory is there for the database to be
    // made in.
    EXPECT_EQ(w.flush(), archive::QUEUE_ROWS);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // One line at the first failure and one at recovery, though 1445 stores failed in between.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    EXPECT_NE(err.find("1440 waiting rows stored, 5 older rows lost to the full queue"),
              std::string::npos)
        << err;
    archive::reader r(later + "/archive.sdb");
    EXPECT_EQ(r.count(), static_cast<std::int64_t>(archive::QUEUE_ROWS));
    // The oldest row kept is that of minute 6, at 360.
    EXPECT_EQ(r.oldest()->date_time, static_cast<archive::unix_time>(extra + 1) * 60);
}

// ---------------------------------------------------------------------------
// The follower

TEST_F(ArchiveTest, FollowerReturnsEachNewRowOnceInOrder) {
    archive::writer w(path());
    w.store(minute(60));
    archive::reader r(path());
    // The follower starts behind the newest row, so the one at 60 is already known and is not
    // returned. A timeout of 0 makes `next` look once without waiting.
    archive::follower f(r, r.newest()->date_time);
    EXPECT_TRUE(f.next(0).empty());

    w.store(minute(120));
    w.store(minute(180));
    std::vector<row> rows = f.next(1000);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].date_time, 120);
    EXPECT_EQ(rows[1].date_time, 180);
    EXPECT_EQ(f.last(), 180);

    // A batch cut by its limit goes on where it stopped.
    for (archive::unix_time t = 240; t <= 600; t += 60) w.store(minute(t));
    // The loop stored seven rows, 240 to 600. The first batch of four ends at 420, and the second
    // takes up 480, 540 and 600.
    EXPECT_EQ(f.next(0, 4).size(), 4u);
    rows = f.next(0, 4);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows.back().date_time, 600);
    EXPECT_TRUE(f.next(0).empty());
}

TEST_F(ArchiveTest, FollowerLooksAgainEveryQuarterSecondUntilItsTimeout) {
    archive::writer w(path());
    w.store(minute(60));
    archive::reader r(path());
    archive::follower f(r, 60);
    // Only the waits of the call below are to be counted, so earlier sleeps are cleared and the
    // two running totals are noted first.
    fake_time::clear_sleeps();
    const int waits_before = fake_time::timeouts();
    const long waited_before = fake_time::timed_out_ms();
    EXPECT_TRUE(f.next(1000).empty());
    // Four looks, a quarter of a second apart: waits on the watch of the
    // archive's files where there is one, sleeps otherwise.
    if (f.watching()) {
        // A watching follower must not sleep as well: its whole second is made up of four
        // timed-out waits of 250 ms.
        EXPECT_TRUE(fake_time::sleeps().empty());
        EXPECT_EQ(fake_time::timeouts() - waits_before, 4);
        EXPECT_EQ(fake_time::timed_out_ms() - waited_before, 1000);
    } else {
        // The sleeps are recorded in microseconds, so 250000 is the same quarter of a second.
        EXPECT_EQ(fake_time::sleeps(), std::vector<unsigned long>(4, 250000));
    }
    // A row that another connection commits while the follower waits is
    // seen at its next look.
    connection other(path());
    // Outside a transaction the insert commits by itself, so the row is there before `next` is
    // called and its first look finds it without a sleep.
    other.exec("INSERT INTO archive (dateTime, usUnits, interval) VALUES (120, 17, 1)");
    fake_time::clear_sleeps();
    const std::vector<row> rows = f.next(1000);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].date_time, 120);
    EXPECT_TRUE(fake_time::sleeps().empty());
}

TEST_F(ArchiveTest, AFollowerIsWokenByTheLoggersCommitWithin50Milliseconds) {
    archive::writer w(path());
    w.store(minute(60));
    archive::reader r(path());
    archive::follower f(r, 60);
    // Without a watch the follower would only poll and the times below would mean nothing, so the
    // test stops here.
    ASSERT_TRUE(f.watching());
    std::vector<double> delays;
    for (archive::unix_time t = 120; t <= 600; t += 60) {
        std::chrono::steady_clock::time_point stored;
        std::thread logger([&] {
            // The pause gives `next` time to be waiting already when the row is committed.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            // The time is taken before the store, so the delay includes the commit itself.
            stored = std::chrono::steady_clock::now();
            w.store(minute(t));
        });
        // A wait of several polls: the commit, not the poll, ends it.
        const std::vector<row> rows = f.next(1000);
        const auto seen = std::chrono::steady_clock::now();
        // The thread is joined before `stored` is read, which it writes, and before the assertion,
        // whose early return would destroy a running thread and end the program. `seen` is taken
        // earlier so that the join is not counted.
        logger.join();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].date_time, t);
        delays.push_back(std::chrono::duration<double, std::milli>(seen - stored).count());
    }
    // A follower that only polled would see a row half a poll (125 ms) late
    // on the median; the watch sees it at once (within 50 ms on an idle
    // machine: the benchmark's figure).  The bound leaves room for a busy
    // machine under the sanitizers.
    std::sort(delays.begin(), delays.end());
    // Nine rounds, 120 to 600, leave the fifth smallest delay at index 4. A single slow round
    // therefore does not fail the test, and the slowest is printed for comparison.
    EXPECT_LT(delays[delays.size() / 2], 100.0) << "slowest " << delays.back() << " ms";
}

// ---------------------------------------------------------------------------
// Display units

struct DisplayCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters and
    // digits.
    const char *name;
    quantity kind;
    double stored;
    // Wind is multiplied by its factor, while rain and pressure are divided by theirs: 10 m/s
    // times 3.6 is 36 km/h, and 25.4 mm over 25.4 is 1 inch.
    double wind_factor;
    // 0 is Celsius and 1 is Fahrenheit.
    int temperature_unit;
    double rain_factor;
    double pressure_factor;
    double shown;
    const char *label;
    const char *symbol;
    int decimals;
};

// GoogleTest finds this by argument type and prints a failing case by its name instead of its raw
// bytes.
void PrintTo(const DisplayCase &c, std::ostream *os) { *os << c.name; }

class DisplayTest : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(DisplayTest, ValueAndLabelInTheConfiguredUnit) {
    const DisplayCase &c = GetParam();
    // The braces set every field to zero, so only the four settings below can affect the result.
    config_record config{};
    config.wind_factor = c.wind_factor;
    config.temperature_unit = c.temperature_unit;
    config.rain_factor = c.rain_factor;
    config.pressure_factor = c.pressure_factor;
    EXPECT_NEAR(archive::to_display(c.kind, c.stored, config), c.shown, 1e-9);
    const archive::display_unit u = archive::unit_of(c.kind, config);
    // Label and symbol are C strings, so their text is compared and not their addresses.
    EXPECT_STREQ(u.label, c.label);
    EXPECT_STREQ(u.symbol, c.symbol);
    EXPECT_EQ(u.decimals, c.decimals);
}

// Each unit case changes only the setting it is about and leaves the others neutral. -40 is the
// same on both temperature scales and 0 gives the offset of 32, so the two together pin down the
// Fahrenheit formula. Humidity, direction and count are given all the foreign settings at once to
// show that none touches them. A wind factor of 0 must not multiply: 4 stays 4 and is labelled
// m/s.
INSTANTIATE_TEST_SUITE_P(
    Units, DisplayTest,
    ::testing::Values(
        DisplayCase{"Celsius", quantity::temperature, 21.5, 1, 0, 1, 1, 21.5, "C", "°C", 1},
        DisplayCase{"Fahrenheit", quantity::temperature, -40.0, 1, 1, 1, 1, -40.0, "F", "°F", 1},
        DisplayCase{"FahrenheitAtZero", quantity::temperature, 0.0, 1, 1, 1, 1, 32.0, "F", "°F", 1},
        DisplayCase{"MetresPerSecond", quantity::wind_speed, 5.3, 1, 0, 1, 1, 5.3, "m/s", "m/s", 1},
        DisplayCase{"KilometresPerHour", quantity::wind_speed, 10, 3.6, 0, 1, 1, 36, "km/h", "km/h",
                    1},
        DisplayCase{"MilesPerHour", quantity::wind_speed, 10, 2.23693629, 0, 1, 1, 22.3693629,
                    "mph", "mph", 1},
        DisplayCase{"Millimetres", quantity::rain, 12.7, 1, 0, 1, 1, 12.7, "mm", "mm", 1},
        DisplayCase{"Inches", quantity::rain, 25.4, 1, 0, 25.4, 1, 1.0, "in", "in", 2},
        DisplayCase{"InchesPerHour", quantity::rain_rate, 50.8, 1, 0, 25.4, 1, 2.0, "in/h", "in/h",
                    2},
        DisplayCase{"MillimetresPerHour", quantity::rain_rate, 3, 1, 0, 1, 1, 3, "mm/h", "mm/h", 1},
        DisplayCase{"Hectopascals", quantity::pressure, 1013.2, 1, 0, 1, 1, 1013.2, "hPa", "hPa",
                    1},
        DisplayCase{"InchesOfMercury", quantity::pressure, 1013.25, 1, 0, 1, 33.8638864,
                    1013.25 / 33.8638864, "inHg", "inHg", 2},
        DisplayCase{"HumidityStaysPercent", quantity::humidity, 87, 3.6, 1, 25.4, 33.8638864, 87,
                    "%", "%", 0},
        DisplayCase{"DirectionStaysDegrees", quantity::wind_direction, 247.5, 3.6, 1, 25.4,
                    33.8638864, 247.5, "deg", "°", 1},
        DisplayCase{"CountHasNoUnit", quantity::count, 240, 3.6, 1, 25.4, 33.8638864, 240, "", "",
                    0},
        // A factor the configuration cannot select shows the station's unit.
        DisplayCase{"UnknownFactorIsTheStationUnit", quantity::wind_speed, 4, 0, 0, 1, 1, 4, "m/s",
                    "m/s", 1}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// The displayed precision: temperatures and dew point to one decimal,
// humidity whole, pressure to one decimal in hPa and two in inHg, wind to
// one decimal, rain to one decimal in mm and two in inches.
TEST(DisplayPrecision, ShownValuesAreRoundedToTheirUnitsDecimals) {
    // There is no wind factor here, as the loop sets it to 1 for all cases.
    struct precision_case {
        quantity kind;
        double stored;
        int temperature_unit;
        double rain_factor;
        double pressure_factor;
        double shown;
    };
    // The conversion comes before the rounding: 21.04 degrees Celsius is 69.872 Fahrenheit and
    // shows as 69.9, and 6.2653 mm is 0.2467 inches and shows as 0.25. The exact halves 64.5 and
    // 1013.25 go up to 65 and 1013.3, where rounding to even would give 64 and 1013.2.
    const precision_case cases[] = {
        {quantity::temperature, 20.799999999999997, 0, 1, 1, 20.8},
        {quantity::temperature, 21.04, 1, 1, 1, 69.9},
        {quantity::temperature, -0.04, 0, 1, 1, 0.0},
        {quantity::humidity, 64.5, 0, 1, 1, 65.0},
        {quantity::pressure, 1013.25, 0, 1, 1, 1013.3},
        {quantity::pressure, 1013.25, 0, 1, 33.8638864, 29.92},
        {quantity::wind_speed, 3.774, 0, 1, 1, 3.8},
        {quantity::rain, 6.2653, 0, 1, 1, 6.3},
        {quantity::rain, 6.2653, 0, 25.4, 1, 0.25},
    };
    for (const precision_case &c : cases) {
        config_record config{};
        config.wind_factor = 1;
        config.temperature_unit = c.temperature_unit;
        config.rain_factor = c.rain_factor;
        config.pressure_factor = c.pressure_factor;
        const double shown = archive::shown_value(c.kind, c.stored, config);
        EXPECT_DOUBLE_EQ(shown, c.shown) << c.stored;
        // -0.04 rounds to a minus zero, which compares equal to 0.0 above but would print with its
        // sign, so the sign is checked on its own.
        EXPECT_FALSE(std::signbit(shown)) << c.stored;
    }
}

TEST(ArchiveDisplayRow, ConvertsEveryColumnByItsKindAndKeepsNulls) {
    config_record config{};
    config.wind_factor = 3.6;
    config.temperature_unit = 1;
    config.rain_factor = 25.4;
    config.pressure_factor = 1.0;
    // 100 degrees Celsius become 212 Fahrenheit, the gust of 10 becomes 36 km/h and the total of
    // 254 mm becomes 10 inches. The sample count of 240 has no unit and must come through
    // unchanged, and the missing indoor temperature must stay null rather than become 32.
    row stored = minute(600, 100.0);
    stored.wind_gust = 10.0;
    stored.rain_total = 254.0;
    stored.wind_samples = 240;
    stored.in_temp = std::nullopt;
    const row shown = archive::display_row(stored, config);
    EXPECT_EQ(shown.date_time, 600);
    EXPECT_EQ(shown.out_temp, 212.0);
    EXPECT_EQ(shown.wind_gust, 36.0);
    EXPECT_EQ(shown.rain_total, 10.0);
    EXPECT_EQ(shown.wind_samples, 240.0);
    EXPECT_FALSE(shown.in_temp.has_value());
    // Columns are looked up by their name in the table and give the matching member of `row`. An
    // unknown name gives null, so a caller has to check before it uses the result.
    EXPECT_EQ(archive::find_column("windGust")->member, &row::wind_gust);
    EXPECT_EQ(archive::find_column("nonsense"), nullptr);
}

}  // namespace
