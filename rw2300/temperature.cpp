// Temperature, dew point and wind chill: four quantities in the temperature
// encoding, each with a current value and an extremes block of one layout.
#include <array>
#include <span>

#include "rw2300/nibble.h"
#include "rw2300/rw2300.h"
#include "rw2300/transaction_internal.h"
#include "rw2300/units.h"

namespace {

using station_map::temperature_layout;

// Four nibbles from k: hundredths, tenths, units, tens, held with an offset
// of +30 degrees Celsius.
double decode_temperature(std::span<const unsigned char> block, int k) {
    // The two whole-degree digits start at k + 2, and the two fraction digits are added below.
    // Nibbles 0, 5, 1, 5 give 51, then 51.5, and 21.5 after the offset is removed.
    double value = nibble::decimal(block, k + 2, 2);
    value += nibble::at(block, k + 1) / 10.0;
    value += nibble::at(block, k) / 100.0;
    // The offset lets unsigned digits carry values below zero: four zero nibbles decode to -30.0.
    // It is in Celsius, so it must come off before any unit conversion.
    return value - 30.0;
}

// Shared path of the four current-value functions; the layout alone selects the quantity. There is
// no error result, because read_block ends the process when the read fails.
double read_current(station_fd ws, const temperature_layout &layout, int temperature_conv) {
    std::array<unsigned char, station_map::temperature_current_bytes> block{};
    // The array's size is also the byte count requested, so the buffer and the transfer cannot
    // disagree.
    read_block(ws, layout.current, static_cast<int>(block.size()), block.data());
    return units::temperature(decode_temperature(block, 0), temperature_conv);
}

// One read of the extremes block; the fields lie at their offsets from the
// block start (the maximum begins in the high half of a byte).
void read_extremes(station_fd ws, const temperature_layout &layout, int temperature_conv,
                   double *value_min, double *value_max, station_timestamp *time_min,
                   station_timestamp *time_max) {
    // Fetching the whole block at once means both extremes and both timestamps come from the same
    // transaction.
    std::array<unsigned char, station_map::temperature_block_bytes> block{};
    // Station addresses count nibbles, so the difference between a field's address and
    // layout.block serves directly as a nibble index. A field 5 addresses in starts at nibble 5,
    // in the third byte.
    read_block(ws, layout.block, static_cast<int>(block.size()), block.data());
    *value_min = decode_temperature(block, 0);
    *value_max = decode_temperature(block, layout.max - layout.block);
    *value_min = units::temperature(*value_min, temperature_conv);
    *value_max = units::temperature(*value_max, temperature_conv);
    *time_min = nibble::timestamp(block, layout.time_min - layout.block);
    *time_max = nibble::timestamp(block, layout.time_max - layout.block);
}

}  // namespace

// Returns the value in the unit chosen by temperature_conv, which is handed on unchecked to
// units::temperature.
double temperature_indoor(station_fd ws, int temperature_conv) {
    return read_current(ws, station_map::temperature_indoor, temperature_conv);
}

double temperature_outdoor(station_fd ws, int temperature_conv) {
    return read_current(ws, station_map::temperature_outdoor, temperature_conv);
}

double dewpoint(station_fd ws, int temperature_conv) {
    return read_current(ws, station_map::dewpoint, temperature_conv);
}

double windchill(station_fd ws, int temperature_conv) {
    return read_current(ws, station_map::windchill, temperature_conv);
}

// All four output pointers are written without a null check, so callers must supply every one even
// if they need only some. A failed read exits before any is touched.
void temperature_indoor_minmax(station_fd ws, int temperature_conv, double *temp_min,
                               double *temp_max, station_timestamp *time_min,
                               station_timestamp *time_max) {
    read_extremes(ws, station_map::temperature_indoor, temperature_conv, temp_min, temp_max,
                  time_min, time_max);
}

void temperature_outdoor_minmax(station_fd ws, int temperature_conv, double *temp_min,
                                double *temp_max, station_timestamp *time_min,
                                station_timestamp *time_max) {
    read_extremes(ws, station_map::temperature_outdoor, temperature_conv, temp_min, temp_max,
                  time_min, time_max);
}

// Dew point uses the same block layout as the temperatures, so the same decoding and Celsius
// offset apply.
void dewpoint_minmax(station_fd ws, int temperature_conv, double *dp_min, double *dp_max,
                     station_timestamp *time_min, station_timestamp *time_max) {
    read_extremes(ws, station_map::dewpoint, temperature_conv, dp_min, dp_max, time_min, time_max);
}

void windchill_minmax(station_fd ws, int temperature_conv, double *wc_min, double *wc_max,
                      station_timestamp *time_min, station_timestamp *time_max) {
    read_extremes(ws, station_map::windchill, temperature_conv, wc_min, wc_max, time_min, time_max);
}
