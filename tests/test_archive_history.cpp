// The catch-up from the station's history ring, against the emulator: the
// records newer than the archive's newest row, with their times from the
// station's local clock, the recording interval, the rain counter's rises
// and the station's pressure offset; each record once, restart after
// restart.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "app/logger.h"
#include "archive/archive.h"
#include "tests/support/logger_fixture.h"

namespace {

using archive::row;
using archive::unix_time;

// The host's local time for these tests: Central European, with summer time.
constexpr const char *test_zone = "CET-1CEST,M3.5.0,M10.5.0/3";
// 2025-12-22 11:15 in that zone is 10:15 UTC, 25 minutes before the fake
// clock's start.
constexpr unix_time last_record_utc = 1766398500;
constexpr int interval_minutes = 15;
constexpr int interval_seconds = interval_minutes * 60;

class HistoryTest : public LoggerTest {
  protected:
    void SetUp() override {
        const char *zone = std::getenv("TZ");
        if (zone) saved_zone = zone;
        had_zone = zone != nullptr;
        setenv("TZ", test_zone, 1);
        tzset();
        LoggerTest::SetUp();
        set_bytes(0x5E2, {0x32, 0x01, 0x01});  // relative 1013.2 hPa
        set_bytes(0x5D8, {0x76, 0x98, 0x00});  // absolute 987.6 hPa: offset 25.6
    }
    void TearDown() override {
        LoggerTest::TearDown();
        if (had_zone)
            setenv("TZ", saved_zone.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    void put_binary(int address, unsigned long value, int nibbles) {
        for (int i = 0; i < nibbles; ++i, value >>= 4)
            station.set_nibble(address + i, static_cast<uint8_t>(value & 0xF));
    }
    void put_decimal(int address, int value) {
        station.set_nibble(address, static_cast<uint8_t>(value % 10));
        station.set_nibble(address + 1, static_cast<uint8_t>(value / 10 % 10));
    }

    // The bookkeeping: interval, latest slot, count, and the latest
    // record's time in the station's (local) clock.
    void put_info(int latest, int count, int minute, int hour, int day, int month, int year) {
        const int at = station_map::history_info;
        put_binary(at, interval_minutes - 1, 3);
        put_binary(at + 3, 4, 3);
        put_decimal(at + 6, minute);
        put_decimal(at + 8, hour);
        put_decimal(at + 10, day);
        put_decimal(at + 12, month);
        put_decimal(at + 14, year - 2000);
        put_binary(at + 16, static_cast<unsigned long>(latest), 2);
        put_binary(at + 18, static_cast<unsigned long>(count), 2);
    }

    // A record whose indoor temperature tells its slot: (200 + slot) tenths
    // above -30 C; outdoor 3.2 C, 45 % and 87 %, 1013.2 hPa, 5.0 m/s from
    // the south-east, and the rain counter `rain_steps`.
    void put_record(int slot, unsigned long rain_steps) {
        const int at = station_map::history_records + station_map::history_record_nibbles * slot;
        put_binary(at, 332 * 1000 + 200 + static_cast<unsigned long>(slot), 5);
        put_binary(at + 5, 45 * 10000 + 132, 5);
        put_decimal(at + 10, 87);
        put_binary(at + 12, rain_steps, 3);
        put_binary(at + 15, 50, 3);
        station.set_nibble(at + 18, 6);
    }

    // `count` records in slots 0 to count - 1, the latest at 11:15 local
    // time, the counter rising by two steps a record from 100.
    void fill_ring(int count) {
        for (int slot = 0; slot < count; ++slot)
            put_record(slot, 100 + 2 * static_cast<unsigned long>(slot));
        put_info(count - 1, count, 15, 11, 22, 12, 2025);
    }

    std::vector<row> stored() { return archive::reader(path()).range(0, archive::LATEST); }
    std::string path() const { return dir.file("archive.sdb"); }

    temp_dir dir;
    std::string saved_zone;
    bool had_zone = false;
};

double slot_temperature(int slot) { return (200 + slot) / 10.0 - 30.0; }

TEST_F(HistoryTest, AFirstStartImportsTheWholeRing) {
    fill_ring(5);
    archive::writer w(path());
    const archive::catch_up_result result = archive::catch_up(ws, w);
    EXPECT_EQ(result.records, 5u);
    EXPECT_EQ(result.stored, 5u);
    const std::vector<row> rows = stored();
    ASSERT_EQ(rows.size(), 5u);
    for (int k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        const row &r = rows[static_cast<std::size_t>(k)];
        EXPECT_EQ(r.date_time, last_record_utc - (4 - k) * interval_seconds);
        EXPECT_EQ(r.interval, interval_minutes);
        EXPECT_EQ(r.us_units, 17);
        EXPECT_DOUBLE_EQ(*r.in_temp, slot_temperature(k));
        EXPECT_NEAR(*r.out_temp, 3.2, 1e-9);
        EXPECT_EQ(r.in_humidity, 45.0);
        EXPECT_EQ(r.out_humidity, 87.0);
        EXPECT_DOUBLE_EQ(*r.pressure, 1013.2);
        EXPECT_DOUBLE_EQ(*r.barometer, 1013.2 + 25.6);
        EXPECT_DOUBLE_EQ(*r.wind_speed, 5.0);
        EXPECT_EQ(r.wind_dir, 135.0);
        EXPECT_NEAR(*r.windchill, -0.93, 0.01);
        EXPECT_NEAR(*r.dewpoint, 1.25, 0.01);
        EXPECT_FALSE(r.wind_gust.has_value());
        EXPECT_FALSE(r.wind_samples.has_value());
        EXPECT_FALSE(r.rain_total.has_value()) << "the ring's counter is not the total";
        if (k == 0) {
            EXPECT_FALSE(r.rain.has_value()) << "no record before the oldest";
        } else {
            EXPECT_DOUBLE_EQ(*r.rain, 2 * 0.518);
            EXPECT_DOUBLE_EQ(*r.rain_rate, 2 * 0.518 * 60 / interval_minutes);
        }
    }
}

TEST_F(HistoryTest, RestartsStoreEachRecordOnce) {
    fill_ring(5);
    {
        archive::writer w(path());
        EXPECT_EQ(archive::catch_up(ws, w).stored, 5u);
    }
    // Down for half an hour: two more records.
    put_record(5, 110);
    put_record(6, 111);
    put_info(6, 7, 45, 11, 22, 12, 2025);
    fake_time::advance_seconds(1800);
    for (std::size_t expected : {2u, 0u, 0u}) {
        archive::writer w(path());
        EXPECT_EQ(archive::catch_up(ws, w).records, expected);
    }
    const std::vector<row> rows = stored();
    ASSERT_EQ(rows.size(), 7u);
    for (std::size_t i = 1; i < rows.size(); ++i)
        EXPECT_EQ(rows[i].date_time - rows[i - 1].date_time, interval_seconds);
    EXPECT_EQ(rows.back().date_time, last_record_utc + 2 * interval_seconds);
    EXPECT_DOUBLE_EQ(*rows[5].in_temp, slot_temperature(5));
    // The record before the first new one is the archive's newest row, so
    // the first new one has its rain: 110 - 108 steps.
    EXPECT_DOUBLE_EQ(*rows[5].rain, 2 * 0.518);
    EXPECT_DOUBLE_EQ(*rows[6].rain, 0.518);
}

TEST_F(HistoryTest, OnlyRecordsAfterTheNewestRowAreReadAcrossTheRingsEnd) {
    // A full ring whose latest record is in slot 1: the newest three are in
    // slots 174, 0 and 1.
    const int ring = station_map::history_ring_size;
    for (int slot = 0; slot < ring; ++slot) put_record(slot, 0);
    put_info(1, ring, 15, 11, 22, 12, 2025);
    archive::writer w(path());
    row live;
    live.date_time = last_record_utc - 3 * interval_seconds;
    w.store(live);
    station.clear_log();
    EXPECT_EQ(archive::catch_up(ws, w).stored, 3u);
    const std::vector<row> rows = stored();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_DOUBLE_EQ(*rows[1].in_temp, slot_temperature(174));
    EXPECT_DOUBLE_EQ(*rows[2].in_temp, slot_temperature(0));
    EXPECT_DOUBLE_EQ(*rows[3].in_temp, slot_temperature(1));
    // The bookkeeping, the two pressures, the record before the first new
    // one (for its rain), and the three new records: nothing more.
    int record_reads = 0;
    for (const emulator::transaction &t : station.log())
        record_reads += t.address >= station_map::history_records;
    EXPECT_EQ(record_reads, 4);
}

TEST_F(HistoryTest, RainIsUnknownWhereLiveRowsCoverPartOfTheInterval) {
    fill_ring(3);
    archive::writer w(path());
    row live;
    live.date_time = last_record_utc - 2 * interval_seconds + 7 * 60;
    w.store(live);
    EXPECT_EQ(archive::catch_up(ws, w).stored, 2u);
    const std::vector<row> rows = stored();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_FALSE(rows[1].rain.has_value());
    EXPECT_DOUBLE_EQ(*rows[2].rain, 2 * 0.518);
}

struct CounterCase {
    const char *name;
    unsigned long before, after;
    double rain_mm;
};

class HistoryCounterTest : public HistoryTest, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(HistoryCounterTest, RainFromTheTwelveBitCounter) {
    const CounterCase &c = GetParam();
    put_record(0, c.before);
    put_record(1, c.after);
    put_info(1, 2, 15, 11, 22, 12, 2025);
    archive::writer w(path());
    archive::catch_up(ws, w);
    const std::vector<row> rows = stored();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_NEAR(*rows[1].rain, c.rain_mm, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(Counter, HistoryCounterTest,
                         ::testing::Values(CounterCase{"Rise", 100, 105, 5 * 0.518},
                                           CounterCase{"NoRain", 300, 300, 0.0},
                                           CounterCase{"WrapsRound", 4094, 3, 5 * 0.518},
                                           CounterCase{"ClearedGivesNoRain", 2000, 10, 0.0}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(HistoryTest, RecordsAheadOfTheHostClockAreNotStored) {
    // The station's clock says 11:45 local time while this host has 11:40:
    // the latest record would stand in the way of the logger's own rows.
    for (int slot = 0; slot < 3; ++slot) put_record(slot, 100);
    put_info(2, 3, 45, 11, 22, 12, 2025);
    archive::writer w(path());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(archive::catch_up(ws, w).stored, 2u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("1 history records lie ahead of this host's clock"), std::string::npos)
        << err;
    EXPECT_EQ(stored().back().date_time, last_record_utc + interval_seconds);
}

TEST_F(HistoryTest, TheLoggerCatchesUpOnceBeforeItsFirstWindow) {
    fill_ring(4);
    std::snprintf(config.archive_database, sizeof config.archive_database, "%s", path().c_str());
    station.clear_log();
    start_archive();
    ASSERT_FALSE(station.log().empty());
    EXPECT_EQ(station.log().front().address, station_map::history_info);
    EXPECT_EQ(stored().size(), 4u);
    // The logger's own rows then follow the ring's.
    fake_time::on_clock_read([] { fake_time::advance_seconds(60); });
    wind_window();
    sweep();
    store_cycle();
    const std::vector<row> rows = stored();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows.back().interval, 1);
    EXPECT_FALSE(rows.back().rain.has_value()) << "the ring's counter is not the total";
    // A restart finds nothing new.
    start_archive();
    EXPECT_EQ(stored().size(), 5u);
}

// ---------------------------------------------------------------------------
// The station's clock across clock changes

// Budapest in 2025: summer time from 01:00 UTC on 03-30 (02:00 CET becomes
// 03:00 CEST), winter time from 01:00 UTC on 10-26 (03:00 CEST becomes
// 02:00 CET, so 02:00 to 02:59 comes twice).
constexpr unix_time spring_2025 = 1743296400;
constexpr unix_time autumn_2025 = 1761440400;
constexpr unix_time minute = 60;

struct ChangeCase {
    const char *name;
    int day, month;        // of 2025
    int hour, minute;      // the latest record by the station's clock
    unix_time host_now;    // this host's clock at the catch-up
    unix_time latest_utc;  // the true time of the latest record
};

class StationClockTest : public HistoryTest, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(StationClockTest, TheRingIsPlacedAtItsTrueTime) {
    const ChangeCase &c = GetParam();
    fake_time::set(c.host_now);
    for (int slot = 0; slot < 8; ++slot) put_record(slot, 100);
    put_info(7, 8, c.minute, c.hour, c.day, c.month, 2025);
    archive::writer w(path());
    EXPECT_EQ(archive::catch_up(ws, w).stored, 8u);
    const std::vector<row> rows = stored();
    ASSERT_EQ(rows.size(), 8u);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(rows[static_cast<std::size_t>(k)].date_time,
                  c.latest_utc - (7 - k) * interval_seconds)
            << k;
}

INSTANTIATE_TEST_SUITE_P(Changes, StationClockTest,
                         ::testing::Values(
                             // 02:30 in the repeated hour: the first time (00:30 UTC) while the
                             // host is in it the first time, the second (01:30 UTC) once the
                             // host's clock is past it.
                             ChangeCase{"RepeatedHourFirstTime", 26, 10, 2, 30,
                                        autumn_2025 - 20 * minute, autumn_2025 - 30 * minute},
                             ChangeCase{"RepeatedHourSecondTime", 26, 10, 2, 30,
                                        autumn_2025 + 40 * minute, autumn_2025 + 30 * minute},
                             // Just after the repeated hour the ring reaches back through it.
                             ChangeCase{"AfterTheRepeatedHour", 26, 10, 3, 15,
                                        autumn_2025 + 2 * 3600 + 5 * minute,
                                        autumn_2025 + 2 * 3600 + 15 * minute - 3600},
                             // 02:30 in the skipped hour (a station clock that has not changed
                             // yet) is moved forward by the gap: 03:30 summer time.
                             ChangeCase{"SkippedHour", 30, 3, 2, 30, spring_2025 + 40 * minute,
                                        spring_2025 + 30 * minute},
                             ChangeCase{"AfterTheSkippedHour", 30, 3, 3, 15,
                                        spring_2025 + 20 * minute, spring_2025 + 15 * minute}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(HistoryTest, ARestartInsideTheRepeatedHourStoresEachRecordOnce) {
    // First start at 02:10 of the second time through 02:00 to 02:59 (01:10
    // UTC): the ring's latest record is 02:00, 01:00 UTC.
    fake_time::set(autumn_2025 + 10 * minute);
    for (int slot = 0; slot < 6; ++slot) put_record(slot, 100 + static_cast<unsigned long>(slot));
    put_info(5, 6, 0, 2, 26, 10, 2025);
    {
        archive::writer w(path());
        EXPECT_EQ(archive::catch_up(ws, w).stored, 6u);
    }
    // Down for half an hour: two more records, the latest at 02:30 (01:30
    // UTC), the second time round.
    put_record(6, 106);
    put_record(7, 107);
    put_info(7, 8, 30, 2, 26, 10, 2025);
    fake_time::set(autumn_2025 + 40 * minute);
    for (std::size_t expected : {2u, 0u}) {
        archive::writer w(path());
        EXPECT_EQ(archive::catch_up(ws, w).stored, expected);
    }
    const std::vector<row> rows = stored();
    ASSERT_EQ(rows.size(), 8u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].date_time,
                  autumn_2025 + 30 * minute - (7 - static_cast<int>(i)) * interval_seconds)
            << i;
        EXPECT_DOUBLE_EQ(*rows[i].in_temp, slot_temperature(static_cast<int>(i)));
    }
    EXPECT_DOUBLE_EQ(*rows[6].rain, 0.518) << "the first new record follows the newest row";
}

// A ring over the whole of a local day D, the latest record at 23:45 by the
// station's clock: the catch-up stores exactly the records of D, one every
// interval from local midnight, 23 or 25 hours of them on a change day.
struct DayCase {
    const char *zone;
    int year, month, day;
    int hours;
};

class StationDayTest : public HistoryTest, public ::testing::WithParamInterface<DayCase> {};

TEST_P(StationDayTest, TheCatchUpGivesTheRecordsOfTheLocalDay) {
    const DayCase &c = GetParam();
    setenv("TZ", c.zone, 1);
    tzset();
    std::tm last{};
    last.tm_year = c.year - 1900;
    last.tm_mon = c.month - 1;
    last.tm_mday = c.day;
    last.tm_hour = 23;
    last.tm_min = 45;
    last.tm_isdst = -1;
    const unix_time latest = std::mktime(&last);  // not in a changed hour
    fake_time::set(latest + 5 * minute);
    const int count = c.hours * 60 / interval_minutes;
    for (int slot = 0; slot < count; ++slot) put_record(slot, 100);
    put_info(count - 1, count, 45, 23, c.day, c.month, c.year);
    archive::writer w(path());
    EXPECT_EQ(archive::catch_up(ws, w).stored, static_cast<std::size_t>(count));
    const std::vector<row> rows = stored();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::time_t t = static_cast<std::time_t>(rows[i].date_time);
        std::tm local{};
        localtime_r(&t, &local);
        EXPECT_EQ(local.tm_mday, c.day) << i;
        if (i == 0) EXPECT_EQ(local.tm_hour * 60 + local.tm_min, 0) << "local midnight";
        if (i > 0) EXPECT_EQ(rows[i].date_time - rows[i - 1].date_time, interval_seconds);
    }
    EXPECT_EQ(rows.back().date_time, latest);
}

INSTANTIATE_TEST_SUITE_P(Days, StationDayTest,
                         ::testing::Values(DayCase{"Europe/Budapest", 2025, 3, 30, 23},
                                           DayCase{"Europe/Budapest", 2025, 10, 26, 25},
                                           DayCase{"Europe/Budapest", 2026, 3, 29, 23},
                                           DayCase{"Europe/Budapest", 2026, 10, 25, 25},
                                           DayCase{"Asia/Kolkata", 2025, 10, 26, 24}),
                         [](const auto &param_info) {
                             std::string name = std::string(param_info.param.zone) + "_" +
                                                std::to_string(param_info.param.year) + "_" +
                                                std::to_string(param_info.param.month);
                             for (char &ch : name)
                                 if (ch == '/') ch = '_';
                             return name;
                         });

}  // namespace
