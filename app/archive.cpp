// The logger's side of the archive: the history import at start and one row
// per cycle, built from the window and the sweep in the station's own units.
#include <cmath>
#include <cstdio>
#include <optional>

#include "app/logger.h"
#include "linux2300/platform_time.h"
#include "nimbulog/version.h"
#include "timekeeping/timekeeping.h"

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
    r.wind_dir =
        turned_direction(s.config, find_direction(v.x_sum / v.samples, v.y_sum / v.samples));
}

// The station's own records are corrected and checked as the cycle's rows
// are, and what is derived from a refused reading goes with it.
void take_history_row(logger_state &s, archive::row &r) {
    correct_history_row(s.config, r);
    check_quality(s, r, *s.archive.writer);
    if (!r.out_temp || !r.out_humidity) r.dewpoint.reset();
    if (!r.out_temp || !r.wind_speed) r.windchill.reset();
    archive::fill_derived(r);
}

// A host clock before this release's year has never been set (a board
// without a real-time clock, before time synchronisation): rows stamped
// with it would be stored at 1970 or at the last boot's time.
bool clock_unset(archive::unix_time now) {
    return now < timekeeping::local_year(NIMBULOG_RELEASE_YEAR).first;
}

// Whether the archive waits for the clock: reported once when it starts
// waiting and once when the clock is set.  The five files are written all
// the same.
bool hold_for_clock(archive_state &a, archive::unix_time now) {
    const bool unset = clock_unset(now);
    if (unset && !a.holding_for_clock)
        std::fprintf(stderr,
                     "nimbulog: the host's clock reads %s, before %d: it has not been set; the "
                     "archive waits for it (the output files are written)\n",
                     timekeeping::format_local(now).c_str(), NIMBULOG_RELEASE_YEAR);
    else if (!unset && a.holding_for_clock)
        std::fprintf(stderr, "nimbulog: the host's clock is set (%s); archiving\n",
                     timekeeping::format_local(now).c_str());
    a.holding_for_clock = unset;
    return unset;
}

void import_once(logger_state &s) {
    archive_state &a = s.archive;
    if (a.caught_up) return;
    import_history(s.ws2300, *a.writer, [&s](archive::row &r) { take_history_row(s, r); });
    remember_newest(a, s.config.archive_database);
    a.caught_up = true;
}

}  // namespace

void start_archive(logger_state &s) {
    archive_state &a = s.archive;
    a.writer.reset();
    a.previous_total.reset();
    a.previous_time.reset();
    a.previous_is_own = false;
    reset_quality(s);
    a.caught_up = false;
    a.holding_for_clock = false;
    if (!archive::enabled(s.config)) return;
    a.writer.emplace(s.config.archive_database);
    if (hold_for_clock(a, platform::wall_clock())) return;
    import_once(s);
}

void store_cycle(logger_state &s) {
    archive_state &a = s.archive;
    if (!a.writer || hold_for_clock(a, s.raw_time)) return;
    import_once(s);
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
    r.rain_total = v.r_total;
    // The checks come first, so nothing is derived from a refused reading.
    check_quality(s, r, *a.writer);
    if (r.out_temp && r.out_humidity) r.dewpoint = dewpoint_of(*r.out_temp, *r.out_humidity);
    archive::fill_derived(r);
    a.writer->store(r);
}
