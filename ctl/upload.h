// `upload wu` and `upload cwop`: the latest readings, taken from the
// logger's output files (the logger holds the station's line while it
// runs), converted to the units the two services take and sent to them.
#pragma once

#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "linux2300/senders.h"
#include "rw2300/rw2300.h"

namespace ctl {

// The logger rewrites its files every minute; older ones mean it has stopped.
inline constexpr long LOGGER_FILE_MAX_AGE_SECONDS = 5 * 60;

// A reading that is absent, unreadable or marked invalid by the logger.
using maybe = std::optional<double>;

// The readings as the logger's files give them, in the configured units.
struct logger_readings {
    maybe temperature_indoor;
    maybe humidity_indoor;
    maybe pressure_relative;
    maybe temperature_outdoor;
    maybe humidity_outdoor;
    maybe rain_1h;
    maybe rain_24h;
    maybe wind_speed;  // the minute's average
    maybe wind_gust;
    maybe wind_direction;  // degrees
};

// Reads indoor.dat, outdoor.dat, rain.dat and wind.dat in `directory` and
// checks that upload.dat is there too.  The files are opened without
// following a link and without waiting on a FIFO.  Returns an empty text
// when all five are regular files that neither group nor others can write,
// with one owner, none last written more than five minutes before `now` or
// more than a minute after it; otherwise what is wrong with the first file
// that fails, e.g. "/tmp/wind.dat is missing: the logger is not running".
// A wind window without samples (average -5) or with only invalid readings
// (-1) leaves the whole wind missing.
std::string read_logger_files(const std::string &directory, std::time_t now,
                              logger_readings *readings);

// Leaves out of `readings` those the logger's quality checks refused in
// the archive's newest row, when that row is no older than the files may
// be; nothing when the archive is off or cannot be read.
void leave_out_refused(const config_record &config, std::time_t now, logger_readings *readings);

// The readings in the units both services take.
struct service_readings {
    maybe temperature_f;
    maybe humidity;
    maybe dewpoint_f;
    maybe wind_mph;
    maybe gust_mph;
    maybe wind_direction;
    maybe rain_1h_in;
    maybe rain_24h_in;
    maybe pressure_hpa;  // relative
    maybe temperature_indoor_f;
    maybe humidity_indoor;
};

// Converts from the units the configuration selects; the dew point comes
// from the outdoor temperature and humidity.
service_readings to_service_units(const logger_readings &readings, const config_record &config);

// The dew point in degrees Celsius, missing for a humidity of 0 or less.
maybe dewpoint_celsius(double temperature_c, double humidity);

// `v` in fixed point with `decimals` decimals, in the "C" form whatever the
// locale, and never "-0.0"; empty when it does not fit.
std::string fixed_text(double v, int decimals);

// Every byte but the unreserved characters (letters, digits, "-._~") as %XX.
std::string url_encode(const std::string &text);

// The request target of a Weather Underground upload, with the configured
// account; a missing reading leaves its parameter out.
std::string weather_underground_target(const config_record &config,
                                       const service_readings &readings);

// The target with the value of its PASSWORD parameter masked, for printing.
std::string masked_target(const std::string &target);

// The first line of the body of an HTTP reply, or nothing when the reply
// has no end of header.
std::optional<std::string> service_answer(const std::string &reply);

// The APRS weather report line for the configured station, stamped with the
// UTC day, hour and minute of `now`; a missing reading shows as dots.
std::string citizen_weather_report(const config_record &config, const service_readings &readings,
                                   std::time_t now);

// The text of a NUL-terminated identity field of the record.
template <auto Field>
std::string_view identity_text(const config_record &config) {
    const auto &field = config.*Field;
    return {field, strnlen(field, sizeof field)};
}

// One identity the configuration holds until the user sets their own: its
// setting, its built-in placeholder, the upload ("wu" or "cwop") that
// refuses it, and its value in a configuration.
struct placeholder_identity {
    const char *key;
    const char *placeholder;
    const char *service;
    std::string_view (*value)(const config_record &);
};

// Every placeholder identity, those of one service in the order an upload
// checks them.
inline constexpr placeholder_identity PLACEHOLDER_IDENTITIES[] = {
    {"CITIZEN_WEATHER_ID", CITIZEN_WEATHER_ID_DEFAULT, "cwop",
     identity_text<&config_record::citizen_weather_id>},
    {"WEATHER_UNDERGROUND_ID", WEATHER_UNDERGROUND_ID_DEFAULT, "wu",
     identity_text<&config_record::weather_underground_id>},
    {"WEATHER_UNDERGROUND_PASSWORD", WEATHER_UNDERGROUND_PASSWORD_DEFAULT, "wu",
     identity_text<&config_record::weather_underground_password>},
};

// The key of the first setting that an upload to `service` ("wu" or "cwop")
// sends and that still holds its placeholder, e.g. "WEATHER_UNDERGROUND_ID";
// empty when the identity is the user's own.
std::string placeholder_setting(const config_record &config, const std::string &service);

// The configured APRS-IS servers as "NAME port N, ...", for messages.
std::string aprs_server_list(const config_record &config);

// Where an upload goes, the limit on each network wait, and the deadline of
// a whole Weather Underground exchange.
struct upload_route {
    const char *weather_underground_host;
    int weather_underground_port;
    int timeout_ms;
    int deadline_seconds = net::EXCHANGE_DEADLINE_SECONDS;
};

// The services' own hosts, with a 30-second limit on each wait and one
// minute for a whole exchange.
upload_route service_route();

// One upload of the readings in `directory` as of `now` to `service` ("wu"
// or "cwop"), with a line on standard output for what was sent and what the
// service answered, and messages on standard error.  An upload whose
// identity is still a placeholder, or whose files are missing, stale or not
// the logger's own, is refused before anything is sent.  A dry run prints
// what would be sent and where, and sends nothing.  Returns the exit status:
// 0 when Weather Underground answered "success", an APRS-IS server took the
// report, or a dry run found nothing to refuse; 1 otherwise.
int upload(const config_record &config, const std::string &service, const std::string &directory,
           std::time_t now, const upload_route &route, bool dry_run = false);

}  // namespace ctl
