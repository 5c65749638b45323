// Clearing the rain counters, restarting the rain maxima, and the display
// light.
#include <array>

#include "rw2300/nibble.h"
#include "rw2300/reset_internal.h"
#include "rw2300/rw2300.h"
#include "rw2300/transaction_internal.h"

namespace {

namespace map = station_map;

constexpr int rain_nibbles = 6;

// The longest run of zeros any of these writers sends: the 24-hour area.
constexpr std::array<unsigned char, map::rain_24h_area_nibbles> zeros{};
static_assert(map::rain_1h_area_nibbles <= map::rain_24h_area_nibbles);
static_assert(map::rain_total_cleared_nibbles <= map::rain_24h_area_nibbles);

// Clears the area kept with a sum, then the sum itself.
int clear_rain(station_fd ws, int area, int area_nibbles, int sum) {
    write_block(ws, area, area_nibbles, ENC_NIBBLE_WRITE, zeros.data());
    write_block(ws, sum, rain_nibbles, ENC_NIBBLE_WRITE, zeros.data());
    return 1;
}

// Makes the current sum the new maximum, stamped with the station clock.
// Both reads come before the writes.
int restart_rain_max(station_fd ws, const map::rain_layout &rain) {
    unsigned char sum[map::rain_current_bytes];
    read_block(ws, rain.current, map::rain_current_bytes, sum);
    unsigned char time_nibbles[TIMESTAMP_NIBBLES];
    read_reset_time(ws, time_nibbles);
    unsigned char nibbles[rain_nibbles];
    nibble::copy(sum, 0, rain_nibbles, nibbles);
    write_block(ws, rain.max, rain_nibbles, ENC_NIBBLE_WRITE, nibbles);
    write_block(ws, rain.time, TIMESTAMP_NIBBLES, ENC_NIBBLE_WRITE, time_nibbles);
    return 1;
}

}  // namespace

int rain_total_reset(station_fd ws) {
    unsigned char time_nibbles[TIMESTAMP_NIBBLES];
    read_reset_time(ws, time_nibbles);
    // The zeros start one nibble below the total and end where its reset
    // time begins.
    write_block(ws, map::rain_total_cleared, map::rain_total_cleared_nibbles, ENC_NIBBLE_WRITE,
                zeros.data());
    write_block(ws, map::rain_total.time, TIMESTAMP_NIBBLES, ENC_NIBBLE_WRITE, time_nibbles);
    return 1;
}

int rain_24h_reset(station_fd ws) {
    return clear_rain(ws, map::rain_24h_area, map::rain_24h_area_nibbles, map::rain_24h.current);
}

int rain_1h_reset(station_fd ws) {
    return clear_rain(ws, map::rain_1h_area, map::rain_1h_area_nibbles, map::rain_1h.current);
}

int rain_24h_max_reset(station_fd ws) { return restart_rain_max(ws, map::rain_24h); }

int rain_1h_max_reset(station_fd ws) { return restart_rain_max(ws, map::rain_1h); }

int light(station_fd ws, int on) {
    // The switch is a flag write of one value, 0; the encode constant says
    // which way it goes.
    const unsigned char value[1] = {0};
    write_block(ws, map::backlight, 1, on != 0 ? ENC_FLAG_ON : ENC_FLAG_OFF, value);
    return 1;
}
