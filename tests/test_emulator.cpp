// The emulator program and its weather, as the other tests and the demo use
// them: a program that announces its line and serves reads on it, and a
// weather model whose memory decodes to plausible, consistent readings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "emulator/weather.h"
#include "nimbulog/version.h"
#include "tests/support/station_fixture.h"

namespace {

namespace map = station_map;
using emulator::weather_model;

// ---------------------------------------------------------------------------
// The program

// nimbulog-emulator started with `args`; the first line of its output is
// the path of its line.
class RunningEmulator {
  public:
    // Returns as soon as the child is forked, so the program may still be starting. A caller has
    // to wait for first_line() before it opens the line or sends a signal the program should
    // handle.
    explicit RunningEmulator(const std::vector<std::string> &args) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> argv{built_program("nimbulog-emulator")};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            // execv wants a null-terminated array of mutable pointers. They point into the strings
            // of argv, which stay in place until execv replaces the process.
            std::vector<char *> a;
            for (const auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
            a.push_back(nullptr);
            execv(a[0], a.data());
            // Reached only when execv fails. _exit skips the exit handlers and stdio buffers
            // copied from the test process, which would otherwise run or be flushed a second time.
            _exit(127);
        }
        // While the parent held its own copy of the write end, a program that died early would
        // never give end of file, and first_line() would wait out its whole time.
        close(out[1]);
        out_ = out[0];
    }
    ~RunningEmulator() {
        // stop() sets pid_ to -1, so a program the test has already stopped is not signalled
        // again. SIGKILL cannot be caught or ignored, so the wait inside stop() comes to an end.
        if (pid_ > 0) stop(SIGKILL);
        close(out_);
    }

    // The first line the program printed, without its end; empty when none
    // came within the time allowed.
    std::string first_line(int timeout_seconds = 30) {
        std::string line;
        std::time_t deadline = std::time(nullptr) + timeout_seconds;
        char c = 0;
        while (std::time(nullptr) < deadline) {
            // Waits at most one second per round, so a silent program still lets the loop look at
            // the deadline.
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
            // One byte at a time, so nothing after the newline is taken from the pipe. End of file
            // leaves the loop, and a line cut off before its newline is dropped and comes back as
            // empty.
            if (read(out_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return {};
    }

    // Sends `signal` and waits: the exit status, or -1 when it did not exit.
    int stop(int signal = SIGTERM) {
        kill(pid_, signal);
        int status = 0;
        waitpid(pid_, &status, 0);
        // The child has been reaped and the system may reuse its number, so it must not be
        // signalled again.
        pid_ = -1;
        // A program that dies of the signal instead of handling it did not exit and gives -1. A
        // result of 0 therefore shows that it caught the signal and ended by itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    // Positive while a child is still to be waited for; -1 before the fork and after stop().
    pid_t pid_ = -1;
    int out_ = -1;
};

TEST(EmulatorProgram, ServesReadsOnItsLineAndExitsCleanlyOnASignal) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        RunningEmulator program({"--seed", "7"});
        std::string path = program.first_line();
        // rfind with position 0 can match only at the start, so this is a prefix test. It also
        // fails on the empty string that first_line() gives on a timeout.
        ASSERT_EQ(path.rfind("/dev/", 0), 0u) << "printed: " << path;

        station_fd ws = open_weatherstation(path.c_str());
        unsigned char data[map::wind_current_bytes] = {}, command[READ_COMMAND_BYTES] = {};
        ASSERT_EQ(read_safe(ws, map::wind_current, map::wind_current_bytes, data, command),
                  map::wind_current_bytes);
        EXPECT_EQ(data[0], 0) << "wind status must read valid";
        double indoor = temperature_indoor(ws, 0);
        EXPECT_GE(indoor, 18.0);
        EXPECT_LE(indoor, 24.0);
        close_weatherstation(ws);
        EXPECT_EQ(program.stop(signal), 0);
    }
}

TEST(EmulatorProgram, CommandLineErrorsGiveUsageAndStatusTwo) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // Status 2 stands for a command line that cannot be accepted, 1 for a well-formed one whose
    // image cannot be loaded, and 0 for a request for help.
    const Case cases[] = {
        {{"--bogus"}, 2},       {{"stray"}, 2},        {{"--seed"}, 2},
        {{"--seed", "abc"}, 2}, {{"--seed", "-1"}, 2}, {{"--load"}, 2},
        {{"--save"}, 2},        {{"--help"}, 0},       {{"--load", "/nonexistent/image"}, 1},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{built_program("nimbulog-emulator")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        program_result r = run_program(argv, "", 30);
        EXPECT_EQ(r.status, c.status);
        // Usage that was asked for goes to standard output, usage after an error to standard
        // error.
        const std::string &usage = c.status == 0 ? r.out : r.err;
        if (c.status != 1) {
            EXPECT_EQ(usage.rfind("usage: nimbulog-emulator", 0), 0u) << usage;
        }
        if (c.status == 2) {
            // Whoever starts the program takes its first line of output for a path, so an error
            // message there would be opened as a device.
            EXPECT_TRUE(r.out.empty()) << "no line may be announced";
        }
    }
}

TEST(EmulatorProgram, HelpExplainsEveryOptionAndVersionNamesTheRelease) {
    for (const char *word : {"--help", "-h"}) {
        SCOPED_TRACE(word);
        const program_result r = run_program({built_program("nimbulog-emulator"), word}, "", 30);
        EXPECT_EQ(r.status, 0);
        // The fragments include the spacing between an option and its text, so realigning the
        // help's columns means changing them too.
        for (const char *text :
             {"usage: nimbulog-emulator", "--line-rate  pace every byte", "--load FILE  start from",
              "--save FILE  save", "--seed N     seed", "--version    the release", "SERIAL_DEVICE",
              "nimbulog-ctl -c emulator.conf now"})
            EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
    }
    const program_result version =
        run_program({built_program("nimbulog-emulator"), "--version"}, "", 30);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, std::string("nimbulog-emulator ") + NIMBULOG_VERSION + "\n");
}

// A file that cannot be opened gives an empty vector, which the size checks in the caller catch.
// The braces pick the iterator-range constructor, since these iterators do not convert to bytes.
std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A saved image carries the station on: loaded under another seed, the
// history ring and the rain total's reset time are those of the first run,
// not a fresh fill of the second seed.
TEST(EmulatorProgram, SavedImageLoadsBack) {
    temp_dir dir;
    {
        // Waiting for the announced line keeps the signal from arriving during startup. stop()
        // returns after the process has ended, so the image is complete when the second run loads
        // it.
        RunningEmulator first({"--seed", "1", "--save", dir.file("a.img")});
        ASSERT_FALSE(first.first_line().empty());
        ASSERT_EQ(first.stop(), 0);
    }
    {
        RunningEmulator second(
            {"--seed", "2", "--load", dir.file("a.img"), "--save", dir.file("b.img")});
        ASSERT_FALSE(second.first_line().empty());
        ASSERT_EQ(second.stop(), 0);
    }
    std::vector<uint8_t> a_image = read_file(dir.file("a.img"));
    std::vector<uint8_t> b_image = read_file(dir.file("b.img"));
    ASSERT_EQ(a_image.size(), 32768u);
    ASSERT_EQ(b_image.size(), 32768u);
    emulator::station a, b, fresh;
    a.load_image(a_image);
    b.load_image(b_image);
    // The control for the comparison below: a station filled from the second run's seed without
    // loading an image. If its ring equalled the first run's, the match between a and b would
    // prove nothing.
    weather_model(2).start(fresh, 1749906300, true);

    const int count_at = map::history_info + 18;
    // The record count takes two nibbles, the low one first: 15 and 2 give 15 + 16 * 2 = 47.
    int records = a.nibble(count_at) + 16 * a.nibble(count_at + 1);
    ASSERT_GT(records, 0);
    EXPECT_EQ(b.nibbles(count_at, 2), a.nibbles(count_at, 2));
    // Only the filled part of the ring is compared, from its first record up to the count.
    int ring = map::history_record_nibbles * records;
    EXPECT_EQ(b.nibbles(map::history_records, ring), a.nibbles(map::history_records, ring));
    EXPECT_NE(fresh.nibbles(map::history_records, ring), a.nibbles(map::history_records, ring));
    EXPECT_EQ(b.nibbles(map::rain_total.time, TIMESTAMP_NIBBLES),
              a.nibbles(map::rain_total.time, TIMESTAMP_NIBBLES));
}

// ---------------------------------------------------------------------------
// The weather model, read through the library's decoders

constexpr std::time_t start_wall = 1749906300;  // 2025-06-14 13:05 UTC

// The model writes its weather into station, and the tests read it back through ws with the
// library's decoders, so a check against model.current() covers both the encoding and the
// decoding.
class WeatherTest : public StationTest {
  protected:
    void SetUp() override {
        StationTest::SetUp();
        std::tm clock{};
        gmtime_r(&start_wall, &clock);
        station.set_clock(clock);  // stopped: times of records are fixed
        model.start(station, start_wall, true);
    }
    // Seconds count from the start, not from the last call: advance_to(3600) and then
    // advance_to(7200) move the model two hours in all. The wall time drops the fraction.
    void advance_to(double seconds) {
        model.update(station, seconds, start_wall + static_cast<std::time_t>(seconds));
    }
    int history_count() {
        int interval, countdown, records;
        station_timestamp last;
        read_history_info(ws, &interval, &countdown, &last, &records);
        return records;
    }

    // The fixed seed makes each run see the same weather. Checks such as rain within five days
    // hold for this seed and may need another look if it changes.
    weather_model model{1};
};

// Both bounds are included. A failure is reported at these lines, not at the caller's, so the text
// has to name the value.
void expect_between(double value, double low, double high, const char *what) {
    EXPECT_GE(value, low) << what;
    EXPECT_LE(value, high) << what;
}

// Every three hours of a day: the current values, their extremes and the
// derived values decode in range and agree with each other and the model.
TEST_F(WeatherTest, ReadingsDecodeInRangeAndAgreeWithTheirExtremes) {
    // Both start beyond the range allowed below, so the first reading replaces them.
    double outdoor_low = 100, outdoor_high = -100;
    for (int hour = 0; hour <= 24; hour += 3) {
        SCOPED_TRACE("hour " + std::to_string(hour));
        advance_to(hour * 3600.0);
        const emulator::weather_state &w = model.current();
        double in = temperature_indoor(ws, 0), out = temperature_outdoor(ws, 0);
        expect_between(in, 18.0, 24.0, "indoor");
        expect_between(out, -15.0, 40.0, "outdoor");
        // The live temperature is stored in steps of 0.01 degrees, so rounding moves it by at most
        // 0.005; the 1e-9 is for floating-point error.
        EXPECT_NEAR(out, w.outdoor_c, 0.005 + 1e-9);
        // Neither dew point nor wind chill should exceed the air temperature. One step of 0.01 is
        // allowed because the values are rounded separately.
        EXPECT_LE(dewpoint(ws, 0), out + 0.01);
        EXPECT_LE(windchill(ws, 0), out + 0.01);
        outdoor_low = std::min(outdoor_low, out);
        outdoor_high = std::max(outdoor_high, out);

        double low, high;
        station_timestamp t_low, t_high;
        temperature_outdoor_minmax(ws, 0, &low, &high, &t_low, &t_high);
        EXPECT_LE(low, out);
        EXPECT_GE(high, out);
        EXPECT_EQ(t_high.year, 2025);
        EXPECT_EQ(t_high.month, 6);

        int h_low, h_high;
        int h_out = humidity_outdoor_all(ws, &h_low, &h_high, &t_low, &t_high);
        EXPECT_EQ(h_out, w.humidity_out);
        expect_between(h_out, 15, 100, "outdoor humidity");
        expect_between(humidity_indoor(ws), 25, 70, "indoor humidity");
        EXPECT_LE(h_low, h_out);
        EXPECT_GE(h_high, h_out);

        double direction = -1;
        double speed = wind_current(ws, 1.0, &direction);
        expect_between(speed, 0.0, 40.0, "wind");
        EXPECT_NEAR(speed, w.wind_tenths / 10.0, 1e-9);
        // The model's direction is a sector number of 22.5 degrees each, so sector 4 reads as 90.
        EXPECT_DOUBLE_EQ(direction, w.direction * 22.5);
        EXPECT_GE(wind_minmax(ws, 1.0, nullptr, nullptr, nullptr, nullptr), speed - 1e-9);

        double abs = abs_pressure(ws, 1.0), rel = rel_pressure(ws, 1.0);
        expect_between(abs, 950.0, 1050.0, "absolute pressure");
        EXPECT_NEAR(rel - abs, emulator::PRESSURE_CORRECTION_HPA, 1e-6);
        EXPECT_NEAR(pressure_correction(ws, 1.0), emulator::PRESSURE_CORRECTION_HPA, 1e-6);
        abs_pressure_minmax(ws, 1.0, &low, &high, &t_low, &t_high);
        EXPECT_LE(low, abs);
        EXPECT_GE(high, abs);

        double one_hour = rain_1h(ws, 1.0), day = rain_24h(ws, 1.0);
        EXPECT_GE(one_hour, 0.0);
        EXPECT_LE(one_hour, day);
        EXPECT_GE(rain_total(ws, 1.0), 100.0);

        char tendency[OUTLOOK_WORD_SIZE], forecast[OUTLOOK_WORD_SIZE];
        tendency_forecast(ws, tendency, forecast);
        EXPECT_TRUE(std::string("Steady Rising Falling").find(tendency) != std::string::npos)
            << tendency;
        EXPECT_TRUE(std::string("Rainy Cloudy Sunny").find(forecast) != std::string::npos)
            << forecast;
    }
    // Weather that stood still could pass every range check above; the swing shows that the
    // updates really change it.
    EXPECT_GT(outdoor_high - outdoor_low, 3.0) << "outdoors should swing over the day";
}

// The ring starts with a seeded fill, gains a record every interval of model
// time, and stops counting at 175 while its latest index wraps.
TEST_F(WeatherTest, HistoryRingFillsAtItsInterval) {
    int interval = 0, countdown = 0, initial = 0;
    station_timestamp last{};
    int latest = read_history_info(ws, &interval, &countdown, &last, &initial);
    EXPECT_EQ(interval, 15);
    expect_between(countdown, 1, 15, "countdown");
    ASSERT_GE(initial, 24);
    ASSERT_LE(initial, 48);
    // The index counts from zero: after a fill of 30 records the latest is 29.
    EXPECT_EQ(latest, initial - 1);
    EXPECT_EQ(last.year, 2025);

    // Six hours on, to the minute of the 24th new record (the first falls due
    // one minute after start).
    advance_to((6 * 60 - 14) * 60.0);
    // Records fall due at minutes 1, 16, 31 and so on. The 24th comes at 1 + 23 * 15 = 346, which
    // is the 6 * 60 - 14 advanced to above.
    EXPECT_EQ(history_count(), initial + 24);

    config_record config{};
    // Factors of 1 leave the decoded values in the station's own units, so they compare directly
    // with the model's.
    config.wind_factor = config.rain_factor = config.pressure_factor = 1.0;
    int records = 0;
    latest = read_history_info(ws, &interval, &countdown, &last, &records);
    // The fill holds at most 48 records, so the index is at most 71 here and has not wrapped.
    EXPECT_EQ(latest, initial + 23);
    double t_in, t_out, pressure, rain, speed, direction, dew, chill;
    int h_in, h_out;
    EXPECT_EQ(read_history_record(ws, latest, &config, &t_in, &t_out, &pressure, &h_in, &h_out,
                                  &rain, &speed, &direction, &dew, &chill),
              latest + 1);
    // Written this minute: everything but the gust is the current weather.
    const emulator::weather_state &w = model.current();
    // History keeps temperatures in tenths, so the rounding allowance is 0.05 instead of the 0.005
    // of the live reading.
    EXPECT_NEAR(t_in, w.indoor_c, 0.05 + 1e-9);
    EXPECT_NEAR(t_out, w.outdoor_c, 0.05 + 1e-9);
    EXPECT_NEAR(pressure, w.abs_hpa, 1e-9);
    EXPECT_EQ(h_in, w.humidity_in);
    EXPECT_EQ(h_out, w.humidity_out);
    EXPECT_NEAR(rain, rain_total(ws, 1.0), 0.518) << "the total in steps of 0.518 mm";
    expect_between(speed, 0.0, 40.0, "recorded wind");

    advance_to(3 * 86400.0);
    latest = read_history_info(ws, &interval, &countdown, &last, &records);
    EXPECT_EQ(records, map::history_ring_size);
    // Three days add 3 * 96 = 288 records. With a fill of 30 the latest index is (30 + 288 - 1) %
    // 175 = 142.
    EXPECT_EQ(latest, (initial + 3 * 96 - 1) % map::history_ring_size);
}

// Rain falls now and then; a 1-hour counter cleared by the host stays
// cleared while the 24-hour sum goes on.
TEST_F(WeatherTest, RainFillsTheCountersAndAHostResetHolds) {
    double total_before = rain_total(ws, 1.0);
    // Time moves on by a minute per round, so the loop stops within a minute of the first rain,
    // and a dry model ends it after five days.
    double seconds = 0;
    while (model.current().rain_1h == 0 && seconds < 5 * 86400.0) advance_to(seconds += 60);
    ASSERT_GT(model.current().rain_1h, 0) << "no rain in five days";
    EXPECT_GT(rain_total(ws, 1.0), total_before);
    EXPECT_NEAR(rain_1h(ws, 1.0), static_cast<double>(model.current().rain_1h) / 100.0, 1e-9);

    double day_before = rain_24h(ws, 1.0);
    rain_1h_reset(ws);
    // The model has to run once more after the reset. Read straight away, the zero would show only
    // the host's own write, not that the next update leaves it alone.
    advance_to(seconds + 1);
    EXPECT_EQ(rain_1h(ws, 1.0), 0.0);
    EXPECT_GE(rain_24h(ws, 1.0), day_before);

    double max;
    station_timestamp when;
    rain_24h_all(ws, 1.0, &max, &when);
    EXPECT_GE(max, day_before);
}

// The same seed and the same moments give the same memory; another seed
// gives other weather.
TEST(weather_model, IsDeterministicForItsSeed) {
    // Each call builds its own station and model, so nothing carries over between runs, and the
    // whole memory image is compared, not just selected readings.
    auto run = [](std::uint64_t seed) {
        emulator::station s;
        std::tm clock{};
        gmtime_r(&start_wall, &clock);
        s.set_clock(clock);
        weather_model m(seed);
        m.start(s, start_wall, true);
        m.update(s, 7200.5, start_wall + 7200);
        return s.image();
    };
    EXPECT_EQ(run(5), run(5));
    EXPECT_NE(run(5), run(6));
}

}  // namespace
