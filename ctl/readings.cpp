// `now` and `minmax`: every current reading, and every recorded extreme with
// its time, in the configured units.
#include <algorithm>

#include "ctl/ctl.h"

namespace ctl {

namespace {

// Reads the station one quantity at a time, collects the results in a report and prints it once at
// the end as text or JSON. The read functions convert to the configured unit, given its selector
// or factor, while the unit handed to the report supplies only the label and the number of
// decimals, so both must come from the same configuration. Quantities whose read functions share a
// signature share a helper that takes the function as a pointer. The order of the calls is the
// order of the printed lines, and the names given here are the keys of the JSON object.
std::string no_words(const invocation &inv) {
    return inv.args.empty() ? "" : "unexpected argument '" + inv.args[0] + "'";
}

std::string check_text_or_json(const invocation &inv) {
    // Tested before the words, so `now --csv extra` complains of the format. Past this point only
    // text and JSON remain.
    if (inv.format == output_format::csv) return "--csv is for history dump only";
    return no_words(inv);
}

// Reads one temperature-encoded quantity's extremes and adds both.
using temperature_minmax_function = void (*)(station_fd, int, double *, double *,
                                             station_timestamp *, station_timestamp *);

void add_temperature_extremes(report &r, const char *min_name, const char *max_name,
                              temperature_minmax_function read, station_fd ws,
                              const config_record &config, const unit &u) {
    // Start at zero, so the report has defined values even where `read` leaves one untouched.
    double low = 0, high = 0;
    station_timestamp time_low{}, time_high{};
    // The selector has to belong to the same unit as `u`; the report would otherwise put a wrong
    // label on a right number.
    read(ws, config.temperature_unit, &low, &high, &time_low, &time_high);
    r.extreme(min_name, low, u, time_low);
    r.extreme(max_name, high, u, time_high);
}

using humidity_all_function = int (*)(station_fd, int *, int *, station_timestamp *,
                                      station_timestamp *);

// Humidity has a single unit, so no selector or factor is passed. The whole numbers become doubles
// when they enter the report.
void add_humidity_extremes(report &r, const char *min_name, const char *max_name,
                           humidity_all_function read, station_fd ws, const unit &u) {
    int low = 0, high = 0;
    station_timestamp time_low{}, time_high{};
    read(ws, &low, &high, &time_low, &time_high);
    r.extreme(min_name, low, u, time_low);
    r.extreme(max_name, high, u, time_high);
}

using pressure_minmax_function = void (*)(station_fd, double, double *, double *,
                                          station_timestamp *, station_timestamp *);

void add_pressure_extremes(report &r, const char *min_name, const char *max_name,
                           pressure_minmax_function read, station_fd ws,
                           const config_record &config, const unit &u) {
    double low = 0, high = 0;
    station_timestamp time_low{}, time_high{};
    // Pressure is selected by a factor instead of a unit code; configured_units finds the label by
    // the same factor.
    read(ws, config.pressure_factor, &low, &high, &time_low, &time_high);
    r.extreme(min_name, low, u, time_low);
    r.extreme(max_name, high, u, time_high);
}

using rain_all_function = double (*)(station_fd, double, double *, station_timestamp *);

// Rain is recorded with a maximum and no minimum, so one line is added. The value that `read`
// returns is left out, as this report is about extremes.
void add_rain_maximum(report &r, const char *name, rain_all_function read, station_fd ws,
                      const config_record &config, const unit &u) {
    double high = 0;
    station_timestamp time_high{};
    read(ws, config.rain_factor, &high, &time_high);
    r.extreme(name, high, u, time_high);
}

// A reading in the configured unit with its correction, as the logger
// applies it.
void add_corrected(report &r, const char *name, double raw, const reading_correction &c,
                   const unit &u) {
    // Both values are passed on: the report decides whether the raw one is worth showing beside
    // the corrected one.
    r.corrected(name, raw, corrected_reading(raw, c), u);
}

}  // namespace

std::string check_now(const invocation &inv) { return check_text_or_json(inv); }
std::string check_minmax(const invocation &inv) { return check_text_or_json(inv); }

int run_now(station_fd ws, const config_record &config, const invocation &inv) {
    // Labels and decimals only; the conversion itself is done by the read functions from `t` and
    // the factors.
    const unit_set u = configured_units(config);
    const int t = config.temperature_unit;
    const reading_corrections &c = config.corrections;
    report r;
    add_corrected(r, "temperature_indoor", temperature_indoor(ws, t), c.indoor_temperature,
                  u.temperature);
    add_corrected(r, "temperature_outdoor", temperature_outdoor(ws, t), c.outdoor_temperature,
                  u.temperature);
    // Dew point and wind chill are shown as the station gives them, without a configured
    // correction.
    r.value("dewpoint", dewpoint(ws, t), u.temperature);
    r.value("windchill", windchill(ws, t), u.temperature);
    add_corrected(r, "humidity_indoor", humidity_indoor(ws), c.indoor_humidity, u.humidity);
    add_corrected(r, "humidity_outdoor", humidity_outdoor(ws), c.outdoor_humidity, u.humidity);

    // The station marks a wind reading it is still taking as invalid; after
    // fifteen such readings the speed is unknown, the direction still holds.
    double degrees = 0;
    // One call gives both: the speed as the result, the direction through the pointer.
    const double speed = wind_current(ws, config.wind_factor, &degrees);
    // Tested on the raw speed, before any correction, since a positive correction could lift the
    // negative mark to a believable speed.
    if (speed < 0)
        r.invalid("wind_speed");
    else
        r.corrected("wind_speed", speed, std::max(0.0, corrected_reading(speed, c.wind_speed)),
                    u.wind_speed);
    r.direction("wind_direction", degrees, u.wind_direction);
    // The station's own direction stays under its name, and the turned one gets a line of its own.
    // Comparing exactly with zero is sound because the offset is a setting, not a computed value.
    if (c.wind_direction_offset != 0.0) {
        r.value("wind_direction_turned", turned_degrees(degrees, c.wind_direction_offset),
                u.wind_direction);
    }

    // The three rain readings share one correction, made of a zero and the configured gain.
    const reading_correction rain{0.0, c.rain_gain};
    add_corrected(r, "rain_1h", rain_1h(ws, config.rain_factor), rain, u.rain);
    add_corrected(r, "rain_24h", rain_24h(ws, config.rain_factor), rain, u.rain);
    add_corrected(r, "rain_total", rain_total(ws, config.rain_factor), rain, u.rain);
    add_corrected(r, "pressure_relative", rel_pressure(ws, config.pressure_factor),
                  c.relative_pressure, u.pressure);
    add_corrected(r, "pressure_absolute", abs_pressure(ws, config.pressure_factor),
                  c.absolute_pressure, u.pressure);
    // This is a value read from the station, not one of the corrections in the configuration, so
    // it is reported plainly.
    r.value("pressure_correction", pressure_correction(ws, config.pressure_factor), u.pressure);

    // Each buffer must have the full OUTLOOK_WORD_SIZE, as the call is given no length. The report
    // takes the words as strings of its own.
    char tendency[OUTLOOK_WORD_SIZE], forecast[OUTLOOK_WORD_SIZE];
    tendency_forecast(ws, tendency, forecast);
    r.word("tendency", tendency);
    r.word("forecast", forecast);
    r.print(inv.format, u);
    return 0;
}

// Extremes are reported without the configured corrections, unlike the readings of run_now. With a
// correction set, a current value can therefore lie outside the range shown here.
int run_minmax(station_fd ws, const config_record &config, const invocation &inv) {
    const unit_set u = configured_units(config);
    report r;
    add_temperature_extremes(r, "temperature_indoor_min", "temperature_indoor_max",
                             temperature_indoor_minmax, ws, config, u.temperature);
    add_temperature_extremes(r, "temperature_outdoor_min", "temperature_outdoor_max",
                             temperature_outdoor_minmax, ws, config, u.temperature);
    add_temperature_extremes(r, "dewpoint_min", "dewpoint_max", dewpoint_minmax, ws, config,
                             u.temperature);
    add_temperature_extremes(r, "windchill_min", "windchill_max", windchill_minmax, ws, config,
                             u.temperature);
    add_humidity_extremes(r, "humidity_indoor_min", "humidity_indoor_max", humidity_indoor_all, ws,
                          u.humidity);
    add_humidity_extremes(r, "humidity_outdoor_min", "humidity_outdoor_max", humidity_outdoor_all,
                          ws, u.humidity);

    double wind_low = 0, wind_high = 0;
    station_timestamp wind_time_low{}, wind_time_high{};
    // Follows the pattern of the helpers, written out because wind is the only quantity read with
    // this function.
    wind_minmax(ws, config.wind_factor, &wind_low, &wind_high, &wind_time_low, &wind_time_high);
    r.extreme("wind_speed_min", wind_low, u.wind_speed, wind_time_low);
    r.extreme("wind_speed_max", wind_high, u.wind_speed, wind_time_high);

    add_pressure_extremes(r, "pressure_absolute_min", "pressure_absolute_max", abs_pressure_minmax,
                          ws, config, u.pressure);
    add_pressure_extremes(r, "pressure_relative_min", "pressure_relative_max", rel_pressure_minmax,
                          ws, config, u.pressure);
    add_rain_maximum(r, "rain_1h_max", rain_1h_all, ws, config, u.rain);
    add_rain_maximum(r, "rain_24h_max", rain_24h_all, ws, config, u.rain);

    station_timestamp last_reset{};
    // Only the time of the last reset is kept from this call; the total itself belongs to run_now.
    rain_total_all(ws, config.rain_factor, &last_reset);
    r.time("rain_total_last_reset", last_reset);
    r.print(inv.format, u);
    return 0;
}

}  // namespace ctl
