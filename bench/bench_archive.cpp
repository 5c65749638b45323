// The archive's costs on this machine:
//
//   BM_CycleStore       one cycle's store through the logger's writer into a
//                       database on disk, as the logger makes it every minute;
//                       counters p50_ms, p99_ms (the target is p99 under 5 ms)
//                       and rss_growth_kb over the second half of the run,
//                       once SQLite's page cache (2 MB at most) has filled:
//                       flat, as the queue and the statement are made once
//   BM_ExportYear/csv   `nimbulog-ctl archive export` of a year of minute rows
//   BM_ExportYear/json  (525,600) to /dev/null, as a user runs it; counter
//   BM_ExportYear/text  rows_per_second
//   BM_MigrateYear      the first open by a writer of a year of minute rows
//                       made before the derived columns: the columns added
//                       and every row filled, once; counter rows_per_second
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "archive/archive.h"

namespace {

namespace fs = std::filesystem;

constexpr archive::unix_time year_start = 1735689600;  // 2025-01-01 00:00 UTC
constexpr std::size_t year_rows = 525600;

// A row with every column filled, as a cycle with wind makes it.
archive::row cycle_row(archive::unix_time t) {
    const double phase = static_cast<double>(t % 86400) / 86400.0 * 6.283185307179586;
    archive::row r;
    r.date_time = t;
    r.barometer = 1013.2 + std::sin(phase);
    r.pressure = r.barometer.value() - 25.6;
    r.in_temp = 21.37;
    r.out_temp = 5.0 + 4.0 * std::sin(phase);
    r.in_humidity = 45;
    r.out_humidity = 87;
    r.wind_speed = 3.1333333333333333;
    r.wind_gust = 7.1;
    r.wind_dir = 247.5;
    r.rain = 0.0;
    r.rain_rate = 0.0;
    r.dewpoint = 3.2;
    r.windchill = 2.1;
    r.wind_samples = 240;
    r.rain_total = 845.6;
    return r;
}

std::string temporary_directory() {
    char name[] = "/tmp/nimbulog-bench-archive-XXXXXX";
    return mkdtemp(name) ? name : "";
}

long resident_kb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_CycleStore(benchmark::State &state) {
    const std::string dir = temporary_directory();
    archive::writer w(dir + "/archive.sdb");
    archive::unix_time t = year_start;
    w.store(cycle_row(t));
    std::vector<double> ms;
    ms.reserve(1 << 16);
    long rss_half = 0;
    const std::size_t half = static_cast<std::size_t>(state.max_iterations / 2);
    for (auto _ : state) {
        if (ms.size() == half) rss_half = resident_kb();
        t += 60;
        const archive::row r = cycle_row(t);
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(w.store(r));
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        ms.push_back(took.count());
    }
    const long rss_after = resident_kb();
    std::sort(ms.begin(), ms.end());
    auto quantile = [&](double q) {
        return ms.empty()
                   ? 0.0
                   : ms[std::min(ms.size() - 1,
                                 static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
    };
    state.counters["p50_ms"] = quantile(0.50);
    state.counters["p99_ms"] = quantile(0.99);
    state.counters["max_ms"] = ms.empty() ? 0.0 : ms.back();
    state.counters["rss_growth_kb"] = static_cast<double>(rss_after - rss_half);
    if (w.failing()) state.SkipWithError("the writer failed");
    fs::remove_all(dir);
}
BENCHMARK(BM_CycleStore)->Iterations(40000)->Unit(benchmark::kMicrosecond);

// A temporary directory removed when the program ends.
struct scratch {
    std::string dir;
    ~scratch() {
        if (!dir.empty()) fs::remove_all(dir);
    }
};

// A year of minute rows, made once for the export benchmarks.
const std::string &year_archive() {
    static const scratch made{[] {
        const std::string d = temporary_directory();
        archive::writer w(d + "/archive.sdb");
        for (std::size_t i = 0; i < year_rows; ++i) {
            w.add(cycle_row(year_start + static_cast<archive::unix_time>(i) * 60));
            if (w.waiting() == archive::QUEUE_ROWS) w.flush();
        }
        w.flush();
        std::ofstream(d + "/nimbulog.conf") << "ARCHIVE_DATABASE " << d << "/archive.sdb\n"
                                            << "TEMPERATURE F\nWIND_SPEED MPH\n";
        return d;
    }()};
    return made.dir;
}

// Runs nimbulog-ctl with its output to /dev/null; its exit status.
int run_ctl(const std::vector<std::string> &words) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::vector<char *> argv;
        for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_ExportYear(benchmark::State &state, const char *format) {
    const std::string &dir = year_archive();
    std::vector<std::string> words{NIMBULOG_BINARY_DIR "/nimbulog-ctl", "-c",
                                   dir + "/nimbulog.conf", "archive", "export"};
    if (*format) words.emplace_back(format);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (run_ctl(words) != 0) state.SkipWithError("nimbulog-ctl failed");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["rows_per_second"] =
        static_cast<double>(year_rows) * static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK_CAPTURE(BM_ExportYear, csv, "--csv")->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExportYear, json, "--json")->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExportYear, text, "")->Iterations(2)->Unit(benchmark::kMillisecond);

// A year of minute rows in the table as it was before the derived columns.
void make_old_year(const std::string &path) {
    sqlite3 *db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; CREATE TABLE archive (dateTime INTEGER NOT NULL UNIQUE "
                 "PRIMARY KEY, usUnits INTEGER NOT NULL, interval INTEGER NOT NULL, barometer "
                 "REAL, pressure REAL, inTemp REAL, outTemp REAL, inHumidity REAL, outHumidity "
                 "REAL, windSpeed REAL, windGust REAL, windDir REAL, rain REAL, rainRate REAL, "
                 "dewpoint REAL, windchill REAL, windSamples REAL, rainTotal REAL); BEGIN",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO archive (dateTime, usUnits, interval, barometer, outTemp, "
                       "outHumidity, windSpeed, dewpoint, windchill) VALUES (?, 17, 1, ?, ?, 87, "
                       "3.1, 3.2, 2.1)",
                       -1, &insert, nullptr);
    for (std::size_t i = 0; i < year_rows; ++i) {
        const archive::row r = cycle_row(year_start + static_cast<archive::unix_time>(i) * 60);
        sqlite3_bind_int64(insert, 1, r.date_time);
        sqlite3_bind_double(insert, 2, *r.barometer);
        sqlite3_bind_double(insert, 3, *r.out_temp);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
}

void BM_MigrateYear(benchmark::State &state) {
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const scratch made{temporary_directory()};
        const std::string path = made.dir + "/archive.sdb";
        make_old_year(path);
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        archive::writer w(path);
        if (!w.newest()) state.SkipWithError("the archive did not open");
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["rows_per_second"] =
        static_cast<double>(year_rows) * static_cast<double>(state.iterations()) / seconds;
}
BENCHMARK(BM_MigrateYear)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
