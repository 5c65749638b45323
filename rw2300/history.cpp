// The station's history: the bookkeeping block and the ring of records.
#include <cmath>

#include "rw2300/dewpoint.h"
#include "rw2300/nibble.h"
#include "rw2300/rw2300.h"
#include "rw2300/units.h"

namespace {

namespace map = station_map;

constexpr int address_space = 0x10000;  // the station decodes 16 address bits

// Stored pressures lose their thousands digit: they are taken as above
// 1000 hPa up to 1502.1, as below it from there on.
constexpr double pressure_base = 1000.0;
constexpr double pressure_fold = 1502.2;
constexpr double rain_per_count_mm = 0.518;

// Station address of ring slot `record`; any int, even far outside the ring,
// yields the low 16 bits of 0x6C6 + 19 * record without overflow.
int record_address(int record) {
    long long address =
        map::history_records + static_cast<long long>(map::history_record_nibbles) * record;
    return static_cast<int>(((address % address_space) + address_space) % address_space);
}

// The slot after `record` in the ring, 0 to 174 for every int.
int next_record(int record) {
    long long next = (static_cast<long long>(record) + 1) % map::history_ring_size;
    return static_cast<int>(next < 0 ? next + map::history_ring_size : next);
}

double history_pressure(unsigned stored) {
    double p = static_cast<double>(stored % 10000) / 10.0 + pressure_base;
    if (p >= pressure_fold) p -= 1000.0;
    return p;
}

}  // namespace

int read_history_info(station_fd ws, int *interval, int *countdown, station_timestamp *time_last,
                      int *no_records) {
    unsigned char b[map::history_info_bytes];
    read_block(ws, map::history_info, map::history_info_bytes, b);
    // Interval and countdown are stored one less than their value.
    *interval = static_cast<int>(nibble::binary(b, 0, 3)) + 1;
    *countdown = static_cast<int>(nibble::binary(b, 3, 3)) + 1;
    *time_last = nibble::timestamp(b, 6);
    *no_records = static_cast<int>(nibble::binary(b, 18, 2));
    return static_cast<int>(nibble::binary(b, 16, 2));
}

int read_history_record(station_fd ws, int record, const config_record *config,
                        double *temperature_in, double *temperature_out, double *pressure,
                        int *humidity_in, int *humidity_out, double *raincount, double *windspeed,
                        double *winddir, double *dewpoint_out, double *windchill_out) {
    unsigned char d[map::history_record_bytes];
    read_block(ws, record_address(record), map::history_record_bytes, d);

    // Indoor temperature in the low three decimal places of T, outdoor above
    // them; pressure in the low four of P, indoor humidity above them.
    unsigned t = nibble::binary(d, 0, 5);
    unsigned p = nibble::binary(d, 5, 5);
    double t_in = static_cast<double>(t % 1000) / 10.0 - 30.0;
    double t_out = static_cast<double>(t - t % 1000) / 10000.0 - 30.0;
    int h_out = nibble::decimal(d, 10, 2);
    double speed = static_cast<double>(nibble::binary(d, 15, 3)) / 10.0;

    *pressure = units::pressure(history_pressure(p), config->pressure_factor);
    *humidity_in = static_cast<int>((p - p % 10000) / 10000);
    *humidity_out = h_out;
    *raincount = units::rain(nibble::binary(d, 12, 3) * rain_per_count_mm, config->rain_factor);
    *winddir = nibble::at(d, 18) * 22.5;

    // Wind chill and dew point come from Celsius and m/s; the unit steps
    // follow.
    double chill = derived::windchill(t_out, speed);
    double dew = derived::dewpoint(t_out, h_out);
    int unit = config->temperature_unit;
    *temperature_in = units::temperature(t_in, unit);
    *temperature_out = units::temperature(t_out, unit);
    *dewpoint_out = units::temperature(dew, unit);
    *windchill_out = units::temperature(chill, unit);
    *windspeed = units::wind(speed, config->wind_factor);
    return next_record(record);
}
