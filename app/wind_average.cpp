// The wind window: samples taken back to back, repeats dropped, the rest
// summed, and the mean vector snapped to the nearest of sixteen directions.
#include <cmath>

#include "app/logger.h"
#include "linux2300/platform_time.h"
#include "rw2300/units.h"

namespace {

// Sine and cosine of k * 22.5 degrees, cut (not rounded) after the third
// decimal, so the vectors are a little shorter than 1.
constexpr std::array<double, DIRECTION_COUNT> dir_x{0.0,   0.382,  0.707,  0.923,  1.0,    0.923,
                                                    0.707, 0.382,  0.0,    -0.382, -0.707, -0.923,
                                                    -1.0,  -0.923, -0.707, -0.382};
constexpr std::array<double, DIRECTION_COUNT> dir_y{1.0,    0.923,  0.707, 0.382,  0.0,    -0.382,
                                                    -0.707, -0.923, -1.0,  -0.923, -0.707, -0.382,
                                                    0.0,    0.382,  0.707, 0.923};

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

// The speed is read in m/s and then given the configured unit by the same
// step the decoder applies last, so `wind` is what a read in that unit
// would have returned, and the archive gets the speed as the station gave
// it.
void get_wind(logger_state &s) {
    s.wind_ms = wind_current(s.ws2300, 1.0, s.winddir.data());
    s.wind =
        s.wind_ms == INVALID_WIND ? INVALID_WIND : units::wind(s.wind_ms, s.config.wind_factor);
    int k = direction_code(s.winddir[0]);
    s.wind_x = static_cast<float>(dir_x[k]);
    s.wind_y = static_cast<float>(dir_y[k]);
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

void window_start(logger_state &s) {
    s.raw_time = platform::wall_clock();
    s.last_w = WINDOW_START_VALUE;
    s.last_wx = WINDOW_START_VALUE;
    s.last_wy = WINDOW_START_VALUE;
    s.raw_time0 = s.raw_time;
    s.window_start_second = monotonic_second();
    s.max_wind = 0.0;
    s.avg_wind = 0.0;
    s.all_wind = 0.0;
    s.w_x = 0.0;
    s.w_y = 0.0;
    s.valid_wind = valid_wind_sums{};
}

void accumulate_sample(logger_state &s) {
    double x = s.wind_x;
    double y = s.wind_y;
    // A sample is compared with the last accepted one only.
    if (s.wind == s.last_w && x == s.last_wx && y == s.last_wy) return;
    s.avg_wind += s.wind;
    if (s.max_wind < s.wind) s.max_wind = s.wind;
    s.w_x += x;
    s.w_y += y;
    s.all_wind += 1.0;
    s.last_w = s.wind;
    s.last_wx = x;
    s.last_wy = y;
    // An invalid reading counts in the files' figures as it always did, but
    // not in the archive's, which has no value for it.
    if (s.wind_ms == INVALID_WIND) return;
    valid_wind_sums &v = s.valid_wind;
    v.speed_sum += s.wind_ms;
    if (v.gust < s.wind_ms) v.gust = s.wind_ms;
    v.x_sum += x;
    v.y_sum += y;
    ++v.samples;
}

void window_end(logger_state &s) {
    if (s.all_wind != 0.0) {
        s.avg_wind /= s.all_wind;
        s.w_x /= s.all_wind;
        s.w_y /= s.all_wind;
        s.w_dir = find_direction(s.w_x, s.w_y);
    } else {
        s.avg_wind = WINDOW_START_VALUE;
        s.w_x = 0.0;
        s.w_y = 0.0;
        s.w_dir = 0.0;
    }
}

void wind_window(logger_state &s, std::time_t length) {
    window_start(s);
    // The clock is checked after each sample, so every window has one.  The
    // length is counted in whole seconds of the monotonic clock, as the
    // wall clock's seconds were counted in steady state; raw_time follows
    // the wall clock for the row's time.
    do {
        get_wind(s);
        accumulate_sample(s);
        s.raw_time = platform::wall_clock();
    } while (monotonic_second() - s.window_start_second < length);
    window_end(s);
}
