// The logger's side of the archive: the history import at start and one row
// per cycle, built from the window and the sweep in the station's own units.
#include <cmath>
#include <optional>

#include "app/logger.h"

namespace {

// Rows of one run of the logger follow each other without a gap.  A row
// stored longer ago than this before a run's first one is the other side
// of a gap: the rain since then is not put into one minute.
constexpr archive::unix_time rain_gap_seconds = 3 * 60;
// The station counts rain in hundredths of a millimetre.
constexpr double rain_resolution = 100.0;

// The rain counter of the archive's newest row, when that row is the
// logger's own (history records carry none).
void remember_newest(archive_state &a, const std::string &path) {
    try {
        archive::reader r(path);
        if (const std::optional<archive::row> newest = r.newest()) {
            a.previous_total = newest->rain_total;
            a.previous_time = newest->date_time;
        }
    } catch (const archive::error &) {
        // No row to follow on from: the first row's rain stays unknown.
    }
}

// The rise of the counter since the previous row: 0 after the counter was
// cleared, unknown for the first row after a gap.
std::optional<double> rain_since_previous(archive_state &a, double total, archive::unix_time now) {
    std::optional<double> rise;
    const bool follows =
        a.previous_time && (a.previous_is_own || now - *a.previous_time <= rain_gap_seconds);
    if (a.previous_total && follows) {
        const double difference = std::round((total - *a.previous_total) * rain_resolution);
        rise = difference < 0.0 ? 0.0 : difference / rain_resolution;
    }
    a.previous_total = total;
    a.previous_time = now;
    a.previous_is_own = true;
    return rise;
}

// The window's figures from its valid samples only; none without one.
void put_wind(const logger_state &s, archive::row &r) {
    const valid_wind_sums &v = s.valid_wind;
    r.wind_samples = v.samples;
    if (v.samples == 0) return;
    r.wind_speed = v.speed_sum / v.samples;
    r.wind_gust = v.gust;
    r.wind_dir = find_direction(v.x_sum / v.samples, v.y_sum / v.samples);
    r.windchill = windchill_of(s.station_values.t_out, *r.wind_speed);
}

}  // namespace

void start_archive(logger_state &s) {
    archive_state &a = s.archive;
    a.writer.reset();
    a.previous_total.reset();
    a.previous_time.reset();
    a.previous_is_own = false;
    if (!archive::enabled(s.config)) return;
    a.writer.emplace(s.config.archive_database);
    import_history(s.ws2300, *a.writer);
    remember_newest(a, s.config.archive_database);
}

void store_cycle(logger_state &s) {
    archive_state &a = s.archive;
    if (!a.writer) return;
    const station_readings &v = s.station_values;
    archive::row r;
    r.date_time = s.raw_time;
    r.barometer = v.r_p;
    r.pressure = v.a_p;
    r.in_temp = v.t_in;
    r.out_temp = v.t_out;
    r.in_humidity = v.rh_in;
    r.out_humidity = v.rh_out;
    put_wind(s, r);
    r.rain = rain_since_previous(a, v.r_total, r.date_time);
    r.rain_rate = v.r_1h;
    r.dewpoint = dewpoint_of(v.t_out, v.rh_out);
    r.rain_total = v.r_total;
    a.writer->store(r);
}
