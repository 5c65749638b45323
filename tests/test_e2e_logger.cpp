// The real logger program against the emulator on a pty: one full cycle
// with the real 60-second wind window, its five files in the output
// directory of its configuration and nothing else there, and the order in
// which it read the station.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "emulator/pty_link.h"
#include "emulator/station.h"
#include "nimbulog/version.h"
#include "rw2300/output_files.h"
#include "tests/support/golden.h"
#include "tests/support/station_fixture.h"
#include "timekeeping/timekeeping.h"

namespace {

namespace fs = std::filesystem;
using emulator::transaction;
using namespace std::chrono_literals;

// The logger's five files.
const std::vector<std::string> names(output_files::names.begin(), output_files::names.end());

// Starts `program` in `directory` with its output going to `output`, with
// `environment` (NAME, VALUE) set on top of the test's own.
pid_t spawn(const std::string &program, const std::string &directory, const std::string &output,
            const std::vector<std::pair<std::string, std::string>> &environment = {}) {
    pid_t pid = fork();
    if (pid == 0) {
        for (const auto &[name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        int in = open("/dev/null", O_RDONLY);
        int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || chdir(directory.c_str()) != 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

TEST(EndToEndLoggerTest, RefusesACorrectionOrLimitItCannotUseWithFileLineAndKey) {
    temp_dir work;
    work.write("nimbulog.conf",
               "SERIAL_DEVICE /nonexistent/tty\nOUTDOOR_TEMPERATURE_GAIN 0\n"
               "OUTDOOR_TEMPERATURE_OFFSET -0.4\nQC_HUMIDITY_MIN -5\nRAIN_GAIN lots\n");
    const program_result r = run_program({built_program("nimbulog")}, work.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "nimbulog: nimbulog.conf:2: OUTDOOR_TEMPERATURE_GAIN \"0\" is not above 0; the "
              "logger does not "
              "start with it\n"
              "nimbulog: nimbulog.conf:4: QC_HUMIDITY_MIN \"-5\" is not from 0 to 100; the logger "
              "does not "
              "start with it\n"
              "nimbulog: nimbulog.conf:5: RAIN_GAIN \"lots\" is not a number; the logger does not "
              "start with "
              "it\n")
        << "refused before the line is opened";
}

TEST(EndToEndLoggerTest, OneFullCycleAgainstTheEmulator) {
    emulator::station station;
    ASSERT_TRUE(load_station_seed(station)) << "no station seed";
    emulator::pty_link link(station);
    temp_dir work;
    const std::string out = work.file("out");
    ASSERT_TRUE(fs::create_directory(out));
    // Without the archive the logger does exactly what it did before there
    // was one: the same reads, the same files.
    work.write("nimbulog.conf", "SERIAL_DEVICE " + link.slave_path() + "\nOUTPUT_DIRECTORY " + out +
                                    "\nARCHIVE_DATABASE none\n");

    const auto started = std::chrono::steady_clock::now();
    const pid_t pid = spawn(built_program("nimbulog"), work.path(), work.file("output"));
    ASSERT_GT(pid, 0);
    // upload.dat comes last, and every file is put in place whole.
    bool written = false, ended = false;
    int status = 0;
    while (std::chrono::steady_clock::now() - started < 150s) {
        if (fs::exists(out + "/upload.dat")) {
            written = true;
            break;
        }
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    if (!ended) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
    ASSERT_FALSE(ended) << "the logger ended: " << work.read("output");
    ASSERT_TRUE(written) << "no output files after " << elapsed.count() << " s";
    EXPECT_GE(elapsed.count(), 59.0) << "the wind window lasts a minute";
    // The start line is all it says while all is well.
    EXPECT_EQ(work.read("output"), std::string("nimbulog: version ") + NIMBULOG_VERSION +
                                       " started: configuration nimbulog.conf, device " +
                                       link.slave_path() + ", output directory " + out + "\n");

    // Its files are in its own directory, and nothing else is: the start
    // line above names that directory as the one it writes.
    std::vector<std::string> written_names;
    for (const auto &entry : fs::directory_iterator(out))
        written_names.push_back(entry.path().filename().string());
    std::sort(written_names.begin(), written_names.end());
    std::vector<std::string> expected_names = names;
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(written_names, expected_names);
    for (const std::string &name : names)
        EXPECT_EQ(read_file(out + "/" + name), read_file(golden_dir() / name)) << name;

    // Wind samples back to back, the sweep, then the next window's samples.
    // The logger was stopped wherever it was: an exchange it had only begun
    // is not a read.
    std::vector<transaction> log = station.log();
    if (!log.empty() && log.back().kind == transaction::Kind::address_only) log.pop_back();
    std::vector<std::pair<int, int>> reads;
    for (const transaction &t : log) {
        EXPECT_EQ(t.kind, transaction::Kind::read);
        reads.emplace_back(t.address, t.count);
    }
    std::size_t samples = 0;
    while (samples < reads.size() && reads[samples] == std::pair{0x527, 3}) ++samples;
    EXPECT_GT(samples, 60u) << "samples are taken back to back";
    const std::vector<std::pair<int, int>> sweep{{0x346, 2},  {0x3FB, 13}, {0x5E2, 3},
                                                 {0x5D8, 3},  {0x373, 2},  {0x419, 13},
                                                 {0x4B4, 11}, {0x497, 11}, {0x4D2, 8}};
    ASSERT_GE(reads.size(), samples + sweep.size());
    EXPECT_EQ(std::vector(reads.begin() + static_cast<long>(samples),
                          reads.begin() + static_cast<long>(samples + sweep.size())),
              sweep);
    for (std::size_t i = samples + sweep.size(); i < reads.size(); ++i)
        EXPECT_EQ(reads[i], (std::pair{0x527, 3})) << "read " << i;
}

// The logger whose host clock is set back, under a clock preloaded in
// place of the C library's (tests/support/clock_shim.cpp): both clocks run
// fast, and the wall clock alone steps back once.  Its windows are measured
// on the monotonic clock, so the cycles go on at their pace; the rows the
// archive passes over until the wall clock is past its newest row again are
// reported once as that starts and once, counted, as it ends.
class EndToEndClockTest : public ::testing::TestWithParam<int> {};

// Starts the logger in `directory` with the preloaded clock.
pid_t spawn_with_clock(const std::string &directory, const std::string &output,
                       const std::string &clock) {
    // Under AddressSanitizer the shim comes before its runtime: allowed.
    const char *asan = std::getenv("ASAN_OPTIONS");
    return spawn(built_program("nimbulog"), directory, output,
                 {{"LD_PRELOAD", CLOCK_SHIM},
                  {"NIMBULOG_TEST_CLOCK", clock},
                  {"ASAN_OPTIONS",
                   (asan ? std::string(asan) + ":" : std::string()) + "verify_asan_link_order=0"}});
}

TEST_P(EndToEndClockTest, TheRealLoggerWithItsClockSetBack) {
    const int step = GetParam();
    emulator::station station;
    ASSERT_TRUE(load_station_seed(station)) << "no station seed";
    // An empty history ring: no catch-up to wait for.
    station.set_nibble(station_map::history_info + 18, 0);
    station.set_nibble(station_map::history_info + 19, 0);
    emulator::pty_link link(station);
    temp_dir work;
    const std::string out = work.file("out");
    ASSERT_TRUE(fs::create_directory(out));
    const std::string archive_path = work.file("archive.sdb");
    work.write("nimbulog.conf", "SERIAL_DEVICE " + link.slave_path() + "\nOUTPUT_DIRECTORY " + out +
                                    "\nARCHIVE_DATABASE " + archive_path + "\n");
    // A thousand times as fast: a window in 0.06 s; the clock set back
    // after a few cycles.
    const pid_t pid =
        spawn_with_clock(work.path(), work.file("output"), "1000 1000:" + std::to_string(-step));
    ASSERT_GT(pid, 0);
    const auto started = std::chrono::steady_clock::now();
    std::string said;
    int status = 0;
    bool ended = false;
    while (std::chrono::steady_clock::now() - started < 90s) {
        said = work.read("output");
        if (said.find("storing rows again") != std::string::npos) break;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            ended = true;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    if (!ended) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
    }
    said = work.read("output");
    if (said.find("ASan runtime does not come first") != std::string::npos)
        GTEST_SKIP() << "the preloaded clock cannot run with this sanitizer runtime";
    ASSERT_FALSE(ended) << said;

    auto count = [&](const std::string &part) {
        std::size_t n = 0;
        for (std::size_t at = said.find(part); at != std::string::npos;
             at = said.find(part, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("passing over rows not newer than its newest row"), 1u) << said;
    ASSERT_EQ(count("storing rows again from the row of"), 1u) << said;
    const std::size_t semicolon = said.find("; ", said.find("storing rows again"));
    const long passed = std::strtol(said.c_str() + semicolon + 2, nullptr, 10);

    // The first row passed over and the first stored again, as the reports
    // name them.
    auto time_after = [&](const std::string &part) {
        const std::size_t at = said.find(part) + part.size();
        return timekeeping::parse_time(said.substr(at, said.find_first_of(" ;", at) - at));
    };
    const std::optional<timekeeping::parsed_time> first_passed =
        time_after("not newer than its newest row, from the row of ");
    const std::optional<timekeeping::parsed_time> stored_again =
        time_after("storing rows again from the row of ");
    ASSERT_TRUE(first_passed && stored_again) << said;

    // Rows in order, at the cycles' pace (the median spacing of the rows).
    const std::vector<archive::row> rows = archive::reader(archive_path).range(0, archive::LATEST);
    ASSERT_GE(rows.size(), 5u);
    std::vector<archive::unix_time> gaps;
    std::optional<archive::unix_time> newest_before;  // the newest row when the clock stepped
    for (std::size_t i = 1; i < rows.size(); ++i) {
        gaps.push_back(rows[i].date_time - rows[i - 1].date_time);
        ASSERT_GT(gaps.back(), 0) << "row " << i << " out of order";
        if (rows[i].date_time == stored_again->at) newest_before = rows[i - 1].date_time;
    }
    ASSERT_TRUE(newest_before) << said;
    std::sort(gaps.begin(), gaps.end());
    const archive::unix_time cycle = gaps[gaps.size() / 2];
    EXPECT_GE(cycle, 60) << "a window lasts a minute";
    EXPECT_LE(cycle, step / 6) << "many cycles in the time set back";
    // The window in which the clock stepped ended on time, not once the
    // clock had caught up again: its row is a set-back step behind the
    // newest one, give or take a cycle.
    EXPECT_LE(std::abs(*newest_before - step - first_passed->at), 2 * cycle) << said;
    // The cycles went on at their pace meanwhile (on a loaded machine a
    // cycle of the fast clock may take some seconds longer).
    EXPECT_NEAR(static_cast<double>(passed * cycle), step, step / 4.0) << said;
}

INSTANTIATE_TEST_SUITE_P(SetBack, EndToEndClockTest, ::testing::Values(1800, 3600),
                         [](const auto &param_info) {
                             return std::to_string(param_info.param / 60) + "Minutes";
                         });

}  // namespace
