// The readings, decoded by the library from memory served by the emulator
// over a pty: temperatures, humidity, wind, rain, pressure and the outlook.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tests/support/station_fixture.h"

namespace {

using emulator::transaction;

using ReadingsTest = StationTest;
using ReadingsDeathTest = StationTest;

// A served transaction as {address, bytes read}; anything but a read shows
// as {-1, -1}.
using Read = std::pair<int, int>;
using Reads = std::vector<Read>;

// Keeps the order of the log, so comparing with an expected list checks the number and sequence of
// the reads as well as their addresses and sizes. No expected list holds {-1, -1}, so a stray
// write makes the comparison fail.
Reads reads(const emulator::station &station) {
    Reads out;
    for (const transaction &t : station.log())
        out.push_back(t.kind == transaction::Kind::read ? Read{t.address, t.count} : Read{-1, -1});
    return out;
}

// The parentheses select the vector constructor that takes a count and a value, giving `times`
// copies of the same read.
Reads repeated(Read read, int times) { return Reads(static_cast<size_t>(times), read); }

// Tuples compare field by field, and a failed expectation prints their contents.
auto fields(const station_timestamp &t) {
    return std::tuple(t.minute, t.hour, t.day, t.month, t.year);
}

using Nibbles = std::vector<uint8_t>;

// Timestamp nibbles of 13:45 on 31/12/2004 and of 23:59 on 28/02/2005.
const Nibbles time_a{5, 4, 3, 1, 1, 3, 2, 1, 4, 0};
// Each pair has its units digit first: 9,5 is minute 59, 3,2 is hour 23, 8,2 is day 28, 2,0 is
// month 2 and 5,0 is year 2005.
const Nibbles time_b{9, 5, 3, 2, 8, 2, 2, 0, 5, 0};
const station_timestamp decoded_a{45, 13, 31, 12, 2004};
const station_timestamp decoded_b{59, 23, 28, 2, 2005};

// Parts may have an odd number of nibbles. Such a part shifts what follows into the other half of
// its byte, which is how the tests place values across byte boundaries.
Nibbles concat(std::initializer_list<Nibbles> parts) {
    Nibbles out;
    for (const Nibbles &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// ---------------------------------------------------------------------------
// Temperature, dew point, wind chill

struct TemperatureMember {
    const char *name;
    double (*current)(station_fd, int);
    // The destinations are, in order, minimum, maximum, time of the minimum and time of the
    // maximum; the int is the unit switch, as in `current`.
    void (*minmax)(station_fd, int, double *, double *, station_timestamp *, station_timestamp *);
    int current_address;
    // Start of the 15 bytes that `minmax` is expected to fetch in a single read.
    int block_address;
};

// Both tests below run over all four rows, so the members must share one encoding and one block
// layout. In each row the block starts five addresses after the current value.
const TemperatureMember temperature_members[] = {
    {"indoor", temperature_indoor, temperature_indoor_minmax, 0x346, 0x34B},
    {"outdoor", temperature_outdoor, temperature_outdoor_minmax, 0x373, 0x378},
    {"dew point", dewpoint, dewpoint_minmax, 0x3CE, 0x3D3},
    {"wind chill", windchill, windchill_minmax, 0x3A0, 0x3A5},
};

// Four decimal digits, lowest first, hold hundredths of a degree with an offset of 30: 7, 3, 1, 5
// is 51.37, hence 21.37 °C, and 21.37 * 9 / 5 + 32 = 70.466 °F.
TEST_F(ReadingsTest, TemperatureCurrentValues) {
    struct Case {
        const char *what;
        uint8_t low, high;
        // 0 selects Celsius; the cases with 1, 2 and -1 show that other values than 0 select
        // Fahrenheit.
        int conv;
        // Compared with EXPECT_EQ, not with a tolerance, so the order of the arithmetic operations
        // matters down to the last bit. Rearranging a formula in the decoder can break these cases
        // although the result looks the same when printed.
        double expected;
    };
    const Case cases[] = {
        {"nibbles 7 3 1 5", 0x37, 0x51, 0, 21.369999999999997},
        {"in Fahrenheit", 0x37, 0x51, 1, 70.466},
        {"switch 2 is Fahrenheit", 0x37, 0x51, 2, 70.466},
        {"switch -1 is Fahrenheit", 0x37, 0x51, -1, 70.466},
        {"all 0", 0x00, 0x00, 0, -30.0},
        {"all 0 in Fahrenheit", 0x00, 0x00, 1, -22.0},
        {"all 9", 0x99, 0x99, 0, 69.99000000000001},
        // Values where a product with the reciprocal would round differently.
        {"tenths divided by 10", 0x74, 0x01, 0, -28.260000000000002},
        {"times 9, then divided by 5", 0x01, 0x00, 1, -21.981999999999992},
    };
    for (const TemperatureMember &m : temperature_members) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(m.name) + ": " + c.what);
            set_bytes(m.current_address, {c.low, c.high});
            // The log accumulates, so the reads of the previous case would otherwise be in the
            // list compared below.
            station.clear_log();
            EXPECT_EQ(m.current(ws, c.conv), c.expected);
            EXPECT_EQ(reads(station), (Reads{{m.current_address, 2}}));
        }
    }
}

TEST_F(ReadingsTest, TemperatureExtremesAcrossByteBoundaries) {
    // Minimum 51.37, a nibble not decoded, maximum 42.05 starting in the high
    // half of the third byte, the two times, and a last nibble not decoded.
    const Nibbles block = concat({{7, 3, 1, 5}, {9}, {5, 0, 2, 4}, time_a, time_b, {0xF}});
    struct Case {
        int conv;
        double min, max;
    };
    // With the offset of 30 removed, 51.37 gives 21.37 and 42.05 gives 12.05. The minimum is
    // deliberately not below the maximum here: each value must come from its own place in the
    // block, without being sorted.
    const Case cases[] = {
        {0, 21.369999999999997, 12.049999999999997},
        {1, 70.466, 53.69},
    };
    for (const TemperatureMember &m : temperature_members) {
        station.set_nibbles(m.block_address, block);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(m.name) + ", switch " + std::to_string(c.conv));
            station.clear_log();
            double min = 0, max = 0;
            station_timestamp time_min{}, time_max{};
            m.minmax(ws, c.conv, &min, &max, &time_min, &time_max);
            EXPECT_EQ(min, c.min);
            EXPECT_EQ(max, c.max);
            EXPECT_EQ(fields(time_min), fields(decoded_a));
            EXPECT_EQ(fields(time_max), fields(decoded_b));
            EXPECT_EQ(reads(station), (Reads{{m.block_address, 15}}));
        }
    }
}

// ---------------------------------------------------------------------------
// Humidity

struct HumidityMember {
    const char *name;
    int (*current)(station_fd);
    // Returns the current value and fills in the minimum, the maximum and their times.
    int (*all)(station_fd, int *, int *, station_timestamp *, station_timestamp *);
    // Both functions read from this address: one byte for the current value alone, 13 bytes for
    // the whole block.
    int address;
};

const HumidityMember humidity_members[] = {
    {"indoor", humidity_indoor, humidity_indoor_all, 0x3FB},
    {"outdoor", humidity_outdoor, humidity_outdoor_all, 0x419},
};

TEST_F(ReadingsTest, HumidityCurrentValueAloneAndWithTheBlock) {
    struct Case {
        uint8_t byte;
        int expected;
    };
    // The high half counts tens and the low half units without a check for decimal digits, so 0xA2
    // gives 10 * 10 + 2 = 102.
    const Case cases[] = {{0x45, 45}, {0x00, 0}, {0x99, 99}, {0xA2, 102}};
    for (const HumidityMember &m : humidity_members) {
        for (const Case &c : cases) {
            // The byte appears in decimal in a failure message: 0x45 is shown as 69.
            SCOPED_TRACE(std::string(m.name) + ": " + std::to_string(c.byte));
            set_bytes(m.address, {c.byte});
            station.clear_log();
            EXPECT_EQ(m.current(ws), c.expected);
            int min = 0, max = 0;
            station_timestamp time_min{}, time_max{};
            EXPECT_EQ(m.all(ws, &min, &max, &time_min, &time_max), c.expected);
            EXPECT_EQ(reads(station), (Reads{{m.address, 1}, {m.address, 13}}));
        }
    }
}

TEST_F(ReadingsTest, HumidityBlock) {
    for (const HumidityMember &m : humidity_members) {
        SCOPED_TRACE(m.name);
        // Current value, minimum and maximum take one byte each, followed by five bytes for each
        // time. Everything is aligned to bytes here, so the hexadecimal digits read directly as
        // the decimal values: 0x05 0x12 0x03 0x11 0x04 is 12:05 on 3 November 2004.
        set_bytes(m.address,
                  {0x56, 0x31, 0x87, 0x05, 0x12, 0x03, 0x11, 0x04, 0x59, 0x23, 0x28, 0x02, 0x05});
        int min = 0, max = 0;
        station_timestamp time_min{}, time_max{};
        EXPECT_EQ(m.all(ws, &min, &max, &time_min, &time_max), 56);
        EXPECT_EQ(min, 31);
        EXPECT_EQ(max, 87);
        EXPECT_EQ(fields(time_min), std::tuple(5, 12, 3, 11, 2004));
        EXPECT_EQ(fields(time_max), std::tuple(59, 23, 28, 2, 2005));
    }
}

// ---------------------------------------------------------------------------
// Wind

constexpr unsigned long current_pause_us = 4'000'000;
// Pause after an invalid reading in wind_all; wind_current waits four times as long. The tests
// compare these values with the sleeps that fake_time recorded.
constexpr unsigned long all_pause_us = 1'000'000;

std::vector<unsigned long> pauses(int times, unsigned long microseconds) {
    return std::vector<unsigned long>(static_cast<size_t>(times), microseconds);
}

// The speed has 12 bits: b1 holds the low eight and the low half of b2 the upper four, in tenths.
// 0xA3, 0x41 is 0x1A3 = 419, hence 41.9, and the high half of b2, 4, is the direction in steps of
// 22.5 degrees, hence 90.
TEST_F(ReadingsTest, WindCurrentValidityRule) {
    struct Case {
        const char *what;
        // A reading counts as valid only with b0 zero. 0xFF in b1 is refused when the low half of
        // b2 is 0 or 1 (255 and 511) but accepted when it is 2 (767).
        uint8_t b0, b1, b2;
        double factor;
        double speed;  // -1.0 when every reading is invalid
        double direction;
        // One read when the reading is valid, 15 when the function gives up.
        int readings;
    };
    const Case cases[] = {
        {"speed 419", 0x00, 0xA3, 0x41, 1.0, 41.9, 90.0, 1},
        {"speed divided by 10", 0x00, 0x03, 0x40, 1.0, 0.3, 90.0, 1},
        {"factor multiplies", 0x00, 0xA3, 0x41, 3.6, 150.84, 90.0, 1},
        {"speed 767 is valid", 0x00, 0xFF, 0x02, 1.0, 76.7, 0.0, 1},
        {"speed 511 is invalid", 0x00, 0xFF, 0x01, 1.0, -1.0, 0.0, 15},
        {"speed 255 is invalid", 0x00, 0xFF, 0x00, 1.0, -1.0, 0.0, 15},
        {"status in the low half", 0x01, 0xA3, 0x41, 1.0, -1.0, 90.0, 15},
        {"status in the high half", 0x10, 0xA3, 0x41, 1.0, -1.0, 90.0, 15},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        set_bytes(0x527, {c.b0, c.b1, c.b2});
        station.clear_log();
        fake_time::clear_sleeps();
        // No case expects -1, so this shows that the direction is stored even when every reading
        // was invalid and the speed returned is -1.0.
        double direction = -1;
        EXPECT_EQ(wind_current(ws, c.factor, &direction), c.speed);
        EXPECT_EQ(direction, c.direction);
        EXPECT_EQ(reads(station), repeated({0x527, 3}, c.readings));
        // There is a pause after every invalid reading, the fifteenth included, so giving up costs
        // 15 pauses and not 14.
        EXPECT_EQ(fake_time::sleeps(), pauses(c.readings == 15 ? 15 : 0, current_pause_us));
    }
}

// Speed and first direction of either current-wind reading.
using WindReading = std::pair<double, double> (*)(station_fd, double);

// Gives wind_current the signature of WindReading, so that one table can drive both functions
// through the same retry cases.
std::pair<double, double> read_wind_current(station_fd ws, double factor) {
    double direction = -1;
    double speed = wind_current(ws, factor, &direction);
    return {speed, direction};
}

// The index and the other five directions are dropped; only the first direction has a counterpart
// in wind_current.
std::pair<double, double> read_wind_all(station_fd ws, double factor) {
    int index = -1;
    double directions_out[6] = {};
    double speed = wind_all(ws, factor, &index, directions_out);
    return {speed, directions_out[0]};
}

TEST_F(ReadingsTest, WindInvalidReadingsArePausedAndRetried) {
    struct Case {
        const char *what;
        WindReading reading;
        int bytes;
        Nibbles memory;  // from 0x527
        // How many readings the station is told to serve as invalid before it serves the memory
        // above.
        int invalid;
        double speed;
        unsigned long pause;
    };
    // Nibbles 0,0 are the status, then the speed F,F,0 = 0x0FF = 255 with its lowest nibble first,
    // then direction 4 (90 degrees) and five further directions. In the next block 3,A,1 is 0x1A3
    // = 419. The 12 nibbles fill the six bytes of wind_all; wind_current reads the first three.
    const Nibbles speed_255{0, 0, 0xF, 0xF, 0, 4, 1, 2, 3, 4, 5, 0};
    const Nibbles speed_419{0, 0, 3, 0xA, 1, 4, 1, 2, 3, 4, 5, 0};
    // The functions differ once all 15 readings are invalid: wind_current returns -1.0, while
    // wind_all returns the last speed it read, 255 / 10 = 25.5. With 14 invalid readings both
    // accept the fifteenth.
    const Case cases[] = {
        {"wind_current gives up", read_wind_current, 3, speed_255, 15, -1.0, current_pause_us},
        {"wind_all delivers the last", read_wind_all, 6, speed_255, 15, 25.5, all_pause_us},
        {"wind_current valid at the last", read_wind_current, 3, speed_419, 14, 41.9,
         current_pause_us},
        {"wind_all valid at the last", read_wind_all, 6, speed_419, 14, 41.9, all_pause_us},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        station.set_nibbles(0x527, c.memory);
        station.invalid_wind(c.invalid);
        station.clear_log();
        fake_time::clear_sleeps();
        auto [speed, direction] = c.reading(ws, 1.0);
        EXPECT_EQ(speed, c.speed);
        EXPECT_EQ(direction, 90.0);
        // Both counts of invalid readings lead to 15 reads; only the number of pauses tells them
        // apart, 15 against 14.
        EXPECT_EQ(reads(station), repeated({0x527, c.bytes}, 15));
        EXPECT_EQ(fake_time::sleeps(), pauses(c.invalid, c.pause));
    }
}

TEST_F(ReadingsTest, WindAllDeliversSixDirections) {
    // From the high half of the third byte on, the direction codes are 4, 1, 2, 3, 4, 5.
    // Multiplied by 22.5 they give 90, 22.5, 45, 67.5, 90 and 112.5 degrees.
    set_bytes(0x527, {0x00, 0x00, 0x40, 0x21, 0x43, 0x05});
    int index = -1;
    double degrees[6] = {};
    EXPECT_EQ(wind_all(ws, 1.0, &index, degrees), 0.0);
    // The index is the code of the first direction, 4, and it also selects the name in
    // `directions`.
    EXPECT_EQ(index, 4);
    EXPECT_STREQ(directions[static_cast<size_t>(index)], "E");
    EXPECT_EQ(std::vector<double>(degrees, degrees + 6),
              (std::vector<double>{90.0, 22.5, 45.0, 67.5, 90.0, 112.5}));
    EXPECT_EQ(reads(station), (Reads{{0x527, 6}}));
}

TEST_F(ReadingsTest, WindExtremesFillOnlyTheGivenDestinations) {
    // Minimum 0x3AEC = 15084, two nibbles not decoded, maximum 0x4652 = 18002
    // (whose product with 1/360 would round differently).
    station.set_nibbles(0x4EE, concat({{0xC, 0xE, 0xA, 3}, {6, 6}, {2, 5, 6, 4}, time_a, time_b}));
    struct Case {
        const char *what;
        double factor;
        // Which destinations are passed; the others are null pointers, which wind_minmax has to
        // accept in any combination.
        bool min, max, time_min, time_max;
        double expected_min, expected_max;
    };
    const Case cases[] = {
        {"all", 1.0, true, true, true, true, 41.9, 50.005555555555553},
        {"factor multiplies", 2.0, true, true, true, true, 83.8, 100.01111111111111},
        {"minimum and time of the maximum", 1.0, true, false, false, true, 41.9,
         50.005555555555553},
        {"none", 1.0, false, false, false, false, 41.9, 50.005555555555553},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        station.clear_log();
        double min = -1, max = -1;
        station_timestamp time_min{}, time_max{};
        // The maximum is also the return value, and it is checked even in the cases where its
        // destination is null.
        EXPECT_EQ(wind_minmax(ws, c.factor, c.min ? &min : nullptr, c.max ? &max : nullptr,
                              c.time_min ? &time_min : nullptr, c.time_max ? &time_max : nullptr),
                  c.expected_max);
        // A variable whose address was not passed still has its initial -1, or all zero fields for
        // the times below.
        EXPECT_EQ(min, c.min ? c.expected_min : -1);
        EXPECT_EQ(max, c.max ? c.expected_max : -1);
        EXPECT_EQ(fields(time_min), fields(c.time_min ? decoded_a : station_timestamp{}));
        EXPECT_EQ(fields(time_max), fields(c.time_max ? decoded_b : station_timestamp{}));
        EXPECT_EQ(reads(station), (Reads{{0x4EE, 15}}));
    }
}

// ---------------------------------------------------------------------------
// Rain

struct RainCounter {
    const char *name;
    double (*alone)(station_fd, double);
    double (*with_block)(station_fd, double);  // the _all form's result
    int address;
    // Three bytes for the counter, three for the maximum where there is one, and five for the
    // time: 11 or 8.
    int block_bytes;
};

// The _all functions take different destinations. Lambdas without captures convert to plain
// function pointers, so these wrappers give them one signature and discard everything but the
// returned counter.
const RainCounter rain_counters[] = {
    {"1 hour", rain_1h,
     [](station_fd ws, double f) {
         double max = 0;
         station_timestamp t{};
         return rain_1h_all(ws, f, &max, &t);
     },
     0x4B4, 11},
    {"24 hours", rain_24h,
     [](station_fd ws, double f) {
         double max = 0;
         station_timestamp t{};
         return rain_24h_all(ws, f, &max, &t);
     },
     0x497, 11},
    {"total", rain_total,
     [](station_fd ws, double f) {
         station_timestamp t{};
         return rain_total_all(ws, f, &t);
     },
     0x4D2, 8},
};

TEST_F(ReadingsTest, RainCountersAloneAndWithTheirBlock) {
    struct Case {
        const char *what;
        uint8_t b0, b1, b2;
        // A divisor, unlike the factor of the wind functions: 123.45 / 25.4 = 4.86...
        double factor;
        double expected;
    };
    // Six decimal digits, lowest pair first, count hundredths: 0x45, 0x23, 0x01 is 012345, hence
    // 123.45. The largest value is therefore 9999.99.
    const Case cases[] = {
        {"123.45 mm", 0x45, 0x23, 0x01, 1.0, 123.45},
        {"in inches", 0x45, 0x23, 0x01, 25.4, 4.860236220472442},
        {"all 0", 0x00, 0x00, 0x00, 1.0, 0.0},
        {"all 9", 0x99, 0x99, 0x99, 1.0, 9999.99},
        {"tenths divided by 10", 0x30, 0x00, 0x00, 1.0, 0.3},
    };
    for (const RainCounter &r : rain_counters) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(r.name) + ": " + c.what);
            set_bytes(r.address, {c.b0, c.b1, c.b2});
            station.clear_log();
            EXPECT_EQ(r.alone(ws, c.factor), c.expected);
            EXPECT_EQ(r.with_block(ws, c.factor), c.expected);
            // The two calls must appear in this order, each as one read from the same address.
            EXPECT_EQ(reads(station), (Reads{{r.address, 3}, {r.address, r.block_bytes}}));
        }
    }
}

TEST_F(ReadingsTest, RainMaximumAndItsTime) {
    using AllForm = double (*)(station_fd, double, double *, station_timestamp *);
    // rain_total_all is not in this list because it has no destination for a maximum; it has its
    // own test below.
    const std::pair<AllForm, int> forms[] = {{rain_1h_all, 0x4B4}, {rain_24h_all, 0x497}};
    for (auto [form, address] : forms) {
        SCOPED_TRACE(address);
        // Three bytes give the counter, 000010 = 0.10, three the maximum, 000250 = 2.50, and the
        // last five the time, 14:30 on 7 June 2005.
        set_bytes(address, {0x10, 0x00, 0x00, 0x50, 0x02, 0x00, 0x30, 0x14, 0x07, 0x06, 0x05});
        double max = 0;
        station_timestamp time{};
        EXPECT_EQ(form(ws, 1.0, &max, &time), 0.1);
        EXPECT_EQ(max, 2.5);
        EXPECT_EQ(fields(time), std::tuple(30, 14, 7, 6, 2005));
    }
}

TEST_F(ReadingsTest, RainTotalAndItsLastReset) {
    // Without a maximum the time follows the counter directly, at the fourth byte. The counter
    // 0x00, 0x50, 0x00 is 005000 hundredths, hence 50.0, and the time is 00:00 on 1 January 2005.
    set_bytes(0x4D2, {0x00, 0x50, 0x00, 0x00, 0x00, 0x01, 0x01, 0x05});
    station_timestamp time{};
    EXPECT_EQ(rain_total_all(ws, 1.0, &time), 50.0);
    EXPECT_EQ(fields(time), std::tuple(0, 0, 1, 1, 2005));
}

// ---------------------------------------------------------------------------
// Pressure and outlook

TEST_F(ReadingsTest, PressureCurrentValues) {
    struct Case {
        const char *what;
        double (*reading)(station_fd, double);
        int address;
        // Five decimal digits, lowest first, in tenths: 0x32, 0x01, 0x01 is 2, 3, 1, 0, 1, hence
        // 1013.2. The high half of b2 is the sixth nibble and must not change the result.
        uint8_t b0, b1, b2;
        double factor;
        double expected;
    };
    const double inches = 33.8638864;
    // The correction is stored with an offset of 1000, which comes off before the division:
    // (1013.2 - 1000) / 2 = 6.6. Dividing first would give 506.6 - 1000 = -493.4.
    const Case cases[] = {
        {"absolute", abs_pressure, 0x5D8, 0x32, 0x01, 0x01, 1.0, 1013.2},
        {"absolute in inches", abs_pressure, 0x5D8, 0x32, 0x01, 0x01, inches, 29.919779083596268},
        {"absolute, sixth nibble ignored", abs_pressure, 0x5D8, 0x32, 0x01, 0xF1, 1.0, 1013.2},
        {"relative", rel_pressure, 0x5E2, 0x32, 0x01, 0x01, 1.0, 1013.2},
        {"relative in inches", rel_pressure, 0x5E2, 0x32, 0x01, 0x01, inches, 29.919779083596268},
        {"relative, sixth nibble ignored", rel_pressure, 0x5E2, 0x32, 0x01, 0xF1, 1.0, 1013.2},
        {"correction", pressure_correction, 0x5EC, 0x32, 0x01, 0x01, 1.0, 13.200000000000045},
        {"correction, offset before the factor", pressure_correction, 0x5EC, 0x32, 0x01, 0x91, 2.0,
         6.6000000000000227},
        // Values where a product with the reciprocal would round differently.
        {"tenths divided by 10", abs_pressure, 0x5D8, 0x03, 0x00, 0x00, 1.0, 0.3},
        {"divided by the factor", abs_pressure, 0x5D8, 0x45, 0x00, 0x00, inches,
         0.13288492486792655},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        set_bytes(c.address, {c.b0, c.b1, c.b2});
        station.clear_log();
        EXPECT_EQ(c.reading(ws, c.factor), c.expected);
        EXPECT_EQ(reads(station), (Reads{{c.address, 3}}));
    }
}

// Absolute minimum 990.1 and maximum 1030.7, relative minimum 1001.5 and
// maximum 1042.3, each in its own block; the two times shared by both.
void set_pressure_extremes(emulator::station &station) {
    // Five digits in tenths, lowest first: 1, 0, 9, 9, 0 is 09901, hence 990.1. Addresses count
    // nibbles, so the absolute maximum at 0x60A lies 20 nibbles, or 10 bytes, after this minimum,
    // with the relative minimum in between.
    station.set_nibbles(0x5F6, Nibbles{1, 0, 9, 9, 0});
    station.set_nibbles(0x600, Nibbles{5, 1, 0, 0, 1});
    station.set_nibbles(0x60A, Nibbles{7, 0, 3, 0, 1});
    station.set_nibbles(0x614, Nibbles{3, 2, 4, 0, 1});
    // Ten bytes with the time of the minimum first; the absolute and the relative function both
    // read them from here.
    station.set_nibbles(0x61E, concat({time_a, time_b}));
}

TEST_F(ReadingsTest, PressureExtremesTakeTwoReads) {
    set_pressure_extremes(station);
    using MinMax =
        void (*)(station_fd, double, double *, double *, station_timestamp *, station_timestamp *);
    struct Case {
        const char *what;
        MinMax reading;
        int block;
        double factor;
        double min, max;
    };
    // Both results are divided by the factor: 1001.5 / 2 = 500.75 and 1042.3 / 2 = 521.15.
    const Case cases[] = {
        {"absolute", abs_pressure_minmax, 0x5F6, 1.0, 990.1, 1030.7},
        {"relative, halved", rel_pressure_minmax, 0x600, 2.0, 500.75, 521.15},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        station.clear_log();
        double min = 0, max = 0;
        station_timestamp time_min{}, time_max{};
        c.reading(ws, c.factor, &min, &max, &time_min, &time_max);
        EXPECT_EQ(min, c.min);
        EXPECT_EQ(max, c.max);
        EXPECT_EQ(fields(time_min), fields(decoded_a));
        EXPECT_EQ(fields(time_max), fields(decoded_b));
        // The first read of 13 bytes spans a minimum and its maximum, the second fetches both
        // times. The order matters to the death test below, which cuts the connection between the
        // two.
        EXPECT_EQ(reads(station), (Reads{{c.block, 13}, {0x61E, 10}}));
    }
}

// What the extremes stored when the process ended; printed at exit.
double stored_min = 0;
// The two values are globals because std::atexit takes a plain function pointer, so the handler
// that prints them cannot capture local variables.
double stored_max = 0;

TEST_F(ReadingsDeathTest, PressureValuesAreStoredBeforeTheTimesAreRead) {
    run_death_tests_afresh();
    set_pressure_extremes(station);
    fake_time::instant_timeouts(true);
    // The station answers the read of the values and then falls silent, so the read of the times
    // fails and the process ends inside abs_pressure_minmax.
    station.stop_answering_after(1);
    auto read_extremes = [&] {
        // Runs when the library ends the process through exit(), after the pointers were written
        // or not; what it prints tells which.
        std::atexit([] { std::fprintf(stderr, "stored %.1f %.1f\n", stored_min, stored_max); });
        station_timestamp time_min{}, time_max{};
        abs_pressure_minmax(ws, 1.0, &stored_min, &stored_max, &time_min, &time_max);
        // Reached only if the call returns after all. _exit skips the handler above and the code
        // is 0, so the expectation fails on both counts.
        _exit(0);
    };
    // The statement runs in a child process, so the globals of the test itself stay 0. The pattern
    // wants the error line first and the stored values after it; zeros there would mean that the
    // values were still pending when the second read failed.
    EXPECT_EXIT(read_extremes(), testing::ExitedWithCode(1),
                "^read_safe\\(\\) error: [^\n]*\nstored 990\\.1 1030\\.7\n");
}

TEST_F(ReadingsTest, TendencyAndForecastWords) {
    struct Case {
        uint8_t byte;  // forecast code in the low half, tendency in the high
        const char *tendency;
        const char *forecast;
    };
    // Each half is decoded on its own, so a code without a word leaves the other half intact: 0x30
    // has tendency 3, "Unknown", with forecast 0, "Rainy", and 0x03 the reverse.
    const Case cases[] = {
        {0x00, "Steady", "Rainy"},  {0x12, "Rising", "Sunny"},   {0x21, "Falling", "Cloudy"},
        {0x30, "Unknown", "Rainy"}, {0x03, "Steady", "Unknown"}, {0xFF, "Unknown", "Unknown"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.byte));
        set_bytes(0x26B, {c.byte});
        station.clear_log();
        // The caller provides both buffers, and each must have room for OUTLOOK_WORD_SIZE
        // characters.
        char tendency[OUTLOOK_WORD_SIZE];
        char forecast[OUTLOOK_WORD_SIZE];
        tendency_forecast(ws, tendency, forecast);
        EXPECT_STREQ(tendency, c.tendency);
        EXPECT_STREQ(forecast, c.forecast);
        EXPECT_EQ(reads(station), (Reads{{0x26B, 1}}));
    }
}

}  // namespace
