// The station's heading, the degree-day base, and values as shown.
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "climate/climate.h"
#include "climate/climate_internal.h"

namespace climate {

namespace {

// Reads the station's settings and turns stored values into the figures the reports show.
// Positions are parsed to signed degrees for JSON and rebuilt as degrees and minutes for text, and
// the text heading takes its name and position from the JSON. display converts a value first and
// rounds it afterwards, through the same helper for numbers and text, so both outputs agree.
// Missing values pass through as null or dashes.
constexpr std::array<const char *, 16> compass_points{"N",  "NNE", "NE", "ENE", "E",  "ESE",
                                                      "SE", "SSE", "S",  "SSW", "SW", "WSW",
                                                      "W",  "WNW", "NW", "NNW"};

double rounded(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    const double r = std::round(value * scale) / scale;
    // For example -0.04 at one decimal rounds to -0.0, which compares equal to 0 and is replaced
    // by plain 0.0.
    return r == 0 ? 0.0 : r;  // no "-0"
}

// A position as the upload settings hold it, degrees and minutes and a
// hemisphere ("5540.12N", "01224.60E"): degrees with a sign, or nothing.
std::optional<double> degrees_of(const char *text, int degree_digits, const char *hemispheres) {
    const std::size_t length = std::strlen(text);
    // Leaves room for the degrees, at least one character of minutes and the hemisphere letter, so
    // the pointers below stay inside the text.
    if (length < static_cast<std::size_t>(degree_digits) + 2) return std::nullopt;
    const char hemisphere = text[length - 1];
    const char *sign = std::strchr(hemispheres, hemisphere);
    if (!sign || hemisphere == '\0') return std::nullopt;
    int whole = 0;
    double minutes = 0;
    const char *end = text + length - 1;
    const auto d = std::from_chars(text, text + degree_digits, whole);
    // Parsing may stop early without an error, so the end pointer is checked too: the degrees must
    // fill their whole field, and the minutes must reach the hemisphere letter.
    if (d.ec != std::errc{} || d.ptr != text + degree_digits) return std::nullopt;
    const auto m = std::from_chars(text + degree_digits, end, minutes);
    if (m.ec != std::errc{} || m.ptr != end || minutes < 0 || minutes >= 60) return std::nullopt;
    // "5540.12N" with two degree digits gives 55 + 40.12 / 60, about 55.66867.
    const double value = whole + minutes / 60.0;
    // The first letter of `hemispheres` is the positive side, so callers pass "NS" and "EW" in
    // that order.
    return sign == hemispheres ? value : -value;
}

std::optional<double> latitude(const config_record &config) {
    // Latitude has two degree digits and longitude three, since they reach 90 and 180; the wrong
    // width would move digits between degrees and minutes.
    return degrees_of(config.citizen_weather_latitude, 2, "NS");
}

std::optional<double> longitude(const config_record &config) {
    return degrees_of(config.citizen_weather_longitude, 3, "EW");
}

// "55°40.12' N", or the setting as it stands when it is not a position.
std::string position_text(const char *setting, std::optional<double> degrees, const char *sides) {
    if (!degrees) return setting;
    // Split without the sign, which only picks the letter: 55.66867 becomes 55 and 0.66867 * 60 =
    // 40.12. `sides` needs the same order as in degrees_of.
    const double magnitude = std::fabs(*degrees);
    const int whole = static_cast<int>(magnitude);
    char text[32];
    std::snprintf(text, sizeof text, "%d°%05.2f' %c", whole, (magnitude - whole) * 60.0,
                  *degrees < 0 ? sides[1] : sides[0]);
    return text;
}

}  // namespace

const char *compass(double degrees) {
    // Each point covers 22.5 degrees centred on its direction. 350 / 22.5 = 15.56 rounds to 16,
    // which the remainder brings back to 0, so north is found from both sides. A negative angle
    // leaves a negative remainder, shifted up by 16 below.
    const auto point = static_cast<long>(std::lround(degrees / 22.5)) % 16;
    return compass_points[static_cast<std::size_t>(point < 0 ? point + 16 : point)];
}

double degree_day_base(const config_record &config) {
    const char *text = config.degree_day_base;
    const char *end = text + std::strlen(text);
    double value = 0;
    // The whole text must be used, so a number followed by a unit, such as "18.3C", is refused
    // rather than cut to 18.3.
    const auto parsed = std::from_chars(text, end, value);
    if (*text == '\0' || parsed.ec != std::errc{} || parsed.ptr != end || value < -50 || value > 50)
        throw bad_setting(std::string("DEGREE_DAY_BASE '") + text +
                          "' is not a temperature in degrees Celsius (-50 to 50)");
    return value;
}

std::string station_name(const config_record &config) {
    if (config.station_name[0] != '\0') return config.station_name;
    // Zero-filled and offered one byte short, so the name ends in a zero even if the call fills
    // all the space it is given.
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) != 0) return "";
    return host;
}

json station_json(const config_record &config) {
    const std::optional<double> lat = latitude(config), lon = longitude(config);
    return {{"name", station_name(config)},
            {"altitude_m", config.station_altitude},
            {"latitude", lat ? json(rounded(*lat, 5)) : json(nullptr)},
            {"longitude", lon ? json(rounded(*lon, 5)) : json(nullptr)},
            {"position", position_text(config.citizen_weather_latitude, lat, "NS") + " " +
                             position_text(config.citizen_weather_longitude, lon, "EW")}};
}

std::string station_heading(const config_record &config) {
    const json s = station_json(config);
    return "Station: " + s["name"].get<std::string>() + "\n" +
           "Altitude: " + std::to_string(config.station_altitude) +
           " m   Position: " + s["position"].get<std::string>() + "\n";
}

// ---------------------------------------------------------------------------

double display::convert(archive::quantity kind, double stored) const {
    return archive::to_display(kind, stored, config_);
}

double display::convert_difference(double celsius) const {
    // Subtracting the converted zero removes the scale's offset. In Fahrenheit a difference of 10
    // becomes 50 - 32 = 18, where converting it alone would give 50.
    return convert(archive::quantity::temperature, celsius) -
           convert(archive::quantity::temperature, 0.0);
}

int display::decimals(archive::quantity kind) const {
    return archive::unit_of(kind, config_).decimals;
}

const char *display::label(archive::quantity kind) const {
    return archive::unit_of(kind, config_).label;
}

json display::number(archive::quantity kind, std::optional<double> stored) const {
    if (!stored) return nullptr;
    return rounded(convert(kind, *stored), decimals(kind));
}

json display::degree_days(std::optional<double> celsius) const {
    if (!celsius) return nullptr;
    return rounded(convert_difference(*celsius), 1);
}

std::string display::text(archive::quantity kind, std::optional<double> stored, int width) const {
    if (!stored) return pad("---", width);
    char out[48];
    // Rounded before printing although the format rounds too: this keeps "-0.0" out and gives the
    // digits of number(). The width is a minimum, so a longer value is not cut but pushes its line
    // out.
    std::snprintf(out, sizeof out, "%*.*f", width, decimals(kind),
                  rounded(convert(kind, *stored), decimals(kind)));
    return out;
}

std::string display::degree_days_text(std::optional<double> celsius, int width) const {
    if (!celsius) return pad("---", width);
    char out[48];
    // Degree days have one decimal whatever the temperature unit's own decimals are, as in
    // degree_days().
    std::snprintf(out, sizeof out, "%*.1f", width, rounded(convert_difference(*celsius), 1));
    return out;
}

json display::units() const {
    json out = json::object();
    const std::array<std::pair<const char *, archive::quantity>, 5> kinds{{
        {"temperature", archive::quantity::temperature},
        {"humidity", archive::quantity::humidity},
        {"pressure", archive::quantity::pressure},
        {"wind_speed", archive::quantity::wind_speed},
        {"rain", archive::quantity::rain},
    }};
    for (const auto &[name, kind] : kinds) {
        const archive::display_unit u = archive::unit_of(kind, config_);
        out[name] = {{"label", u.label}, {"symbol", u.symbol}, {"decimals", u.decimals}};
    }
    return out;
}

json time_json(std::optional<unix_time> t) {
    return t ? json(timekeeping::format_local(*t, true)) : json(nullptr);
}

std::string pad(const std::string &text, int width) {
    const auto w = static_cast<std::size_t>(width);
    // The length is tested first because the subtraction is unsigned and would wrap for longer
    // text, which is returned whole. Width counts bytes, not characters, and must not be negative,
    // or the cast would make it huge.
    return text.size() >= w ? text : std::string(w - text.size(), ' ') + text;
}

}  // namespace climate
