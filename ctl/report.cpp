// Units, times and the printer of named values.
#include <cmath>
#include <cstdio>

#include "ctl/ctl.h"
#include "rw2300/units.h"

namespace ctl {

namespace {

// Keeps each named value twice, as a finished text line and as a field of a JSON object, and
// prints one of the two forms. Lines appear in the order of the calls, with numbers rounded to
// their unit's decimals, while the fields take the number itself through json_number. Most methods
// go through add; those that need further columns or keys fill both stores themselves and must
// keep them in step.
constexpr int NAME_WIDTH = 24;   // text column of the values
constexpr int VALUE_WIDTH = 14;  // text column of the times of extremes

unit unit_of(const units::unit_fact &fact) { return {fact.label, fact.decimals}; }

// Never shortens: a name of 24 characters or more would touch its value. "temperature_outdoor_max"
// has 23 and leaves one space.
std::string padded(std::string text, int width) {
    if (static_cast<int>(text.size()) < width) text.resize(static_cast<std::size_t>(width), ' ');
    return text;
}

// An empty label adds nothing, so no space trails the number.
std::string with_label(const std::string &value, const char *label) {
    return *label ? value + " " + label : value;
}

}  // namespace

unit_set configured_units(const config_record &config) {
    return {
        .temperature = unit_of(units::temperature_fact(config.temperature_unit)),
        .humidity = unit_of(units::humidity_unit),
        .wind_speed = unit_of(units::fact_of(units::wind_speed_units, config.wind_factor)),
        .wind_direction = unit_of(units::direction_unit),
        .rain = unit_of(units::fact_of(units::rain_units, config.rain_factor)),
        .pressure = unit_of(units::fact_of(units::pressure_units, config.pressure_factor)),
    };
}

std::string format_time(const station_timestamp &t) {
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", t.year, t.month, t.day, t.hour,
                  t.minute);
    return text;
}

std::string format_value(double value, const unit &u) {
    // Spelled out because printf may also write "-nan".
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", u.decimals, value);
    return text;
}

std::string short_number(double value) {
    // The empty unit is never read, since format_value returns for such values before it needs the
    // decimals.
    if (!std::isfinite(value)) return format_value(value, {});
    char text[32];
    // Negative zero equals zero, so it is replaced here and prints as "0", not "-0".
    std::snprintf(text, sizeof text, "%.*g", SHORT_NUMBER_DIGITS, value == 0 ? 0.0 : value);
    return text;
}

// ---------------------------------------------------------------------------

void report::add(const std::string &name, const std::string &text, const json &value) {
    lines_.push_back(padded(name, NAME_WIDTH) + text);
    // A name used twice keeps both text lines but only the later field.
    fields_[name] = value;
}

void report::value(const char *name, double v, const unit &u) {
    add(name, with_label(format_value(v, u), u.label), json_number(v));
}

void report::corrected(const char *name, double raw, double corrected, const unit &u) {
    // Compares the printed texts, not the numbers: with one decimal, raw 21.31 and corrected 21.34
    // both read "21.3", so one plain value is shown and no "_raw" field is written.
    if (format_value(raw, u) == format_value(corrected, u)) return value(name, corrected, u);
    add(name,
        with_label(format_value(corrected, u), u.label) + "  (raw " +
            with_label(format_value(raw, u), u.label) + ")",
        json_number(corrected));
    fields_[std::string(name) + "_raw"] = json_number(raw);
}

// The field stays present as JSON null, so a reader can tell an invalid reading from an absent
// one.
void report::invalid(const char *name) { add(name, "invalid", nullptr); }

void report::word(const char *name, const std::string &text) { add(name, text, text); }

void report::time(const char *name, const station_timestamp &t) {
    add(name, format_time(t), format_time(t));
}

void report::integer(const char *name, int v) { add(name, std::to_string(v), v); }

void report::extreme(const char *name, double v, const unit &u, const station_timestamp &t) {
    // The value is padded as well, so that the times line up in a column.
    lines_.push_back(padded(name, NAME_WIDTH) +
                     padded(with_label(format_value(v, u), u.label), VALUE_WIDTH) + format_time(t));
    fields_[name] = json_number(v);
    fields_[std::string(name) + "_time"] = format_time(t);
}

void report::direction(const char *name, double degrees, const unit &u) {
    const char *compass = compass_name(degrees);
    lines_.push_back(padded(name, NAME_WIDTH) + with_label(format_value(degrees, u), u.label) +
                     " " + compass);
    fields_[name] = json_number(degrees);
    fields_[std::string(name) + "_name"] = compass;
}

void report::print(output_format format, const unit_set &units) const {
    // Every format but JSON prints the text lines, so a command without CSV output has to refuse
    // --csv in its check.
    if (format != output_format::json) {
        for (const auto &line : lines_) std::printf("%s\n", line.c_str());
        return;
    }
    // The units go into a copy, which leaves the report unchanged; a reading named "units" would
    // be overwritten there.
    json out = fields_;
    out["units"] = json_units(units);
    write_json(out);
}

}  // namespace ctl
