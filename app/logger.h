// The logger's own parts: start-up, the wind window and its averaging, the
// sweep of the other readings, and the five output files.
//
// All state is module-level, one instance of each, and keeps its value from
// one cycle to the next.  The cycle is split into steps that can be run one
// at a time: start_logger once, then run_cycle (wind_window, sweep and
// write_outputs) for ever.
#pragma once

#include <array>
#include <ctime>

#include "rw2300/output_files.h"
#include "rw2300/rw2300.h"

// ---------------------------------------------------------------------------
// Configuration and the station line

extern config_record config;
extern station_fd ws2300;

// Reads the configuration from the standard places (defaults when no file
// opens), opens the station's line (open_station) and fills the direction
// table.  Does not return when the configuration is faulty or the line
// cannot be opened: the process ends with status 1.
void start_logger();

// Opens config.serial_device into ws2300 under the logger's reset policy
// (after ten failed resets in a row one line on standard error says that the
// station does not answer), writes the start line on standard error
// ("nimbulog: version ... started: configuration ..., device ..., output
// directory ...") and tells the service manager that the logger is ready.
// Does not return when the line cannot be opened: status 1.
void open_station();

// One cycle: a sign of life for the service manager's watchdog, the wind
// window, the sweep and the five files in config.output_directory.  Ends
// the process when the station stops answering.
void run_cycle();

// Sends `state` ("READY=1", "WATCHDOG=1") to the service manager that
// started the logger; does nothing when none did (no NOTIFY_SOCKET).  The
// logger links libsystemd's notification; test builds link a recorder.
void notify_service(const char *state);

// ---------------------------------------------------------------------------
// Wind

inline constexpr int DIRECTION_COUNT = station_map::direction_count;
inline constexpr double DIRECTION_STEP = station_map::direction_step_degrees;
inline constexpr std::time_t WINDOW_SECONDS = 60;  // length of a wind window
inline constexpr double WINDOW_START_VALUE = output_files::no_wind_samples;  // nor any component
inline constexpr int WINDDIR_SIZE = 6;

// Unit vectors of the sixteen directions, clockwise from north (x east,
// y north), cut after the third decimal.
extern std::array<double, DIRECTION_COUNT> dir_x;
extern std::array<double, DIRECTION_COUNT> dir_y;

// The latest sample, accepted or not.
extern double wind;                               // speed, configured unit
extern std::array<double, WINDDIR_SIZE> winddir;  // element 0: direction in degrees
extern float wind_x, wind_y;                      // its table vector, single precision

// The speed of the latest sample in m/s, or the station library's
// INVALID_WIND.
extern double wind_ms;

// The window.
extern std::time_t raw_time0;            // clock at the window's start
extern std::time_t raw_time;             // clock as last read
extern double last_w, last_wx, last_wy;  // the last accepted sample
extern double avg_wind;                  // sum, then average, of the accepted speeds
extern double max_wind;                  // highest accepted speed (gust)
extern double w_x, w_y;                  // sums, then means, of the accepted vectors
extern double all_wind;                  // number of accepted samples
extern double w_dir;                     // averaged direction in degrees, a multiple of 22.5

// The window's accepted samples that were valid, in m/s, for the archive.
struct valid_wind_sums {
    double speed_sum;
    double gust;
    double x_sum, y_sum;
    int samples;
};
extern valid_wind_sums valid_wind;

// Fills dir_x and dir_y.
void init_wind();
// Takes one sample from the station into wind, winddir, wind_x and wind_y.
// Ends the process when the station stops answering.
void get_wind();
// The table direction nearest to the vector (x, y), in degrees: distances
// are measured in single precision and the lower direction wins a tie.
double find_direction(double x, double y);

// Resets the window state; reads the wall clock into raw_time and
// raw_time0, and notes the monotonic clock's second.
void window_start();
// Adds the latest sample to the window unless it repeats the last accepted
// one.
void accumulate_sample();
// Turns the sums into averages and finds w_dir; a window without accepted
// samples gets the average -5.0 and the direction 0.
void window_end();
// One whole window: samples back to back until `length` whole seconds of
// the monotonic clock have passed since its start, at least one sample (a
// step of the wall clock does not change its length).  The
// product always runs the full 60 seconds; a benchmark may shorten it.
void wind_window(std::time_t length = WINDOW_SECONDS);

// ---------------------------------------------------------------------------
// The sweep

extern double t_in, t_out;           // temperatures, configured unit
extern double rh_in, rh_out;         // relative humidities, whole percent
extern double r_p, a_p;              // relative and absolute pressure, configured unit
extern double r_1h, r_24h, r_total;  // rain, configured unit
// Receive the extremes the readings deliver; nothing reads them.
extern int tempint_min, tempint_max;
extern station_timestamp time_min, time_max;
extern double tempfloat_max;

// The same nine readings in the station's own units (degrees Celsius,
// hectopascals, millimetres), as the archive stores them.
struct station_readings {
    double t_in, t_out;
    double rh_in, rh_out;
    double r_p, a_p;
    double r_1h, r_24h, r_total;
};
extern station_readings station_values;

// Reads the nine values once each, in a fixed order, into station_values,
// and gives each the unit of config's setting.  Ends the process when the
// station stops answering.
void sweep();

// ---------------------------------------------------------------------------
// Output

// Replaces indoor.dat, outdoor.dat, rain.dat, wind.dat and upload.dat in
// `directory` (the logger passes OUTPUT_DIRECTORY of the configuration), in
// that order, each atomically through a temporary file of its own,
// ".NAME.tmp", created mode 0644 under the umask.  A file that cannot be
// replaced keeps what it held and the others are still written; one line on
// standard error names it and the cause when its failure starts, and one
// more when it is replaced again.  Never ends the process.
void write_outputs(const char *directory);

// ---------------------------------------------------------------------------
// The archive

// Opens the archive that config.archive_database names (nothing for
// "none" or an empty name) and stores the station's history records newer
// than its newest row.  Runs once, with the line open, before the first
// window.  Never ends the process for the archive's sake; a station that
// stops answering ends it as every reading does.  A host clock plainly
// unset (before NIMBULOG_RELEASE_YEAR) holds the archive, the catch-up
// included, until a cycle finds it set; that is reported once each way.
void start_archive();
// Stores the cycle's row: the window and the sweep in the station's units.
// A row that cannot be stored waits for a later cycle; never blocks for
// longer than the archive's busy time-out and never ends the process.
void store_cycle();
