// Wind-sized reads against the emulator paced like the station's line.
//
// A read of the three wind bytes with its reset handshake puts 16 bytes on
// the wire: the reset byte and its answer, four address bytes and their
// acknowledgements, the count byte and its acknowledgement, three data bytes
// and the checksum.  At 2400 baud 8N1 the line carries 240 bytes a second,
// so no host can do better than 15 such reads a second.  The counter
// `line_bound_ratio` says how close the serial code comes to that bound.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "emulator/pty_link.h"
#include "emulator/station.h"
#include "linux2300/linux2300.h"
#include "rw2300/rw2300.h"

namespace {

constexpr int wire_bytes_per_wind_read = 16;
const double wind_reads_bound_per_second =
    1.0 / (wire_bytes_per_wind_read * emulator::LINE_BYTE_SECONDS);

void BM_WindReadsAtLineRate(benchmark::State &state) {
    emulator::station station;
    const std::array<uint8_t, station_map::wind_current_bytes> wind{0x00, 0xA3, 0x41};
    station.set_bytes(station_map::wind_current, wind);
    emulator::pty_link link(station, true);
    station_fd ws = open_weatherstation(link.slave_path().c_str());

    unsigned char data[station_map::wind_current_bytes] = {};
    unsigned char command[READ_COMMAND_BYTES] = {};
    for (auto _ : state) {
        int n = read_safe(ws, station_map::wind_current, station_map::wind_current_bytes, data,
                          command);
        if (n != station_map::wind_current_bytes) {
            state.SkipWithError("a wind read failed");
            break;
        }
        benchmark::DoNotOptimize(data);
    }
    double reads = static_cast<double>(state.iterations());
    state.counters["reads_per_second"] = benchmark::Counter(reads, benchmark::Counter::kIsRate);
    state.counters["line_bound_ratio"] =
        benchmark::Counter(reads / wind_reads_bound_per_second, benchmark::Counter::kIsRate);
    close_weatherstation(ws);
}
BENCHMARK(BM_WindReadsAtLineRate)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(5.0);

}  // namespace

BENCHMARK_MAIN();
