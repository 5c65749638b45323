// The station's history: the bookkeeping block and the ring of records.
#include <algorithm>
#include <cmath>
#include <span>

#include "rw2300/dewpoint.h"
#include "rw2300/nibble.h"
#include "rw2300/rw2300.h"
#include "rw2300/transaction_internal.h"
#include "rw2300/units.h"

namespace {

namespace map = station_map;

constexpr int address_space = 0x10000;  // the station decodes 16 address bits

// Stored pressures lose their thousands digit: they are taken as above
// 1000 hPa up to 1502.1, as below it from there on.
constexpr double pressure_base = 1000.0;
constexpr double pressure_fold = 1502.2;

// Station address of ring slot `record`; any int, even far outside the ring,
// yields the low 16 bits of 0x6C6 + 19 * record without overflow.
int record_address(int record) {
    long long address =
        map::history_records + static_cast<long long>(map::history_record_nibbles) * record;
    return static_cast<int>(((address % address_space) + address_space) % address_space);
}

// The ring slot of `record`, 0 to 174 for every value.
int ring_slot(long long record) {
    long long slot = record % map::history_ring_size;
    return static_cast<int>(slot < 0 ? slot + map::history_ring_size : slot);
}

// The slot after `record` in the ring, 0 to 174 for every int.
int next_record(int record) { return ring_slot(static_cast<long long>(record) + 1); }

double history_pressure(unsigned stored) {
    double p = static_cast<double>(stored % map::record_pressure_split) / 10.0 + pressure_base;
    if (p >= pressure_fold) p -= 1000.0;
    return p;
}

// A binary field of the record whose first nibble is nibble k of `block`.
unsigned record_field(std::span<const unsigned char> block, int k, map::nibble_field f) {
    return nibble::binary(block, k + f.offset, f.nibbles);
}

// Decodes the record whose 19 nibbles start at nibble k of `block`.
history_record decode_record(std::span<const unsigned char> block, int k,
                             const config_record *config) {
    // Indoor temperature in the low three decimal places of T, outdoor above
    // them; pressure in the low four of P, indoor humidity above them.
    const unsigned t_split = map::record_temperature_split;
    const unsigned p_split = map::record_pressure_split;
    unsigned t = record_field(block, k, map::record_temperatures);
    unsigned p = record_field(block, k, map::record_pressure);
    double t_in = static_cast<double>(t % t_split) / 10.0 - 30.0;
    double t_out = static_cast<double>(t - t % t_split) / (10.0 * t_split) - 30.0;
    int h_out = nibble::decimal(block, k + map::record_humidity_outdoor.offset,
                                map::record_humidity_outdoor.nibbles);
    double speed = static_cast<double>(record_field(block, k, map::record_wind)) / 10.0;
    double rain_mm = record_field(block, k, map::record_rain) * map::record_rain_step_mm;

    history_record r{};
    r.pressure = units::pressure(history_pressure(p), config->pressure_factor);
    r.humidity_indoor = static_cast<int>((p - p % p_split) / p_split);
    r.humidity_outdoor = h_out;
    r.rain = units::rain(rain_mm, config->rain_factor);
    r.wind_direction = record_field(block, k, map::record_direction) * map::direction_step_degrees;

    // Wind chill and dew point come from Celsius and m/s; the unit steps
    // follow.
    double chill = derived::windchill(t_out, speed);
    double dew = derived::dewpoint(t_out, h_out);
    int unit = config->temperature_unit;
    r.temperature_indoor = units::temperature(t_in, unit);
    r.temperature_outdoor = units::temperature(t_out, unit);
    r.dewpoint = units::temperature(dew, unit);
    r.windchill = units::temperature(chill, unit);
    r.wind_speed = units::wind(speed, config->wind_factor);
    return r;
}

// Reads the nibbles of `count` records from ring slot `first` on, without
// passing the ring's end, into `bytes` (nibble 19 * i + j of the buffer is
// nibble j of record first + i), in reads of at most MAX_READ_BYTES.
void read_run(station_fd ws, int first, int count, unsigned char *bytes) {
    const int address = record_address(first);
    const int total = (count * map::history_record_nibbles + 1) / 2;
    for (int done = 0; done < total; done += MAX_READ_BYTES) {
        const int number = std::min(MAX_READ_BYTES, total - done);
        read_block(ws, address + 2 * done, number, bytes + done);
    }
}

}  // namespace

int read_history_info(station_fd ws, int *interval, int *countdown, station_timestamp *time_last,
                      int *no_records) {
    unsigned char b[map::history_info_bytes];
    read_block(ws, map::history_info, map::history_info_bytes, b);
    // Interval and countdown are stored one less than their value.
    auto field = [&](map::nibble_field f) {
        return static_cast<int>(nibble::binary(b, f.offset, f.nibbles));
    };
    *interval = field(map::history_interval) + 1;
    *countdown = field(map::history_countdown) + 1;
    *time_last = nibble::timestamp(b, map::history_time_last.offset);
    *no_records = field(map::history_count);
    return field(map::history_latest);
}

int read_history_record(station_fd ws, int record, const config_record *config,
                        double *temperature_in, double *temperature_out, double *pressure,
                        int *humidity_in, int *humidity_out, double *raincount, double *windspeed,
                        double *winddir, double *dewpoint_out, double *windchill_out) {
    unsigned char d[map::history_record_bytes];
    read_block(ws, record_address(record), map::history_record_bytes, d);
    const history_record r = decode_record(d, 0, config);
    *temperature_in = r.temperature_indoor;
    *temperature_out = r.temperature_outdoor;
    *pressure = r.pressure;
    *humidity_in = r.humidity_indoor;
    *humidity_out = r.humidity_outdoor;
    *raincount = r.rain;
    *windspeed = r.wind_speed;
    *winddir = r.wind_direction;
    *dewpoint_out = r.dewpoint;
    *windchill_out = r.windchill;
    return next_record(record);
}

int read_history_records(station_fd ws, int first, int count, const config_record *config,
                         history_record *records) {
    // The whole ring fits: 175 records of 19 nibbles are 1663 bytes.
    unsigned char bytes[(map::history_ring_size * map::history_record_nibbles + 1) / 2];
    int slot = ring_slot(first);
    const int wanted = std::clamp(count, 0, map::history_ring_size);
    for (int done = 0; done < wanted;) {
        // Records up to the end of the ring lie together; the rest follow
        // from slot 0.
        const int run = std::min(wanted - done, map::history_ring_size - slot);
        read_run(ws, slot, run, bytes);
        for (int i = 0; i < run; ++i)
            records[done + i] = decode_record(bytes, i * map::history_record_nibbles, config);
        done += run;
        slot = ring_slot(slot + run);
    }
    return slot;
}
