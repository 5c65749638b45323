// The values derived from a row's readings: wind chill, heat index,
// apparent temperature, humidex and cloud base, each from its published
// formula and inside the range that formula is made for.
#include <algorithm>
#include <cmath>

#include "archive/archive.h"
#include "rw2300/rw2300.h"

namespace archive {

namespace {

double fahrenheit(double celsius) { return celsius * 9.0 / 5.0 + 32.0; }
double celsius(double fahrenheit) { return (fahrenheit - 32.0) * 5.0 / 9.0; }

// Wind chill is defined for air at or below 10 degrees Celsius in wind
// above 4.8 km/h; outside that it is the air temperature.
constexpr double windchill_top_celsius = 10.0;
constexpr double windchill_calm_kmh = 4.8;
// The heat index regression applies from 80 degrees Fahrenheit.
constexpr double heat_index_regression_f = 80.0;
// Cloud base: the spread of temperature and dew point closes by about
// 4.4 degrees Fahrenheit per 1000 feet of rising air.
constexpr double cloudbase_spread_f_per_1000_ft = 4.4;
constexpr double metres_per_foot = 0.3048;

// Water vapour pressure in hectopascals at `t_celsius` and `rh` percent.
double vapour_pressure(double t_celsius, double rh) {
    return rh / 100.0 * 6.105 * std::exp(17.27 * t_celsius / (237.7 + t_celsius));
}

}  // namespace

double windchill_celsius(double t_celsius, double speed_ms) {
    const double kmh = speed_ms * 3.6;
    if (t_celsius > windchill_top_celsius || kmh <= windchill_calm_kmh) return t_celsius;
    const double vp = std::pow(kmh, 0.16);
    return 13.12 + 0.6215 * t_celsius - 11.37 * vp + 0.3965 * t_celsius * vp;
}

// The US National Weather Service's procedure: the simple formula,
// averaged with the temperature; from 80 degrees Fahrenheit the Rothfusz
// regression with its adjustments for very dry and very humid air.
double heat_index_celsius(double t_celsius, double rh) {
    const double t = fahrenheit(t_celsius);
    const double simple = 0.5 * (t + 61.0 + (t - 68.0) * 1.2 + rh * 0.094);
    if ((simple + t) / 2.0 < heat_index_regression_f) return celsius((simple + t) / 2.0);
    double hi = -42.379 + 2.04901523 * t + 10.14333127 * rh - 0.22475541 * t * rh -
                0.00683783 * t * t - 0.05481717 * rh * rh + 0.00122874 * t * t * rh +
                0.00085282 * t * rh * rh - 0.00000199 * t * t * rh * rh;
    if (rh < 13.0 && t >= 80.0 && t <= 112.0)
        hi -= (13.0 - rh) / 4.0 * std::sqrt((17.0 - std::fabs(t - 95.0)) / 17.0);
    else if (rh > 85.0 && t >= 80.0 && t <= 87.0)
        hi += (rh - 85.0) / 10.0 * ((87.0 - t) / 5.0);
    return celsius(hi);
}

// The Australian Bureau of Meteorology's apparent temperature with wind
// (Steadman's, without radiation).
double apparent_temperature_celsius(double t_celsius, double rh, double speed_ms) {
    return t_celsius + 0.33 * vapour_pressure(t_celsius, rh) - 0.70 * speed_ms - 4.00;
}

// Environment Canada's humidex from the dew point.
double humidex_celsius(double t_celsius, double dewpoint_celsius) {
    const double e =
        6.11 * std::exp(5417.7530 * (1.0 / 273.16 - 1.0 / (273.15 + dewpoint_celsius)));
    return t_celsius + 0.5555 * (e - 10.0);
}

double cloudbase_metres(double t_celsius, double dewpoint_celsius) {
    const double spread_f = (t_celsius - dewpoint_celsius) * 9.0 / 5.0;
    return spread_f / cloudbase_spread_f_per_1000_ft * 1000.0 * metres_per_foot;
}

std::optional<double> feels_like(const row &r) {
    if (!r.out_temp) return std::nullopt;
    const double t = *r.out_temp;
    if (t <= windchill_top_celsius) return r.windchill ? r.windchill : r.out_temp;
    if (fahrenheit(t) >= heat_index_regression_f && r.heatindex) return r.heatindex;
    return t;
}

void fill_derived(row &r) {
    if (!r.out_temp) return;
    const double t = *r.out_temp;
    if (r.wind_speed) r.windchill = windchill_celsius(t, *r.wind_speed);
    if (!r.out_humidity || !(*r.out_humidity > 0.0)) return;
    const double rh = *r.out_humidity;
    if (!r.dewpoint) r.dewpoint = dewpoint_of(t, rh);
    r.heatindex = heat_index_celsius(t, rh);
    if (r.wind_speed) r.app_temp = apparent_temperature_celsius(t, rh, *r.wind_speed);
    r.humidex = humidex_celsius(t, *r.dewpoint);
    r.cloudbase = std::max(0.0, cloudbase_metres(t, *r.dewpoint));
}

}  // namespace archive
