// The logger's own parts: start-up, the wind window and its averaging, the
// sweep of the other readings, and the five output files.
//
// All state is module-level, one instance of each, and keeps its value from
// one cycle to the next.  The cycle is split into steps that can be run one
// at a time: start_logger once, then wind_window, sweep and write_outputs
// for ever.
#pragma once

#include <array>
#include <ctime>

#include "rw2300/rw2300.h"

// ---------------------------------------------------------------------------
// Configuration and the station line

extern config_record config;
extern station_fd ws2300;

// Reads the configuration from the standard places (defaults when no file
// opens), opens the station's line and fills the direction table.  Does not
// return when the line cannot be opened: the process ends with status 1.
void start_logger();

// ---------------------------------------------------------------------------
// Wind

inline constexpr int DIRECTION_COUNT = 16;
inline constexpr double DIRECTION_STEP = 22.5;       // degrees between neighbouring directions
inline constexpr std::time_t WINDOW_SECONDS = 60;    // length of a wind window
inline constexpr double WINDOW_START_VALUE = -5.0;   // no sample has this speed or component
inline constexpr int WINDDIR_SIZE = 6;

// Unit vectors of the sixteen directions, clockwise from north (x east,
// y north), cut after the third decimal.
extern std::array<double, DIRECTION_COUNT> dir_x;
extern std::array<double, DIRECTION_COUNT> dir_y;

// The latest sample, accepted or not.
extern double wind;                           // speed, configured unit
extern std::array<double, WINDDIR_SIZE> winddir;  // element 0: direction in degrees
extern float wind_x, wind_y;                  // its table vector, single precision

// The window.
extern std::time_t raw_time0;  // clock at the window's start
extern std::time_t raw_time;   // clock as last read
extern double last_w, last_wx, last_wy;  // the last accepted sample
extern double avg_wind;  // sum, then average, of the accepted speeds
extern double max_wind;  // highest accepted speed (gust)
extern double w_x, w_y;  // sums, then means, of the accepted vectors
extern double all_wind;  // number of accepted samples
extern double w_dir;     // averaged direction in degrees, a multiple of 22.5

// Fills dir_x and dir_y.
void init_wind();
// Takes one sample from the station into wind, winddir, wind_x and wind_y.
// Ends the process when the station stops answering.
void get_wind();
// The table direction nearest to the vector (x, y), in degrees: distances
// are measured in single precision and the lower direction wins a tie.
double find_direction(double x, double y);

// Resets the window state; reads the clock into raw_time and raw_time0.
void window_start();
// Adds the latest sample to the window unless it repeats the last accepted
// one.
void accumulate_sample();
// Turns the sums into averages and finds w_dir; a window without accepted
// samples gets the average -5.0 and the direction 0.
void window_end();
// One whole window: samples back to back until `length` seconds of
// wall-clock time have passed since its start, at least one sample.  The
// product always runs the full 60 seconds; a benchmark may shorten it.
void wind_window(std::time_t length = WINDOW_SECONDS);

// ---------------------------------------------------------------------------
// The sweep

extern double t_in, t_out;         // temperatures, configured unit
extern double rh_in, rh_out;       // relative humidities, whole percent
extern double r_p, a_p;            // relative and absolute pressure, configured unit
extern double r_1h, r_24h, r_total;  // rain, configured unit
// Receive the extremes the readings deliver; nothing reads them.
extern int tempint_min, tempint_max;
extern station_timestamp time_min, time_max;
extern double tempfloat_max;

// Reads the nine values once each, in a fixed order, with the unit settings
// of config.  Ends the process when the station stops answering.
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
