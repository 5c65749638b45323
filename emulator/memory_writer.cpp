/*
 * Encodes weather values as decimal or binary nibble fields, stores them in the station's memory
 * and reads some of them back. Small helpers handle fields and timestamps; the writers above them
 * pick codes and addresses. The station's memory is the only state: extremes, the rain total and
 * the position in the history ring are read from it, compared or advanced, and written back. The
 * updating writers therefore need starting values there, from start_rain, start_history and a
 * write_extremes call with `reset` set, or from a loaded image.
 */
#include "emulator/memory_writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "rw2300/rw2300.h"

namespace emulator {

namespace {

namespace map = station_map;

// Size of the scratch arrays in put_decimal and put_binary; a wider field would run past their
// end.
constexpr int max_field_nibbles = 8;
constexpr int temperature_digits = 4;
constexpr int humidity_digits = 2;
constexpr int pressure_digits = 5;
constexpr int rain_digits = 6;
constexpr int wind_extreme_nibbles = 4;
// The wind block: status (2 nibbles), speed (3), direction, then the
// directions before it.
constexpr int wind_block_nibbles = 11;
// Index of the first earlier direction: two status nibbles, three of speed and one of direction
// come before it. In a block of 11 that leaves room for five.
constexpr int wind_directions_before = 6;

// Fields of the station memory, in its encodings.

void put_decimal(station &s, int address, long value, int digits) {
    // The units go to the lowest address: 5150 in four digits is stored as 0, 5, 1, 5. Digits
    // beyond the field are dropped silently, so the value has to be limited beforehand and must
    // not be negative.
    std::array<uint8_t, max_field_nibbles> n{};
    for (int i = 0; i < digits; ++i, value /= 10) n[i] = static_cast<uint8_t>(value % 10);
    // A single call stores the whole field under the station's lock, so a host read served by
    // receive cannot catch it half changed.
    s.set_nibbles(address, std::span(n.data(), static_cast<size_t>(digits)));
}

// Low nibble first: 0x168 in four nibbles is stored as 8, 6, 1, 0. Bits above the field are cut
// off.
void put_binary(station &s, int address, unsigned long value, int count) {
    std::array<uint8_t, max_field_nibbles> n{};
    for (int i = 0; i < count; ++i, value >>= 4) n[i] = static_cast<uint8_t>(value & 0xF);
    s.set_nibbles(address, std::span(n.data(), static_cast<size_t>(count)));
}

// Starts at the highest address, which holds the most significant digit, so 0, 5, 1, 5 gives 5150
// again.
long get_decimal(const station &s, int address, int digits) {
    long value = 0;
    for (int i = digits - 1; i >= 0; --i) value = value * 10 + s.nibble(address + i);
    return value;
}

// The inverse of put_binary: each step shifts the higher nibbles up and puts the next lower one
// beneath them.
unsigned long get_binary(const station &s, int address, int count) {
    unsigned long value = 0;
    for (int i = count - 1; i >= 0; --i) value = (value << 4) | s.nibble(address + i);
    return value;
}

// A binary field of the block at `block`.
void put_field(station &s, int block, map::nibble_field f, unsigned long value) {
    put_binary(s, block + f.offset, value, f.nibbles);
}

unsigned long get_field(const station &s, int block, map::nibble_field f) {
    return get_binary(s, block + f.offset, f.nibbles);
}

// Minute, hour, day, month and year within the century, two digits each,
// units first: the ten nibbles the station copies from its clock.
void put_timestamp(station &s, int address, const std::tm &t) {
    // std::tm counts months from 0 and years from 1900, hence the + 1 and the remainder: 2024 is
    // held as 124 and stored as 24.
    const int fields[] = {t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon + 1, t.tm_year % 100};
    std::array<uint8_t, TIMESTAMP_NIBBLES> n{};
    for (int i = 0; i < 5; ++i) {
        n[2 * i] = static_cast<uint8_t>(fields[i] % 10);
        n[2 * i + 1] = static_cast<uint8_t>(fields[i] / 10 % 10);
    }
    s.set_nibbles(address, n);
}

// Wind extremes: 1/360 m/s in 16 bits.
unsigned long wind_extreme_code(int tenths) {
    // A tenth of a m/s is 36 units, so 50 tenths (5.0 m/s) give 1800. The cap keeps the code
    // within four nibbles and applies from 1821 tenths on. A negative speed would turn into a huge
    // number in the cast, so `tenths` must be 0 or more.
    return std::min<unsigned long>(static_cast<unsigned long>(tenths) * 36, 0xFFFF);
}

// The history record's pressure keeps four digits of tenths: 1000 hPa and
// above as (p - 1000) * 10 up to 1502.1, below as p * 10 from 502.2.
unsigned long history_pressure_code(double hpa) {
    // The clamp keeps the two ranges apart: codes 0 to 5021 mean 1000 hPa and above, 5022 to 9999
    // mean below. 1013.2 hPa becomes 132 and 998.7 hPa becomes 9987.
    long tenths = std::clamp(std::lround(hpa * 10.0), 5022L, 15021L);
    return static_cast<unsigned long>(tenths >= 10000 ? tenths - 10000 : tenths);
}

// A temperature of the history record: tenths of a degree above -30.
unsigned long history_temperature_code(double celsius) {
    // 21.5 degrees give 515. Values outside -30.0 to 69.9 are stored as the nearer limit, which
    // keeps the code to three digits for packing with the other temperature.
    return static_cast<unsigned long>(std::clamp(std::lround((celsius + 30.0) * 10.0), 0L, 999L));
}

// One decimal extreme pair (minimum, maximum and their times): a value below
// the minimum or above the maximum takes its place, stamped with the clock.
void keep_decimal_extremes(station &s, int min, int max, int time_min, int time_max, int digits,
                           long code, const std::tm &clock, bool reset) {
    // The comparisons are strict, so a value that only equals an extreme keeps the earlier time.
    // The two tests are independent because a reset has to set both ends.
    if (reset || code < get_decimal(s, min, digits)) {
        put_decimal(s, min, code, digits);
        put_timestamp(s, time_min, clock);
    }
    if (reset || code > get_decimal(s, max, digits)) {
        put_decimal(s, max, code, digits);
        put_timestamp(s, time_max, clock);
    }
}

// The current value, and its extremes kept.
void write_temperature(station &s, const map::temperature_layout &l, double celsius,
                       const std::tm &clock, bool reset) {
    long code = temperature_code(celsius);
    put_decimal(s, l.current, code, temperature_digits);
    // The layout's block address is also the address of the minimum, so it is passed as `min`.
    keep_decimal_extremes(s, l.block, l.max, l.time_min, l.time_max, temperature_digits, code,
                          clock, reset);
}

void write_humidity(station &s, const map::humidity_layout &l, int humidity, const std::tm &clock,
                    bool reset) {
    // A humidity is its own code, without offset or scale; two digits hold at most 99.
    put_decimal(s, l.current, humidity, humidity_digits);
    keep_decimal_extremes(s, l.min, l.max, l.time_min, l.time_max, humidity_digits, humidity, clock,
                          reset);
}

// Absolute and relative pressure share the times of their extremes.
void keep_pressure_extremes(station &s, long abs_code, long rel_code, const std::tm &clock,
                            bool reset) {
    // Remember whether either pressure moved an extreme, since the one time per end can be written
    // only after both have been checked.
    bool lower = false, higher = false;
    const std::pair<int, long> mins[] = {{map::abs_pressure_min, abs_code},
                                         {map::rel_pressure_min, rel_code}};
    for (auto [address, code] : mins) {
        if (reset || code < get_decimal(s, address, pressure_digits)) {
            put_decimal(s, address, code, pressure_digits);
            lower = true;
        }
    }
    const std::pair<int, long> maxs[] = {{map::abs_pressure_max, abs_code},
                                         {map::rel_pressure_max, rel_code}};
    for (auto [address, code] : maxs) {
        if (reset || code > get_decimal(s, address, pressure_digits)) {
            put_decimal(s, address, code, pressure_digits);
            higher = true;
        }
    }
    // One new extreme is enough: a new relative minimum restamps the shared time even if the
    // absolute minimum stays as it was.
    if (lower) put_timestamp(s, map::pressure_time_min, clock);
    if (higher) put_timestamp(s, map::pressure_time_max, clock);
}

void keep_wind_extremes(station &s, int tenths, const std::tm &clock, bool reset) {
    // The speed is converted before comparing, because the stored extremes are in the finer unit
    // and not in tenths.
    unsigned long code = wind_extreme_code(tenths);
    // The minimum sits at the very start of the wind block.
    if (reset || code < get_binary(s, map::wind_block, wind_extreme_nibbles)) {
        put_binary(s, map::wind_block, code, wind_extreme_nibbles);
        put_timestamp(s, map::wind_time_min, clock);
    }
    if (reset || code > get_binary(s, map::wind_max, wind_extreme_nibbles)) {
        put_binary(s, map::wind_max, code, wind_extreme_nibbles);
        put_timestamp(s, map::wind_time_max, clock);
    }
}

}  // namespace

long temperature_code(double celsius) {
    // 21.5 degrees give 5150. The clamp holds the code to four digits, -30.00 to 69.99 degrees, so
    // put_decimal never has to drop a digit or handle a negative value.
    return std::clamp(std::lround((celsius + 30.0) * 100.0), 0L, 9999L);
}

// 1013.2 hPa gives 10132; the upper limit is the largest number five digits can hold.
long pressure_code(double hpa) { return std::clamp(std::lround(hpa * 10.0), 0L, 99999L); }

void write_current(station &station, const weather_state &w,
                   std::span<const int> directions_before) {
    put_decimal(station, map::abs_pressure, pressure_code(w.abs_hpa), pressure_digits);
    put_decimal(station, map::rel_pressure, pressure_code(w.rel_hpa), pressure_digits);
    // The correction is stored 1000 hPa too high, so that a negative one still has a code: a
    // correction of 0 would be 10000.
    put_decimal(station, map::pressure_correction, pressure_code(1000.0 + PRESSURE_CORRECTION_HPA),
                pressure_digits);
    // The forecast and the tendency take one nibble each, side by side; set_nibble keeps only the
    // low four bits.
    station.set_nibble(map::outlook, static_cast<uint8_t>(w.forecast));
    station.set_nibble(map::outlook + 1, static_cast<uint8_t>(w.tendency));

    // Status 0 (valid), speed, direction, then the directions before it.
    std::array<uint8_t, wind_block_nibbles> wind{0,
                                                 0,
                                                 static_cast<uint8_t>(w.wind_tenths & 0xF),
                                                 static_cast<uint8_t>((w.wind_tenths >> 4) & 0xF),
                                                 static_cast<uint8_t>((w.wind_tenths >> 8) & 0xF),
                                                 static_cast<uint8_t>(w.direction)};
    // Takes at most five earlier directions. With fewer, the remaining nibbles stay 0 from the
    // array's initialisation.
    const size_t before =
        std::min<size_t>(directions_before.size(), wind_block_nibbles - wind_directions_before);
    for (size_t i = 0; i < before; ++i)
        wind[wind_directions_before + i] = static_cast<uint8_t>(directions_before[i]);
    // The block goes in with one call, so the host cannot read a new speed next to an old
    // direction.
    station.set_nibbles(map::wind_current, wind);
}

void write_extremes(station &station, const weather_state &w, const std::tm &clock, bool reset) {
    // Temperatures and humidities get their current value and extremes together. Pressure and wind
    // get only extremes here, computed from `w` and not from memory, so the order relative to
    // write_current does not matter.
    write_temperature(station, map::temperature_indoor, w.indoor_c, clock, reset);
    write_temperature(station, map::temperature_outdoor, w.outdoor_c, clock, reset);
    write_temperature(station, map::dewpoint, w.dewpoint_c, clock, reset);
    write_temperature(station, map::windchill, w.windchill_c, clock, reset);
    write_humidity(station, map::humidity_indoor, w.humidity_in, clock, reset);
    write_humidity(station, map::humidity_outdoor, w.humidity_out, clock, reset);
    keep_pressure_extremes(station, pressure_code(w.abs_hpa), pressure_code(w.rel_hpa), clock,
                           reset);
    keep_wind_extremes(station, w.wind_tenths, clock, reset);
}

long rain_counter(const station &station, const map::rain_layout &counter) {
    // Works for each of the three rain layouts, as they share the six-digit form of the current
    // value.
    return get_decimal(station, counter.current, rain_digits);
}

void write_rain(station &station, const weather_state &w, long fallen, const std::tm &clock) {
    // The sums are replaced on each call, while a maximum and its time change only when the sum
    // exceeds it. A dry period after start_rain therefore leaves the clearing time in place.
    const std::pair<const map::rain_layout *, long> sums[] = {{&map::rain_1h, w.rain_1h},
                                                              {&map::rain_24h, w.rain_24h}};
    for (auto [layout, value] : sums) {
        put_decimal(station, layout->current, value, rain_digits);
        if (value > get_decimal(station, layout->max, rain_digits)) {
            put_decimal(station, layout->max, value, rain_digits);
            put_timestamp(station, layout->time, clock);
        }
    }
    if (fallen > 0) {
        long total = rain_counter(station, map::rain_total) + fallen;
        // The remainder makes the counter roll over like six decimal digits: 999990 + 15 = 1000005
        // is stored as 5.
        put_decimal(station, map::rain_total.current, total % (RAIN_COUNTER_LIMIT + 1),
                    rain_digits);
    }
}

void start_rain(station &station, long total, const std::tm &total_reset,
                const std::tm &maxima_time) {
    // The total is not wrapped here, so it must already lie within RAIN_COUNTER_LIMIT. The current
    // 1-hour and 24-hour sums are left for write_rain to fill.
    put_decimal(station, map::rain_total.current, total, rain_digits);
    put_timestamp(station, map::rain_total.time, total_reset);
    for (const auto *layout : {&map::rain_1h, &map::rain_24h}) {
        put_decimal(station, layout->max, 0, rain_digits);
        put_timestamp(station, layout->time, maxima_time);
    }
}

void start_history(station &station, int interval, const std::tm &clock) {
    // The interval is held less one, so 1 minute is stored as 0. It must be at least 1: a 0 would
    // become -1 and fill the field with F nibbles.
    put_field(station, map::history_info, map::history_interval,
              static_cast<unsigned long>(interval - 1));
    put_field(station, map::history_info, map::history_latest, 0);
    // The zero count is what marks the ring as empty and sends the next record to slot 0; the
    // latest slot alone could not tell.
    put_field(station, map::history_info, map::history_count, 0);
    put_timestamp(station, map::history_info + map::history_time_last.offset, clock);
}

// Both temperatures packed into one field, indoor humidity with the
// pressure, outdoor humidity in two digits, the rain total in steps of the
// record's rain step, wind and direction.
void write_history_record(station &station, const weather_state &w, const std::tm &clock) {
    const int info = map::history_info;
    long count = static_cast<long>(get_field(station, info, map::history_count));
    long latest = static_cast<long>(get_field(station, info, map::history_latest));
    // After the last slot the next is 0 again, so a full ring overwrites its oldest record. In an
    // empty ring the latest slot is ignored, or the first record would land in slot 1.
    long slot = count == 0 ? 0 : (latest + 1) % map::history_ring_size;
    int record = map::history_records + map::history_record_nibbles * static_cast<int>(slot);

    const auto rain_steps_limit = static_cast<unsigned long>(map::record_rain_counter_steps);
    // Converts hundredths of a millimetre to whole record steps, dropping the fraction, then wraps
    // at the record counter's own limit, which is separate from that of the total.
    unsigned long rain_steps =
        static_cast<unsigned long>(static_cast<double>(rain_counter(station, map::rain_total)) /
                                   (map::record_rain_step_mm * 100.0)) %
        rain_steps_limit;

    // Two values share one number: dividing by the split gives the outdoor code and the remainder
    // the indoor one, as long as the lower part stays below the split. Humidity and pressure are
    // packed likewise.
    put_field(station, record, map::record_temperatures,
              history_temperature_code(w.outdoor_c) * map::record_temperature_split +
                  history_temperature_code(w.indoor_c));
    put_field(station, record, map::record_pressure,
              static_cast<unsigned long>(w.humidity_in) * map::record_pressure_split +
                  history_pressure_code(w.abs_hpa));
    // Unlike the binary fields around it, this one holds decimal digits.
    put_decimal(station, record + map::record_humidity_outdoor.offset, w.humidity_out,
                map::record_humidity_outdoor.nibbles);
    put_field(station, record, map::record_rain, rain_steps);
    put_field(station, record, map::record_wind, static_cast<unsigned long>(w.wind_tenths));
    put_field(station, record, map::record_direction, static_cast<unsigned long>(w.direction));

    put_timestamp(station, info + map::history_time_last.offset, clock);
    // The latest slot and the count follow the record's own fields, so a host reading in between
    // still finds the previous record named as the latest.
    put_field(station, info, map::history_latest, static_cast<unsigned long>(slot));
    put_field(station, info, map::history_count,
              static_cast<unsigned long>(std::min<long>(count + 1, map::history_ring_size)));
}

void write_history_countdown(station &station, int minutes) {
    // Stored less one like the interval, so `minutes` must be at least 1.
    put_field(station, map::history_info, map::history_countdown,
              static_cast<unsigned long>(minutes - 1));
}

int stored_history_interval(const station &station) {
    // Adds back the one that start_history took off.
    return static_cast<int>(get_field(station, map::history_info, map::history_interval)) + 1;
}

int stored_history_countdown(const station &station) {
    return static_cast<int>(get_field(station, map::history_info, map::history_countdown)) + 1;
}

double stored_abs_pressure(const station &station) {
    // Gives the value as stored, rounded to tenths and limited by pressure_code: 10132 reads as
    // 1013.2.
    return static_cast<double>(get_decimal(station, map::abs_pressure, pressure_digits)) / 10.0;
}

}  // namespace emulator
