// The wind window: samples taken back to back, repeats dropped, the rest
// summed, and the mean vector snapped to the nearest of sixteen directions.
#include <cmath>

#include "app/logger.h"
#include "linux2300/platform_time.h"
#include "rw2300/units.h"

std::array<double, DIRECTION_COUNT> dir_x{};
std::array<double, DIRECTION_COUNT> dir_y{};

double wind = 0.0;
std::array<double, WINDDIR_SIZE> winddir{};
float wind_x = 0.0f;
float wind_y = 0.0f;

std::time_t raw_time0 = 0;
std::time_t raw_time = 0;
double last_w = WINDOW_START_VALUE;
double last_wx = WINDOW_START_VALUE;
double last_wy = WINDOW_START_VALUE;
double avg_wind = 0.0;
double max_wind = 0.0;
double w_x = 0.0;
double w_y = 0.0;
double all_wind = 0.0;
double w_dir = 0.0;
double wind_ms = 0.0;
valid_wind_sums valid_wind{};

namespace {

// Sine and cosine of k * 22.5 degrees, cut (not rounded) after the third
// decimal, so the vectors are a little shorter than 1.
constexpr std::array<double, DIRECTION_COUNT> table_x{0.0,   0.382,  0.707,  0.923,  1.0,    0.923,
                                                      0.707, 0.382,  0.0,    -0.382, -0.707, -0.923,
                                                      -1.0,  -0.923, -0.707, -0.382};
constexpr std::array<double, DIRECTION_COUNT> table_y{1.0,    0.923,  0.707, 0.382,  0.0,    -0.382,
                                                      -0.707, -0.923, -1.0,  -0.923, -0.707, -0.382,
                                                      0.0,    0.382,  0.707, 0.923};

// The monotonic clock's whole second at the window's start: the window's
// length is measured on it, so a wall clock set back or forward changes
// neither the window nor the cycle.
std::int64_t window_start_second = 0;

std::int64_t monotonic_second() { return platform::monotonic_ms() / 1000; }

// Any distance at or above this is taken as this.
constexpr float far_distance = 1000.0f;

// The direction code of a direction in degrees.  The station's readings are
// always a multiple of 22.5 from 0 to 337.5; anything else is taken as north
// rather than reaching past the table.
int direction_code(double degrees) {
    double code = degrees / DIRECTION_STEP;
    if (!(code >= 0.0 && code < DIRECTION_COUNT)) return 0;
    return static_cast<int>(code);
}

// Distance from (x, y) to table direction k: each difference narrowed to
// single precision, then the sum of their magnitudes in single precision.
float direction_distance(double x, double y, int k) {
    float dx = static_cast<float>(x - dir_x[k]);
    float dy = static_cast<float>(y - dir_y[k]);
    return std::fabs(dx) + std::fabs(dy);
}

}  // namespace

void init_wind() {
    dir_x = table_x;
    dir_y = table_y;
}

// The speed is read in m/s and then given the configured unit by the same
// step the decoder applies last, so `wind` is what a read in that unit
// would have returned, and the archive gets the speed as the station gave
// it.
void get_wind() {
    wind_ms = wind_current(ws2300, 1.0, winddir.data());
    wind = wind_ms == INVALID_WIND ? INVALID_WIND : units::wind(wind_ms, config.wind_factor);
    int k = direction_code(winddir[0]);
    wind_x = static_cast<float>(dir_x[k]);
    wind_y = static_cast<float>(dir_y[k]);
}

double find_direction(double x, double y) {
    int best = 0;
    float best_distance = direction_distance(x, y, 0);
    if (!(best_distance < far_distance)) best_distance = far_distance;
    for (int k = 1; k < DIRECTION_COUNT; ++k) {
        float distance = direction_distance(x, y, k);
        // Strictly greater: on a tie the lower direction stays.
        if (best_distance > distance) {
            best = k;
            best_distance = distance;
        }
    }
    return best * DIRECTION_STEP;
}

void window_start() {
    raw_time = platform::wall_clock();
    last_w = WINDOW_START_VALUE;
    last_wx = WINDOW_START_VALUE;
    last_wy = WINDOW_START_VALUE;
    raw_time0 = raw_time;
    window_start_second = monotonic_second();
    max_wind = 0.0;
    avg_wind = 0.0;
    all_wind = 0.0;
    w_x = 0.0;
    w_y = 0.0;
    valid_wind = valid_wind_sums{};
}

void accumulate_sample() {
    double x = wind_x;
    double y = wind_y;
    // A sample is compared with the last accepted one only.
    if (wind == last_w && x == last_wx && y == last_wy) return;
    avg_wind += wind;
    if (max_wind < wind) max_wind = wind;
    w_x += x;
    w_y += y;
    all_wind += 1.0;
    last_w = wind;
    last_wx = x;
    last_wy = y;
    // An invalid reading counts in the files' figures as it always did, but
    // not in the archive's, which has no value for it.
    if (wind_ms == INVALID_WIND) return;
    valid_wind.speed_sum += wind_ms;
    if (valid_wind.gust < wind_ms) valid_wind.gust = wind_ms;
    valid_wind.x_sum += x;
    valid_wind.y_sum += y;
    ++valid_wind.samples;
}

void window_end() {
    if (all_wind != 0.0) {
        avg_wind /= all_wind;
        w_x /= all_wind;
        w_y /= all_wind;
        w_dir = find_direction(w_x, w_y);
    } else {
        avg_wind = WINDOW_START_VALUE;
        w_x = 0.0;
        w_y = 0.0;
        w_dir = 0.0;
    }
}

void wind_window(std::time_t length) {
    window_start();
    // The clock is checked after each sample, so every window has one.  The
    // length is counted in whole seconds of the monotonic clock, as the
    // wall clock's seconds were counted in steady state; raw_time follows
    // the wall clock for the row's time.
    do {
        get_wind();
        accumulate_sample();
        raw_time = platform::wall_clock();
    } while (monotonic_second() - window_start_second < length);
    window_end();
}
