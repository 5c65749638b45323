// The writers that restart recorded extremes and rain counters and switch the
// light, against the emulator over a pty: the transactions they make, in
// order, what the station memory holds afterwards, and what the readings say.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/station_fixture.h"

namespace {

using emulator::transaction;
using Kind = transaction::Kind;
using Nibbles = std::vector<uint8_t>;

// One transaction as the station should have served it.
struct Served {
    Kind kind;
    int address;
    int count;
    Nibbles values;  // of a write
    // Writes carry the plain nibble constant unless a test says otherwise, so a case only names a
    // constant when the write is special, as the light's flag writes are.
    uint8_t constant = ENC_NIBBLE_WRITE;
};

// The constant is 0 only to fill the field: describe() prints neither values nor constant for a
// read, so they take no part in any comparison.
Served read(int address, int bytes) { return {Kind::read, address, bytes, {}, 0}; }
// The count is taken from the values, so the two cannot disagree. Members of a braced list are
// initialised from left to right, which is why values.size() is read before std::move empties the
// vector.
Served write(int address, Nibbles values, uint8_t constant = ENC_NIBBLE_WRITE) {
    return {Kind::write, address, static_cast<int>(values.size()), std::move(values), constant};
}
// The count is in nibbles, one zero digit each: zeros(0x497, 6) clears the six digits 0x497 to
// 0x49C.
Served zeros(int address, int count) {
    return write(address, Nibbles(static_cast<size_t>(count), 0));
}

// Both the expected and the logged transactions pass through this one formatter, so they compare
// as text and a failed test shows readable lines. A write of 5, 8, 2, 5 at 0x34B has its digits
// printed as [5825], lowest address first.
std::string describe(Kind kind, int address, int count, const Nibbles &values, uint8_t constant) {
    char head[48];
    const char *name = kind == Kind::read ? "read" : kind == Kind::write ? "write" : "address";
    std::snprintf(head, sizeof head, "%s 0x%03X n=%d", name, address, count);
    std::string s = head;
    if (kind == Kind::write) {
        std::snprintf(head, sizeof head, " enc=0x%02X [", constant);
        s += head;
        for (uint8_t v : values) s += "0123456789ABCDEF"[v & 0xF];
        s += "]";
    }
    return s;
}

// The order of the list is kept, so comparing two results checks the order of the transactions as
// well as their content.
std::vector<std::string> describe(const std::vector<Served> &served) {
    std::vector<std::string> out;
    for (const auto &t : served)
        out.push_back(describe(t.kind, t.address, t.count, t.values, t.constant));
    return out;
}

std::vector<std::string> describe(const std::vector<transaction> &log) {
    std::vector<std::string> out;
    for (const auto &t : log) {
        std::string s = describe(t.kind, t.address, t.count, t.values, t.encode_constant);
        // No expected line ever ends in this word, so a transaction that the emulator marked as
        // faulted makes the comparison fail even when its address and values are right.
        if (t.faulted) s += " faulted";
        out.push_back(s);
    }
    return out;
}

// An array compares and prints as a whole, so one EXPECT_EQ covers all five fields of a timestamp.
std::array<int, 5> fields(const station_timestamp &t) {
    return {t.minute, t.hour, t.day, t.month, t.year};
}

// The clock example: 14:32 on day 21 of month 12 of year 24, with 7 in the
// nibble between hour and day and 0 in the last one.
const std::initializer_list<uint8_t> clock_bytes = {0x32, 0x14, 0x17, 0x22, 0x41, 0x02};
// What a reset must write as its time, low digit first: minute 32, hour 14, day 21, month 12, year
// 24. These are nibbles 0-3 and 5-10 of clock_bytes; the 7 at nibble 4 and the 0 at nibble 11 must
// be left out, and a plain copy of the clock would show the 7.
const Nibbles time_nibbles = {2, 3, 4, 1, 1, 2, 2, 1, 4, 2};
// The same moment as the timestamp readers return it, with the two-digit year 24 as 2024.
const std::array<int, 5> clock_time = {32, 14, 21, 12, 2024};

// A write above this limit would still show in the log but not in the memory comparison. The
// highest write expected here is the pressure maximum's time, 0x628 to 0x631.
constexpr int checked_nibbles = 0x700;  // every address the writers may touch
// Different from 0, so every nibble that a rain reset clears is a visible change, and one cleared
// by mistake is too.
constexpr uint8_t old_nibble = 0xF;     // what memory holds before a reset

// The order of calls is fill_memory(), then the case's own bytes, then start(), then the
// operation, then expect_served(). Bytes set after start() would be missing from the snapshot and
// count as changes made by the operation.
class MaintenanceTest : public StationTest {
  protected:
    // Memory full of old_nibble, then the clock example.
    void fill_memory() {
        // The fill must come first, since it covers the clock's address as well and would wipe out
        // the example time.
        station.set_nibbles(0, Nibbles(checked_nibbles, old_nibble));
        set_bytes(0x23B, clock_bytes);
    }

    // Starts the record of a run: clears the log and keeps the memory.  The
    // station counts a write as served at the next reset byte, so one reset
    // first closes the previous run's last write.
    void start() {
        reset_06(ws);
        station.clear_log();
        fake_time::clear_sleeps();
        // Taken after the closing reset, so that the last write of the previous run belongs to the
        // old contents and not to this run's changes.
        before = station.nibbles(0, checked_nibbles);
    }

    // The log holds exactly `expected`, and memory changed exactly by the
    // writes among them.
    void expect_served(const std::vector<Served> &expected) {
        // The two checks complement each other: the log shows what was sent and in which order,
        // and the memory shows where it landed and that nothing else moved.
        EXPECT_EQ(describe(station.log()), describe(expected));
        Nibbles want = before;
        for (const auto &t : expected) {
            // Reads change nothing, and a write with another constant is not taken to store its
            // values as nibbles. The remaining writes are applied in order, so a later one wins
            // where two overlap.
            if (t.kind != Kind::write || t.constant != ENC_NIBBLE_WRITE) continue;
            for (size_t i = 0; i < t.values.size(); ++i)
                want[static_cast<size_t>(t.address) + i] = t.values[i];
        }
        Nibbles have = station.nibbles(0, checked_nibbles);
        int reported = 0;
        // At most eight differing nibbles are reported, otherwise a write to a wrong place could
        // flood the output with up to 1792 failures.
        for (int a = 0; a < checked_nibbles && reported < 8; ++a) {
            if (have[static_cast<size_t>(a)] == want[static_cast<size_t>(a)]) continue;
            ADD_FAILURE() << std::hex << "nibble 0x" << a << " holds "
                          << int(have[static_cast<size_t>(a)]) << ", expected "
                          << int(want[static_cast<size_t>(a)]);
            ++reported;
        }
    }

    Nibbles before;
};

using MaintenanceDeathTest = MaintenanceTest;

// ---------------------------------------------------------------------------
// Minimum/maximum resets

// One record restart: its value writes, then its time.
struct Record {
    // Pressure has two value writes, absolute and relative, that share one time; the other
    // quantities have one.
    std::vector<Served> values;
    int time;
};

// One quantity with everything a reset of it should read and write. The length of current_bytes
// also serves as the expected length of the read, so it must match what the library asks for and
// not merely cover the value.
struct MinmaxCase {
    const char *name;
    int (*reset)(station_fd, int);
    int current;
    std::vector<uint8_t> current_bytes;  // what the station holds there
    Record min;
    Record max;
};

// Pressure: absolute 1013.2 in nibbles 0-4 and relative 876.5 in nibbles
// 10-14 of the read; the nibbles around them must not be copied.
const std::vector<uint8_t> pressure_bytes = {0x32, 0x01, 0xA1, 0xBB, 0xCC, 0x65, 0x87, 0xD0};
// Tenths of hPa with the low digit first: 1013.2 is 10132, stored as 2, 3, 1, 0, 1. The relative
// 876.5 is padded to five digits, 08765, and so ends in 0.
const Nibbles abs_nibbles = {2, 3, 1, 0, 1};
const Nibbles rel_nibbles = {5, 6, 7, 8, 0};

// Values are stored low digit first, so the bytes 0x85, 0x52 are the nibbles 5, 8, 2, 5, and these
// go unchanged into the minimum or maximum. Wind is the exception: its reading is scaled before it
// is written.
const std::vector<MinmaxCase> minmax_cases = {
    {"temperature_indoor_reset",
     temperature_indoor_reset,
     0x346,
     {0x85, 0x52},
     {{write(0x34B, {5, 8, 2, 5})}, 0x354},
     {{write(0x350, {5, 8, 2, 5})}, 0x35E}},
    {"temperature_outdoor_reset",
     temperature_outdoor_reset,
     0x373,
     {0x21, 0x43},
     {{write(0x378, {1, 2, 3, 4})}, 0x381},
     {{write(0x37D, {1, 2, 3, 4})}, 0x38B}},
    {"dewpoint_reset",
     dewpoint_reset,
     0x3CE,
     {0x65, 0x37},
     {{write(0x3D3, {5, 6, 7, 3})}, 0x3DC},
     {{write(0x3D8, {5, 6, 7, 3})}, 0x3E6}},
    {"windchill_reset",
     windchill_reset,
     0x3A0,
     {0x09, 0x34},
     {{write(0x3A5, {9, 0, 4, 3})}, 0x3AE},
     {{write(0x3AA, {9, 0, 4, 3})}, 0x3B8}},
    {"humidity_indoor_reset",
     humidity_indoor_reset,
     0x3FB,
     {0x54},
     {{write(0x3FD, {4, 5})}, 0x401},
     {{write(0x3FF, {4, 5})}, 0x40B}},
    {"humidity_outdoor_reset",
     humidity_outdoor_reset,
     0x419,
     {0x78},
     {{write(0x41B, {8, 7})}, 0x41F},
     {{write(0x41D, {8, 7})}, 0x429}},
    {"pressure_reset",
     pressure_reset,
     0x5D8,
     pressure_bytes,
     {{write(0x5F6, abs_nibbles), write(0x600, rel_nibbles)}, 0x61E},
     {{write(0x60A, abs_nibbles), write(0x614, rel_nibbles)}, 0x628}},
    // Speed count 0x123 = 291 tenths of m/s; 291 * 36 = 0x28EC.
    {"wind_reset",
     wind_reset,
     0x527,
     {0x00, 0x23, 0x01},
     {{write(0x4EE, {0xC, 0xE, 0x8, 0x2})}, 0x4F8},
     {{write(0x4F4, {0xC, 0xE, 0x8, 0x2})}, 0x502}},
};

// Bit 1 of the selection stands for the minimum and bit 2 for the maximum. Other bits are ignored:
// 0 and 4 write nothing yet still make both reads and return 1, and 6 restarts the maximum alone.
TEST_F(MaintenanceTest, MinmaxResetsReadBothThenWriteTheSelectedRecordsInOrder) {
    for (const auto &c : minmax_cases) {
        for (int selection : {0, 1, 2, 3, 4, 6}) {
            SCOPED_TRACE(std::string(c.name) + " selection " + std::to_string(selection));
            fill_memory();
            station.set_bytes(c.current, c.current_bytes);
            start();
            EXPECT_EQ(c.reset(ws, selection), 1);
            // Both reads are expected whatever the selection is. The six bytes at 0x23B are the
            // clock's twelve nibbles.
            std::vector<Served> expected = {
                read(c.current, static_cast<int>(c.current_bytes.size())), read(0x23B, 6)};
            // With both bits set the minimum is finished, values and then time, before the maximum
            // is begun.
            for (auto [bit, record] : {std::pair{1, &c.min}, std::pair{2, &c.max}}) {
                if ((selection & bit) == 0) continue;
                expected.insert(expected.end(), record->values.begin(), record->values.end());
                expected.push_back(write(record->time, time_nibbles));
            }
            expect_served(expected);
            // The wind bytes in the table are a valid reading, so not even wind_reset has a reason
            // to pause.
            EXPECT_TRUE(fake_time::sleeps().empty());
        }
    }
}

struct WindCase {
    const char *name;
    std::vector<uint8_t> bytes;  // status, speed low byte, speed high nibble and direction
    // A status set for a while by the emulator, on top of the status byte in the case's own bytes,
    // which stays as it is for every reading.
    int invalid_status;          // readings in a row that see the status set
    int readings;
    int pauses;  // of 10 s, one after every invalid reading
    Nibbles value;
};

// The cases show the rule for a valid reading: the status byte is 0 and the speed is neither 255
// nor 511. A low byte of 0xFF alone does not make it invalid, as 767 is 0x2FF and passes. The
// product is cut to 16 bits: 4095 * 36 = 0x23FDC is stored as 0x3FDC.
const std::vector<WindCase> wind_cases = {
    {"valid", {0x00, 0x23, 0x01}, 0, 1, 0, {0xC, 0xE, 0x8, 0x2}},
    {"direction nibble is not speed", {0x00, 0x23, 0xF1}, 0, 1, 0, {0xC, 0xE, 0x8, 0x2}},
    {"767 is valid", {0x00, 0xFF, 0x02}, 0, 1, 0, {0xC, 0xD, 0xB, 0x6}},                // 27612
    {"4095 keeps the low 16 bits", {0x00, 0xFF, 0x0F}, 0, 1, 0, {0xC, 0xD, 0xF, 0x3}},  // 147420
    {"valid after three invalid", {0x00, 0x23, 0x01}, 3, 4, 3, {0xC, 0xE, 0x8, 0x2}},
    {"valid on the fifteenth", {0x00, 0x23, 0x01}, 14, 15, 14, {0xC, 0xE, 0x8, 0x2}},
    // Fifteen invalid readings: the fifteenth is used as it is.
    {"status set fifteen times", {0x00, 0x23, 0x01}, 15, 15, 15, {0xC, 0xE, 0x8, 0x2}},
    {"status high nibble", {0x10, 0x23, 0x01}, 0, 15, 15, {0xC, 0xE, 0x8, 0x2}},
    {"511 is invalid", {0x00, 0xFF, 0x01}, 0, 15, 15, {0xC, 0xD, 0x7, 0x4}},  // 18396
    {"255 is invalid", {0x00, 0xFF, 0x00}, 0, 15, 15, {0xC, 0xD, 0x3, 0x2}},  // 9180
};

TEST_F(MaintenanceTest, WindResetWaitsOutInvalidReadingsAndWritesTheCountTimes36) {
    for (const auto &c : wind_cases) {
        SCOPED_TRACE(c.name);
        fill_memory();
        station.set_bytes(0x527, c.bytes);
        station.invalid_wind(c.invalid_status);
        start();
        EXPECT_EQ(wind_reset(ws, RESET_MIN), 1);
        // The wind is read again and again, but the clock only once, after the last reading, so
        // the stamped time is not older than the value by the length of the pauses.
        std::vector<Served> expected(static_cast<size_t>(c.readings), read(0x527, 3));
        expected.push_back(read(0x23B, 6));
        expected.push_back(write(0x4EE, c.value));
        expected.push_back(write(0x4F8, time_nibbles));
        expect_served(expected);
        // Ten seconds in microseconds for each pause. The pause also follows the fifteenth invalid
        // reading, although no further reading comes after it.
        EXPECT_EQ(fake_time::sleeps(),
                  std::vector<unsigned long>(static_cast<size_t>(c.pauses), 10000000UL));
    }
}

// After a reset the library's own readings show the current value as the
// restarted extreme, stamped with the clock; the other record keeps its old
// value until it is restarted too.
TEST_F(MaintenanceTest, ReadingsShowTheRestartedRecords) {
    using minmax_reader =
        void (*)(station_fd, int, double *, double *, station_timestamp *, station_timestamp *);
    // The four quantities share these function shapes, so one loop can serve them. The int that
    // the readers take is the unit, and 0 gives degrees Celsius.
    struct TemperatureCase {
        int (*reset)(station_fd, int);
        double (*current)(station_fd, int);
        minmax_reader minmax;
        int address;
    };
    const TemperatureCase temperatures[] = {
        {temperature_indoor_reset, temperature_indoor, temperature_indoor_minmax, 0x346},
        {temperature_outdoor_reset, temperature_outdoor, temperature_outdoor_minmax, 0x373},
        {dewpoint_reset, dewpoint, dewpoint_minmax, 0x3CE},
        {windchill_reset, windchill, windchill_minmax, 0x3A0},
    };
    fill_memory();
    for (const auto &c : temperatures) {
        SCOPED_TRACE(c.address);
        // The digits read 5285, hundredths of a degree counted from -30: 52.85 - 30 = 22.85.
        set_bytes(c.address, {0x85, 0x52});  // 22.85 degrees
        double old_min, old_max, lo, hi;
        station_timestamp old_tmin, old_tmax, tmin, tmax;
        // The old extremes come from memory full of 0xF and mean nothing as weather. They only
        // have to come back unchanged for the record that was not reset.
        c.minmax(ws, 0, &old_min, &old_max, &old_tmin, &old_tmax);
        EXPECT_EQ(c.reset(ws, RESET_MIN), 1);
        c.minmax(ws, 0, &lo, &hi, &tmin, &tmax);
        EXPECT_DOUBLE_EQ(lo, c.current(ws, 0));
        EXPECT_NEAR(lo, 22.85, 1e-9);
        EXPECT_EQ(fields(tmin), clock_time);
        EXPECT_EQ(hi, old_max);
        EXPECT_EQ(fields(tmax), fields(old_tmax));
        EXPECT_EQ(c.reset(ws, RESET_MAX), 1);
        c.minmax(ws, 0, &lo, &hi, &tmin, &tmax);
        EXPECT_DOUBLE_EQ(hi, c.current(ws, 0));
        EXPECT_EQ(fields(tmax), clock_time);
    }

    struct HumidityCase {
        int (*reset)(station_fd, int);
        int (*all)(station_fd, int *, int *, station_timestamp *, station_timestamp *);
        int address;
    };
    const HumidityCase humidities[] = {{humidity_indoor_reset, humidity_indoor_all, 0x3FB},
                                       {humidity_outdoor_reset, humidity_outdoor_all, 0x419}};
    for (const auto &c : humidities) {
        SCOPED_TRACE(c.address);
        set_bytes(c.address, {0x54});
        // Both records in one call here, whereas the temperatures above are restarted one at a
        // time to show that each leaves the other alone.
        EXPECT_EQ(c.reset(ws, RESET_MIN | RESET_MAX), 1);
        int lo, hi;
        station_timestamp tmin, tmax;
        EXPECT_EQ(c.all(ws, &lo, &hi, &tmin, &tmax), 54);
        EXPECT_EQ(lo, 54);
        EXPECT_EQ(hi, 54);
        EXPECT_EQ(fields(tmin), clock_time);
        EXPECT_EQ(fields(tmax), clock_time);
    }

    station.set_bytes(0x5D8, pressure_bytes);
    EXPECT_EQ(pressure_reset(ws, RESET_MIN | RESET_MAX), 1);
    using pressure_reader =
        void (*)(station_fd, double, double *, double *, station_timestamp *, station_timestamp *);
    // One pressure_reset restarts both pairs, so both readers must show it. The factor 1.0 keeps
    // the values in hPa.
    const std::pair<pressure_reader, double> pressures[] = {{abs_pressure_minmax, 1013.2},
                                                            {rel_pressure_minmax, 876.5}};
    for (auto [reader, value] : pressures) {
        double lo, hi;
        station_timestamp tmin, tmax;
        reader(ws, 1.0, &lo, &hi, &tmin, &tmax);
        EXPECT_NEAR(lo, value, 1e-9);
        EXPECT_NEAR(hi, value, 1e-9);
        EXPECT_EQ(fields(tmin), clock_time);
        EXPECT_EQ(fields(tmax), clock_time);
    }

    // Speed 0x123 is 291 tenths, 29.1 m/s. The reset stores 291 * 36 = 10476, which wind_minmax
    // must turn back into 29.1, so the writer and the reader have to agree on 360 counts per m/s.
    set_bytes(0x527, {0x00, 0x23, 0x01});
    EXPECT_EQ(wind_reset(ws, RESET_MIN | RESET_MAX), 1);
    double lo, hi;
    station_timestamp tmin, tmax;
    wind_minmax(ws, 1.0, &lo, &hi, &tmin, &tmax);
    EXPECT_NEAR(lo, 29.1, 1e-9);
    EXPECT_NEAR(hi, 29.1, 1e-9);
    EXPECT_EQ(fields(tmin), clock_time);
    EXPECT_EQ(fields(tmax), clock_time);
}

// ---------------------------------------------------------------------------
// Rain counters and the light

struct RainCase {
    const char *name;
    int (*reset)(station_fd);
    std::vector<Served> served;
};

// The 24-hour sum holds 123.45 mm, the 1-hour sum 2.50 mm.
const std::vector<RainCase> rain_cases = {
    {"rain_total_reset",
     rain_total_reset,
     {read(0x23B, 6), zeros(0x4D1, 7), write(0x4D8, time_nibbles)}},
    {"rain_24h_reset", rain_24h_reset, {zeros(0x446, 48), zeros(0x497, 6)}},
    {"rain_1h_reset", rain_1h_reset, {zeros(0x479, 30), zeros(0x4B4, 6)}},
    {"rain_24h_max_reset",
     rain_24h_max_reset,
     {read(0x497, 3), read(0x23B, 6), write(0x49D, {5, 4, 3, 2, 1, 0}),
      write(0x4A3, time_nibbles)}},
    {"rain_1h_max_reset",
     rain_1h_max_reset,
     {read(0x4B4, 3), read(0x23B, 6), write(0x4BA, {0, 5, 2, 0, 0, 0}),
      write(0x4C0, time_nibbles)}},
};

TEST_F(MaintenanceTest, RainResetsMakeExactlyTheirTransactions) {
    for (const auto &c : rain_cases) {
        SCOPED_TRACE(c.name);
        fill_memory();
        // Both sums are set for every case, so a reset that clears too much shows up. The 1-hour
        // history ends at 0x496, directly before the 24-hour sum, and one nibble too many would
        // wipe that sum's last digit, a 5.
        set_bytes(0x497, {0x45, 0x23, 0x01});
        set_bytes(0x4B4, {0x50, 0x02, 0x00});
        start();
        EXPECT_EQ(c.reset(ws), 1);
        expect_served(c.served);
    }
}

TEST_F(MaintenanceTest, RainReadingsShowTheResets) {
    fill_memory();
    // The reading uses the six digits from 0x4D2 on, while the reset clears seven nibbles from
    // 0x4D1, up to the time at 0x4D8.
    set_bytes(0x4D2, {0x45, 0x23, 0x01});
    station_timestamp t{};
    EXPECT_EQ(rain_total_reset(ws), 1);
    EXPECT_EQ(rain_total_all(ws, 1.0, &t), 0.0);
    EXPECT_EQ(fields(t), clock_time);

    set_bytes(0x497, {0x45, 0x23, 0x01});
    double max = 0;
    // This restarts the maximum from the current sum, so the sum must be set first. The reader
    // returns the sum and hands back the maximum and its time through the pointers.
    EXPECT_EQ(rain_24h_max_reset(ws), 1);
    EXPECT_NEAR(rain_24h_all(ws, 1.0, &max, &t), 123.45, 1e-9);
    EXPECT_NEAR(max, 123.45, 1e-9);
    EXPECT_EQ(fields(t), clock_time);
    EXPECT_EQ(rain_24h_reset(ws), 1);
    EXPECT_EQ(rain_24h_all(ws, 1.0, &max, &t), 0.0);
    EXPECT_NEAR(max, 123.45, 1e-9);  // the maximum stays

    set_bytes(0x4B4, {0x50, 0x02, 0x00});
    EXPECT_EQ(rain_1h_max_reset(ws), 1);
    EXPECT_NEAR(rain_1h_all(ws, 1.0, &max, &t), 2.5, 1e-9);
    EXPECT_NEAR(max, 2.5, 1e-9);
    // Last, because the maximum's reset above takes its value from the sum that this clears.
    EXPECT_EQ(rain_1h_reset(ws), 1);
    EXPECT_EQ(rain_1h(ws, 1.0), 0.0);
}

// On or off is carried by the encoding constant alone; the value nibble is 0 both times. Any
// number but 0 means on, as -7 shows, and the cases alternate so that each call has to change the
// light.
TEST_F(MaintenanceTest, LightSendsTheFlagConstantWithValueZero) {
    const struct {
        int on;
        uint8_t constant;
        bool lit;
    } cases[] = {{1, ENC_FLAG_ON, true},
                 {0, ENC_FLAG_OFF, false},
                 {-7, ENC_FLAG_ON, true},
                 {0, ENC_FLAG_OFF, false}};
    fill_memory();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.on);
        start();
        EXPECT_EQ(light(ws, c.on), 1);
        EXPECT_EQ(describe(station.log()), describe({write(0x016, {0}, c.constant)}));
        EXPECT_EQ(station.light_on(), c.lit);
    }
}

// ---------------------------------------------------------------------------
// A station that stops answering part-way: the process ends with status 1,
// and the station keeps exactly the writes that had succeeded; nothing that
// succeeded is repeated.

TEST_F(MaintenanceDeathTest, StationStoppingPartWayKeepsTheWritesThatSucceeded) {
    const struct {
        const char *name;
        std::function<int(station_fd)> operation;
        // The number of transactions the station still answers, which is also the length of
        // `served`. With 3, the two reads and the minimum's value succeed and the write of its
        // time is the one that fails.
        int answered;
        // Matched against the child's standard error. The ^ requires that nothing is printed
        // before the message, and its name tells whether a read or a write gave up.
        const char *message;
        std::vector<Served> served;
    } cases[] = {
        {"after the minimum value",
         [](station_fd s) { return temperature_indoor_reset(s, 3); },
         3,
         "^write_safe\\(\\) error: ",
         {read(0x346, 2), read(0x23B, 6), write(0x34B, {5, 8, 2, 5})}},
        {"before the clock read",
         [](station_fd s) { return temperature_indoor_reset(s, 3); },
         1,
         "^read_safe\\(\\) error: ",
         {read(0x346, 2)}},
        {"between the 24-hour writes",
         rain_24h_reset,
         1,
         "^write_safe\\(\\) error: ",
         {zeros(0x446, 48)}},
    };
    fake_time::instant_timeouts(true);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fill_memory();
        set_bytes(0x346, {0x85, 0x52});
        start();
        // Set after start(), whose own reset still needs an answer.
        station.stop_answering_after(c.answered);
        // An operation that returned instead of ending the process would reach _exit(0), and
        // status 0 fails the check for 1. _exit also keeps the child from running the parent's
        // exit handlers.
        auto run = [&] {
            c.operation(ws);
            _exit(0);
        };
        EXPECT_EXIT(run(), testing::ExitedWithCode(1), c.message);
        // The operation ran in a child process, but the emulator's log and memory are examined
        // here in the parent, after the child has ended.
        expect_served(c.served);
        // A number too large to be reached, so that the station answers again while the next case
        // prepares its memory.
        station.stop_answering_after(1 << 30);
    }
}

}  // namespace
