// `upload wu` and `upload cwop`: the logger's latest readings to Weather
// Underground or to the Citizen Weather Observer Program.
//
// The logger holds the station's line for as long as it runs, so an upload
// never opens it: it takes the readings from the files the logger rewrites
// every minute, and refuses when they are missing or stale.
#include "ctl/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <span>
#include <string_view>

#include "ctl/ctl.h"
#include "linux2300/linux2300.h"
#include "linux2300/platform_time.h"
#include "linux2300/senders.h"

namespace ctl {

namespace {

// ---------------------------------------------------------------------------
// The logger's files

// No file of the logger comes near this; a longer one is read up to here.
constexpr std::size_t LOGGER_FILE_MAX_BYTES = 4096;

struct line_key {
    const char *key;
    maybe logger_readings::*field;
};

constexpr line_key indoor_keys[] = {
    {"Belso_homerseklet", &logger_readings::temperature_indoor},
    {"Belso_paratartalom", &logger_readings::humidity_indoor},
    {"Relativ_legnyomas", &logger_readings::pressure_relative},
};
constexpr line_key outdoor_keys[] = {
    {"Kulso_homerseklet", &logger_readings::temperature_outdoor},
    {"Relativ_paratartalom", &logger_readings::humidity_outdoor},
};
constexpr line_key rain_keys[] = {
    {"Csapadek_1h", &logger_readings::rain_1h},
    {"Csapadek_24h", &logger_readings::rain_24h},
};
constexpr line_key wind_keys[] = {
    {"Atlagos_szelero", &logger_readings::wind_speed},
    {"Max_szellokes", &logger_readings::wind_gust},
    {"Atlagos_szelirany", &logger_readings::wind_direction},
};

struct logger_file {
    const char *name;
    std::span<const line_key> keys;  // none: only its presence and age count
};

constexpr logger_file logger_files[] = {
    {"indoor.dat", indoor_keys}, {"outdoor.dat", outdoor_keys},
    {"rain.dat", rain_keys},     {"wind.dat", wind_keys},
    {"upload.dat", {}},
};

// The logger's marks for a wind it could not measure: the average of a
// window without samples, and the speed of invalid readings.
constexpr double NO_WIND_SAMPLES = -5.0;
constexpr double INVALID_WIND = -1.0;

maybe finite(double v) { return std::isfinite(v) ? maybe(v) : std::nullopt; }

// The whole text as a number, or missing.
maybe parse_number(std::string_view text) {
    double v = 0;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, v);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return finite(v);
}

void parse_lines(std::string_view text, std::span<const line_key> keys, logger_readings *out) {
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        for (const line_key &k : keys)
            if (line.substr(0, equals) == k.key)
                out->*k.field = parse_number(line.substr(equals + 1));
    }
}

// The logger's files in the order they are checked.
constexpr std::size_t LOGGER_FILE_COUNT = std::size(logger_files);

// A file the logger dates later than this is not the logger's: its clock
// does not run ahead of the one nimbulog-ctl reads.
constexpr long LOGGER_FILE_MAX_AHEAD_SECONDS = 60;

// One of the logger's files, opened.
struct opened_file {
    std::string path;
    int fd = -1;
    struct stat info {};
    opened_file() = default;
    opened_file(const opened_file &) = delete;
    opened_file &operator=(const opened_file &) = delete;
    ~opened_file() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens one file without following a link and without waiting on a FIFO,
// and checks that it can be what the logger left: a regular file that only
// its owner can write, neither stale nor dated in the future.  What is
// wrong, or empty.
std::string open_logger_file(opened_file &file, std::time_t now) {
    const std::string &path = file.path;
    file.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file.fd < 0) {
        if (errno == ENOENT) return path + " is missing: the logger is not running";
        if (errno == ELOOP) return path + " is a symbolic link, not the logger's file: remove it";
        return path + " cannot be read: " + std::strerror(errno);
    }
    if (::fstat(file.fd, &file.info) != 0) return path + " cannot be read: " + std::strerror(errno);
    const struct stat &info = file.info;
    if (!S_ISREG(info.st_mode)) return path + " is not a regular file: remove it";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return path + " is writable by group or others, not the logger's file: remove it";
    const long age = static_cast<long>(now - info.st_mtime);
    if (age < -LOGGER_FILE_MAX_AHEAD_SECONDS)
        return path + " is dated " + std::to_string(-age) +
               " seconds in the future: remove it, or check the clock";
    if (age > LOGGER_FILE_MAX_AGE_SECONDS)
        return path + " is " + std::to_string(age / 60) + " minutes old: the logger is not running";
    return "";
}

// The first file whose owner is not the one most of the files share, or
// LOGGER_FILE_COUNT when they all have one owner.
std::size_t odd_owner(const opened_file (&files)[LOGGER_FILE_COUNT]) {
    std::size_t common = 0;
    long most = 0;
    for (std::size_t i = 0; i < LOGGER_FILE_COUNT; ++i) {
        const long sharing = std::count_if(std::begin(files), std::end(files), [&](auto &f) {
            return f.info.st_uid == files[i].info.st_uid;
        });
        if (sharing > most) {
            most = sharing;
            common = i;
        }
    }
    for (std::size_t i = 0; i < LOGGER_FILE_COUNT; ++i)
        if (files[i].info.st_uid != files[common].info.st_uid) return i;
    return LOGGER_FILE_COUNT;
}

// The start of an opened file; what is wrong, or empty.
std::string read_content(const opened_file &file, std::string *content) {
    char buffer[LOGGER_FILE_MAX_BYTES];
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) return file.path + " cannot be read: " + std::strerror(errno);
    content->assign(buffer, static_cast<std::size_t>(n));
    return "";
}

// Without a measured average the gust and the direction of the window are
// the logger's start values, not measurements.
void drop_unmeasured_wind(logger_readings *r) {
    if (!r->wind_speed || *r->wind_speed == NO_WIND_SAMPLES || *r->wind_speed == INVALID_WIND) {
        r->wind_speed.reset();
        r->wind_gust.reset();
        r->wind_direction.reset();
    }
    if (r->wind_gust && *r->wind_gust == INVALID_WIND) r->wind_gust.reset();
}

// ---------------------------------------------------------------------------
// Units

constexpr double MPH_PER_METRE_PER_SECOND = 2.23693629;
constexpr double MILLIMETRES_PER_INCH = 25.4;

double fahrenheit(double v, int temperature_unit) {
    return temperature_unit != 0 ? v : v * 9.0 / 5.0 + 32.0;
}

double celsius(double v, int temperature_unit) {
    return temperature_unit != 0 ? (v - 32.0) * 5.0 / 9.0 : v;
}

template <typename Convert>
maybe converted(const maybe &v, Convert convert) {
    return v ? finite(convert(*v)) : std::nullopt;
}

// ---------------------------------------------------------------------------
// Texts

// Fixed-point in the "C" form whatever the locale, and never "-0.0".
std::string fixed(double v, int decimals) {
    char text[64];
    const auto [end, ec] =
        std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, decimals);
    if (ec != std::errc{}) return "";
    std::string out(text, end);
    if (out[0] == '-' && out.find_first_not_of("-0.") == std::string::npos) out.erase(0, 1);
    return out;
}

// A NUL-terminated field of the record, never read past its end.
template <std::size_t N>
std::string field_text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

constexpr const char *WU_PATH = "/weatherstation/updateweatherstation.php";
constexpr const char *PASSWORD_PARAMETER = "&PASSWORD=";
constexpr const char *MASK = "****";

struct wu_parameter {
    const char *name;
    maybe service_readings::*value;
    int decimals;
    double divisor;  // to the service's unit from the one kept in the readings
};

constexpr double HPA_PER_INHG = 33.8638864;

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
    const double whole = std::round(*v);
    if (!(whole >= low && whole <= high)) return dots;
    char text[32];
    std::snprintf(text, sizeof text, "%0*d", width, static_cast<int>(whole));
    return text;
}

maybe scaled(const maybe &v, double factor) { return v ? maybe(*v * factor) : std::nullopt; }

// Humidity in two digits, 100 % as "00".
std::string report_humidity(const maybe &h) {
    if (h && std::round(*h) == 100.0) return "00";
    return report_field(h, 2, 1, 99);
}

std::string report_direction(const maybe &degrees) {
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

// ---------------------------------------------------------------------------
// Sending

// Room for the status line, the header and the start of the body.
constexpr std::size_t REPLY_KEPT_BYTES = 4096;
// Longest answer printed.
constexpr std::size_t ANSWER_SHOWN_CHARS = 200;

// Replaces every occurrence of `secret` in `text` with the mask.
void mask_secret(std::string &text, const std::string &secret) {
    if (secret.empty()) return;
    for (std::size_t at; (at = text.find(secret)) != std::string::npos;)
        text.replace(at, secret.size(), MASK);
}

// Masks the longest end of `text` that begins `secret`: what is left of a
// secret that was cut off there.
void mask_cut_secret(std::string &text, const std::string &secret) {
    for (std::size_t n = std::min(secret.size(), text.size()); n > 0; --n) {
        if (text.compare(text.size() - n, n, secret, 0, n) == 0) {
            text.replace(text.size() - n, n, MASK);
            return;
        }
    }
}

// The answer as it may be printed: the password masked in case the service
// echoes the request (before the answer is cut, so no part of it shows),
// cut short, and controls as "?".  `cut_before` says that the answer may
// already have been cut at the end of the kept reply.
std::string printable_answer(std::string answer, const config_record &config, bool cut_before) {
    const std::string password = field_text(config.weather_underground_password);
    const std::string secrets[] = {password, url_encode(password)};
    for (const std::string &secret : secrets) mask_secret(answer, secret);
    bool cut = cut_before;
    if (answer.size() > ANSWER_SHOWN_CHARS) {
        answer.resize(ANSWER_SHOWN_CHARS);
        cut = true;
    }
    if (cut)
        for (const std::string &secret : secrets) mask_cut_secret(answer, secret);
    for (char &c : answer)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return answer;
}

std::string where(const char *host, int port) {
    return std::string(host) + " port " + std::to_string(port);
}

int upload_weather_underground(const config_record &config, const service_readings &readings,
                               const upload_route &route, bool dry_run) {
    const std::string target = weather_underground_target(config, readings);
    const std::string host = where(route.weather_underground_host, route.weather_underground_port);
    std::printf("request: %s\n", masked_target(target).c_str());
    if (dry_run) {
        std::printf("dry run: not sent to %s\n", host.c_str());
        return 0;
    }
    std::fflush(stdout);
    char reply[REPLY_KEPT_BYTES];
    if (http_request_to(route.weather_underground_host, route.weather_underground_port,
                        target.c_str(), route.timeout_ms, reply, sizeof reply,
                        route.deadline_seconds) != 0) {
        std::fprintf(stderr, "%s: Weather Underground was not reached at %s\n", PROGRAM,
                     host.c_str());
        return 1;
    }
    const std::optional<std::string> answer = service_answer(reply);
    if (!answer) {
        std::fprintf(stderr, "%s: Weather Underground sent no answer from %s\n", PROGRAM,
                     host.c_str());
        return 1;
    }
    const bool reply_full = std::strlen(reply) + 1 == sizeof reply;
    std::printf("answer: %s\n", printable_answer(*answer, config, reply_full).c_str());
    if (*answer != "success") {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: Weather Underground did not take the readings\n", PROGRAM);
        return 1;
    }
    return 0;
}

int upload_citizen_weather(const config_record &config, const service_readings &readings,
                           std::time_t now, const upload_route &route, bool dry_run) {
    const std::string report = citizen_weather_report(config, readings, now);
    const std::string servers = aprs_server_list(config);
    std::printf("report: %s\n", report.c_str());
    if (dry_run) {
        char login[net::BUFFER_SIZE];
        net::aprs_login_line(&config, login, sizeof login);
        std::printf("login: %s", login);
        std::printf("dry run: not sent to the first of %s that takes it\n", servers.c_str());
        return 0;
    }
    std::fflush(stdout);
    if (citizen_weather_send_to(&config, report.c_str(), route.timeout_ms) != 0) {
        std::fprintf(stderr, "%s: no APRS-IS server took the report (%s)\n", PROGRAM,
                     servers.c_str());
        return 1;
    }
    std::printf("sent\n");
    return 0;
}

// Why an upload with a placeholder identity is refused, naming the file to
// change.
void report_placeholder(const config_record &config, const std::string &key) {
    const std::string file = field_text(config.config_file);
    std::fprintf(
        stderr, "%s: %s still holds its placeholder: set your own in %s; nothing was sent\n",
        PROGRAM, key.c_str(), file.empty() ? "a configuration file (none was read)" : file.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------

std::string read_logger_files(const std::string &directory, std::time_t now,
                              logger_readings *readings) {
    *readings = {};
    opened_file files[LOGGER_FILE_COUNT];
    for (std::size_t i = 0; i < LOGGER_FILE_COUNT; ++i) {
        files[i].path = directory + "/" + logger_files[i].name;
        if (std::string problem = open_logger_file(files[i], now); !problem.empty()) return problem;
    }
    if (const std::size_t odd = odd_owner(files); odd < LOGGER_FILE_COUNT)
        return files[odd].path + " has another owner than the other files: remove it";
    for (std::size_t i = 0; i < LOGGER_FILE_COUNT; ++i) {
        std::string content;
        if (std::string problem = read_content(files[i], &content); !problem.empty())
            return problem;
        parse_lines(content, logger_files[i].keys, readings);
    }
    drop_unmeasured_wind(readings);
    return "";
}

maybe dewpoint_celsius(double t, double humidity) {
    if (!(humidity > 0.0)) return std::nullopt;
    return finite(dewpoint_of(t, humidity));
}

service_readings to_service_units(const logger_readings &r, const config_record &config) {
    const int unit = config.temperature_unit;
    const auto to_f = [unit](double v) { return fahrenheit(v, unit); };
    const auto to_mph = [&config](double v) {
        return v / config.wind_factor * MPH_PER_METRE_PER_SECOND;
    };
    const auto to_in = [&config](double v) {
        return v * config.rain_factor / MILLIMETRES_PER_INCH;
    };
    const auto to_hpa = [&config](double v) { return v * config.pressure_factor; };
    const auto same = [](double v) { return v; };

    service_readings out;
    out.temperature_f = converted(r.temperature_outdoor, to_f);
    out.humidity = converted(r.humidity_outdoor, same);
    if (r.temperature_outdoor && r.humidity_outdoor)
        if (const maybe dew =
                dewpoint_celsius(celsius(*r.temperature_outdoor, unit), *r.humidity_outdoor))
            out.dewpoint_f = finite(fahrenheit(*dew, 0));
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

std::string weather_underground_target(const config_record &config,
                                       const service_readings &readings) {
    std::string target =
        std::string(WU_PATH) +
        "?action=updateraw&ID=" + url_encode(field_text(config.weather_underground_id)) +
        PASSWORD_PARAMETER + url_encode(field_text(config.weather_underground_password)) +
        "&dateutc=now";
    for (const wu_parameter &p : wu_parameters) {
        const maybe &v = readings.*p.value;
        if (v)
            target +=
                std::string("&") + p.name + "=" + url_encode(fixed(*v / p.divisor, p.decimals));
    }
    target += "&softwaretype=" + url_encode(std::string("nimbulog ") + net::SOFTWARE_VERSION);
    return target;
}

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
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf))
        body = crlf + 4;
    else if (lf != std::string::npos)
        body = lf + 2;
    else
        return std::nullopt;
    return reply.substr(body, reply.find_first_of("\r\n", body) - body);
}

std::string citizen_weather_report(const config_record &config, const service_readings &r,
                                   std::time_t now) {
    const maybe hundredths_1h = scaled(r.rain_1h_in, 100.0);
    const maybe hundredths_24h = scaled(r.rain_24h_in, 100.0);
    const maybe tenths_hpa = scaled(r.pressure_hpa, 10.0);
    return field_text(config.citizen_weather_id) + ">APRS,TCPIP*:@" + utc_day_hour_minute(now) +
           "z" + field_text(config.citizen_weather_latitude) + "/" +
           field_text(config.citizen_weather_longitude) + "_" + report_direction(r.wind_direction) +
           "/" + report_field(r.wind_mph, 3, 0, 999) + "g" + report_field(r.gust_mph, 3, 0, 999) +
           "t" + report_field(r.temperature_f, 3, -99, 999) + "r" +
           report_field(hundredths_1h, 3, 0, 999) + "p" + report_field(hundredths_24h, 3, 0, 999) +
           "h" + report_humidity(r.humidity) + "b" + report_field(tenths_hpa, 5, 0, 99999);
}

upload_route service_route() { return {WEATHER_UNDERGROUND_HOST, net::HTTP_PORT, net::TIMEOUT_MS}; }

std::string placeholder_setting(const config_record &config, const std::string &service) {
    const struct {
        const char *service;
        const char *key;
        std::string value;
        const char *placeholder;
    } identities[] = {
        {"wu", "WEATHER_UNDERGROUND_ID", field_text(config.weather_underground_id),
         PLACEHOLDER_WEATHER_UNDERGROUND_ID},
        {"wu", "WEATHER_UNDERGROUND_PASSWORD", field_text(config.weather_underground_password),
         PLACEHOLDER_WEATHER_UNDERGROUND_PASSWORD},
        {"cwop", "CITIZEN_WEATHER_ID", field_text(config.citizen_weather_id),
         PLACEHOLDER_CITIZEN_WEATHER_ID},
    };
    for (const auto &identity : identities)
        if (service == identity.service && identity.value == identity.placeholder)
            return identity.key;
    return "";
}

std::string aprs_server_list(const config_record &config) {
    const int count = std::clamp(config.aprs_server_count, 0, MAX_APRS_HOSTS);
    std::string list;
    for (int i = 0; i < count; ++i)
        list += (i ? ", " : "") + where(field_text(config.aprs_servers[i].name).c_str(),
                                        config.aprs_servers[i].port & 0xFFFF);
    return list.empty() ? "no server" : list;
}

int upload(const config_record &config, const std::string &service, const std::string &directory,
           std::time_t now, const upload_route &route, bool dry_run) {
    if (const std::string key = placeholder_setting(config, service); !key.empty()) {
        report_placeholder(config, key);
        return 1;
    }
    logger_readings raw;
    if (const std::string problem = read_logger_files(directory, now, &raw); !problem.empty()) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, problem.c_str());
        return 1;
    }
    const service_readings readings = to_service_units(raw, config);
    if (service == "wu") return upload_weather_underground(config, readings, route, dry_run);
    return upload_citizen_weather(config, readings, now, route, dry_run);
}

// ---------------------------------------------------------------------------
// The command

std::string check_upload(const invocation &inv) {
    if (inv.format != output_format::text) return "upload prints no report";
    if (inv.args.size() != 1 || (inv.args[0] != "wu" && inv.args[0] != "cwop"))
        return "upload needs wu or cwop";
    return "";
}

int run_upload(station_fd, const config_record &config, const invocation &inv) {
    return upload(config, inv.args[0], field_text(config.output_directory), platform::wall_clock(),
                  service_route(), inv.dry_run);
}

}  // namespace ctl
