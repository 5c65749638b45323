// Units, times and the printer of named values.
#include <cmath>
#include <cstdio>

#include "ctl/ctl.h"

namespace ctl {

namespace {

constexpr int NAME_WIDTH = 24;   // text column of the values
constexpr int VALUE_WIDTH = 14;  // text column of the times of extremes

// The configuration reader stores one of these factors for each unit word.
struct factor_unit {
    double factor;
    unit u;
};

constexpr factor_unit wind_units[] = {{3.6, {"km/h", 1}}, {2.23693629, {"mph", 1}}};
constexpr factor_unit rain_units[] = {{25.4, {"in", 2}}};
constexpr factor_unit pressure_units[] = {{33.8638864, {"inHg", 2}}};

template <std::size_t N>
unit unit_of(double factor, const factor_unit (&table)[N], unit station_unit) {
    for (const auto &entry : table)
        if (std::fabs(factor - entry.factor) < 1e-9) return entry.u;
    return station_unit;
}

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
        .temperature = config.temperature_unit != 0 ? unit{"F", 2} : unit{"C", 2},
        .humidity = {"%", 0},
        .wind_speed = unit_of(config.wind_factor, wind_units, {"m/s", 1}),
        .wind_direction = {"deg", 1},
        .rain = unit_of(config.rain_factor, rain_units, {"mm", 2}),
        .pressure = unit_of(config.pressure_factor, pressure_units, {"hPa", 1}),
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

std::string json_value(double value, const unit &u) {
    return std::isfinite(value) ? format_value(value, u) : "null";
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

const char *compass_name(double degrees) {
    const long code = std::lround(degrees / 22.5);
    return directions[static_cast<std::size_t>(((code % 16) + 16) % 16)];
}

// ---------------------------------------------------------------------------

void report::add(const std::string &name, const std::string &text, const std::string &json) {
    lines_.push_back(padded(name, NAME_WIDTH) + text);
    fields_.emplace_back(name, json);
}

void report::value(const char *name, double v, const unit &u) {
    add(name, with_label(format_value(v, u), u.label), json_value(v, u));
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
