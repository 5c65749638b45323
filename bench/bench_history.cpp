// `history dump`'s station reads against the emulator paced like the
// station's line: the bookkeeping block, then all 175 records of a full
// ring, read one record per transaction (read_history_record, 10 bytes
// each) or several records per transaction (read_history_records, reads of
// up to 15 bytes).
//
// A read of n bytes with its reset handshake puts 13 + n bytes on the wire:
// the reset byte and its answer, four address bytes and the count byte with
// their acknowledgements, n data bytes and the checksum.  At 2400 baud 8N1
// the line carries 240 bytes a second.
//
// Counters:
//   seconds       wall time of the whole dump
//   wire_seconds  the time its bytes take on the line, the bound for any host
//   wire_bytes    bytes on the wire, both directions
//   reads         transactions
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "emulator/pty_link.h"
#include "emulator/station.h"
#include "linux2300/linux2300.h"
#include "rw2300/rw2300.h"

namespace {

namespace map = station_map;

constexpr int wire_bytes_per_read = 2 + 2 * READ_COMMAND_BYTES + 1;  // and the data bytes
constexpr int latest_slot = 42;  // the oldest record is slot 43: the dump wraps round the ring

// A full ring: interval 15, countdown 1, latest slot 42, 175 records, and
// records of varied nibbles.
void fill_ring(emulator::station &station) {
    const std::array<uint8_t, map::history_info_bytes> info{
        0x0E, 0x00, 0x00, 0x37, 0x14, 0x21, 0x12, 0x09, latest_slot, map::history_ring_size};
    station.set_bytes(map::history_info, info);
    std::vector<uint8_t> ring(map::history_ring_size * map::history_record_nibbles);
    unsigned seed = 7;
    for (uint8_t &n : ring) {
        seed = seed * 1103515245u + 12345u;
        n = static_cast<uint8_t>((seed >> 16) & 0xF);
    }
    station.set_nibbles(map::history_records, ring);
}

int oldest_slot(int latest, int count) {
    const int ring = map::history_ring_size;
    return ((latest - count + 1) % ring + ring) % ring;
}

// The dump as it was: one transaction for every record.
void dump_one_per_read(station_fd ws, const config_record &config) {
    int interval = 0, countdown = 0, count = 0;
    station_timestamp last{};
    const int latest = read_history_info(ws, &interval, &countdown, &last, &count);
    int index = oldest_slot(latest, count);
    history_record r{};
    for (int k = 0; k < count; ++k) {
        index =
            read_history_record(ws, index, &config, &r.temperature_indoor, &r.temperature_outdoor,
                                &r.pressure, &r.humidity_indoor, &r.humidity_outdoor, &r.rain,
                                &r.wind_speed, &r.wind_direction, &r.dewpoint, &r.windchill);
        benchmark::DoNotOptimize(r);
    }
}

// The dump as it is: the ring's nibbles in reads of 15 bytes.
void dump_several_per_read(station_fd ws, const config_record &config) {
    int interval = 0, countdown = 0, count = 0;
    station_timestamp last{};
    const int latest = read_history_info(ws, &interval, &countdown, &last, &count);
    std::array<history_record, map::history_ring_size> records{};
    read_history_records(ws, oldest_slot(latest, count), count, &config, records.data());
    benchmark::DoNotOptimize(records);
}

void BM_HistoryDump(benchmark::State &state, void (*dump)(station_fd, const config_record &)) {
    emulator::station station;
    fill_ring(station);
    emulator::pty_link link(station, true);
    station_fd ws = open_weatherstation(link.slave_path().c_str());
    config_record config{};
    config.wind_factor = config.rain_factor = config.pressure_factor = 1.0;

    double seconds = 0, wire_bytes = 0, reads = 0;
    for (auto _ : state) {
        station.clear_log();
        const auto start = std::chrono::steady_clock::now();
        dump(ws, config);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (const emulator::transaction &t : station.log()) {
            wire_bytes += wire_bytes_per_read + t.count;
            ++reads;
        }
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["seconds"] = seconds / runs;
    state.counters["wire_seconds"] = wire_bytes / runs * emulator::LINE_BYTE_SECONDS;
    state.counters["wire_bytes"] = wire_bytes / runs;
    state.counters["reads"] = reads / runs;
    close_weatherstation(ws);
}

BENCHMARK_CAPTURE(BM_HistoryDump, one_record_per_read, dump_one_per_read)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_HistoryDump, several_records_per_read, dump_several_per_read)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
