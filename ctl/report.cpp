// Units, times and the printer of named values.
#include <cmath>
#include <cstdio>

#include "ctl/ctl.h"
#include "rw2300/units.h"

namespace ctl {

namespace {

constexpr int NAME_WIDTH = 24;   // text column of the values
constexpr int VALUE_WIDTH = 14;  // text column of the times of extremes

unit unit_of(const units::unit_fact &fact) { return {fact.label, fact.decimals}; }

std::string padded(std::string text, int width) {
    if (static_cast<int>(text.size()) < width) text.resize(static_cast<std::size_t>(width), ' ');
    return text;
}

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
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", u.decimals, value);
    return text;
}

std::string short_number(double value) {
    if (!std::isfinite(value)) return format_value(value, {});
    char text[32];
    std::snprintf(text, sizeof text, "%.*g", SHORT_NUMBER_DIGITS, value == 0 ? 0.0 : value);
    return text;
}

std::string json_value(double value, const unit &) {
    return std::isfinite(value) ? short_number(value) : "null";
}

std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string json_units(const unit_set &units) {
    const std::pair<const char *, const unit &> entries[] = {
        {"temperature", units.temperature},
        {"humidity", units.humidity},
        {"wind_speed", units.wind_speed},
        {"wind_direction", units.wind_direction},
        {"rain", units.rain},
        {"pressure", units.pressure}};
    std::string out = "{";
    for (const auto &[name, u] : entries) {
        if (out.size() > 1) out += ", ";
        out += json_string(name) + ": " + json_string(u.label);
    }
    return out + "}";
}

// ---------------------------------------------------------------------------

void report::add(const std::string &name, const std::string &text, const std::string &json) {
    lines_.push_back(padded(name, NAME_WIDTH) + text);
    fields_.emplace_back(name, json);
}

void report::value(const char *name, double v, const unit &u) {
    add(name, with_label(format_value(v, u), u.label), json_value(v, u));
}

void report::corrected(const char *name, double raw, double corrected, const unit &u) {
    if (format_value(raw, u) == format_value(corrected, u)) return value(name, corrected, u);
    add(name,
        with_label(format_value(corrected, u), u.label) + "  (raw " +
            with_label(format_value(raw, u), u.label) + ")",
        json_value(corrected, u));
    fields_.emplace_back(std::string(name) + "_raw", json_value(raw, u));
}

void report::invalid(const char *name) { add(name, "invalid", "null"); }

void report::word(const char *name, const std::string &text) { add(name, text, json_string(text)); }

void report::time(const char *name, const station_timestamp &t) {
    add(name, format_time(t), json_string(format_time(t)));
}

void report::integer(const char *name, int v) { add(name, std::to_string(v), std::to_string(v)); }

void report::extreme(const char *name, double v, const unit &u, const station_timestamp &t) {
    lines_.push_back(padded(name, NAME_WIDTH) +
                     padded(with_label(format_value(v, u), u.label), VALUE_WIDTH) + format_time(t));
    fields_.emplace_back(name, json_value(v, u));
    fields_.emplace_back(std::string(name) + "_time", json_string(format_time(t)));
}

void report::direction(const char *name, double degrees, const unit &u) {
    const char *compass = compass_name(degrees);
    lines_.push_back(padded(name, NAME_WIDTH) + with_label(format_value(degrees, u), u.label) +
                     " " + compass);
    fields_.emplace_back(name, json_value(degrees, u));
    fields_.emplace_back(std::string(name) + "_name", json_string(compass));
}

void report::print(output_format format, const unit_set &units) const {
    if (format != output_format::json) {
        for (const auto &line : lines_) std::printf("%s\n", line.c_str());
        return;
    }
    std::printf("{\n");
    for (const auto &[name, json] : fields_)
        std::printf("  %s: %s,\n", json_string(name).c_str(), json.c_str());
    std::printf("  \"units\": %s\n}\n", json_units(units).c_str());
}

}  // namespace ctl
