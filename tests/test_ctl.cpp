// nimbulog-ctl as a user runs it: the real program against the station
// emulator over a pty, with a configuration file naming the pty.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "nimbulog/version.h"
#include "tests/support/station_fixture.h"

namespace {

using Nibbles = std::vector<uint8_t>;

// Secrets of the configuration; no output may show them.
const std::vector<std::string> secrets{"wu-secret-7731", "db-secret-4410", "pg-secret-5521",
                                       "mq-secret-9083"};

// n decimal digits of v, the least significant first.
Nibbles digits(long v, int n) {
    Nibbles out;
    for (int i = 0; i < n; ++i, v /= 10) out.push_back(static_cast<uint8_t>(v % 10));
    return out;
}

// The ten nibbles of a recorded time.
Nibbles stamp(int year, int month, int day, int hour, int minute) {
    Nibbles out;
    for (int part : {minute, hour, day, month, year % 100}) {
        Nibbles d = digits(part, 2);
        out.insert(out.end(), d.begin(), d.end());
    }
    return out;
}

// A history record as the station stores it: temperatures in tenths above
// -30 C, pressure in tenths of hPa without its thousands, rain in counter
// steps, wind in tenths of m/s, the direction code.
std::vector<uint8_t> history_record(int t_in, int t_out, int pressure, int h_in, int h_out,
                                    int rain, int wind, int direction) {
    const long t = t_out * 1000L + t_in, p = h_in * 10000L + pressure;
    const long bytes[] = {t & 0xFF,
                          (t >> 8) & 0xFF,
                          ((t >> 16) & 0xF) | ((p & 0xF) << 4),
                          (p >> 4) & 0xFF,
                          (p >> 12) & 0xFF,
                          (h_out / 10) << 4 | (h_out % 10),
                          rain & 0xFF,
                          ((rain >> 8) & 0xF) | ((wind & 0xF) << 4),
                          (wind >> 4) & 0xFF,
                          direction & 0xF};
    std::vector<uint8_t> out;
    for (long b : bytes) out.push_back(static_cast<uint8_t>(b));
    return out;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0, end;
    while ((end = text.find('\n', start)) != std::string::npos) {
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

class Ctl : public ::testing::Test {
  protected:
    void SetUp() override { configure(""); }

    void configure(const std::string &units) {
        dir.write("nimbulog.conf", "SERIAL_DEVICE " + link.slave_path() +
                                       "\nWEATHER_UNDERGROUND_PASSWORD " + secrets[0] +
                                       "\nMYSQL_PASSWORD " + secrets[1] + "\n" + units);
    }

    program_result ctl(std::vector<std::string> args) {
        args.insert(args.begin(), {built_program("nimbulog-ctl"), "-c", dir.file("nimbulog.conf")});
        program_result r = run_program(args);
        for (const auto &secret : secrets) {
            EXPECT_EQ(r.out.find(secret), std::string::npos);
            EXPECT_EQ(r.err.find(secret), std::string::npos);
        }
        return r;
    }

    // What the station served since the last call: "R 346 2" for a read of
    // two bytes, "W 34B 4" for a write of four nibbles, with the encode
    // constant when it is not the nibble write.  The log is read from where
    // the last call stopped: the station logs a write only once the next
    // reset shows that it is over.
    std::vector<std::string> traffic() {
        const auto log = station.log();
        std::vector<std::string> out;
        for (std::size_t i = seen; i < log.size(); ++i) {
            const auto &t = log[i];
            char text[32];
            const char kind = t.kind == emulator::transaction::Kind::read    ? 'R'
                              : t.kind == emulator::transaction::Kind::write ? 'W'
                                                                             : 'A';
            std::snprintf(text, sizeof text, "%c %03X %d", kind, t.address, t.count);
            std::string entry = text;
            if (kind == 'W' && t.encode_constant != ENC_NIBBLE_WRITE) {
                std::snprintf(text, sizeof text, " %02X", t.encode_constant);
                entry += text;
            }
            out.push_back(entry);
        }
        seen = log.size();
        return out;
    }

    void set_bytes(int address, std::vector<uint8_t> bytes) { station.set_bytes(address, bytes); }
    void set_nibbles(int address, Nibbles nibbles) { station.set_nibbles(address, nibbles); }

    // Current readings, as the `now` test and the resets read them.
    void seed_current() {
        set_bytes(0x346, {0x37, 0x51});        // 21.37 C
        set_bytes(0x373, {0x80, 0x26});        // -3.20 C
        set_bytes(0x3CE, {0x50, 0x25});        // -4.50 C
        set_bytes(0x3A0, {0x00, 0x24});        // -6.00 C
        set_bytes(0x3FB, {0x45});              // 45 %
        set_bytes(0x419, {0x87});              // 87 %
        set_bytes(0x527, {0x00, 0xA3, 0x41});  // 41.9 m/s, code 4
        set_bytes(0x4B4, {0x10, 0x00, 0x00});  // 0.10 mm
        set_bytes(0x497, {0x45, 0x23, 0x01});  // 123.45 mm
        set_bytes(0x4D2, {0x00, 0x50, 0x00});  // 50.00 mm
        set_bytes(0x5E2, {0x52, 0x01, 0x01});  // 1015.2 hPa
        set_bytes(0x5D8, {0x32, 0x01, 0x01});  // 1013.2 hPa
        set_bytes(0x5EC, {0x20, 0x00, 0x01});  // correction 2.0 hPa
        set_bytes(0x26B, {0x12});              // Rising, Sunny
    }

    // Recorded extremes: value nibbles and times, each quantity its own.
    void seed_extremes() {
        set_nibbles(0x34B, digits(4820, 4));  // indoor 18.20 .. 24.30
        set_nibbles(0x350, digits(5430, 4));
        set_nibbles(0x354, stamp(2024, 12, 1, 5, 10));
        set_nibbles(0x35E, stamp(2024, 12, 1, 14, 2));
        set_nibbles(0x378, digits(2250, 4));  // outdoor -7.50 .. 4.25
        set_nibbles(0x37D, digits(3425, 4));
        set_nibbles(0x381, stamp(2024, 12, 2, 6, 45));
        set_nibbles(0x38B, stamp(2024, 12, 2, 13, 5));
        set_nibbles(0x3D3, digits(2100, 4));  // dew point -9.00 .. 2.10
        set_nibbles(0x3D8, digits(3210, 4));
        set_nibbles(0x3DC, stamp(2024, 12, 3, 7, 0));
        set_nibbles(0x3E6, stamp(2024, 12, 3, 15, 30));
        set_nibbles(0x3A5, digits(1760, 4));  // wind chill -12.40 .. 3.00
        set_nibbles(0x3AA, digits(3300, 4));
        set_nibbles(0x3AE, stamp(2024, 12, 4, 8, 15));
        set_nibbles(0x3B8, stamp(2024, 12, 4, 16, 20));
        set_nibbles(0x3FD, digits(35, 2));  // indoor humidity 35 .. 52
        set_nibbles(0x3FF, digits(52, 2));
        set_nibbles(0x401, stamp(2024, 12, 5, 9, 1));
        set_nibbles(0x40B, stamp(2024, 12, 5, 17, 2));
        set_nibbles(0x41B, digits(61, 2));  // outdoor humidity 61 .. 98
        set_nibbles(0x41D, digits(98, 2));
        set_nibbles(0x41F, stamp(2024, 12, 6, 10, 3));
        set_nibbles(0x429, stamp(2024, 12, 6, 18, 4));
        set_nibbles(0x4EE, {0x8, 0x1, 0x0, 0x0});  // wind 24/360 .. 4500/360 m/s
        set_nibbles(0x4F4, {0x4, 0x9, 0x1, 0x1});
        set_nibbles(0x4F8, stamp(2024, 12, 7, 11, 5));
        set_nibbles(0x502, stamp(2024, 12, 7, 19, 6));
        set_nibbles(0x5F6, digits(9905, 5));  // absolute 990.5 .. 1030.0 hPa
        set_nibbles(0x60A, digits(10300, 5));
        set_nibbles(0x600, digits(10017, 5));  // relative 1001.7 .. 1041.2 hPa
        set_nibbles(0x614, digits(10412, 5));
        set_nibbles(0x61E, stamp(2024, 12, 8, 12, 7));
        set_nibbles(0x628, stamp(2024, 12, 8, 20, 8));
        set_nibbles(0x4BA, digits(520, 6));  // 1-hour maximum 5.20 mm
        set_nibbles(0x4C0, stamp(2024, 12, 9, 13, 9));
        set_nibbles(0x49D, digits(3175, 6));  // 24-hour maximum 31.75 mm
        set_nibbles(0x4A3, stamp(2024, 12, 10, 21, 10));
        set_nibbles(0x4D8, stamp(2024, 11, 30, 0, 0));  // total last reset
    }

    emulator::station station;
    emulator::pty_link link{station};
    temp_dir dir;
    std::size_t seen = 0;  // log entries traffic() has shown
};

const std::string now_text =
    "temperature_indoor      21.4 C\n"
    "temperature_outdoor     -3.2 C\n"
    "dewpoint                -4.5 C\n"
    "windchill               -6.0 C\n"
    "humidity_indoor         45 %\n"
    "humidity_outdoor        87 %\n"
    "wind_speed              41.9 m/s\n"
    "wind_direction          90.0 deg E\n"
    "rain_1h                 0.1 mm\n"
    "rain_24h                123.5 mm\n"
    "rain_total              50.0 mm\n"
    "pressure_relative       1015.2 hPa\n"
    "pressure_absolute       1013.2 hPa\n"
    "pressure_correction     2.0 hPa\n"
    "tendency                Rising\n"
    "forecast                Sunny\n";

TEST_F(Ctl, NowReadsEveryCurrentValueOnce) {
    seed_current();
    program_result r = ctl({"now"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, now_text);
    EXPECT_EQ(traffic(),
              (std::vector<std::string>{"R 346 2", "R 373 2", "R 3CE 2", "R 3A0 2", "R 3FB 1",
                                        "R 419 1", "R 527 3", "R 4B4 3", "R 497 3", "R 4D2 3",
                                        "R 5E2 3", "R 5D8 3", "R 5EC 3", "R 26B 1"}));
}

TEST_F(Ctl, NowInEveryUnitAndAsJson) {
    struct Case {
        const char *units;
        std::vector<std::string> args;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"TEMPERATURE F\nWIND_SPEED km/h\nRAIN IN\nPRESSURE INHG\n",
         {"now"},
         {"temperature_indoor      70.5 F", "dewpoint                23.9 F",
          "wind_speed              150.8 km/h", "rain_24h                4.86 in",
          "pressure_absolute       29.92 inHg", "pressure_correction     0.06 inHg"}},
        {"WIND_SPEED MPH\n", {"now"}, {"wind_speed              93.7 mph"}},
        // Corrections: the corrected value, and the raw one beside it.
        {"OUTDOOR_TEMPERATURE_OFFSET -0.4\nRAIN_GAIN 1.1\nWIND_DIRECTION_OFFSET 12\n"
         "INDOOR_TEMPERATURE_GAIN 1.0000001\n",
         {"now"},
         {"temperature_outdoor     -3.6 C  (raw -3.2 C)",
          "rain_total              55.0 mm  (raw 50.0 mm)", "wind_direction          90.0 deg E",
          "wind_direction_turned   102.0 deg", "temperature_indoor      21.4 C",
          "humidity_outdoor        87 %"}},
        {"TEMPERATURE F\nOUTDOOR_TEMPERATURE_OFFSET 1\n",
         {"now", "--json"},
         {"  \"temperature_outdoor\": 27.24,", "  \"temperature_outdoor_raw\": 26.24,"}},
        {"",
         {"now", "--json"},
         {"{", "  \"temperature_indoor\": 21.37,", "  \"humidity_outdoor\": 87,",
          "  \"wind_speed\": 41.9,", "  \"wind_direction\": 90,",
          "  \"wind_direction_name\": \"E\",", "  \"rain_24h\": 123.45,",
          "  \"pressure_correction\": 2,", "  \"forecast\": \"Sunny\",",
          "  \"units\": {\"temperature\": \"C\", \"humidity\": \"%\", \"wind_speed\": \"m/s\", "
          "\"wind_direction\": \"deg\", \"rain\": \"mm\", \"pressure\": \"hPa\"}",
          "}"}},
        {"TEMPERATURE F\nWIND_SPEED km/h\nRAIN IN\nPRESSURE INHG\n",
         {"now", "--json"},
         {"  \"temperature_indoor\": 70.466,", "  \"rain_24h\": 4.86023622,",
          "  \"units\": {\"temperature\": \"F\", \"humidity\": \"%\", \"wind_speed\": \"km/h\", "
          "\"wind_direction\": \"deg\", \"rain\": \"in\", \"pressure\": \"inHg\"}"}},
    };
    seed_current();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.units + c.args.back());
        configure(c.units);
        program_result r = ctl(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        const auto lines = lines_of(r.out);
        for (const auto &line : c.lines)
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n"
                                                                                << r.out;
    }
}

const std::string minmax_text =
    "temperature_indoor_min  18.2 C        2024-12-01 05:10\n"
    "temperature_indoor_max  24.3 C        2024-12-01 14:02\n"
    "temperature_outdoor_min -7.5 C        2024-12-02 06:45\n"
    "temperature_outdoor_max 4.2 C         2024-12-02 13:05\n"
    "dewpoint_min            -9.0 C        2024-12-03 07:00\n"
    "dewpoint_max            2.1 C         2024-12-03 15:30\n"
    "windchill_min           -12.4 C       2024-12-04 08:15\n"
    "windchill_max           3.0 C         2024-12-04 16:20\n"
    "humidity_indoor_min     35 %          2024-12-05 09:01\n"
    "humidity_indoor_max     52 %          2024-12-05 17:02\n"
    "humidity_outdoor_min    61 %          2024-12-06 10:03\n"
    "humidity_outdoor_max    98 %          2024-12-06 18:04\n"
    "wind_speed_min          0.1 m/s       2024-12-07 11:05\n"
    "wind_speed_max          12.5 m/s      2024-12-07 19:06\n"
    "pressure_absolute_min   990.5 hPa     2024-12-08 12:07\n"
    "pressure_absolute_max   1030.0 hPa    2024-12-08 20:08\n"
    "pressure_relative_min   1001.7 hPa    2024-12-08 12:07\n"
    "pressure_relative_max   1041.2 hPa    2024-12-08 20:08\n"
    "rain_1h_max             5.2 mm        2024-12-09 13:09\n"
    "rain_24h_max            31.8 mm       2024-12-10 21:10\n"
    "rain_total_last_reset   2024-11-30 00:00\n";

TEST_F(Ctl, MinmaxReadsEveryExtremeWithItsTime) {
    seed_extremes();
    program_result r = ctl({"minmax"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, minmax_text);
    EXPECT_EQ(traffic(),
              (std::vector<std::string>{"R 34B 15", "R 378 15", "R 3D3 15", "R 3A5 15", "R 3FB 13",
                                        "R 419 13", "R 4EE 15", "R 5F6 13", "R 61E 10", "R 600 13",
                                        "R 61E 10", "R 4B4 11", "R 497 11", "R 4D2 8"}));

    r = ctl({"minmax", "--json"});
    const auto lines = lines_of(r.out);
    for (const std::string line :
         {"  \"temperature_outdoor_min\": -7.5,", "  \"rain_24h_max\": 31.75,",
          "  \"temperature_outdoor_min_time\": \"2024-12-02 06:45\",",
          "  \"humidity_indoor_max\": 52,", "  \"pressure_relative_max\": 1041.2,",
          "  \"rain_total_last_reset\": \"2024-11-30 00:00\","})
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
}

TEST_F(Ctl, EachResetWritesWhatItNamesAndTheReadingsShowIt) {
    struct Case {
        std::vector<std::string> args;
        std::string confirmation;
        std::vector<std::string> traffic;
        std::vector<std::string> lines;  // in the `now` and `minmax` output afterwards
    };
    const std::string clock = "2024-12-21 14:32";
    const Case cases[] = {
        {{"temperature_indoor", "min"},
         "temperature_indoor: min reset",
         {"R 346 2", "R 23B 6", "W 34B 4", "W 354 10"},
         {"temperature_indoor_min  21.4 C        " + clock,
          "temperature_indoor_max  24.3 C        2024-12-01 14:02"}},
        {{"temperature_outdoor", "max"},
         "temperature_outdoor: max reset",
         {"R 373 2", "R 23B 6", "W 37D 4", "W 38B 10"},
         {"temperature_outdoor_min -7.5 C        2024-12-02 06:45",
          "temperature_outdoor_max -3.2 C        " + clock}},
        {{"dewpoint"},
         "dewpoint: min and max reset",
         {"R 3CE 2", "R 23B 6", "W 3D3 4", "W 3DC 10", "W 3D8 4", "W 3E6 10"},
         {"dewpoint_min            -4.5 C        " + clock,
          "dewpoint_max            -4.5 C        " + clock}},
        {{"windchill", "both"},
         "windchill: min and max reset",
         {"R 3A0 2", "R 23B 6", "W 3A5 4", "W 3AE 10", "W 3AA 4", "W 3B8 10"},
         {"windchill_min           -6.0 C        " + clock,
          "windchill_max           -6.0 C        " + clock}},
        {{"humidity_indoor", "max"},
         "humidity_indoor: max reset",
         {"R 3FB 1", "R 23B 6", "W 3FF 2", "W 40B 10"},
         {"humidity_indoor_min     35 %          2024-12-05 09:01",
          "humidity_indoor_max     45 %          " + clock}},
        {{"humidity_outdoor", "min"},
         "humidity_outdoor: min reset",
         {"R 419 1", "R 23B 6", "W 41B 2", "W 41F 10"},
         {"humidity_outdoor_min    87 %          " + clock}},
        {{"pressure"},
         "pressure: min and max reset",
         {"R 5D8 8", "R 23B 6", "W 5F6 5", "W 600 5", "W 61E 10", "W 60A 5", "W 614 5", "W 628 10"},
         {"pressure_absolute_min   1013.2 hPa    " + clock,
          "pressure_relative_max   1015.2 hPa    " + clock}},
        {{"wind", "max"},
         "wind: max reset",
         {"R 527 3", "R 23B 6", "W 4F4 4", "W 502 10"},
         {"wind_speed_min          0.1 m/s       2024-12-07 11:05",
          "wind_speed_max          41.9 m/s      " + clock}},
        {{"rain_total"},
         "rain_total: reset",
         {"R 23B 6", "W 4D1 7", "W 4D8 10"},
         {"rain_total              0.0 mm", "rain_total_last_reset   " + clock}},
        {{"rain_24h"},
         "rain_24h: reset",
         {"W 446 48", "W 497 6"},
         {"rain_24h                0.0 mm",
          "rain_24h_max            31.8 mm       2024-12-10 21:10"}},
        {{"rain_1h"},
         "rain_1h: reset",
         {"W 479 30", "W 4B4 6"},
         {"rain_1h                 0.0 mm"}},
        {{"rain_24h_max"},
         "rain_24h_max: reset",
         {"R 497 3", "R 23B 6", "W 49D 6", "W 4A3 10"},
         {"rain_24h                123.5 mm", "rain_24h_max            123.5 mm      " + clock}},
        {{"rain_1h_max"},
         "rain_1h_max: reset",
         {"R 4B4 3", "R 23B 6", "W 4BA 6", "W 4C0 10"},
         {"rain_1h_max             0.1 mm        " + clock}},
    };
    std::tm t{};
    t.tm_year = 124;
    t.tm_mon = 11;
    t.tm_mday = 21;
    t.tm_hour = 14;
    t.tm_min = 32;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.confirmation);
        seed_current();
        seed_extremes();
        station.set_clock(t);
        traffic();
        std::vector<std::string> args{"reset"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        program_result r = ctl(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.confirmation + "\n");
        EXPECT_EQ(traffic(), c.traffic);
        const auto lines = lines_of(ctl({"now"}).out + ctl({"minmax"}).out);
        for (const auto &line : c.lines)
            EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
}

TEST_F(Ctl, LightSwitchesTheBacklight) {
    for (bool on : {true, false}) {
        program_result r = ctl({"light", on ? "on" : "off"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, on ? "light: on\n" : "light: off\n");
        EXPECT_EQ(traffic(), (std::vector<std::string>{on ? "W 016 1 12" : "W 016 1 32"}));
        EXPECT_EQ(station.light_on(), on);
    }
}

TEST_F(Ctl, HistoryWalksTheRingFromTheOldestRecordWithItsTime) {
    // Interval 15, countdown 22, last record 2010-01-01 00:10, latest index 1,
    // 3 records: the oldest is index 174, so the walk wraps round the ring
    // and its times cross midnight and the year.  The station keeps the
    // host's local time, here Central European: UTC is an hour behind.
    setenv("TZ", "Europe/Budapest", 1);
    set_bytes(0x6B2, {0x0E, 0x50, 0x01, 0x10, 0x00, 0x01, 0x01, 0x10, 0x01, 0x03});
    set_bytes(0x6C6, history_record(510, 332, 110, 45, 87, 99, 50, 5));
    set_bytes(0x6D9, history_record(515, 332, 132, 45, 87, 100, 50, 6));
    set_bytes(0x13B0, history_record(500, 332, 9898, 44, 87, 98, 50, 4));
    // The bookkeeping, then the records' nibbles in reads of up to 15 bytes:
    // slot 174 up to the end of the ring, slots 0 and 1 (38 nibbles) from the
    // start of the ring.
    const std::vector<std::string> walk{"R 6B2 10", "R 13B0 10", "R 6C6 15", "R 6E4 4"};

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> traffic;
        std::string out;
    };
    const Case cases[] = {
        {{"info"},
         {"R 6B2 10"},
         "interval_minutes        15\n"
         "countdown_minutes       22\n"
         "last_record_time        2010-01-01 00:10\n"
         "latest_index            1\n"
         "record_count            3\n"},
        {{"info", "--json"},
         {"R 6B2 10"},
         "{\n"
         "  \"interval_minutes\": 15,\n"
         "  \"countdown_minutes\": 22,\n"
         "  \"last_record_time\": \"2010-01-01 00:10\",\n"
         "  \"latest_index\": 1,\n"
         "  \"record_count\": 3,\n"
         "  \"units\": {\"temperature\": \"C\", \"humidity\": \"%\", \"wind_speed\": \"m/s\", "
         "\"wind_direction\": \"deg\", \"rain\": \"mm\", \"pressure\": \"hPa\"}\n"
         "}\n"},
        {{"dump"},
         walk,
         "time              utc                    index  t_in[C]  t_out[C]  dew[C]  chill[C]  "
         "h_in[%]  h_out[%]  p[hPa]"
         "  rain[mm]  wind[m/s]  dir[deg]  compass\n"
         "2009-12-31 23:40  2009-12-31T22:40:00Z     174     20.0       3.2     1.3      -0.9      "
         " 44        87   989.8"
         "      50.8        5.0      90.0        E\n"
         "2009-12-31 23:55  2009-12-31T22:55:00Z       0     21.0       3.2     1.3      -0.9      "
         " 45        87  1011.0"
         "      51.3        5.0     112.5      ESE\n"
         "2010-01-01 00:10  2009-12-31T23:10:00Z       1     21.5       3.2     1.3      -0.9      "
         " 45        87  1013.2"
         "      51.8        5.0     135.0       SE\n"},
        {{"dump", "--csv"},
         walk,
         "time,utc,index,temperature_indoor,temperature_outdoor,dewpoint,windchill,humidity_indoor,"
         "humidity_outdoor,pressure,rain,wind_speed,wind_direction,wind_direction_name\n"
         "2009-12-31 23:40,2009-12-31T22:40:00Z,174,20.0,3.2,1.3,-0.9,44,87,989.8,50.8,5.0,90.0,E\n"
         "2009-12-31 "
         "23:55,2009-12-31T22:55:00Z,0,21.0,3.2,1.3,-0.9,45,87,1011.0,51.3,5.0,112.5,ESE\n"
         "2010-01-01 "
         "00:10,2009-12-31T23:10:00Z,1,21.5,3.2,1.3,-0.9,45,87,1013.2,51.8,5.0,135.0,SE\n"},
        {{"dump", "--json"},
         walk,
         "{\n"
         "  \"interval_minutes\": 15,\n"
         "  \"records\": [\n"
         "    {\"time\": \"2009-12-31 23:40\", \"utc\": \"2009-12-31T22:40:00Z\", \"index\": 174, "
         "\"temperature_indoor\": 20, "
         "\"temperature_outdoor\": 3.2, \"dewpoint\": 1.250366317, \"windchill\": -0.9316508506, "
         "\"humidity_indoor\": 44, \"humidity_outdoor\": 87, \"pressure\": 989.8, \"rain\": "
         "50.764, "
         "\"wind_speed\": 5, \"wind_direction\": 90, \"wind_direction_name\": \"E\"},\n"
         "    {\"time\": \"2009-12-31 23:55\", \"utc\": \"2009-12-31T22:55:00Z\", \"index\": 0, "
         "\"temperature_indoor\": 21, "
         "\"temperature_outdoor\": 3.2, \"dewpoint\": 1.250366317, \"windchill\": -0.9316508506, "
         "\"humidity_indoor\": 45, \"humidity_outdoor\": 87, \"pressure\": 1011, \"rain\": "
         "51.282, "
         "\"wind_speed\": 5, \"wind_direction\": 112.5, \"wind_direction_name\": \"ESE\"},\n"
         "    {\"time\": \"2010-01-01 00:10\", \"utc\": \"2009-12-31T23:10:00Z\", \"index\": 1, "
         "\"temperature_indoor\": 21.5, "
         "\"temperature_outdoor\": 3.2, \"dewpoint\": 1.250366317, \"windchill\": -0.9316508506, "
         "\"humidity_indoor\": 45, \"humidity_outdoor\": 87, \"pressure\": 1013.2, \"rain\": "
         "51.8, "
         "\"wind_speed\": 5, \"wind_direction\": 135, \"wind_direction_name\": \"SE\"}\n"
         "  ],\n"
         "  \"units\": {\"temperature\": \"C\", \"humidity\": \"%\", \"wind_speed\": \"m/s\", "
         "\"wind_direction\": \"deg\", \"rain\": \"mm\", \"pressure\": \"hPa\"}\n"
         "}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args{"history"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        program_result r = ctl(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(traffic(), c.traffic);
    }
}

TEST_F(Ctl, UsageErrorsLeaveTheStationAlone) {
    const std::vector<std::vector<std::string>> cases{
        {},
        {"status"},
        {"now", "extra"},
        {"now", "--csv"},
        {"now", "--verbose"},
        {"minmax", "outdoor"},
        {"reset"},
        {"reset", "humidity"},
        {"reset", "temperature_indoor", "all"},
        {"reset", "temperature_indoor", "min", "max"},
        {"reset", "rain_total", "min"},
        {"reset", "wind", "--json"},
        {"light"},
        {"light", "dim"},
        {"light", "on", "off"},
        {"history"},
        {"history", "list"},
        {"history", "info", "--csv"},
        {"history", "dump", "--csv", "--json"},
        {"history", "dump", "all"},
        {"now", "-c"},
        {"config", "extra"},
        {"config", "--csv"},
    };
    for (const auto &args : cases) {
        std::string shown;
        for (const auto &a : args) shown += a + " ";
        SCOPED_TRACE(shown);
        program_result r = ctl(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("\nusage: nimbulog-ctl [-c FILE] "), std::string::npos) << r.err;
        EXPECT_TRUE(station.log().empty());
        EXPECT_EQ(station.resets_seen(), 0);
    }

    program_result help = ctl({"reset", "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *word : {"now",
                             "minmax",
                             "reset",
                             "light on|off",
                             "history info",
                             "history dump",
                             "--json",
                             "--csv",
                             "-c FILE",
                             "temperature_indoor",
                             "temperature_outdoor",
                             "dewpoint",
                             "windchill",
                             "humidity_indoor",
                             "humidity_outdoor",
                             "pressure",
                             "wind",
                             "rain_total",
                             "rain_24h_max",
                             "rain_1h_max",
                             "min|max|both",
                             "config [--json]"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word;
    EXPECT_TRUE(station.log().empty());
}

TEST_F(Ctl, StationThatDoesNotAnswerIsGivenUpWithinSecondsNamingTheDevice) {
    // Someone waits for a command: a line where nothing answers the reset
    // (silent, or streaming bytes of another device) ends it with status 1
    // after a few resets, not after the logger's six minutes.  The program
    // is killed after 10 s, which shows as another status.
    const std::string expected = "nimbulog-ctl: no station answers on " + link.slave_path() +
                                 "; check that the station has power and is connected, the "
                                 "cable, and SERIAL_DEVICE in the configuration\n";
    station.set_silent(true);
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"now"}, std::vector<std::string>{"light", "on"}}) {
        SCOPED_TRACE(args[0]);
        std::vector<std::string> argv{built_program("nimbulog-ctl"), "-c",
                                      dir.file("nimbulog.conf")};
        argv.insert(argv.end(), args.begin(), args.end());
        const program_result r = run_program(argv, "", 10);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, expected);
    }
    link.stream_forever(0xFF);
    const program_result r = ctl({"now"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, expected);
    EXPECT_TRUE(station.log().empty());
}

// Help in every spelling, and the release, without a configuration or a
// station.
TEST(CtlCommandLine, HelpAndVersion) {
    for (const std::vector<std::string> &words : std::vector<std::vector<std::string>>{
             {"help"}, {"-h"}, {"--help"}, {"upload", "-h"}, {"help", "upload"}}) {
        SCOPED_TRACE(words[0]);
        std::vector<std::string> argv{built_program("nimbulog-ctl")};
        argv.insert(argv.end(), words.begin(), words.end());
        const program_result r = run_program(argv);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("Usage: nimbulog-ctl [-c FILE] COMMAND", 0), 0u) << r.out;
        for (const char *word : {"-h, --help", "--version", "--dry-run", "upload wu|cwop"})
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
        EXPECT_EQ(r.err, "");
    }
    const program_result version = run_program({built_program("nimbulog-ctl"), "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("nimbulog-ctl ") + NIMBULOG_VERSION + "\n");
    EXPECT_EQ(version.err, "");
}

TEST_F(Ctl, LockedLineIsReported) {
    const station_fd held = open_weatherstation(link.slave_path().c_str());
    program_result r = ctl({"now"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "nimbulog-ctl: " + link.slave_path() +
                         " is locked by another program; if the logger is running, stop it for "
                         "station commands\n");
    close_weatherstation(held);
}

// A file named with -c is the only one read: nimbulog.conf in the working
// directory names the station, and is never used in its place.
TEST_F(Ctl, ANamedConfigurationThatCannotBeReadIsAUsageError) {
    const std::string fifo = dir.file("fifo.conf"), directory = dir.file("directory.conf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    const std::pair<std::string, std::string> files[] = {
        {dir.file("missing.conf"), "does not exist"},
        {fifo, "is a FIFO, not a regular file"},
        {directory, "is a directory, not a regular file"},
        {"/dev/zero", "is a device, not a regular file"},
    };
    for (const auto &[path, why] : files) {
        for (const char *command : {"now", "upload", "config"}) {
            SCOPED_TRACE(path + " " + command);
            std::vector<std::string> args{built_program("nimbulog-ctl"), "-c", path, command};
            if (std::string(command) == "upload") args.push_back("wu");
            const program_result r = run_program(args, dir.path(), 10);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, "nimbulog-ctl: cannot read the configuration file " + path + ": " +
                                 why + "\n");
        }
    }
    EXPECT_TRUE(station.log().empty());
    EXPECT_EQ(station.resets_seen(), 0);
}

TEST_F(Ctl, AValueTooLongForItsSettingEndsEveryCommand) {
    const std::string path = dir.file("nimbulog.conf");
    dir.write("nimbulog.conf", "# the station\nSERIAL_DEVICE " + link.slave_path() +
                                   std::string(100, 'x') + "\nWEATHER_UNDERGROUND_PASSWORD " +
                                   secrets[0] + "\n");
    const std::string error = path + ":2: SERIAL_DEVICE value is longer than 99 characters\n";
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"now"}, {"light", "on"}, {"upload", "wu"}}) {
        SCOPED_TRACE(args.front());
        const program_result r = ctl(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, error);
    }
    const program_result r = ctl({"config"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("settings: none: the file is refused\nerrors:\n  " + error),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(station.log().empty());
    EXPECT_EQ(station.resets_seen(), 0);
}

// The warnings section of `config`'s text output, one entry a line.
std::vector<std::string> warnings_of(const std::string &out) {
    const std::size_t start = out.find("\nwarnings:\n");
    if (start == std::string::npos) return {};
    std::vector<std::string> lines = lines_of(out.substr(start + 12));
    for (std::string &line : lines) line.erase(0, line.find_first_not_of(' '));
    return lines;
}

class CtlConfig : public Ctl {
  protected:
    // A file that warns of nothing: the pty as the device, the station's own
    // upload identities, and secrets in every kind of password.
    std::vector<std::string> clean_lines() const {
        return {"# the station",
                "SERIAL_DEVICE " + link.slave_path(),
                "CITIZEN_WEATHER_ID DW1234",
                "WEATHER_UNDERGROUND_ID IXYZ12",
                "WEATHER_UNDERGROUND_PASSWORD " + secrets[0],
                "MYSQL_PASSWORD " + secrets[1],
                "PGSQL_CONNECT dbname='w'password='" + secrets[2] + "'user='x'",
                "MQTT_PASSWORD " + secrets[3],
                "WIND_SPEED km/h"};
    }

    program_result check(const std::vector<std::string> &lines,
                         std::vector<std::string> args = {"config"}) {
        std::string text;
        for (const std::string &line : lines) text += line + "\n";
        dir.write("nimbulog.conf", text);
        return ctl(args);
    }
};

TEST_F(CtlConfig, ACleanFileShowsEverySettingMaskedAndNoWarning) {
    program_result r = check(clean_lines());
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = lines_of(r.out);
    for (const std::string &line :
         {"file: " + dir.file("nimbulog.conf"), std::string("settings:"),
          "  SERIAL_DEVICE                 " + link.slave_path(),
          std::string("  CITIZEN_WEATHER_LATITUDE      5540.12N  (built-in)"),
          std::string("  APRS_SERVER                   cwop.aprs.net 23  (built-in)"),
          std::string("  WEATHER_UNDERGROUND_PASSWORD  ********"),
          std::string("  MYSQL_PASSWORD                ********"),
          std::string("  PGSQL_CONNECT                 dbname='w'password='********'user='x'"),
          std::string("  MQTT_PASSWORD                 ********"),
          std::string("  WIND_SPEED                    km/h"),
          std::string("  MQTT_HOST                     (empty)  (built-in)"),
          std::string("no warnings")})
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n"
                                                                            << r.out;

    r = check(clean_lines(), {"config", "--json"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::vector<std::string> json = lines_of(r.out);
    for (const std::string &line :
         {std::string("{"), "  \"file\": \"" + dir.file("nimbulog.conf") + "\",",
          std::string("  \"settings\": {"), "    \"SERIAL_DEVICE\": \"" + link.slave_path() + "\",",
          std::string("    \"APRS_SERVER\": [\"cwop.aprs.net 23\", \"rotate.aprs.net 23\"],"),
          std::string("    \"WEATHER_UNDERGROUND_PASSWORD\": \"********\","),
          std::string("    \"MQTT_DISCOVERY\": \"homeassistant\","),
          std::string("    \"STATION_ALTITUDE\": \"0\","),
          std::string("    \"DEGREE_DAY_BASE\": \"18.3\","),
          std::string("    \"OUTDOOR_TEMPERATURE_OFFSET\": \"0\","),
          std::string("    \"QC_PRESSURE_STEP\": \"2\","),
          std::string("    \"UPLOAD_CA_FILE\": \"\""), std::string("  },"),
          std::string("  \"errors\": [],"), std::string("  \"warnings\": []"), std::string("}")})
        EXPECT_NE(std::find(json.begin(), json.end(), line), json.end()) << line << "\n" << r.out;
    EXPECT_TRUE(station.log().empty());
    EXPECT_EQ(station.resets_seen(), 0);
}

TEST_F(CtlConfig, ListsCorrectionsAndLimitsInEffectAndWarnsOfThoseTheLoggerRefuses) {
    std::vector<std::string> lines = clean_lines();
    for (const char *line :
         {"OUTDOOR_TEMPERATURE_OFFSET -0.4", "RAIN_GAIN 1.05", "QC_PRESSURE_MIN 900",
          "OUTDOOR_TEMPERATURE_GAIN 0", "QC_HUMIDITY_MAX -3", "WIND_SPEED_GAIN x1.1"})
        lines.push_back(line);
    const program_result r = check(lines);
    EXPECT_EQ(r.status, 1) << r.out;
    const std::vector<std::string> shown = lines_of(r.out);
    const std::string file = dir.file("nimbulog.conf");
    for (const std::string &line :
         {std::string("  OUTDOOR_TEMPERATURE_OFFSET    -0.4"),
          std::string("  RAIN_GAIN                     1.05"),
          std::string("  QC_PRESSURE_MIN               900"),
          std::string("  OUTDOOR_TEMPERATURE_GAIN      1  (built-in)"),
          std::string("  QC_TEMPERATURE_STEP           3  (built-in)"), std::string("warnings:"),
          "  " + file +
              ":13: OUTDOOR_TEMPERATURE_GAIN \"0\" is not above 0; the logger does not "
              "start with it",
          "  " + file +
              ":14: QC_HUMIDITY_MAX \"-3\" is not from 0 to 100; the logger does not "
              "start with it",
          "  " + file +
              ":15: WIND_SPEED_GAIN \"x1.1\" is not a number; the logger does not start "
              "with it"})
        EXPECT_NE(std::find(shown.begin(), shown.end(), line), shown.end()) << line << "\n"
                                                                            << r.out;
}

TEST_F(CtlConfig, APasswordInsideAConnectionStringIsMasked) {
    const std::string secret = secrets[2];
    const std::pair<std::string, std::string> cases[] = {
        {"dbname='w'password='" + secret + "'user='x'", "dbname='w'password='********'user='x'"},
        {"password=" + secret, "password=********"},
        {"PASSWORD=" + secret, "PASSWORD=********"},
        {"password='it\\'s" + secret + "'user='x'", "password='********'user='x'"},
        {"postgresql://nimbulog:" + secret + "@db.lan/weather",
         "postgresql://nimbulog:********@db.lan/weather"},
        {"postgresql://db.lan/weather?user=x&password=" + secret,
         "postgresql://db.lan/weather?user=x&password=********"},
        {"postgresql://db.lan:5432/weather", "postgresql://db.lan:5432/weather"},
    };
    for (const auto &[value, shown] : cases) {
        SCOPED_TRACE(value);
        std::vector<std::string> lines = clean_lines();
        lines[6] = "PGSQL_CONNECT " + value;
        const program_result r = check(lines);
        EXPECT_EQ(r.status, 0) << r.out;
        const std::vector<std::string> out = lines_of(r.out);
        const std::string expected = "  PGSQL_CONNECT                 " + shown;
        EXPECT_NE(std::find(out.begin(), out.end(), expected), out.end()) << r.out;
    }
    // libpq's blank-separated form is refused, and its words are not shown.
    std::vector<std::string> lines = clean_lines();
    lines[6] = "PGSQL_CONNECT host=db password=" + secret;
    const program_result r = check(lines);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("PGSQL_CONNECT holds blanks"), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << r.out;
}

// What `config` says when the file leaves SERIAL_DEVICE at its default.
const std::string not_set_advice =
    "set it to the station's serial device (a name under /dev/serial/by-id stays the same when "
    "a USB adapter comes back); the logger's service starts once it names a device that exists";

TEST_F(CtlConfig, EachFaultIsOneWarningAndStatusOne) {
    const std::string path = dir.file("nimbulog.conf");
    const std::string missing = dir.file("ttyUSB7");
    dir.write("plain-file", "");
    struct fault {
        const char *what;
        std::size_t replaced;  // the line of the clean file replaced, or none
        std::string line;      // empty: the line is dropped
        std::string warning;
    };
    const std::size_t none = SIZE_MAX;
    const fault faults[] = {
        {"unknown key", none, "SERIAL_DEVIC /dev/ttyUSB1",
         path + ":10: \"SERIAL_DEVIC\" is not a key; did you mean SERIAL_DEVICE? The line is "
                "passed over"},
        {"key in the wrong case", none, "Temperature F",
         path + ":10: \"Temperature\" is not a key: keys are written in upper case, as "
                "TEMPERATURE; the line is passed over"},
        {"unit word not listed", 8, "WIND_SPEED kmh",
         path + ":9: WIND_SPEED \"kmh\" is not one of m/s, km/h, MPH (written exactly so); the "
                "line is passed over"},
        {"value in quotes", none, "MQTT_TOPIC \"weather\"",
         path + ":10: MQTT_TOPIC value is in quotes; the quotes are taken as part of the value"},
        {"device that does not exist", 1, "SERIAL_DEVICE " + missing,
         "SERIAL_DEVICE " + missing +
             " does not exist; check the cable or adapter, and SERIAL_DEVICE (the names in "
             "/dev/serial/by-id stay the same across restarts)"},
        {"device that is no serial line", 1, "SERIAL_DEVICE " + dir.file("plain-file"),
         "SERIAL_DEVICE " + dir.file("plain-file") + " is not a serial line"},
        {"device left at the built-in", 1, "#SERIAL_DEVICE " + link.slave_path(),
         "SERIAL_DEVICE is not set in " + path + ": " + not_set_advice},
        {"placeholder CWOP identity", 2, "",
         "CITIZEN_WEATHER_ID CW0000 is the built-in placeholder; upload cwop refuses it until the "
         "station's own is set"},
        {"placeholder WU identity", 3, "",
         "WEATHER_UNDERGROUND_ID WUID is the built-in placeholder; upload wu refuses it until the "
         "station's own is set"},
        {"placeholder WU password", 4, "",
         "WEATHER_UNDERGROUND_PASSWORD is the built-in placeholder; upload wu refuses it until "
         "the station's own is set"},
    };
    for (const fault &f : faults) {
        SCOPED_TRACE(f.what);
        std::vector<std::string> lines = clean_lines();
        if (f.replaced == none)
            lines.push_back(f.line);
        else if (f.line.empty())
            lines.erase(lines.begin() + static_cast<long>(f.replaced));
        else
            lines[f.replaced] = f.line;
        const program_result r = check(lines);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(warnings_of(r.out), std::vector<std::string>{f.warning}) << r.out;
        EXPECT_EQ(r.out.find("no warnings"), std::string::npos);
        EXPECT_EQ(r.out.find("RgStoneFox"), std::string::npos);
    }

    std::vector<std::string> lines = clean_lines();
    lines.push_back("SERIAL_DEVIC /dev/ttyUSB1");
    const program_result r = check(lines, {"config", "--json"});
    EXPECT_EQ(r.status, 1);
    const std::vector<std::string> json = lines_of(r.out);
    const std::string entry = "    {\"file\": \"" + path +
                              "\", \"line\": 10, \"key\": \"SERIAL_DEVIC\", \"problem\": "
                              "\"unknown_key\", \"message\": \"\\\"SERIAL_DEVIC\\\" is not a key; "
                              "did you mean SERIAL_DEVICE? The line is passed over\"}";
    const auto at = std::find(json.begin(), json.end(), "  \"warnings\": [");
    ASSERT_NE(at, json.end()) << r.out;
    ASSERT_GE(json.end() - at, 4) << r.out;
    EXPECT_EQ(at[1], entry);
    EXPECT_EQ(at[2], "  ]");
    EXPECT_EQ(at[3], "}");
    EXPECT_TRUE(station.log().empty());
}

// `config device`, the logger service's condition: status 0 only when the
// file names SERIAL_DEVICE and the device is a serial line there, so a fresh
// installation's service waits instead of failing over and over.
TEST_F(CtlConfig, DeviceConditionHoldsOnlyForTheConfiguredDevice) {
    const std::string path = dir.file("nimbulog.conf");
    dir.write("plain-file", "");
    struct condition {
        const char *what;
        std::string line;  // the file's SERIAL_DEVICE line
        int status;
        std::string out;
    };
    const condition conditions[] = {
        {"the pty, blank-separated", "SERIAL_DEVICE " + link.slave_path(), 0,
         "SERIAL_DEVICE " + link.slave_path() + " is there\n"},
        {"the pty, after '=' and indented", "  SERIAL_DEVICE=" + link.slave_path(), 0,
         "SERIAL_DEVICE " + link.slave_path() + " is there\n"},
        {"commented out", "# SERIAL_DEVICE " + link.slave_path(), 1,
         "SERIAL_DEVICE is not set in " + path + ": " + not_set_advice + "\n"},
        {"a longer key", "SERIAL_DEVICES " + link.slave_path(), 1,
         "SERIAL_DEVICE is not set in " + path + ": " + not_set_advice + "\n"},
        {"a device that is not there", "SERIAL_DEVICE " + dir.file("ttyUSB7"), 1,
         "SERIAL_DEVICE " + dir.file("ttyUSB7") +
             " does not exist; check the cable or adapter, and SERIAL_DEVICE (the names in "
             "/dev/serial/by-id stay the same across restarts)\n"},
        {"a plain file", "SERIAL_DEVICE " + dir.file("plain-file"), 1,
         "SERIAL_DEVICE " + dir.file("plain-file") + " is not a serial line\n"},
    };
    for (const condition &c : conditions) {
        SCOPED_TRACE(c.what);
        const program_result r =
            check({"# the station", c.line, "WIND_SPEED km/h"}, {"config", "device"});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_EQ(check({"WIND_SPEED km/h"}, {"config", "device", "--json"}).status, 2);
    EXPECT_EQ(check({"WIND_SPEED km/h"}, {"config", "device", "now"}).status, 2);
    EXPECT_TRUE(station.log().empty());
}

}  // namespace
