// Corrections of the readings, applied once where the cycle takes them, so
// the five files, the archive and everything that reads them agree.  Each
// is given in the configured display unit: corrected = raw * gain + offset.
// A reading whose correction is the identity is left untouched, bit for
// bit.
#include <algorithm>
#include <cmath>

#include "app/logger.h"
#include "rw2300/units.h"

namespace {

bool is_identity(const reading_correction &c) { return c.offset == 0.0 && c.gain == 1.0; }

void correct_temperature(const config_record &config, double &celsius,
                         const reading_correction &c) {
    if (is_identity(c)) return;
    const int unit = config.temperature_unit;
    celsius = units::celsius_of(corrected_reading(units::temperature(celsius, unit), c), unit);
}

void correct_pressure(const config_record &config, double &hpa, const reading_correction &c) {
    if (is_identity(c)) return;
    const double factor = config.pressure_factor;
    hpa = corrected_reading(units::pressure(hpa, factor), c) * factor;
}

// Humidity has no unit to convert.
void correct_humidity(const config_record &, double &percent, const reading_correction &c) {
    if (!is_identity(c)) percent = corrected_reading(percent, c);
}

// A speed in the configured unit; the marks of a window without samples
// (-5) and of an invalid reading (-1) stay as they are, and no correction
// makes a speed negative.
double corrected_speed(double shown, const reading_correction &c) {
    if (is_identity(c) || shown < 0.0) return shown;
    return std::max(0.0, corrected_reading(shown, c));
}

double corrected_speed_ms(const config_record &config, double ms, const reading_correction &c) {
    if (is_identity(c) || ms < 0.0) return ms;
    const double factor = config.wind_factor;
    return corrected_speed(units::wind(ms, factor), c) / factor;
}

}  // namespace

double turned_direction(const config_record &config, double degrees) {
    const double offset = config.corrections.wind_direction_offset;
    return offset == 0.0 ? degrees : turned_degrees(degrees, offset);
}

// The window's figures: every sample's speed takes the speed's correction,
// so its average, its highest sample and the latest sample do; the gust
// then takes its own.  The averaged direction turns with the vane.
void correct_window(logger_state &s) {
    const config_record &config = s.config;
    const reading_correction &speed = config.corrections.wind_speed;
    const reading_correction &gust = config.corrections.wind_gust;
    s.wind = corrected_speed(s.wind, speed);
    s.avg_wind = corrected_speed(s.avg_wind, speed);
    s.max_wind = corrected_speed(corrected_speed(s.max_wind, speed), gust);
    if (s.all_wind != 0.0) s.w_dir = turned_direction(config, s.w_dir);
    valid_wind_sums &v = s.valid_wind;
    if (v.samples > 0 && !is_identity(speed)) {
        const double average = corrected_speed_ms(config, v.speed_sum / v.samples, speed);
        v.speed_sum = average * v.samples;
    }
    v.gust = corrected_speed_ms(config, corrected_speed_ms(config, v.gust, speed), gust);
}

void correct_readings(const config_record &config, station_readings &s) {
    const reading_corrections &c = config.corrections;
    correct_temperature(config, s.t_in, c.indoor_temperature);
    correct_temperature(config, s.t_out, c.outdoor_temperature);
    correct_humidity(config, s.rh_in, c.indoor_humidity);
    correct_humidity(config, s.rh_out, c.outdoor_humidity);
    correct_pressure(config, s.r_p, c.relative_pressure);
    correct_pressure(config, s.a_p, c.absolute_pressure);
    if (c.rain_gain != 1.0) {
        // The gain applies to the station's counter, so to every rain figure
        // and to the rain the archive takes from the counter's rise.
        s.r_1h *= c.rain_gain;
        s.r_24h *= c.rain_gain;
        s.r_total *= c.rain_gain;
    }
}

// A record of the station's history ring takes the same corrections as the
// cycle's readings.  Its dew point, computed by the station's rule from
// the raw values, is dropped when those change, to be derived again from
// the corrected ones.
void correct_history_row(const config_record &config, archive::row &r) {
    const reading_corrections &c = config.corrections;
    const auto apply = [&config](std::optional<double> &value, auto correct,
                                 const auto &correction) {
        if (value) correct(config, *value, correction);
    };
    apply(r.in_temp, correct_temperature, c.indoor_temperature);
    apply(r.out_temp, correct_temperature, c.outdoor_temperature);
    apply(r.in_humidity, correct_humidity, c.indoor_humidity);
    apply(r.out_humidity, correct_humidity, c.outdoor_humidity);
    apply(r.barometer, correct_pressure, c.relative_pressure);
    apply(r.pressure, correct_pressure, c.absolute_pressure);
    if (!is_identity(c.outdoor_temperature) || !is_identity(c.outdoor_humidity)) r.dewpoint.reset();
    if (r.wind_speed) r.wind_speed = corrected_speed_ms(config, *r.wind_speed, c.wind_speed);
    if (r.wind_dir) r.wind_dir = turned_direction(config, *r.wind_dir);
    if (c.rain_gain != 1.0) {
        if (r.rain) *r.rain *= c.rain_gain;
        if (r.rain_rate) *r.rain_rate *= c.rain_gain;
    }
}
