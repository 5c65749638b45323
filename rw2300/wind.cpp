// Wind: the current reading, which the station may mark invalid and which is
// then read again after a pause, and the recorded extremes.
#include <array>
#include <cmath>
#include <span>

#include "linux2300/linux2300.h"
#include "rw2300/nibble.h"
#include "rw2300/rw2300.h"
#include "rw2300/transaction_internal.h"
#include "rw2300/units.h"
#include "rw2300/wind_internal.h"

const std::array<const char *, station_map::direction_count> directions{
    "N", "NNE", "NE", "ENE", "E", "ESE", "SE", "SSE",
    "S", "SSW", "SW", "WSW", "W", "WNW", "NW", "NNW"};

const char *compass_name(double degrees) {
    constexpr long count = station_map::direction_count;
    const long code = std::lround(degrees / station_map::direction_step_degrees);
    return directions[static_cast<std::size_t>(((code % count) + count) % count)];
}

namespace {

// Nibble offsets in the current wind block.
constexpr int status_at = 0;
constexpr int direction_at = 5;
constexpr int direction_count = 6;  // the current direction and five stored after it

// Nibble offsets in the extremes block.
constexpr int min_at = 0;
constexpr int max_at = station_map::wind_max - station_map::wind_block;
constexpr int time_min_at = station_map::wind_time_min - station_map::wind_block;
constexpr int time_max_at = station_map::wind_time_max - station_map::wind_block;

// Pauses after an invalid reading, in seconds.
constexpr int current_pause = 4;
constexpr int all_pause = 1;

// The station sets the status nibbles while it cannot measure, and reports
// the speeds 255 and 511 for a sensor it does not hear.
bool valid_wind(std::span<const unsigned char> block) {
    unsigned speed = wind_block::speed_count(block);
    return nibble::binary(block, status_at, 2) == 0 && speed != 255 && speed != 511;
}

double direction_degrees(std::span<const unsigned char> block, int k) {
    return nibble::at(block, k) * station_map::direction_step_degrees;
}

double speed(std::span<const unsigned char> block, double wind_speed_conv_factor) {
    return units::wind(wind_block::speed_count(block) / 10.0, wind_speed_conv_factor);
}

// A wind extreme: 16 bits from k in 1/360 m/s.
double extreme(std::span<const unsigned char> block, int k, double wind_speed_conv_factor) {
    return units::wind(nibble::binary(block, k, 4) / 360.0, wind_speed_conv_factor);
}

}  // namespace

bool wind_block::read_valid(station_fd ws, std::span<unsigned char> block, int pause_seconds) {
    for (int remaining = WIND_READINGS; remaining > 0; --remaining) {
        read_block(ws, station_map::wind_current, static_cast<int>(block.size()), block.data());
        if (valid_wind(block)) return true;
        sleep_long(pause_seconds);
    }
    return false;
}

double wind_current(station_fd ws, double wind_speed_conv_factor, double *winddir) {
    std::array<unsigned char, station_map::wind_current_bytes> block{};
    bool valid = wind_block::read_valid(ws, block, current_pause);
    *winddir = direction_degrees(block, direction_at);
    return valid ? speed(block, wind_speed_conv_factor) : INVALID_WIND;
}

double wind_all(station_fd ws, double wind_speed_conv_factor, int *winddir_index, double *winddir) {
    // After fifteen invalid readings the last one is delivered all the same.
    std::array<unsigned char, station_map::wind_all_bytes> block{};
    wind_block::read_valid(ws, block, all_pause);
    *winddir_index = nibble::at(block, direction_at);
    for (int i = 0; i < direction_count; ++i)
        winddir[i] = direction_degrees(block, direction_at + i);
    return speed(block, wind_speed_conv_factor);
}

double wind_minmax(station_fd ws, double wind_speed_conv_factor, double *wind_min, double *wind_max,
                   station_timestamp *time_min, station_timestamp *time_max) {
    std::array<unsigned char, station_map::wind_block_bytes> block{};
    read_block(ws, station_map::wind_block, static_cast<int>(block.size()), block.data());
    if (wind_min) *wind_min = extreme(block, min_at, wind_speed_conv_factor);
    double maximum = extreme(block, max_at, wind_speed_conv_factor);
    if (wind_max) *wind_max = maximum;
    if (time_min) *time_min = nibble::timestamp(block, time_min_at);
    if (time_max) *time_max = nibble::timestamp(block, time_max_at);
    return maximum;
}
