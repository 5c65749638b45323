// The text of nimbulog-ctl's JSON outputs: values built with nlohmann-json,
// laid out and numbered alike in every command.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "ctl/ctl.h"

namespace ctl {

namespace {

// The shortest text that reads back as the same double.
std::string exact_number(double value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// nlohmann-json's own writer rounds some doubles to more digits than they
// need (-29.46678891 as -29.466788909999998) and writes whole ones with a
// ".0", so the outputs write their doubles as their text forms do.
std::string number_text(double value, json_numbers numbers) {
    if (!std::isfinite(value)) return "null";
    return numbers == json_numbers::exact ? exact_number(value) : short_number(value);
}

// A string as nlohmann-json escapes it, with the control characters it
// writes as \b, \t, \n, \f and \r as \u00XX like every other one, as these
// outputs have always written them.  Bytes that are not UTF-8 become U+FFFD,
// so the output stays JSON.
std::string string_text(const std::string &text) {
    const std::string escaped = json(text).dump(-1, ' ', false, json::error_handler_t::replace);
    std::string out;
    out.reserve(escaped.size());
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        out += escaped[i];
        if (escaped[i] != '\\') continue;
        const char c = escaped[++i];
        const std::size_t short_form = std::string_view("btnfr").find(c);
        if (short_form == std::string_view::npos) {
            out += c;
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "u%04x", "\b\t\n\f\r"[short_form]);
            out += code;
        }
    }
    return out;
}

bool holds_containers(const json &value) {
    for (const json &member : value)
        if (member.is_structured()) return true;
    return false;
}

void write(std::string &out, const json &value, json_numbers numbers, bool lines, int depth) {
    if (value.is_number_float()) {
        out += number_text(value.get<double>(), numbers);
        return;
    }
    if (value.is_string()) {
        out += string_text(value.get_ref<const std::string &>());
        return;
    }
    if (!value.is_structured()) {
        out += value.dump();
        return;
    }
    const bool object = value.is_object();
    const bool on_lines = lines && holds_containers(value);
    const std::string indent = "\n" + std::string(static_cast<std::size_t>(2 * depth), ' ');
    out += object ? '{' : '[';
    for (auto member = value.begin(); member != value.end(); ++member) {
        if (member != value.begin()) out += on_lines ? "," : ", ";
        if (on_lines) out += indent + "  ";
        if (object) out += string_text(member.key()) + ": ";
        write(out, *member, numbers, lines, depth + 1);
    }
    if (on_lines) out += indent;
    out += object ? '}' : ']';
}

}  // namespace

json json_number(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

json json_units(const unit_set &units) {
    return {{"temperature", units.temperature.label},
            {"humidity", units.humidity.label},
            {"wind_speed", units.wind_speed.label},
            {"wind_direction", units.wind_direction.label},
            {"rain", units.rain.label},
            {"pressure", units.pressure.label}};
}

std::string json_text(const json &value, json_numbers numbers, json_layout layout) {
    std::string out;
    write(out, value, numbers, layout == json_layout::lines, 0);
    return out;
}

void write_json(const json &value, json_numbers numbers, json_layout layout) {
    std::printf("%s\n", json_text(value, numbers, layout).c_str());
}

}  // namespace ctl
