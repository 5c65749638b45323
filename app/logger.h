// The logger's own parts: start-up, the wind window and its averaging, the
// sweep of the other readings, the five output files, the archive's rows and
// the import of the station's history ring.
//
// All state is one value, a logger_state, that the program makes once and
// hands to every step; it keeps its value from one cycle to the next.  The
// cycle is split into steps that can be run one at a time: start_logger
// once, then run_cycle (wind_window, sweep, write_outputs and store_cycle)
// for ever.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <vector>

#include "archive/archive.h"
#include "rw2300/output_files.h"
#include "rw2300/rw2300.h"

// ---------------------------------------------------------------------------
// The state

inline constexpr int DIRECTION_COUNT = station_map::direction_count;
inline constexpr double DIRECTION_STEP = station_map::direction_step_degrees;
inline constexpr std::time_t WINDOW_SECONDS = 60;  // length of a wind window
inline constexpr double WINDOW_START_VALUE = output_files::no_wind_samples;  // nor any component
inline constexpr int WINDDIR_SIZE = 6;

// The window's accepted samples that were valid, in m/s, for the archive.
struct valid_wind_sums {
    double speed_sum;
    double gust;
    double x_sum, y_sum;
    int samples;
};

// The same nine readings in the station's own units (degrees Celsius,
// hectopascals, millimetres), as the archive stores them.
struct station_readings {
    double t_in, t_out;
    double rh_in, rh_out;
    double r_p, a_p;
    double r_1h, r_24h, r_total;
};

// What quality control remembers of one checked quantity between cycles.
struct quality_memory {
    std::optional<double> last;  // the last accepted value
    archive::unix_time last_time = 0;
    long refused = 0;  // refusals in a row, for the report when they end
};
// The quantities quality control checks (app/quality.cpp).
inline constexpr std::size_t QUALITY_CHECKS = 9;

// The archive's side of the logger: the writer, made once at start and
// empty while the archive is off, and the station's total rain counter at
// the previous row, to give each row the rain of its own interval.
struct archive_state {
    std::optional<archive::writer> writer;
    std::optional<double> previous_total;
    std::optional<archive::unix_time> previous_time;
    bool previous_is_own = false;  // stored by this run of the logger
    // The import from the station's ring is done; it waits for a clock
    // that has been set.
    bool caught_up = false;
    bool holding_for_clock = false;
    // Quality control's memory of each checked quantity.
    std::array<quality_memory, QUALITY_CHECKS> quality{};
};

struct logger_state {
    // Configuration and the station line.
    config_record config{};
    station_fd ws2300 = -1;

    // The latest sample, accepted or not.
    double wind = 0.0;                           // speed, configured unit
    std::array<double, WINDDIR_SIZE> winddir{};  // element 0: direction in degrees
    float wind_x = 0.0f, wind_y = 0.0f;          // its table vector, single precision
    double wind_ms = 0.0;  // its speed in m/s, or the station library's INVALID_WIND

    // The window.
    std::time_t raw_time0 = 0;  // clock at the window's start
    std::time_t raw_time = 0;   // clock as last read
    // The monotonic clock's whole second at the window's start: the
    // window's length is measured on it, so a wall clock set back or
    // forward changes neither the window nor the cycle.
    std::int64_t window_start_second = 0;
    double last_w = WINDOW_START_VALUE, last_wx = WINDOW_START_VALUE,
           last_wy = WINDOW_START_VALUE;  // the last accepted sample
    double avg_wind = 0.0;                // sum, then average, of the accepted speeds
    double max_wind = 0.0;                // highest accepted speed (gust)
    double w_x = 0.0, w_y = 0.0;          // sums, then means, of the accepted vectors
    double all_wind = 0.0;                // number of accepted samples
    double w_dir = 0.0;                   // averaged direction in degrees, a multiple of 22.5
    valid_wind_sums valid_wind{};

    // The sweep, in the configured units.
    double t_in = 0.0, t_out = 0.0;                 // temperatures
    double rh_in = 0.0, rh_out = 0.0;               // relative humidities, whole percent
    double r_p = 0.0, a_p = 0.0;                    // relative and absolute pressure
    double r_1h = 0.0, r_24h = 0.0, r_total = 0.0;  // rain
    // Receive the extremes the readings deliver; nothing reads them.
    int tempint_min = 0, tempint_max = 0;
    station_timestamp time_min{}, time_max{};
    double tempfloat_max = 0.0;
    // The sweep in the station's units.
    station_readings station_values{};

    // Whether each output file could not be replaced in the last cycle: a
    // failure is reported when it starts and when it ends, not every minute.
    std::array<bool, output_files::count> failing_outputs{};

    archive_state archive;
};

// ---------------------------------------------------------------------------
// Configuration and the station line

// Reads the configuration from the standard places (defaults when no file
// opens), opens the station's line (open_station) and starts the archive.
// Does not return when the configuration is faulty or the line cannot be
// opened: the process ends with status 1.
void start_logger(logger_state &s);

// Opens config.serial_device into ws2300 under the logger's reset policy
// (after ten failed resets in a row one line on standard error says that the
// station does not answer), writes the start line on standard error
// ("nimbulog: version ... started: configuration ..., device ..., output
// directory ...") and tells the service manager that the logger is ready.
// Does not return when the line cannot be opened: status 1.
void open_station(logger_state &s);

// One cycle: a sign of life for the service manager's watchdog, the wind
// window, the sweep, the five files in config.output_directory and the
// archive's row.  Ends the process when the station stops answering.
void run_cycle(logger_state &s);

// Sends `state` ("READY=1", "WATCHDOG=1") to the service manager that
// started the logger; does nothing when none did (no NOTIFY_SOCKET).  The
// logger links libsystemd's notification; test builds link a recorder.
void notify_service(const char *state);

// ---------------------------------------------------------------------------
// Wind

// Takes one sample from the station into wind, wind_ms, winddir, wind_x and
// wind_y.  Ends the process when the station stops answering.
void get_wind(logger_state &s);
// The table direction nearest to the vector (x, y), in degrees: the table
// holds the sixteen directions' unit vectors clockwise from north (x east,
// y north), cut after the third decimal; distances are measured in single
// precision and the lower direction wins a tie.
double find_direction(double x, double y);

// Resets the window state; reads the wall clock into raw_time and
// raw_time0, and notes the monotonic clock's second.
void window_start(logger_state &s);
// Adds the latest sample to the window unless it repeats the last accepted
// one.
void accumulate_sample(logger_state &s);
// Turns the sums into averages and finds w_dir; a window without accepted
// samples gets the average -5.0 and the direction 0.
void window_end(logger_state &s);
// One whole window: samples back to back until `length` whole seconds of
// the monotonic clock have passed since its start, at least one sample (a
// step of the wall clock does not change its length).  The
// product always runs the full 60 seconds; a benchmark may shorten it.
void wind_window(logger_state &s, std::time_t length = WINDOW_SECONDS);

// ---------------------------------------------------------------------------
// The sweep

// Reads the nine values once each, in a fixed order, into station_values,
// and gives each the unit of config's setting.  Ends the process when the
// station stops answering.
void sweep(logger_state &s);

// ---------------------------------------------------------------------------
// Corrections (the configuration's offsets and gains, in its display units)

// Corrects the window's figures: the speeds by the wind speed's correction,
// the gust then by its own, the averaged direction turned by the vane's
// offset.  The marks of a window without samples and of invalid readings
// stay as they are.
void correct_window(logger_state &s);
// Corrects the sweep's readings in place, in the station's units; the rain
// gain applies to the station's counters.
void correct_readings(const config_record &config, station_readings &v);
// `degrees` turned by the wind direction's offset, from 0 up to 360.
double turned_direction(const config_record &config, double degrees);
// Corrects a row of the station's history ring (the station's units) as
// the cycle's readings are corrected.
void correct_history_row(const config_record &config, archive::row &r);

// ---------------------------------------------------------------------------
// Output

// Replaces indoor.dat, outdoor.dat, rain.dat, wind.dat and upload.dat in
// `directory` (the logger passes OUTPUT_DIRECTORY of the configuration), in
// that order, each atomically through a temporary file of its own,
// ".NAME.tmp", created mode 0644 under the umask.  A file that cannot be
// replaced keeps what it held and the others are still written; one line on
// standard error names it and the cause when its failure starts, and one
// more when it is replaced again.  Never ends the process.
void write_outputs(logger_state &s, const char *directory);

// ---------------------------------------------------------------------------
// The archive

// Opens the archive that config.archive_database names (nothing when
// archive::enabled says no) and imports the station's history records newer
// than its newest row (import_history).  Runs once, with the line open,
// before the first window.  Never ends the process for the archive's sake;
// a station that stops answering ends it as every reading does.  A host
// clock plainly unset (before NIMBULOG_RELEASE_YEAR) holds the archive, the
// import included, until a cycle finds it set; that is reported once each
// way.
void start_archive(logger_state &s);
// Stores the cycle's row: the window and the sweep in the station's units.
// A row that cannot be stored waits for a later cycle; never blocks for
// longer than the archive's busy time-out and never ends the process.
void store_cycle(logger_state &s);

// Quality control of the cycle's row, before it is stored: a value outside
// its range or too far from its quantity's last accepted one is made NULL,
// queued in `w` as a rejection, and reported on standard error once when
// its quantity's refusals start and once when they end.
void check_quality(logger_state &s, archive::row &r, archive::writer &w);
// Forgets the last accepted values and the refusals (a new start).
void reset_quality(logger_state &s);

// ---------------------------------------------------------------------------
// The station's history ring

// Reads the station's history bookkeeping and then, oldest first, every
// record of its ring whose time is after `after` (every record when it is
// empty) and not ahead of this host's clock, as rows: the time from the
// last record's time (the station's clock, in this host's local time) and
// the recording interval; `interval` the recording interval; `rain` the
// rise of the records' rain counter (NULL for the oldest record when the
// one before it is not exactly at `after`, so no rain is counted twice);
// `rainRate` that rain over the interval; `barometer` the record's pressure
// plus the station's current offset between relative and absolute
// pressure.  A record has no gust, sample count or total counter: those
// are NULL.  Ends the process when the station stops answering, as every
// station read does.
std::vector<archive::row> history_rows(station_fd ws, std::optional<archive::unix_time> after);

struct history_import_result {
    std::size_t records;  // records newer than the archive's newest row
    std::size_t stored;   // of them, stored now (the rest wait in the writer)
};

// The import after downtime: the history_rows newer than the writer's
// newest row, each given to `adjust` when there is one (the logger corrects
// and checks them as it does its own rows), stored through the writer.
// Ends the process only as history_rows does.
history_import_result import_history(station_fd ws, archive::writer &w,
                                     const std::function<void(archive::row &)> &adjust = nullptr);
