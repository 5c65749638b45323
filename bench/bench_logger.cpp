// The logger's cycle against the emulator at the station's real line rate:
// how close the wind window comes to the number of samples the line allows,
// and how much of one core a cycle takes.
//
// Counters:
//   samples          wind samples taken in one window
//   share_of_bound   samples / (window seconds * 240 bytes/s / 16 bytes per
//                    wind read); the target is at least 0.95
//   cpu_share        CPU time of the logging thread over the cycle's wall
//                    time (window, sweep and files); the target is under 0.01
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/logger.h"
#include "emulator/pty_link.h"
#include "emulator/station.h"
#include "linux2300/linux2300.h"

namespace {

// Shorter than the product's minute, to keep the run short; the rates are
// the same.
constexpr std::time_t bench_window_seconds = 10;
// One wind read on the line: the reset byte and its answer, four address
// bytes and the count byte with their acknowledgements, three data bytes
// and the checksum.
constexpr double bytes_per_wind_read = 16;
constexpr double line_bytes_per_second = 1.0 / emulator::LINE_BYTE_SECONDS;

double seconds(const timeval &t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// CPU time of the calling thread only: the emulator's thread is not the
// logger's cost.
double thread_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double monotonic_seconds() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int wind_reads(const emulator::station &station) {
    int n = 0;
    for (const emulator::transaction &t : station.log())
        n += t.kind == emulator::transaction::Kind::read && t.address == 0x527;
    return n;
}

void BM_CycleAtLineRate(benchmark::State &state) {
    emulator::station station;
    const std::vector<uint8_t> wind_bytes{0x00, 0x35, 0xA0};  // 5.3 m/s from the south-west
    station.set_bytes(0x527, wind_bytes);
    emulator::pty_link link(station, true);
    static logger_state logger;
    logger.config = config_record{};
    logger.config.wind_factor = 1.0;
    logger.config.rain_factor = 1.0;
    logger.config.pressure_factor = 1.0;
    logger.ws2300 = open_weatherstation(link.slave_path().c_str());
    char directory[] = "/tmp/nimbulog-bench-XXXXXX";
    if (!mkdtemp(directory)) {
        state.SkipWithError("no temporary directory");
        return;
    }

    double samples = 0, bound = 0, cpu = 0, wall = 0;
    for (auto _ : state) {
        station.clear_log();
        const double start = monotonic_seconds();
        const double cpu_start = thread_cpu_seconds();
        wind_window(logger, bench_window_seconds);
        const double window_end = monotonic_seconds();
        sweep(logger);
        write_outputs(logger, directory);
        cpu += thread_cpu_seconds() - cpu_start;
        wall += monotonic_seconds() - start;
        samples += wind_reads(station);
        bound += (window_end - start) * line_bytes_per_second / bytes_per_wind_read;
    }
    const auto cycles = static_cast<double>(state.iterations());
    state.counters["samples"] = samples / cycles;
    state.counters["share_of_bound"] = samples / bound;
    state.counters["cpu_share"] = cpu / wall;

    close_weatherstation(logger.ws2300);
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
}

BENCHMARK(BM_CycleAtLineRate)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
