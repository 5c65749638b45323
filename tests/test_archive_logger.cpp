// The logger's cycle with the archive, against the emulator, on the fake
// clock: one row per cycle that matches the five files, in the station's
// units whatever the files show, NULL wind for a window without a valid
// sample, the rain of each interval, and the archive turned off.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/logger.h"
#include "archive/archive.h"
#include "tests/support/logger_fixture.h"
#include "tests/support/output_lines.h"

namespace {

using archive::row;

struct UnitCase {
    const char *name;
    double wind_factor;
    int temperature_unit;
    double rain_factor;
    double pressure_factor;
};

class ArchiveCycleTest : public LoggerTest, public ::testing::WithParamInterface<UnitCase> {
  protected:
    void SetUp() override {
        LoggerTest::SetUp();
        const UnitCase &u = GetParam();
        state.config.wind_factor = u.wind_factor;
        state.config.temperature_unit = u.temperature_unit;
        state.config.rain_factor = u.rain_factor;
        state.config.pressure_factor = u.pressure_factor;
        std::snprintf(state.config.archive_database, sizeof state.config.archive_database, "%s",
                      dir.file("archive.sdb").c_str());
        set_bytes(0x346, {0x37, 0x51});        // 21.37 C
        set_bytes(0x373, {0x54, 0x22});        // -7.46 C
        set_bytes(0x3FB, {0x45});              // 45 %
        set_bytes(0x419, {0x87});              // 87 %
        set_bytes(0x5E2, {0x32, 0x01, 0x01});  // 1013.2 hPa
        set_bytes(0x5D8, {0x76, 0x98, 0x00});  // 987.6 hPa
        set_bytes(0x4B4, {0x27, 0x01, 0x00});  // 1.27 mm
        set_bytes(0x497, {0x34, 0x12, 0x00});  // 12.34 mm
        set_bytes(0x4D2, {0x60, 0x45, 0x08});  // 845.60 mm
    }

    // One cycle as the logger's loop runs it.  Each clock read moves the
    // clock on 25 s and gives the next sample the next of `speeds` (bytes
    // of the current wind block), so a window takes three samples.
    void cycle(const std::vector<std::vector<uint8_t>> &speeds) {
        std::size_t next = 0;
        fake_time::on_clock_read([&] {
            fake_time::advance_seconds(25);
            if (next < speeds.size()) station.set_bytes(0x527, speeds[next++]);
        });
        wind_window(state);
        fake_time::on_clock_read(nullptr);
        sweep(state);
        write_outputs(state, dir.path().c_str());
        store_cycle(state);
        times.push_back(state.raw_time);
    }

    std::vector<row> rows() {
        return archive::reader(dir.file("archive.sdb")).range(0, archive::LATEST);
    }

    // Every value of the row, shown in the configured units at the files'
    // precision, against the files of the same cycle.
    void expect_matches_files(const row &r) {
        const auto in = values_of(dir.read("indoor.dat"));
        const auto out = values_of(dir.read("outdoor.dat"));
        const auto rain = values_of(dir.read("rain.dat"));
        const auto wind_file = values_of(dir.read("wind.dat"));
        auto shown = [&](const std::optional<double> &v, archive::quantity kind, int decimals) {
            return v ? printed(archive::to_display(kind, *v, state.config), decimals) : "NULL";
        };
        using archive::quantity;
        EXPECT_EQ(shown(r.in_temp, quantity::temperature, 1), in.at("Belso_homerseklet"));
        EXPECT_EQ(shown(r.in_humidity, quantity::humidity, 0), in.at("Belso_paratartalom"));
        EXPECT_EQ(shown(r.pressure, quantity::pressure, 4), in.at("Abszolut_legnyomas"));
        EXPECT_EQ(shown(r.barometer, quantity::pressure, 4), in.at("Relativ_legnyomas"));
        EXPECT_EQ(shown(r.out_temp, quantity::temperature, 1), out.at("Kulso_homerseklet"));
        EXPECT_EQ(shown(r.out_humidity, quantity::humidity, 0), out.at("Relativ_paratartalom"));
        EXPECT_EQ(shown(r.rain_rate, quantity::rain_rate, 2), rain.at("Csapadek_1h"));
        EXPECT_EQ(shown(r.rain_total, quantity::rain, 2), rain.at("Csapadek_total"));
        if (r.wind_speed) {
            EXPECT_EQ(shown(r.wind_speed, quantity::wind_speed, 0),
                      wind_file.at("Atlagos_szelero"));
            EXPECT_EQ(shown(r.wind_gust, quantity::wind_speed, 0), wind_file.at("Max_szellokes"));
            EXPECT_EQ(shown(r.wind_dir, quantity::wind_direction, 0),
                      wind_file.at("Atlagos_szelirany"));
            EXPECT_EQ(shown(r.wind_samples, quantity::count, 0), wind_file.at("Meresek_szama"));
        }
    }

    temp_dir dir;
    std::vector<std::time_t> times;
};

// Wind blocks: status, speed in tenths of m/s, direction code.
const std::vector<uint8_t> south_west_5_3{0x00, 0x35, 0xA0};
const std::vector<uint8_t> south_west_7_1{0x00, 0x47, 0xA0};
const std::vector<uint8_t> west_2_4{0x00, 0x18, 0xC0};
const std::vector<uint8_t> west_3_0{0x00, 0x30, 0xC0};

TEST_P(ArchiveCycleTest, ThreeCyclesGiveThreeRowsInStationUnitsMatchingTheFiles) {
    start_archive(state);
    cycle({south_west_5_3, south_west_7_1, west_2_4});
    std::vector<row> stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    expect_matches_files(stored[0]);

    set_bytes(0x4D2, {0x11, 0x46, 0x08});  // 846.11 mm: 0.51 mm fell
    station.invalid_wind(WIND_READINGS);   // one sample, and it is invalid
    cycle({});
    stored = rows();
    ASSERT_EQ(stored.size(), 2u);
    expect_matches_files(stored[1]);
    EXPECT_EQ(values_of(dir.read("wind.dat")).at("Atlagos_szelero"), "-1");

    set_bytes(0x4D2, {0x00, 0x00, 0x00});  // the counter was cleared
    cycle({west_2_4, west_2_4, west_3_0});
    stored = rows();
    ASSERT_EQ(stored.size(), 3u);
    expect_matches_files(stored[2]);

    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const row &r = stored[i];
        EXPECT_EQ(r.date_time, times[i]) << "the end of the window";
        EXPECT_EQ(r.us_units, 17);
        EXPECT_EQ(r.interval, 1);
        // Full precision in the station's units, whatever the files show.
        EXPECT_DOUBLE_EQ(*r.in_temp, 21.37);
        EXPECT_DOUBLE_EQ(*r.out_temp, -7.46);
        EXPECT_EQ(r.in_humidity, 45.0);
        EXPECT_EQ(r.out_humidity, 87.0);
        EXPECT_DOUBLE_EQ(*r.barometer, 1013.2);
        EXPECT_DOUBLE_EQ(*r.pressure, 987.6);
        EXPECT_DOUBLE_EQ(*r.rain_rate, 1.27);
        EXPECT_NEAR(*r.dewpoint, -9.47, 0.01);
    }
    // The first window: three valid samples.
    EXPECT_DOUBLE_EQ(*stored[0].wind_speed, (5.3 + 7.1 + 2.4) / 3);
    EXPECT_DOUBLE_EQ(*stored[0].wind_gust, 7.1);
    EXPECT_EQ(stored[0].wind_dir, 247.5) << "two south-west, one west";
    EXPECT_EQ(stored[0].wind_samples, 3.0);
    EXPECT_TRUE(stored[0].windchill.has_value());
    EXPECT_FALSE(stored[0].rain.has_value()) << "nothing to follow on from";
    EXPECT_DOUBLE_EQ(*stored[0].rain_total, 845.60);
    // The second: no valid sample, so no wind at all.
    EXPECT_FALSE(stored[1].wind_speed.has_value());
    EXPECT_FALSE(stored[1].wind_gust.has_value());
    EXPECT_FALSE(stored[1].wind_dir.has_value());
    EXPECT_FALSE(stored[1].windchill.has_value());
    EXPECT_EQ(stored[1].wind_samples, 0.0);
    EXPECT_EQ(stored[1].rain, 0.51);
    // The third: a repeated sample is dropped as the files drop it; the
    // cleared counter gives no rain, not a negative amount.
    EXPECT_EQ(stored[2].wind_samples, 2.0);
    EXPECT_EQ(stored[2].wind_dir, 270.0);
    EXPECT_EQ(stored[2].rain, 0.0);
    EXPECT_EQ(stored[2].rain_total, 0.0);
}

TEST_P(ArchiveCycleTest, TheSweepGivesExactlyWhatReadsInTheConfiguredUnitsGive) {
    cycle({south_west_5_3, south_west_7_1, west_2_4});
    EXPECT_EQ(state.t_in, temperature_indoor(ws, state.config.temperature_unit));
    EXPECT_EQ(state.t_out, temperature_outdoor(ws, state.config.temperature_unit));
    EXPECT_EQ(state.r_p, rel_pressure(ws, state.config.pressure_factor));
    EXPECT_EQ(state.a_p, abs_pressure(ws, state.config.pressure_factor));
    EXPECT_EQ(state.r_1h, rain_1h(ws, state.config.rain_factor));
    EXPECT_EQ(state.r_24h, rain_24h(ws, state.config.rain_factor));
    EXPECT_EQ(state.r_total, rain_total(ws, state.config.rain_factor));
    double direction = 0;
    EXPECT_EQ(state.wind, wind_current(ws, state.config.wind_factor, &direction));
    EXPECT_EQ(state.max_wind, 7.1 * state.config.wind_factor);
}

INSTANTIATE_TEST_SUITE_P(Units, ArchiveCycleTest,
                         ::testing::Values(UnitCase{"Metric", 1.0, 0, 1.0, 1.0},
                                           UnitCase{"Imperial", 2.23693629, 1, 25.4, 33.8638864},
                                           UnitCase{"KilometresPerHour", 3.6, 0, 1.0, 1.0}),
                         [](const auto &param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------

class ArchiveStartTest : public LoggerTest {
  protected:
    temp_dir dir;
};

TEST_F(ArchiveStartTest, NoneTurnsTheArchiveAndTheCatchUpOff) {
    for (const char *off : {"none", ""}) {
        std::snprintf(state.config.archive_database, sizeof state.config.archive_database, "%s",
                      off);
        station.clear_log();
        start_archive(state);
        EXPECT_TRUE(station.log().empty()) << "no history read for '" << off << "'";
        fake_time::on_clock_read([] { fake_time::advance_seconds(60); });
        wind_window(state);
        sweep(state);
        store_cycle(state);
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

TEST_F(ArchiveStartTest, ARunFollowsOnFromItsOwnRecentRowButNotAcrossAGap) {
    std::snprintf(state.config.archive_database, sizeof state.config.archive_database, "%s",
                  dir.file("archive.sdb").c_str());
    set_bytes(0x4D2, {0x00, 0x10, 0x00});  // 10.00 mm
    auto run_cycle = [&] {
        fake_time::on_clock_read([] { fake_time::advance_seconds(60); });
        wind_window(state);
        fake_time::on_clock_read(nullptr);
        sweep(state);
        store_cycle(state);
    };
    start_archive(state);
    run_cycle();
    // A quick restart: the first row of the new run has its minute's rain.
    fake_time::advance_seconds(30);
    set_bytes(0x4D2, {0x50, 0x10, 0x00});  // 10.50 mm
    start_archive(state);
    run_cycle();
    // Down for an hour: the rain of that hour is not one minute's.
    fake_time::advance_seconds(3600);
    set_bytes(0x4D2, {0x00, 0x12, 0x00});  // 12.00 mm
    start_archive(state);
    run_cycle();
    const std::vector<row> stored =
        archive::reader(dir.file("archive.sdb")).range(0, archive::LATEST);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_FALSE(stored[0].rain.has_value());
    EXPECT_EQ(stored[1].rain, 0.5);
    EXPECT_FALSE(stored[2].rain.has_value());
}

}  // namespace
