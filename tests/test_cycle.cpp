// The cycle's steps against the emulator: how long a wind window lasts as
// the clocks move (scripted through the fake clock: the monotonic clock
// measures it, a step of the wall clock changes nothing), and the sweep's
// order and unit settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <ctime>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "app/logger.h"
#include "tests/support/logger_fixture.h"
#include "tests/support/station_fixture.h"

namespace {

using emulator::transaction;

class CycleTest : public LoggerTest {
  protected:
    // Reads served, as {address, bytes}.
    std::vector<std::pair<int, int>> reads() const {
        std::vector<std::pair<int, int>> out;
        for (const transaction &t : station.log())
            if (t.kind == transaction::Kind::read) out.emplace_back(t.address, t.count);
        return out;
    }
};

template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case> &param_info) {
    return param_info.param.name;
}

// ---------------------------------------------------------------------------
// Window length

struct ClockCase {
    const char *name;
    // What the monotonic clock reads at each check after a sample, in
    // seconds from the window's start.
    std::vector<std::time_t> checks;
    int samples;
    // A step of the wall clock alone at one check (its index from 1), in
    // seconds: the host's clock set back or forward.
    std::size_t step_at = 0;
    std::time_t step = 0;
};

void PrintTo(const ClockCase &c, std::ostream *os) { *os << c.name; }

class WindowClockTest : public CycleTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(WindowClockTest, SamplesUntilSixtySecondsPastTheStart) {
    const ClockCase &c = GetParam();
    const std::time_t start = 1766400000;
    fake_time::set(start);
    std::size_t reads_of_clock = 0;
    std::time_t at = 0;
    fake_time::on_clock_read([&] {
        // Read 0 starts the window; read i is the check after sample i.
        std::size_t i = reads_of_clock++;
        if (i == 0) return;
        const std::time_t next = i <= c.checks.size() ? c.checks[i - 1] : 100000;
        fake_time::advance_seconds(static_cast<double>(next - at));
        at = next;
        if (i == c.step_at) fake_time::step_wall_clock(static_cast<double>(c.step));
    });
    station.clear_log();
    wind_window();
    EXPECT_EQ(reads(), std::vector(static_cast<std::size_t>(c.samples), std::pair{0x527, 3}));
    EXPECT_EQ(raw_time0, start);
    // The row's time is the wall clock's, steps included.
    EXPECT_EQ(raw_time, start + at + c.step);
}

INSTANTIATE_TEST_SUITE_P(
    Clock, WindowClockTest,
    ::testing::Values(
        ClockCase{"OverBeforeTheFirstSample", {3600}, 1}, ClockCase{"ExactlySixty", {60}, 1},
        ClockCase{"FiftyNineIsNotYetTheEnd", {10, 59, 60}, 3},
        ClockCase{"WallClockSetBackHalfAnHourChangesNothing", {30, 31, 59, 60}, 4, 2, -1800},
        ClockCase{"WallClockSetBackAnHourChangesNothing", {1, 60}, 2, 1, -3600},
        ClockCase{"WallClockSetForwardDoesNotEndTheWindow", {1, 2, 3, 59, 60}, 5, 1, 7200}),
    case_name<ClockCase>);

TEST_F(CycleTest, EachWindowMeasuresFromItsOwnStart) {
    // After a window ended by a jump of an hour, the next one still lasts
    // 60 seconds from its own start.
    const std::time_t start = 1766400000;
    const std::vector<std::time_t> clock{start,        start + 3600, start + 3600,
                                         start + 3630, start + 3659, start + 3660};
    std::size_t i = 0;
    fake_time::on_clock_read([&] { fake_time::set(clock[std::min(i++, clock.size() - 1)]); });
    wind_window();
    station.clear_log();
    wind_window();
    EXPECT_EQ(raw_time0, start + 3600);
    EXPECT_EQ(reads().size(), 3u);
}

// ---------------------------------------------------------------------------
// Sweep

TEST_F(CycleTest, SweepReadsNineValuesOnceEachInOrder) {
    sweep();
    const std::vector<std::pair<int, int>> expected{
        {0x346, 2},   // indoor temperature
        {0x3FB, 13},  // indoor humidity with its extremes
        {0x5E2, 3},   // relative pressure
        {0x5D8, 3},   // absolute pressure
        {0x373, 2},   // outdoor temperature
        {0x419, 13},  // outdoor humidity with its extremes
        {0x4B4, 11},  // 1-hour rain with its maximum
        {0x497, 11},  // 24-hour rain with its maximum
        {0x4D2, 8},   // total rain with the time of its reset
    };
    EXPECT_EQ(reads(), expected);
}

struct UnitCase {
    const char *name;
    double wind_factor;
    int temperature_unit;
    double rain_factor;
    double pressure_factor;
};

void PrintTo(const UnitCase &c, std::ostream *os) { *os << c.name; }

class UnitSettingsTest : public CycleTest, public ::testing::WithParamInterface<UnitCase> {};

double fahrenheit(double celsius) { return celsius * 9.0 / 5.0 + 32.0; }

TEST_P(UnitSettingsTest, ReadingsComeInTheConfiguredUnits) {
    const UnitCase &u = GetParam();
    config.wind_factor = u.wind_factor;
    config.temperature_unit = u.temperature_unit;
    config.rain_factor = u.rain_factor;
    config.pressure_factor = u.pressure_factor;

    set_bytes(0x527, {0x00, 0x35, 0xA0});  // 5.3 m/s from the south-west
    set_bytes(0x346, {0x37, 0x51});        // 21.37 C
    set_bytes(0x373, {0x54, 0x22});        // -7.46 C
    set_bytes(0x3FB, {0x45});              // 45 %
    set_bytes(0x419, {0x87});              // 87 %
    set_bytes(0x5E2, {0x32, 0x01, 0x01});  // 1013.2 hPa
    set_bytes(0x5D8, {0x76, 0x98, 0x00});  // 987.6 hPa
    set_bytes(0x4B4, {0x27, 0x01, 0x00});  // 1.27 mm
    set_bytes(0x497, {0x34, 0x12, 0x00});  // 12.34 mm
    set_bytes(0x4D2, {0x60, 0x45, 0x08});  // 845.60 mm
    fake_time::on_clock_read([] { fake_time::advance_seconds(60); });

    wind_window();
    sweep();

    auto temperature = [&](double c) { return u.temperature_unit ? fahrenheit(c) : c; };
    constexpr double tolerance = 1e-9;
    EXPECT_NEAR(wind, 5.3 * u.wind_factor, tolerance);
    EXPECT_NEAR(avg_wind, 5.3 * u.wind_factor, tolerance);
    EXPECT_NEAR(t_in, temperature(21.37), tolerance);
    EXPECT_NEAR(t_out, temperature(-7.46), tolerance);
    EXPECT_EQ(rh_in, 45.0);
    EXPECT_EQ(rh_out, 87.0);
    EXPECT_NEAR(r_p, 1013.2 / u.pressure_factor, tolerance);
    EXPECT_NEAR(a_p, 987.6 / u.pressure_factor, tolerance);
    EXPECT_NEAR(r_1h, 1.27 / u.rain_factor, tolerance);
    EXPECT_NEAR(r_24h, 12.34 / u.rain_factor, tolerance);
    EXPECT_NEAR(r_total, 845.60 / u.rain_factor, tolerance);
}

INSTANTIATE_TEST_SUITE_P(Units, UnitSettingsTest,
                         ::testing::Values(UnitCase{"Metric", 1.0, 0, 1.0, 1.0},
                                           UnitCase{"Imperial", 2.23693629, 1, 25.4, 33.8638864},
                                           UnitCase{"KilometresPerHour", 3.6, 0, 1.0, 1.0}),
                         case_name<UnitCase>);

}  // namespace
