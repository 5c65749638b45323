// Indoor and outdoor humidity: whole percent, the current value first in a
// block that also holds the extremes and their times.
#include <array>
#include <span>

#include "rw2300/nibble.h"
#include "rw2300/rw2300.h"
#include "rw2300/transaction_internal.h"

namespace {

using station_map::humidity_layout;

// Two nibbles from k: units, tens.
int decode_humidity(std::span<const unsigned char> block, int k) {
    return nibble::decimal(block, k, 2);
}

int read_current(station_fd ws, const humidity_layout &layout) {
    std::array<unsigned char, station_map::humidity_current_bytes> block{};
    read_block(ws, layout.current, static_cast<int>(block.size()), block.data());
    return decode_humidity(block, 0);
}

// One read of the whole block; returns the current value.
int read_all(station_fd ws, const humidity_layout &layout, int *hum_min, int *hum_max,
             station_timestamp *time_min, station_timestamp *time_max) {
    std::array<unsigned char, station_map::humidity_block_bytes> block{};
    read_block(ws, layout.current, static_cast<int>(block.size()), block.data());
    *hum_min = decode_humidity(block, layout.min - layout.current);
    *hum_max = decode_humidity(block, layout.max - layout.current);
    *time_min = nibble::timestamp(block, layout.time_min - layout.current);
    *time_max = nibble::timestamp(block, layout.time_max - layout.current);
    return decode_humidity(block, 0);
}

}  // namespace

int humidity_indoor(station_fd ws) { return read_current(ws, station_map::humidity_indoor); }

int humidity_outdoor(station_fd ws) { return read_current(ws, station_map::humidity_outdoor); }

int humidity_indoor_all(station_fd ws, int *hum_min, int *hum_max, station_timestamp *time_min,
                        station_timestamp *time_max) {
    return read_all(ws, station_map::humidity_indoor, hum_min, hum_max, time_min, time_max);
}

int humidity_outdoor_all(station_fd ws, int *hum_min, int *hum_max, station_timestamp *time_min,
                         station_timestamp *time_max) {
    return read_all(ws, station_map::humidity_outdoor, hum_min, hum_max, time_min, time_max);
}
