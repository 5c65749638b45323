// The station's history ring as archive rows: the import after downtime.
// The ring is read with the station library's bulk reader, several records
// to a read; the archive gets plain rows.
#include <cmath>
#include <cstdio>

#include "app/logger.h"
#include "linux2300/platform_time.h"
#include "timekeeping/timekeeping.h"

namespace {

using archive::unix_time;

constexpr unix_time seconds_per_minute = 60;
constexpr double minutes_per_hour = 60.0;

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

// The ring slot `steps_back` records before the latest.
int slot_back(const ring_info &info, int steps_back) {
    const int ring = station_map::history_ring_size;
    return ((info.latest - steps_back) % ring + ring) % ring;
}

// `count` records from `steps_back` records before the latest on, oldest
// first, decoded in the station's own units.
std::vector<history_record> read_records(station_fd ws, const ring_info &info, int steps_back,
                                         int count) {
    config_record station_units{};
    station_units.wind_factor = 1.0;
    station_units.rain_factor = 1.0;
    station_units.pressure_factor = 1.0;
    std::vector<history_record> records(static_cast<std::size_t>(count));
    read_history_records(ws, slot_back(info, steps_back), count, &station_units, records.data());
    return records;
}

long rain_steps(const history_record &r) {
    return std::lround(r.rain / station_map::record_rain_step_mm);
}

// The counter's rise from one record to the next, in millimetres.
double rain_rise(const history_record &before, const history_record &now) {
    long rise = rain_steps(now) - rain_steps(before);
    if (rise < 0) {
        rise += station_map::record_rain_counter_steps;
        if (rise > rain_wrap_steps) rise = 0;
    }
    return static_cast<double>(rise) * station_map::record_rain_step_mm;
}

archive::row row_of(const history_record &r, unix_time time, int interval, double pressure_offset) {
    archive::row out;
    out.date_time = time;
    out.interval = interval;
    out.pressure = r.pressure;
    out.barometer = r.pressure + pressure_offset;
    out.in_temp = r.temperature_indoor;
    out.out_temp = r.temperature_outdoor;
    out.in_humidity = r.humidity_indoor;
    out.out_humidity = r.humidity_outdoor;
    out.wind_speed = r.wind_speed;
    out.wind_dir = r.wind_direction;
    out.dewpoint = r.dewpoint;
    out.windchill = r.windchill;
    archive::fill_derived(out);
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

std::vector<archive::row> history_rows(station_fd ws, std::optional<unix_time> after) {
    const ring_info info = read_ring_info(ws);
    int first_back = 0, ahead = 0;
    const int take = records_to_take(info, after, first_back, ahead);
    if (ahead > 0)
        std::fprintf(stderr,
                     "archive: %d history records lie ahead of this host's clock (is the "
                     "station's clock right?); they are not stored\n",
                     ahead);
    std::vector<archive::row> rows;
    if (take == 0) return rows;
    const double offset = rel_pressure(ws, 1.0) - abs_pressure(ws, 1.0);
    const int oldest_back = first_back + take - 1;
    // The record before the oldest one taken gives that one's rain, when it
    // is exactly the archive's newest row; otherwise the rain of that
    // interval is partly stored already, or unknown.
    const bool with_previous =
        oldest_back + 1 < info.count && after && record_time(info, oldest_back + 1) == *after;
    const int read_back = with_previous ? oldest_back + 1 : oldest_back;
    const std::vector<history_record> records =
        read_records(ws, info, read_back, read_back - first_back + 1);
    const history_record *previous = with_previous ? &records.front() : nullptr;
    for (std::size_t i = with_previous ? 1 : 0; i < records.size(); ++i) {
        const int back = read_back - static_cast<int>(i);
        archive::row out = row_of(records[i], record_time(info, back), info.interval, offset);
        if (previous) {
            out.rain = rain_rise(*previous, records[i]);
            out.rain_rate = *out.rain * minutes_per_hour / info.interval;
        }
        rows.push_back(out);
        previous = &records[i];
    }
    return rows;
}

history_import_result import_history(station_fd ws, archive::writer &w,
                                     const std::function<void(archive::row &)> &adjust) {
    std::vector<archive::row> rows = history_rows(ws, w.newest());
    for (archive::row &r : rows) {
        if (adjust) adjust(r);
        w.add(r);
    }
    return {rows.size(), w.flush()};
}
