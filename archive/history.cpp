// The station's history ring as archive rows: the catch-up after downtime.
#include <cmath>
#include <cstdio>

#include "archive/archive.h"
#include "linux2300/platform_time.h"
#include "timekeeping/timekeeping.h"

namespace archive {

namespace {

constexpr unix_time seconds_per_minute = 60;
constexpr double minutes_per_hour = 60.0;

// The records' rain counter: twelve bits in steps of 0.518 mm.
constexpr double rain_step_mm = 0.518;
constexpr long rain_counter_steps = 4096;
// A counter that went down by no more than this past its end has wrapped
// round; one that went down further was cleared.  (About 100 mm in one
// interval, far more than any real shower.)
constexpr long rain_wrap_steps = 200;

struct ring_info {
    int latest;
    int interval;  // minutes
    int count;
    unix_time last;  // time of the latest record, UTC
};

ring_info read_ring_info(station_fd ws) {
    ring_info info{};
    int countdown = 0;
    station_timestamp last{};
    info.latest = read_history_info(ws, &info.interval, &countdown, &last, &info.count);
    if (info.count > station_map::history_ring_size) info.count = station_map::history_ring_size;
    // The station keeps local time: the time of the latest record is turned
    // into UTC once, here, and every other record is a whole number of
    // intervals before it, so the ring is never shifted as a block.
    info.last = timekeeping::station_to_utc(timekeeping::civil_of(last), platform::wall_clock());
    return info;
}

unix_time record_time(const ring_info &info, int steps_back) {
    return info.last - static_cast<unix_time>(steps_back) * info.interval * seconds_per_minute;
}

// One record, decoded in the station's own units.
struct ring_record {
    double t_in, t_out, pressure, rain_mm, speed, direction, dewpoint, windchill;
    int h_in, h_out;
};

ring_record read_record(station_fd ws, int index) {
    config_record station_units{};
    station_units.wind_factor = 1.0;
    station_units.rain_factor = 1.0;
    station_units.pressure_factor = 1.0;
    ring_record r{};
    read_history_record(ws, index, &station_units, &r.t_in, &r.t_out, &r.pressure, &r.h_in,
                        &r.h_out, &r.rain_mm, &r.speed, &r.direction, &r.dewpoint, &r.windchill);
    return r;
}

long rain_steps(const ring_record &r) { return std::lround(r.rain_mm / rain_step_mm); }

// The counter's rise from one record to the next, in millimetres.
double rain_rise(const ring_record &before, const ring_record &now) {
    long rise = rain_steps(now) - rain_steps(before);
    if (rise < 0) {
        rise += rain_counter_steps;
        if (rise > rain_wrap_steps) rise = 0;
    }
    return static_cast<double>(rise) * rain_step_mm;
}

row row_of(const ring_record &r, unix_time time, int interval, double pressure_offset) {
    row out;
    out.date_time = time;
    out.interval = interval;
    out.pressure = r.pressure;
    out.barometer = r.pressure + pressure_offset;
    out.in_temp = r.t_in;
    out.out_temp = r.t_out;
    out.in_humidity = r.h_in;
    out.out_humidity = r.h_out;
    out.wind_speed = r.speed;
    out.wind_dir = r.direction;
    out.dewpoint = r.dewpoint;
    out.windchill = r.windchill;
    return out;
}

// Records to take, counted back from the latest: those after `after` and
// not ahead of this host's clock.  `ahead` receives how many were ahead.
int records_to_take(const ring_info &info, std::optional<unix_time> after, int &first_back,
                    int &ahead) {
    const unix_time now = platform::wall_clock();
    ahead = 0;
    first_back = 0;
    while (first_back < info.count && record_time(info, first_back) > now) ++first_back;
    ahead = first_back;
    int last_back = first_back;
    while (last_back < info.count && (!after || record_time(info, last_back) > *after)) ++last_back;
    return last_back - first_back;
}

}  // namespace

std::vector<row> history_rows(station_fd ws, std::optional<unix_time> after) {
    const ring_info info = read_ring_info(ws);
    int first_back = 0, ahead = 0;
    const int take = records_to_take(info, after, first_back, ahead);
    if (ahead > 0)
        std::fprintf(stderr,
                     "archive: %d history records lie ahead of this host's clock (is the "
                     "station's clock right?); they are not stored\n",
                     ahead);
    std::vector<row> rows;
    if (take == 0) return rows;
    const double offset = rel_pressure(ws, 1.0) - abs_pressure(ws, 1.0);
    const int ring = station_map::history_ring_size;
    const int oldest_back = first_back + take - 1;
    // The record before the oldest one taken gives that one's rain, when it
    // is exactly the archive's newest row; otherwise the rain of that
    // interval is partly stored already, or unknown.
    std::optional<ring_record> previous;
    if (oldest_back + 1 < info.count && after && record_time(info, oldest_back + 1) == *after)
        previous = read_record(ws, ((info.latest - oldest_back - 1) % ring + ring) % ring);
    for (int back = oldest_back; back >= first_back; --back) {
        const ring_record r = read_record(ws, ((info.latest - back) % ring + ring) % ring);
        row out = row_of(r, record_time(info, back), info.interval, offset);
        if (previous) {
            out.rain = rain_rise(*previous, r);
            out.rain_rate = *out.rain * minutes_per_hour / info.interval;
        }
        rows.push_back(out);
        previous = r;
    }
    return rows;
}

catch_up_result catch_up(station_fd ws, writer &w) {
    const std::vector<row> rows = history_rows(ws, w.newest());
    for (const row &r : rows) w.add(r);
    return {rows.size(), w.flush()};
}

}  // namespace archive
