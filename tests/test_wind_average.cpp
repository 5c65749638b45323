// Wind averaging: samples served by the emulator over a pty, one scripted
// window at a time, with the fake clock holding still until every sample of
// the script has been taken.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "app/logger.h"
#include "tests/support/logger_fixture.h"
#include "tests/support/station_fixture.h"

namespace {

using emulator::transaction;

// One wind reading as the station holds it: tenths of m/s and a direction
// code (0 north, 4 east).
struct Sample {
    int tenths;
    int code;
};

double degrees(int code) { return code * 22.5; }

class WindWindowTest : public LoggerTest {
  protected:
    void put(Sample s) {
        set_bytes(0x527, {0x00, static_cast<uint8_t>(s.tenths & 0xFF),
                          static_cast<uint8_t>((s.code << 4) | ((s.tenths >> 8) & 0xF))});
    }

    // Runs one window over `samples`: the clock stands at the window's start
    // (whatever the sleeps of invalid readings did to it) until the last
    // sample has been taken, then reads 60 seconds later.
    void run_window(const std::vector<Sample> &samples) {
        put(samples.front());
        std::size_t reads = 0;
        const auto start = static_cast<std::time_t>(fake_time::now());
        fake_time::on_clock_read([&] {
            // Read 0 starts the window; read i follows sample i.
            if (reads > 0 && reads < samples.size()) {
                fake_time::set(start);
                put(samples[reads]);
            } else if (reads == samples.size()) {
                fake_time::set(start + WINDOW_SECONDS);
            }
            ++reads;
        });
        wind_window(state);
        fake_time::on_clock_read(nullptr);
    }

    int wind_reads() const {
        int n = 0;
        for (const transaction &t : station.log())
            n += t.kind == transaction::Kind::read && t.address == 0x527;
        return n;
    }
};

// ---------------------------------------------------------------------------
// A single direction averages to itself

class SingleDirectionTest : public WindWindowTest, public ::testing::WithParamInterface<int> {};

// The table entry of direction k: its sine and cosine cut after the third
// decimal (the nudge keeps an exact 1 from becoming 0.999).
double cut(double v) { return std::trunc(v * 1000.0 + std::copysign(1e-9, v)) / 1000.0; }

TEST_P(SingleDirectionTest, AveragesToItself) {
    const int k = GetParam();
    run_window({{20 + k, k}});
    EXPECT_EQ(wind_reads(), 1);
    EXPECT_EQ(state.all_wind, 1.0);
    EXPECT_DOUBLE_EQ(state.avg_wind, (20 + k) / 10.0);
    EXPECT_DOUBLE_EQ(state.max_wind, (20 + k) / 10.0);
    EXPECT_EQ(state.w_dir, degrees(k));
    const double angle = k * std::numbers::pi / 8;
    EXPECT_EQ(state.wind_x, static_cast<float>(cut(std::sin(angle))));
    EXPECT_EQ(state.wind_y, static_cast<float>(cut(std::cos(angle))));
}

INSTANTIATE_TEST_SUITE_P(AllSixteen, SingleDirectionTest, ::testing::Range(0, 16));

// ---------------------------------------------------------------------------
// Two directions: neighbours, and opposite vectors whose mean is (0, 0)

struct PairCase {
    int first, second, expected;
};

void PrintTo(const PairCase &c, std::ostream *os) { *os << c.first << " and " << c.second; }

class DirectionPairTest : public WindWindowTest, public ::testing::WithParamInterface<PairCase> {};

std::string pair_name(const ::testing::TestParamInfo<PairCase> &info) {
    return "Codes" + std::to_string(info.param.first) + "And" + std::to_string(info.param.second);
}

TEST_P(DirectionPairTest, AveragesToTheNearestTableDirection) {
    const PairCase c = GetParam();
    run_window({{30, c.first}, {30, c.second}});
    EXPECT_EQ(state.all_wind, 2.0);
    EXPECT_EQ(state.w_dir, degrees(c.expected)) << degrees(c.first) << " and " << degrees(c.second);
}

// A mean exactly halfway between neighbours is no tie: the vectors are
// single precision, the table double, and each distance is narrowed to
// single precision before it is compared.
INSTANTIATE_TEST_SUITE_P(Neighbours, DirectionPairTest,
                         ::testing::Values(PairCase{0, 1, 1}, PairCase{1, 2, 1}, PairCase{2, 3, 2},
                                           PairCase{3, 4, 3}, PairCase{4, 5, 5}, PairCase{5, 6, 5},
                                           PairCase{6, 7, 6}, PairCase{7, 8, 7}, PairCase{8, 9, 9},
                                           PairCase{9, 10, 9}, PairCase{10, 11, 10},
                                           PairCase{11, 12, 11}, PairCase{12, 13, 13},
                                           PairCase{13, 14, 13}, PairCase{14, 15, 14},
                                           PairCase{15, 0, 15}),
                         pair_name);

// (0, 0) is 1.0 from north, east, south and west alike; north, the lowest,
// wins the tie.
INSTANTIATE_TEST_SUITE_P(ZeroMeanTies, DirectionPairTest,
                         ::testing::Values(PairCase{4, 12, 0}, PairCase{12, 4, 0},
                                           PairCase{2, 10, 0}, PairCase{0, 8, 0},
                                           PairCase{6, 14, 0}),
                         pair_name);

// ---------------------------------------------------------------------------
// Repeats: a sample is dropped only when it equals the last accepted one

struct RepeatCase {
    const char *name;
    std::vector<Sample> samples;
    double accepted, average, gust;
    int direction;
};

void PrintTo(const RepeatCase &c, std::ostream *os) { *os << c.name; }

class RepeatTest : public WindWindowTest, public ::testing::WithParamInterface<RepeatCase> {};

TEST_P(RepeatTest, CountsAcceptedSamplesOnly) {
    const RepeatCase &c = GetParam();
    run_window(c.samples);
    EXPECT_EQ(wind_reads(), static_cast<int>(c.samples.size()));
    EXPECT_EQ(state.all_wind, c.accepted);
    EXPECT_DOUBLE_EQ(state.avg_wind, c.average);
    EXPECT_DOUBLE_EQ(state.max_wind, c.gust);
    EXPECT_EQ(state.w_dir, degrees(c.direction));
}

const Sample east_2{20, 4};
const Sample south_east_5{50, 6};

INSTANTIATE_TEST_SUITE_P(
    Windows, RepeatTest,
    ::testing::Values(
        RepeatCase{"SteadyCalm", {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, 1, 0.0, 0.0, 0},
        RepeatCase{"AABA", {east_2, east_2, south_east_5, east_2}, 3, 3.0, 5.0, 5},
        RepeatCase{"ABAB", {east_2, south_east_5, east_2, south_east_5}, 4, 3.5, 5.0, 5},
        RepeatCase{"NewSpeedSameDirection", {{20, 0}, {40, 0}, {40, 0}}, 2, 3.0, 4.0, 0},
        RepeatCase{"NewDirectionSameSpeed", {{20, 0}, {20, 2}, {20, 2}}, 2, 2.0, 2.0, 1}),
    [](const ::testing::TestParamInfo<RepeatCase> &param_info) {
        return std::string(param_info.param.name);
    });

// ---------------------------------------------------------------------------
// Invalid readings and the window without samples

TEST_F(WindWindowTest, InvalidReadingsEnterAsMinusOne) {
    // Fifteen invalid readings make one sample of -1.0, still with the
    // direction of the last reading.
    station.invalid_wind(2 * WIND_READINGS);
    run_window({{0, 4}, {0, 12}});
    EXPECT_EQ(wind_reads(), 2 * WIND_READINGS);
    EXPECT_EQ(state.wind, -1.0);
    EXPECT_EQ(state.all_wind, 2.0);
    EXPECT_EQ(state.avg_wind, -1.0);
    EXPECT_EQ(state.max_wind, 0.0);  // the gust never falls below its start value
    EXPECT_EQ(state.w_dir, 0.0);
}

TEST_F(WindWindowTest, WindowWithoutAcceptedSamplesAveragesMinusFive) {
    run_window({{70, 6}});
    window_start(state);
    window_end(state);
    EXPECT_EQ(state.all_wind, 0.0);
    EXPECT_EQ(state.avg_wind, -5.0);
    EXPECT_EQ(state.max_wind, 0.0);
    EXPECT_EQ(state.w_x, 0.0);
    EXPECT_EQ(state.w_y, 0.0);
    EXPECT_EQ(state.w_dir, 0.0);
}

TEST_F(WindWindowTest, EveryWindowStartsAfresh) {
    // The first sample of the second window repeats the last of the first,
    // and is accepted all the same.
    run_window({{30, 8}, {50, 8}});
    run_window({{50, 8}});
    EXPECT_EQ(state.all_wind, 1.0);
    EXPECT_EQ(state.avg_wind, 5.0);
    EXPECT_EQ(state.max_wind, 5.0);
    EXPECT_EQ(state.w_dir, 180.0);
}

}  // namespace
