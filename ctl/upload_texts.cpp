// The uploads' texts: the readings converted to the units the services
// take, the Weather Underground request and the APRS weather report.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ctl/upload.h"
#include "ctl/upload_internal.h"
#include "linux2300/senders.h"
#include "rw2300/units.h"

namespace ctl {

namespace {

using namespace upload_detail;

// The temperature switch that selects Fahrenheit.
constexpr int FAHRENHEIT = 1;

// A temperature in the configured unit in degrees Fahrenheit.
double fahrenheit(double v, int temperature_unit) {
    // A nonzero unit means the value is in Fahrenheit already and passes unchanged; with unit 0 it
    // is Celsius, so 20 becomes 68.
    return temperature_unit != 0 ? v : units::temperature(v, FAHRENHEIT);
}

// Keeps a missing value missing and turns a conversion that ends in infinity or NaN into a missing
// one, so that neither reaches a service.
template <typename Convert>
maybe converted(const maybe &v, Convert convert) {
    return v ? finite(convert(*v)) : std::nullopt;
}

constexpr const char *WU_PATH = "/weatherstation/updateweatherstation.php";
// Used both to build the request and to find the password in it again, so the two cannot drift
// apart. The leading "&" cannot occur inside the ID before it, because url_encode writes that
// character as %26.
constexpr const char *PASSWORD_PARAMETER = "&PASSWORD=";

// A row ties a request parameter to the reading it sends, with the digits after the point and the
// number the reading is divided by first.
struct wu_parameter {
    const char *name;
    maybe service_readings::*value;
    int decimals;
    double divisor;  // to the service's unit from the one kept in the readings
};

// Pressure is kept in hPa because the APRS report needs it so; only the request divides it,
// 1013.25 hPa becoming about 29.92 inches.
constexpr double HPA_PER_INHG = units::inches_of_mercury_unit.value;

// The rows are sent in this order. The 24-hour rain has no row here and goes out only in the APRS
// report.
constexpr wu_parameter wu_parameters[] = {
    {"tempf", &service_readings::temperature_f, 1, 1.0},
    {"humidity", &service_readings::humidity, 0, 1.0},
    {"dewptf", &service_readings::dewpoint_f, 1, 1.0},
    {"windspeedmph", &service_readings::wind_mph, 1, 1.0},
    {"windgustmph", &service_readings::gust_mph, 1, 1.0},
    {"winddir", &service_readings::wind_direction, 0, 1.0},
    {"rainin", &service_readings::rain_1h_in, 2, 1.0},
    {"baromin", &service_readings::pressure_hpa, 3, HPA_PER_INHG},
    {"indoortempf", &service_readings::temperature_indoor_f, 1, 1.0},
    {"indoorhumidity", &service_readings::humidity_indoor, 0, 1.0},
};

// One field of the report: the whole number `v` in `width` characters,
// zero-padded, or dots when it is missing or outside [low, high].
std::string report_field(const maybe &v, int width, int low, int high) {
    const std::string dots(static_cast<std::size_t>(width), '.');
    if (!v) return dots;
    // Rounded before the range test, so that the number tested is the number printed: with a high
    // of 999, 999.4 gives "999" and 999.6 gives dots.
    const double whole = std::round(*v);
    // Written as a negation so that NaN fails it too; it also keeps the cast to int below within
    // range.
    if (!(whole >= low && whole <= high)) return dots;
    char text[32];
    // The width is a minimum and cuts nothing off, so low and high must fit in it, sign included:
    // -5 in three characters is "-05", and -99 is the lowest that fits.
    std::snprintf(text, sizeof text, "%0*d", width, static_cast<int>(whole));
    return text;
}

maybe scaled(const maybe &v, double factor) { return v ? maybe(*v * factor) : std::nullopt; }

// Humidity in two digits, 100 % as "00".
std::string report_humidity(const maybe &h) {
    // Tested after rounding, so 99.6 is sent as "00" as well. A humidity that rounds to 0 becomes
    // dots, since "00" would be read as 100 %.
    if (h && std::round(*h) == 100.0) return "00";
    return report_field(h, 2, 1, 99);
}

std::string report_direction(const maybe &degrees) {
    // North as 360 is folded into "000"; 359.7 rounds to 360 and takes this way too, instead of
    // falling out of the range below.
    if (degrees && std::round(*degrees) == 360.0) return "000";
    return report_field(degrees, 3, 0, 359);
}

std::string utc_day_hour_minute(std::time_t now) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[16];
    std::snprintf(text, sizeof text, "%02d%02d%02d", utc.tm_mday % 100, utc.tm_hour % 100,
                  utc.tm_min % 100);
    return text;
}

}  // namespace

// Uses to_chars because its decimal point does not depend on the locale. A number too long for the
// buffer gives an empty text.
std::string fixed_text(double v, int decimals) {
    char text[64];
    const auto [end, ec] =
        std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, decimals);
    if (ec != std::errc{}) return "";
    std::string out(text, end);
    // Drops the sign of a value that rounded to zero: -0.04 with one decimal is "-0.0" and becomes
    // "0.0", while "-0.5" keeps its sign because of the 5.
    if (out[0] == '-' && out.find_first_not_of("-0.") == std::string::npos) out.erase(0, 1);
    return out;
}

maybe dewpoint_celsius(double t, double humidity) {
    // The negated comparison refuses NaN along with zero and negative humidity.
    if (!(humidity > 0.0)) return std::nullopt;
    return finite(dewpoint_of(t, humidity));
}

// Brings readings from the configured units to those of the services. The wind is divided by its
// factor, while rain and pressure are multiplied by theirs; swapping one gives plausible but wrong
// figures.
service_readings to_service_units(const logger_readings &r, const config_record &config) {
    const int unit = config.temperature_unit;
    const auto to_f = [unit](double v) { return fahrenheit(v, unit); };
    const auto to_mph = [&config](double v) {
        return units::wind(v / config.wind_factor, units::miles_per_hour_unit.value);
    };
    const auto to_in = [&config](double v) {
        return units::rain(v * config.rain_factor, units::inches_unit.value);
    };
    const auto to_hpa = [&config](double v) { return v * config.pressure_factor; };
    const auto same = [](double v) { return v; };

    service_readings out;
    out.temperature_f = converted(r.temperature_outdoor, to_f);
    out.humidity = converted(r.humidity_outdoor, same);
    // Needs both readings. The dew point is worked out in Celsius whatever the configured unit, so
    // it is converted directly: to_f would pass it unchanged under a Fahrenheit setting, and 10 °C
    // would go out as 10 °F instead of 50.
    if (r.temperature_outdoor && r.humidity_outdoor)
        if (const maybe dew = dewpoint_celsius(units::celsius_of(*r.temperature_outdoor, unit),
                                               *r.humidity_outdoor))
            out.dewpoint_f = finite(units::temperature(*dew, FAHRENHEIT));
    out.wind_mph = converted(r.wind_speed, to_mph);
    out.gust_mph = converted(r.wind_gust, to_mph);
    out.wind_direction = converted(r.wind_direction, same);
    out.rain_1h_in = converted(r.rain_1h, to_in);
    out.rain_24h_in = converted(r.rain_24h, to_in);
    out.pressure_hpa = converted(r.pressure_relative, to_hpa);
    out.temperature_indoor_f = converted(r.temperature_indoor, to_f);
    out.humidity_indoor = converted(r.humidity_indoor, same);
    return out;
}

std::string url_encode(const std::string &text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        // Taken as unsigned because a plain char may be negative, and the shift below would then
        // index outside hex. A two-byte UTF-8 letter becomes two escapes, such as %C3%A9.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out += c;
        } else {
            out += '%';
            out += hex[byte >> 4];
            out += hex[byte & 0xF];
        }
    }
    return out;
}

// The result holds the password in clear; pass it through masked_target before printing it.
std::string weather_underground_target(const config_record &config,
                                       const service_readings &readings) {
    std::string target =
        std::string(WU_PATH) +
        "?action=updateraw&ID=" + url_encode(field_text(config.weather_underground_id)) +
        PASSWORD_PARAMETER + url_encode(field_text(config.weather_underground_password)) +
        "&dateutc=now";
    for (const wu_parameter &p : wu_parameters) {
        const maybe &v = readings.*p.value;
        // A missing reading leaves its parameter out, so that the service does not take it for a
        // zero.
        if (v)
            target += std::string("&") + p.name + "=" +
                      url_encode(fixed_text(*v / p.divisor, p.decimals));
    }
    target += "&softwaretype=" + url_encode(std::string("nimbulog ") + net::SOFTWARE_VERSION);
    return target;
}

// Replaces the password's value up to the next "&", or to the end if none follows. This covers the
// whole password because an "&" within it was encoded; a target without the parameter comes back
// unchanged.
std::string masked_target(const std::string &target) {
    const std::size_t start = target.find(PASSWORD_PARAMETER);
    if (start == std::string::npos) return target;
    const std::size_t value = start + std::strlen(PASSWORD_PARAMETER);
    const std::size_t end = target.find('&', value);
    return target.substr(0, value) + MASK +
           (end == std::string::npos ? std::string() : target.substr(end));
}

std::optional<std::string> service_answer(const std::string &reply) {
    // Servers end the header with CR LF CR LF; a bare LF LF is taken too.
    const std::size_t crlf = reply.find("\r\n\r\n"), lf = reply.find("\n\n");
    std::size_t body;
    // The earlier of the two blank lines ends the header, so one inside the body is not mistaken
    // for it.
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf))
        body = crlf + 4;
    else if (lf != std::string::npos)
        body = lf + 2;
    else
        return std::nullopt;
    // The first line of the body, without its line end; empty when the body is. With no line end
    // the count becomes huge and substr stops at the end of the reply.
    return reply.substr(body, reply.find_first_of("\r\n", body) - body);
}

std::string citizen_weather_report(const config_record &config, const service_readings &r,
                                   std::time_t now) {
    // The report has no decimal points, so values are scaled to whole units first: 0.25 inches of
    // rain is sent as "025", and 998.4 hPa as "09984".
    const maybe hundredths_1h = scaled(r.rain_1h_in, 100.0);
    const maybe hundredths_24h = scaled(r.rain_24h_in, 100.0);
    const maybe tenths_hpa = scaled(r.pressure_hpa, 10.0);
    // Fields are found by their letter and fixed width, so a missing reading must still fill its
    // place with dots. The "z" marks the time as UTC, and the station's ID and position are copied
    // as configured.
    return field_text(config.citizen_weather_id) + ">APRS,TCPIP*:@" + utc_day_hour_minute(now) +
           "z" + field_text(config.citizen_weather_latitude) + "/" +
           field_text(config.citizen_weather_longitude) + "_" + report_direction(r.wind_direction) +
           "/" + report_field(r.wind_mph, 3, 0, 999) + "g" + report_field(r.gust_mph, 3, 0, 999) +
           "t" + report_field(r.temperature_f, 3, -99, 999) + "r" +
           report_field(hundredths_1h, 3, 0, 999) + "p" + report_field(hundredths_24h, 3, 0, 999) +
           "h" + report_humidity(r.humidity) + "b" + report_field(tenths_hpa, 5, 0, 99999);
}

}  // namespace ctl
