// Internal to the station library and its programs: the dew point and the
// wind chill that the library derives where the station does not store them.
#pragma once

#include <cmath>

namespace derived {

// Dew point in degrees Celsius from a temperature in degrees Celsius and a
// relative humidity in percent, by the Magnus form with the constants the
// station's history uses.  A humidity of 0 gives no number (NaN).
inline double dewpoint(double t_celsius, double humidity_percent) {
    constexpr double a = 17.2694;
    const double b = t_celsius > 0.0 ? 237.3 : 265.5;
    const double g = a * t_celsius / (b + t_celsius) + std::log(humidity_percent / 100.0);
    return b * g / (a - g);
}

// Wind chill in degrees Celsius from a temperature in degrees Celsius and a
// wind speed in metres per second: the formula applies above 4.8 km/h; in
// calmer air the wind chill is the temperature itself.
inline double windchill(double t_celsius, double speed_ms) {
    constexpr double threshold_kmh = 4.8;
    const double v = speed_ms * 3.6;
    if (v <= threshold_kmh) return t_celsius;
    const double vp = std::pow(v, 0.16);
    return 13.12 + 0.6215 * t_celsius - 11.37 * vp + 0.3965 * t_celsius * vp;
}

}  // namespace derived
