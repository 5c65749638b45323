// Restarting recorded minima and maxima.  A reset copies the quantity's
// current value nibbles, as the station holds them, into the selected record
// and stamps it with the station clock; only wind is computed on the host.
#include <array>
#include <span>

#include "linux2300/linux2300.h"
#include "rw2300/nibble.h"
#include "rw2300/reset_internal.h"
#include "rw2300/rw2300.h"
#include "rw2300/transaction_internal.h"
#include "rw2300/wind_internal.h"

namespace {

namespace map = station_map;

// The largest current-value read of the family: both pressures.
constexpr int max_current_bytes = map::pressure_reset_bytes;
constexpr int max_value_nibbles = 5;
constexpr int wind_value_nibbles = 4;  // an unsigned 16-bit value, in 1/360 m/s
constexpr int wind_pause_seconds = 10;
constexpr unsigned wind_record_units_per_count = 36;  // tenths of m/s to 1/360 m/s

// One value field of a record pair: where its nibbles lie in the current-value
// read, and where the minimum and maximum record keep it.
struct value_field {
    int nibble;
    int count;
    int min;
    int max;
};

// A quantity with a minimum and a maximum record.  Pressure carries two value
// fields (absolute and relative) under one time per record.
struct minmax_row {
    int current;
    int current_bytes;
    std::array<value_field, 2> fields;
    int field_count;
    int time_min;
    int time_max;
};

constexpr minmax_row temperature_row(const map::temperature_layout &t) {
    return {t.current, map::temperature_current_bytes, {{{0, 4, t.block, t.max}}}, 1, t.time_min,
            t.time_max};
}

constexpr minmax_row humidity_row(const map::humidity_layout &h) {
    return {h.current, map::humidity_current_bytes, {{{0, 2, h.min, h.max}}}, 1, h.time_min,
            h.time_max};
}

constexpr minmax_row temperature_indoor_row = temperature_row(map::temperature_indoor);
constexpr minmax_row temperature_outdoor_row = temperature_row(map::temperature_outdoor);
constexpr minmax_row dewpoint_row = temperature_row(map::dewpoint);
constexpr minmax_row windchill_row = temperature_row(map::windchill);
constexpr minmax_row humidity_indoor_row = humidity_row(map::humidity_indoor);
constexpr minmax_row humidity_outdoor_row = humidity_row(map::humidity_outdoor);
constexpr minmax_row pressure_row{
    map::abs_pressure,
    map::pressure_reset_bytes,
    {{{0, 5, map::abs_pressure_min, map::abs_pressure_max},
      {map::rel_pressure - map::abs_pressure, 5, map::rel_pressure_min, map::rel_pressure_max}}},
    2,
    map::pressure_time_min,
    map::pressure_time_max};
// The wind value is computed, not read: its field sits at the start of a
// two-byte buffer holding the 16-bit record value, low byte first.
constexpr minmax_row wind_row{map::wind_current,
                              map::wind_current_bytes,
                              {{{0, wind_value_nibbles, map::wind_block, map::wind_max}}},
                              1,
                              map::wind_time_min,
                              map::wind_time_max};

static_assert(map::pressure_reset_bytes * 2 >= map::rel_pressure - map::abs_pressure + 5);

// Writes the selected records from the value nibbles in `values`: the minimum
// before the maximum, and in each record the values before the time.
void write_records(station_fd ws, int selection, const minmax_row &row,
                   std::span<const unsigned char> values, const unsigned char *time_nibbles) {
    for (int which : {RESET_MIN, RESET_MAX}) {
        if ((selection & which) == 0) continue;
        for (int f = 0; f < row.field_count; ++f) {
            const value_field &field = row.fields[static_cast<size_t>(f)];
            unsigned char nibbles[max_value_nibbles];
            nibble::copy(values, field.nibble, field.count, nibbles);
            write_block(ws, which == RESET_MIN ? field.min : field.max, field.count,
                        ENC_NIBBLE_WRITE, nibbles);
        }
        write_block(ws, which == RESET_MIN ? row.time_min : row.time_max, TIMESTAMP_NIBBLES,
                    ENC_NIBBLE_WRITE, time_nibbles);
    }
}

// Both reads come first, whatever the selection: the current value, then the
// clock.
int copy_reset(station_fd ws, int selection, const minmax_row &row) {
    std::array<unsigned char, max_current_bytes> current{};
    read_block(ws, row.current, row.current_bytes, current.data());
    unsigned char time_nibbles[TIMESTAMP_NIBBLES];
    read_reset_time(ws, time_nibbles);
    write_records(
        ws, selection, row,
        std::span<const unsigned char>(current.data(), static_cast<size_t>(row.current_bytes)),
        time_nibbles);
    return 1;
}

}  // namespace

void read_reset_time(station_fd ws, unsigned char *time_nibbles) {
    unsigned char clock[map::clock_bytes];
    read_block(ws, map::clock, map::clock_bytes, clock);
    // Minute and hour are clock nibbles 0 to 3; nibble 4 is not part of the
    // time, so day, month and year come from nibbles 5 to 10; nibble 11 is
    // left out as well.
    nibble::copy(clock, 0, 4, time_nibbles);
    nibble::copy(clock, 5, 6, time_nibbles + 4);
}

int temperature_indoor_reset(station_fd ws, int selection) {
    return copy_reset(ws, selection, temperature_indoor_row);
}

int temperature_outdoor_reset(station_fd ws, int selection) {
    return copy_reset(ws, selection, temperature_outdoor_row);
}

int dewpoint_reset(station_fd ws, int selection) { return copy_reset(ws, selection, dewpoint_row); }

int windchill_reset(station_fd ws, int selection) {
    return copy_reset(ws, selection, windchill_row);
}

int humidity_indoor_reset(station_fd ws, int selection) {
    return copy_reset(ws, selection, humidity_indoor_row);
}

int humidity_outdoor_reset(station_fd ws, int selection) {
    return copy_reset(ws, selection, humidity_outdoor_row);
}

int pressure_reset(station_fd ws, int selection) { return copy_reset(ws, selection, pressure_row); }

int wind_reset(station_fd ws, int selection) {
    // Up to WIND_READINGS readings, pausing after each invalid one; after the
    // last invalid reading and its pause the reading is used as it is.
    std::array<unsigned char, map::wind_current_bytes> w{};
    wind_block::read_valid(ws, w, wind_pause_seconds);
    // The speed count in tenths of m/s, times 36, is the speed in the record
    // unit of 1/360 m/s; the records hold 16 bits, so higher bits are lost.
    unsigned value = (wind_block::speed_count(w) * wind_record_units_per_count) & 0xFFFFu;
    const unsigned char record[2] = {static_cast<unsigned char>(value & 0xFFu),
                                     static_cast<unsigned char>(value >> 8)};
    unsigned char time_nibbles[TIMESTAMP_NIBBLES];
    read_reset_time(ws, time_nibbles);
    write_records(ws, selection, wind_row, record, time_nibbles);
    return 1;
}
