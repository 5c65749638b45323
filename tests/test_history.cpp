// The history bookkeeping and records, read from the emulator over a pty.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/station_fixture.h"

namespace {

using emulator::transaction;
using Nibbles = std::vector<uint8_t>;

struct Record {
    double t_in, t_out, pressure;
    int h_in, h_out;
    double rain, speed, dir, dew, chill;
    int next;
};

class HistoryTest : public StationTest {
  protected:
    void SetUp() override {
        StationTest::SetUp();
        config.wind_factor = 1.0;
        config.rain_factor = 1.0;
        config.pressure_factor = 1.0;
        config.temperature_unit = 0;
    }

    Record read_record(int index) {
        Record r{};
        r.next = read_history_record(ws, index, &config, &r.t_in, &r.t_out, &r.pressure, &r.h_in,
                                     &r.h_out, &r.rain, &r.speed, &r.dir, &r.dew, &r.chill);
        return r;
    }

    // Stores a record at slot `index` from its fields: T and P as 20-bit
    // values, outdoor humidity as two digits, rain and wind as 12 bits.
    void store_record(int index, unsigned t, unsigned p, int h_out, unsigned wind = 50) {
        Nibbles n;
        auto put = [&](unsigned v, int count) {
            for (int i = 0; i < count; ++i) n.push_back(static_cast<uint8_t>((v >> (4 * i)) & 0xF));
        };
        put(t, 5);
        put(p, 5);
        put(static_cast<unsigned>(h_out % 10 + 16 * (h_out / 10)), 2);
        put(100, 3);
        put(wind, 3);
        put(6, 1);
        station.set_nibbles(0x6C6 + 19 * index, n);
    }

    config_record config{};
};

// The worked example, at an odd slot so the record starts in the high half
// of a byte.
const std::initializer_list<uint8_t> example = {0xE3, 0x12, 0x45, 0xE5, 0x6D,
                                                0x87, 0x64, 0x20, 0x03, 0x06};

TEST_F(HistoryTest, WorkedExampleInCelsiusAndInOtherUnits) {
    struct Expected {
        double t_in, t_out, pressure, rain, speed, dew, chill;
    };
    const struct {
        const char *name;
        int unit;
        double wind_factor, rain_factor, pressure_factor;
        Expected e;
    } cases[] = {
        {"station units", 0, 1.0, 1.0, 1.0, {21.5, 3.2, 1013.2, 51.8, 5.0, 1.25, -0.93}},
        // Dew point and wind chill come from Celsius and m/s, then convert.
        {"Fahrenheit, km/h, inches, inHg",
         1,
         3.6,
         25.4,
         33.8639,
         {70.7, 37.76, 1013.2 / 33.8639, 51.8 / 25.4, 18.0, 34.25, 30.32}},
    };
    for (const auto &c : cases) {
        // The high half of the last byte belongs to the next slot.
        for (int last : {0x06, 0xF6}) {
            SCOPED_TRACE(std::string(c.name) + " last byte " + std::to_string(last));
            std::vector<uint8_t> bytes(example);
            bytes.back() = static_cast<uint8_t>(last);
            station.set_bytes(0x6C6 + 19 * 7, bytes);
            config.temperature_unit = c.unit;
            config.wind_factor = c.wind_factor;
            config.rain_factor = c.rain_factor;
            config.pressure_factor = c.pressure_factor;
            station.clear_log();
            Record r = read_record(7);
            auto log = station.log();
            ASSERT_EQ(log.size(), 1u);
            EXPECT_EQ(log[0].kind, transaction::Kind::read);
            EXPECT_EQ(log[0].address, 0x6C6 + 19 * 7);
            EXPECT_EQ(log[0].count, 10);
            EXPECT_EQ(r.next, 8);
            EXPECT_NEAR(r.t_in, c.e.t_in, 1e-9);
            EXPECT_NEAR(r.t_out, c.e.t_out, 1e-9);
            EXPECT_NEAR(r.pressure, c.e.pressure, 1e-9);
            EXPECT_EQ(r.h_in, 45);
            EXPECT_EQ(r.h_out, 87);
            EXPECT_NEAR(r.rain, c.e.rain, 1e-9);
            EXPECT_NEAR(r.speed, c.e.speed, 1e-9);
            EXPECT_EQ(r.dir, 135.0);
            EXPECT_NEAR(r.dew, c.e.dew, 0.005);
            EXPECT_NEAR(r.chill, c.e.chill, 0.005);
        }
    }
}

TEST_F(HistoryTest, PressureFoldsBelow1000AboveStored5021) {
    const struct {
        unsigned stored;
        double hpa;
    } cases[] = {{5021, 1502.1}, {5022, 502.2}, {9875, 987.5},
                 {132, 1013.2},  {0, 1000.0},   {9999, 999.9}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        store_record(0, 332515, 450000 + c.stored, 87);
        Record r = read_record(0);
        EXPECT_NEAR(r.pressure, c.hpa, 1e-9);
        EXPECT_EQ(r.h_in, 45);
    }
}

TEST_F(HistoryTest, DerivedValuesFollowTheirThresholds) {
    const struct {
        const char *name;
        unsigned t;  // outdoor tenths above -30 in the thousands of T
        int h_out;
        unsigned wind;
        double dew, chill, tolerance;
    } cases[] = {
        // 1.3 m/s is 4.68 km/h: no wind chill; 1.4 m/s is 5.04 km/h.
        {"wind 13", 332, 87, 13, 1.2504, 3.2, 1e-3},
        {"wind 14", 332, 87, 14, 1.2504, 2.0242, 1e-3},
        // At exactly 0.0 the dew point uses b = 265.5; just above, 237.3.
        {"0.0 C", 300, 50, 0, -10.2452, 0.0, 1e-3},
        {"0.1 C", 301, 50, 0, -9.0646, 0.1, 1e-3},
        {"-5.0 C 80 %", 250, 80, 0, -8.26, -5.0, 0.005},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        store_record(0, c.t * 1000 + 515, 450132, c.h_out, c.wind);
        Record r = read_record(0);
        EXPECT_NEAR(r.dew, c.dew, c.tolerance);
        EXPECT_NEAR(r.chill, c.chill, c.tolerance);
    }
    // No humidity: the logarithm is minus infinity and the dew point not a
    // number, and the record still decodes.
    store_record(0, 332515, 450132, 0);
    Record r = read_record(0);
    EXPECT_TRUE(std::isnan(r.dew));
    EXPECT_NEAR(r.t_out, 3.2, 1e-9);
}

TEST_F(HistoryTest, AnyIndexReadsItsSlotAddressAndReturnsTheNextSlotInTheRing) {
    const struct {
        int index;
        int address;  // the low 16 bits of 0x6C6 + 19 * index
        int next;
    } cases[] = {
        {0, 0x6C6, 1},     {173, 0x139D, 174},   {174, 0x13B0, 0},
        {175, 0x13C3, 1},  {-1, 0x6B3, 0},       {-2, 0x6A0, 174},
        {-176, 0xF9B6, 0}, {INT_MAX, 0x6B3, 23}, {INT_MIN, 0x6C6, 153},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.index);
        station.clear_log();
        Record r = read_record(c.index);
        EXPECT_EQ(r.next, c.next);
        auto log = station.log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].address, c.address);
        EXPECT_EQ(log[0].count, 10);
    }
}

// Many records at once: every slot of a ring of varied nibbles decodes as
// read_history_record decodes it, records that straddle two reads included,
// in station units and in others.
TEST_F(HistoryTest, ManyRecordsDecodeAsOneRecordReadDecodes) {
    Nibbles ring(175 * 19);
    unsigned seed = 12345;
    for (uint8_t &n : ring) {
        seed = seed * 1103515245u + 12345u;
        n = static_cast<uint8_t>((seed >> 16) & 0xF);
    }
    station.set_nibbles(0x6C6, ring);
    auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
    for (int unit : {0, 1}) {
        SCOPED_TRACE(unit);
        config.temperature_unit = unit;
        config.wind_factor = unit ? 3.6 : 1.0;
        config.rain_factor = unit ? 25.4 : 1.0;
        config.pressure_factor = unit ? 33.8639 : 1.0;
        history_record records[175];
        EXPECT_EQ(read_history_records(ws, 43, 175, &config, records), 43);
        for (int k = 0; k < 175; ++k) {
            SCOPED_TRACE(k);
            const Record one = read_record((43 + k) % 175);
            const history_record &r = records[k];
            EXPECT_TRUE(same(r.temperature_indoor, one.t_in));
            EXPECT_TRUE(same(r.temperature_outdoor, one.t_out));
            EXPECT_TRUE(same(r.pressure, one.pressure));
            EXPECT_EQ(r.humidity_indoor, one.h_in);
            EXPECT_EQ(r.humidity_outdoor, one.h_out);
            EXPECT_TRUE(same(r.rain, one.rain));
            EXPECT_TRUE(same(r.wind_speed, one.speed));
            EXPECT_TRUE(same(r.wind_direction, one.dir));
            EXPECT_TRUE(same(r.dewpoint, one.dew));
            EXPECT_TRUE(same(r.windchill, one.chill));
        }
    }
}

// The records' nibbles come in reads of 15 bytes, each run of slots up to
// the end of the ring on its own, the last read of a run only as long as
// the run needs.
TEST_F(HistoryTest, ManyRecordsComeInReadsOfFifteenBytes) {
    using Reads = std::vector<std::pair<int, int>>;  // address, bytes
    // Reads of one run of `records` slots from `slot` on.
    auto run = [](int slot, int records) {
        Reads reads;
        const int bytes = (19 * records + 1) / 2;
        for (int done = 0; done < bytes; done += 15)
            reads.emplace_back(0x6C6 + 19 * slot + 2 * done, std::min(15, bytes - done));
        return reads;
    };
    auto concat = [](Reads a, const Reads &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const struct {
        const char *name;
        int first, count;
        Reads reads;
        int next;
    } cases[] = {
        {"one record", 0, 1, {{0x6C6, 10}}, 1},
        {"two records, 38 nibbles", 1, 2, {{0x6D9, 15}, {0x6F7, 4}}, 3},
        {"across the end of the ring", 174, 3, {{0x13B0, 10}, {0x6C6, 15}, {0x6E4, 4}}, 2},
        {"a slot before 0 is one from the end", -1, 1, {{0x13B0, 10}}, 0},
        {"none", 5, 0, {}, 5},
        {"the whole ring", 0, 175, run(0, 175), 0},
        {"more than the ring", 0, 176, run(0, 175), 0},
        {"the whole ring from slot 43", 43, 175, concat(run(43, 132), run(0, 43)), 43},
    };
    ASSERT_EQ(cases[5].reads.size(), 111u);
    EXPECT_EQ(cases[5].reads.back(), (std::pair{0x6C6 + 2 * 1650, 13}));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        history_record records[175];
        station.clear_log();
        EXPECT_EQ(read_history_records(ws, c.first, c.count, &config, records), c.next);
        Reads reads;
        for (const transaction &t : station.log()) {
            EXPECT_EQ(t.kind, transaction::Kind::read);
            reads.emplace_back(t.address, t.count);
        }
        EXPECT_EQ(reads, c.reads);
    }
}

TEST_F(HistoryTest, BookkeepingBlock) {
    const struct {
        const char *name;
        std::vector<uint8_t> bytes;
        int interval, countdown;
        station_timestamp last;
        int latest, records;
    } cases[] = {
        {"example",
         {0x0E, 0x50, 0x01, 0x37, 0x14, 0x21, 0x12, 0x09, 0x2A, 0xAF},
         15,
         22,
         {37, 14, 21, 12, 2009},
         42,
         175},
        // Counts are binary; the time digits are not checked.
        {"all ones",
         std::vector<uint8_t>(10, 0xFF),
         4096,
         4096,
         {165, 165, 165, 165, 2165},
         255,
         255},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        station.set_bytes(0x6B2, c.bytes);
        station.clear_log();
        int interval = 0, countdown = 0, records = 0;
        station_timestamp last{};
        EXPECT_EQ(read_history_info(ws, &interval, &countdown, &last, &records), c.latest);
        EXPECT_EQ(interval, c.interval);
        EXPECT_EQ(countdown, c.countdown);
        EXPECT_EQ(last.minute, c.last.minute);
        EXPECT_EQ(last.hour, c.last.hour);
        EXPECT_EQ(last.day, c.last.day);
        EXPECT_EQ(last.month, c.last.month);
        EXPECT_EQ(last.year, c.last.year);
        EXPECT_EQ(records, c.records);
        auto log = station.log();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0].address, 0x6B2);
        EXPECT_EQ(log[0].count, 10);
    }
}

}  // namespace
