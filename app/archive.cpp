// The logger's side of the archive: the catch-up at start and one row per
// cycle, built from the window and the sweep in the station's own units.
#include "archive/archive.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>

#include "app/logger.h"
#include "linux2300/platform_time.h"
#include "nimbulog/version.h"
#include "timekeeping/timekeeping.h"

namespace {

// The writer, made once at start; empty while the archive is turned off.
std::optional<archive::writer> archive_writer;

// The station's total rain counter at the previous row, to give each row
// the rain of its own interval.
std::optional<double> previous_total;
std::optional<archive::unix_time> previous_time;
bool previous_is_own = false;  // stored by this run of the logger
// The catch-up from the station's ring is done; it waits for a clock that
// has been set.
bool caught_up = false;
bool holding_for_clock = false;

// Rows of one run of the logger follow each other without a gap.  A row
// stored longer ago than this before a run's first one is the other side
// of a gap: the rain since then is not put into one minute.
constexpr archive::unix_time rain_gap_seconds = 3 * 60;
// The station counts rain in hundredths of a millimetre.
constexpr double rain_resolution = 100.0;

bool archive_enabled() {
    const char *name = config.archive_database;
    return name[0] != '\0' && std::strcmp(name, archive::DISABLED) != 0;
}

// The rain counter of the archive's newest row, when that row is the
// logger's own (history records carry none).
void remember_newest(const std::string &path) {
    try {
        archive::reader r(path);
        if (const std::optional<archive::row> newest = r.newest()) {
            previous_total = newest->rain_total;
            previous_time = newest->date_time;
        }
    } catch (const archive::error &) {
        // No row to follow on from: the first row's rain stays unknown.
    }
}

// The rise of the counter since the previous row: 0 after the counter was
// cleared, unknown for the first row after a gap.
std::optional<double> rain_since_previous(double total, archive::unix_time now) {
    std::optional<double> rise;
    const bool follows =
        previous_time && (previous_is_own || now - *previous_time <= rain_gap_seconds);
    if (previous_total && follows) {
        const double difference = std::round((total - *previous_total) * rain_resolution);
        rise = difference < 0.0 ? 0.0 : difference / rain_resolution;
    }
    previous_total = total;
    previous_time = now;
    previous_is_own = true;
    return rise;
}

// The window's figures from its valid samples only; none without one.
void put_wind(archive::row &r) {
    const valid_wind_sums &v = valid_wind;
    r.wind_samples = v.samples;
    if (v.samples == 0) return;
    r.wind_speed = v.speed_sum / v.samples;
    r.wind_gust = v.gust;
    r.wind_dir = find_direction(v.x_sum / v.samples, v.y_sum / v.samples);
    r.windchill = windchill_of(station_values.t_out, *r.wind_speed);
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
bool hold_for_clock(archive::unix_time now) {
    const bool unset = clock_unset(now);
    if (unset && !holding_for_clock)
        std::fprintf(stderr,
                     "nimbulog: the host's clock reads %s, before %d: it has not been set; the "
                     "archive waits for it (the output files are written)\n",
                     timekeeping::format_local(now).c_str(), NIMBULOG_RELEASE_YEAR);
    else if (!unset && holding_for_clock)
        std::fprintf(stderr, "nimbulog: the host's clock is set (%s); archiving\n",
                     timekeeping::format_local(now).c_str());
    holding_for_clock = unset;
    return unset;
}

void catch_up_once() {
    if (caught_up) return;
    archive::catch_up(ws2300, *archive_writer);
    remember_newest(config.archive_database);
    caught_up = true;
}

}  // namespace

void start_archive() {
    archive_writer.reset();
    previous_total.reset();
    previous_time.reset();
    previous_is_own = false;
    caught_up = false;
    holding_for_clock = false;
    if (!archive_enabled()) return;
    archive_writer.emplace(config.archive_database);
    if (hold_for_clock(platform::wall_clock())) return;
    catch_up_once();
}

void store_cycle() {
    if (!archive_writer || hold_for_clock(raw_time)) return;
    catch_up_once();
    const station_readings &s = station_values;
    archive::row r;
    r.date_time = raw_time;
    r.barometer = s.r_p;
    r.pressure = s.a_p;
    r.in_temp = s.t_in;
    r.out_temp = s.t_out;
    r.in_humidity = s.rh_in;
    r.out_humidity = s.rh_out;
    put_wind(r);
    r.rain = rain_since_previous(s.r_total, r.date_time);
    r.rain_rate = s.r_1h;
    r.dewpoint = dewpoint_of(s.t_out, s.rh_out);
    r.rain_total = s.r_total;
    archive_writer->store(r);
}
