// Rain: the 1-hour, 24-hour and total counters in millimetres with two
// decimals; the first two with their maximum, the total with the time it was
// last reset.
#include <array>
#include <span>

#include "rw2300/nibble.h"
#include "rw2300/rw2300.h"
#include "rw2300/transaction_internal.h"
#include "rw2300/units.h"

namespace {

using station_map::rain_layout;

// The longest rain block; the total's is shorter and fills the front.
constexpr int longest_block = 11;
static_assert(station_map::rain_1h.block_bytes <= longest_block &&
              station_map::rain_24h.block_bytes <= longest_block &&
              station_map::rain_total.block_bytes <= longest_block);

// Six nibbles from k: hundredths, tenths, units, tens, hundreds, thousands.
double decode_rain(std::span<const unsigned char> block, int k, double rain_conv_factor) {
    double value = nibble::decimal(block, k + 2, 4);
    value += nibble::at(block, k + 1) / 10.0;
    value += nibble::at(block, k) / 100.0;
    return units::rain(value, rain_conv_factor);
}

double read_current(station_fd ws, const rain_layout &layout, double rain_conv_factor) {
    std::array<unsigned char, station_map::rain_current_bytes> block{};
    read_block(ws, layout.current, static_cast<int>(block.size()), block.data());
    return decode_rain(block, 0, rain_conv_factor);
}

// One read of the counter's whole block.
std::array<unsigned char, longest_block> read_counter_block(station_fd ws,
                                                            const rain_layout &layout) {
    std::array<unsigned char, longest_block> block{};
    read_block(ws, layout.current, layout.block_bytes, block.data());
    return block;
}

// The counter with its maximum and the time of the maximum; returns the
// counter.
double read_with_max(station_fd ws, const rain_layout &layout, double rain_conv_factor,
                     double *rain_max, station_timestamp *time_max) {
    auto block = read_counter_block(ws, layout);
    *rain_max = decode_rain(block, layout.max - layout.current, rain_conv_factor);
    *time_max = nibble::timestamp(block, layout.time - layout.current);
    return decode_rain(block, 0, rain_conv_factor);
}

}  // namespace

double rain_1h(station_fd ws, double rain_conv_factor) {
    return read_current(ws, station_map::rain_1h, rain_conv_factor);
}

double rain_24h(station_fd ws, double rain_conv_factor) {
    return read_current(ws, station_map::rain_24h, rain_conv_factor);
}

double rain_total(station_fd ws, double rain_conv_factor) {
    return read_current(ws, station_map::rain_total, rain_conv_factor);
}

double rain_1h_all(station_fd ws, double rain_conv_factor, double *rain_max,
                   station_timestamp *time_max) {
    return read_with_max(ws, station_map::rain_1h, rain_conv_factor, rain_max, time_max);
}

double rain_24h_all(station_fd ws, double rain_conv_factor, double *rain_max,
                    station_timestamp *time_max) {
    return read_with_max(ws, station_map::rain_24h, rain_conv_factor, rain_max, time_max);
}

double rain_total_all(station_fd ws, double rain_conv_factor, station_timestamp *time_last_reset) {
    const rain_layout &layout = station_map::rain_total;
    auto block = read_counter_block(ws, layout);
    *time_last_reset = nibble::timestamp(block, layout.time - layout.current);
    return decode_rain(block, 0, rain_conv_factor);
}
