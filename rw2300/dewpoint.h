// Internal to the station library and its programs: the dew point that the
// library derives where the station does not store one.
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

}  // namespace derived
