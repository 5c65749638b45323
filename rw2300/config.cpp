// Configuration reader: built-in defaults, then one key-value file.
//
// Each line is split into a key, a value and a third token: the key runs up
// to the first "=", blank or tab; a run of blanks, tabs and "=" follows; the
// value is the next word; a run of commas, blanks and tabs follows; the third
// token is the next word; the rest of the line is ignored.  A step that finds
// nothing leaves the later tokens empty.
//
// What the reader passes over (a key it does not know, a unit word that is
// not listed, a file that is not a regular file, a key set again, words
// after a value...) goes to a note visitor, once for each line or file.  A
// value too long for its setting, a number that is not a whole number in the
// range of its key and a connection string split by blanks are refused, so
// that the caller never runs on a default the file meant to replace.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>

#include "rw2300/output_files.h"
#include "rw2300/rw2300.h"
#include "rw2300/units.h"

namespace {

// Characters kept of one line; the rest of a longer line is dropped.
constexpr std::size_t CONFIG_LINE_CHARS = 999;
// One note's message, and the characters of a key or value quoted in it.
constexpr std::size_t NOTE_CHARS = 320;
constexpr std::size_t NOTE_QUOTE_CHARS = 64;
// Keys longer than this get no suggestion of the key that was meant.
constexpr std::size_t SUGGEST_KEY_CHARS = 64;
// One listed value: the longest text field, or an APRS host and its port.
constexpr std::size_t LISTED_VALUE_CHARS = 420;
// The unit words of one setting joined for a message.
constexpr std::size_t UNIT_LIST_CHARS = 64;

using line_buffer = std::array<char, CONFIG_LINE_CHARS + 1>;
using note_buffer = std::array<char, NOTE_CHARS>;
using quote_buffer = std::array<char, NOTE_QUOTE_CHARS + 4>;

// Where the file is looked for when no path is given or it cannot be read.
constexpr std::array<const char *, 3> config_places{"nimbulog.conf", "/usr/local/etc/nimbulog.conf",
                                                    "/etc/nimbulog.conf"};

constexpr int APRS_DEFAULT_PORT = 23;
constexpr std::array<const char *, 2> aprs_default_hosts{"cwop.aprs.net", "rotate.aprs.net"};
static_assert(aprs_default_hosts.size() <= MAX_APRS_HOSTS);
constexpr std::size_t APRS_NAME_SIZE = sizeof(aprs_server::name);
static_assert(LISTED_VALUE_CHARS > sizeof(config_record::windy_api_key) &&
              LISTED_VALUE_CHARS > APRS_NAME_SIZE + 12);

// ---------------------------------------------------------------------------
// Settings

enum class setting_kind {
    text,
    aprs_server,
    wind_speed,
    temperature,
    rain,
    pressure,
    number,
    decimal
};

template <auto member>
std::span<char> text_field(config_record &config) {
    return config.*member;
}

// A correction's offset or gain, or a quality limit.
template <auto part, auto member>
double &decimal_field(config_record &config) {
    return (config.*part).*member;
}
template <auto which, auto member>
double &correction_field(config_record &config) {
    return (config.corrections.*which).*member;
}
// The whole numbers a number setting takes.
struct number_range {
    int lowest;
    int highest;
};

// A TCP port; 0 where the key gives it a meaning of its own.
constexpr number_range TCP_PORTS{1, 65535};
constexpr number_range TCP_PORTS_OR_ZERO{0, 65535};
// Metres above sea level, from the Dead Sea's shore to the highest stations.
constexpr number_range ALTITUDES{-500, 9000};
// How far back a missed row is still sent: up to a year.
constexpr number_range BACKFILL_HOURS{0, 8760};

struct setting {
    std::string_view key;  // a literal, so also terminated
    setting_kind kind;
    std::span<char> (*field)(config_record &);  // text settings only
    const char *default_text;                   // text settings only
    int config_record::*number = nullptr;       // number settings only
    int default_number = 0;                     // number settings only
    number_range range{};                       // number settings only
    bool secret = false;
    double &(*decimal)(config_record &) = nullptr;  // decimal settings only
    double default_decimal = 0.0;                   // decimal settings only
};

constexpr setting text_setting(std::string_view key, std::span<char> (*field)(config_record &),
                               const char *default_text) {
    return {key, setting_kind::text, field, default_text};
}

constexpr setting secret_setting(std::string_view key, std::span<char> (*field)(config_record &),
                                 const char *default_text) {
    return {key, setting_kind::text, field, default_text, nullptr, 0, {}, true};
}

constexpr setting other_setting(std::string_view key, setting_kind kind) {
    return {key, kind, nullptr, nullptr};
}

constexpr setting number_setting(std::string_view key, int config_record::*number,
                                 int default_number, number_range range) {
    return {key, setting_kind::number, nullptr, nullptr, number, default_number, range};
}

constexpr setting decimal_setting(std::string_view key, double &(*field)(config_record &),
                                  double default_decimal) {
    return {key,   setting_kind::decimal, nullptr, nullptr, nullptr, 0, {}, false,
            field, default_decimal};
}

// The defaults are those of the record's types.
template <auto which>
constexpr setting offset_setting(std::string_view key) {
    return decimal_setting(key, correction_field<which, &reading_correction::offset>,
                           reading_correction{}.offset);
}
template <auto which>
constexpr setting gain_setting(std::string_view key) {
    return decimal_setting(key, correction_field<which, &reading_correction::gain>,
                           reading_correction{}.gain);
}
template <auto member>
constexpr setting correction_setting(std::string_view key) {
    return decimal_setting(key, decimal_field<&config_record::corrections, member>,
                           reading_corrections{}.*member);
}
template <auto member>
constexpr setting limit_setting(std::string_view key) {
    return decimal_setting(key, decimal_field<&config_record::limits, member>,
                           reading_limits{}.*member);
}

using rc = reading_corrections;
using rl = reading_limits;

constexpr std::array settings{
    text_setting("SERIAL_DEVICE", text_field<&config_record::serial_device>, "/dev/ttyS0"),
    text_setting("CITIZEN_WEATHER_ID", text_field<&config_record::citizen_weather_id>,
                 CITIZEN_WEATHER_ID_DEFAULT),
    text_setting("CITIZEN_WEATHER_LATITUDE", text_field<&config_record::citizen_weather_latitude>,
                 "5540.12N"),
    text_setting("CITIZEN_WEATHER_LONGITUDE", text_field<&config_record::citizen_weather_longitude>,
                 "01224.60E"),
    other_setting("APRS_SERVER", setting_kind::aprs_server),
    text_setting("WEATHER_UNDERGROUND_ID", text_field<&config_record::weather_underground_id>,
                 WEATHER_UNDERGROUND_ID_DEFAULT),
    secret_setting("WEATHER_UNDERGROUND_PASSWORD",
                   text_field<&config_record::weather_underground_password>,
                   WEATHER_UNDERGROUND_PASSWORD_DEFAULT),
    text_setting("TIMEZONE", text_field<&config_record::timezone>, "1"),
    other_setting("WIND_SPEED", setting_kind::wind_speed),
    other_setting("TEMPERATURE", setting_kind::temperature),
    other_setting("RAIN", setting_kind::rain),
    other_setting("PRESSURE", setting_kind::pressure),
    text_setting("MYSQL_HOST", text_field<&config_record::mysql_host>, "localhost"),
    text_setting("MYSQL_USERNAME", text_field<&config_record::mysql_username>, "nimbulog"),
    secret_setting("MYSQL_PASSWORD", text_field<&config_record::mysql_password>, "dbkey4817"),
    text_setting("MYSQL_DATABASE", text_field<&config_record::mysql_database>, "nimbulog"),
    // 0: the database's own port.
    number_setting("MYSQL_PORT", &config_record::mysql_port, 0, TCP_PORTS_OR_ZERO),
    text_setting("PGSQL_CONNECT", text_field<&config_record::pgsql_connect>, PGSQL_CONNECT_DEFAULT),
    text_setting("PGSQL_TABLE", text_field<&config_record::pgsql_table>, "weather"),
    text_setting("PGSQL_STATION", text_field<&config_record::pgsql_station>, "nimbulog"),
    text_setting(output_files::directory_setting, text_field<&config_record::output_directory>,
                 output_files::default_directory),
    text_setting("ARCHIVE_DATABASE", text_field<&config_record::archive_database>,
                 "/var/lib/nimbulog/archive.sdb"),
    text_setting("WEB_ADDRESS", text_field<&config_record::web_address>, "127.0.0.1"),
    // 0: a free port the system picks.
    number_setting("WEB_PORT", &config_record::web_port, 8230, TCP_PORTS_OR_ZERO),
    text_setting("MQTT_HOST", text_field<&config_record::mqtt_host>, ""),
    number_setting("MQTT_PORT", &config_record::mqtt_port, 1883, TCP_PORTS),
    text_setting("MQTT_USERNAME", text_field<&config_record::mqtt_username>, ""),
    secret_setting("MQTT_PASSWORD", text_field<&config_record::mqtt_password>, ""),
    text_setting("MQTT_TOPIC", text_field<&config_record::mqtt_topic>, "nimbulog"),
    text_setting("MQTT_TLS_CA", text_field<&config_record::mqtt_tls_ca>, ""),
    text_setting("MQTT_DISCOVERY", text_field<&config_record::mqtt_discovery>, "homeassistant"),
    // The station as the records and climate summaries name it; the
    // position is CITIZEN_WEATHER_LATITUDE and _LONGITUDE.
    text_setting("STATION_NAME", text_field<&config_record::station_name>, ""),
    number_setting("STATION_ALTITUDE", &config_record::station_altitude, 0, ALTITUDES),
    text_setting("DEGREE_DAY_BASE", text_field<&config_record::degree_day_base>, "18.3"),
    // Corrections, in the display units above: corrected = raw * GAIN + OFFSET.
    offset_setting<&rc::indoor_temperature>("INDOOR_TEMPERATURE_OFFSET"),
    gain_setting<&rc::indoor_temperature>("INDOOR_TEMPERATURE_GAIN"),
    offset_setting<&rc::outdoor_temperature>("OUTDOOR_TEMPERATURE_OFFSET"),
    gain_setting<&rc::outdoor_temperature>("OUTDOOR_TEMPERATURE_GAIN"),
    offset_setting<&rc::indoor_humidity>("INDOOR_HUMIDITY_OFFSET"),
    gain_setting<&rc::indoor_humidity>("INDOOR_HUMIDITY_GAIN"),
    offset_setting<&rc::outdoor_humidity>("OUTDOOR_HUMIDITY_OFFSET"),
    gain_setting<&rc::outdoor_humidity>("OUTDOOR_HUMIDITY_GAIN"),
    offset_setting<&rc::relative_pressure>("RELATIVE_PRESSURE_OFFSET"),
    gain_setting<&rc::relative_pressure>("RELATIVE_PRESSURE_GAIN"),
    offset_setting<&rc::absolute_pressure>("ABSOLUTE_PRESSURE_OFFSET"),
    gain_setting<&rc::absolute_pressure>("ABSOLUTE_PRESSURE_GAIN"),
    offset_setting<&rc::wind_speed>("WIND_SPEED_OFFSET"),
    gain_setting<&rc::wind_speed>("WIND_SPEED_GAIN"),
    offset_setting<&rc::wind_gust>("WIND_GUST_OFFSET"),
    gain_setting<&rc::wind_gust>("WIND_GUST_GAIN"),
    correction_setting<&rc::wind_direction_offset>("WIND_DIRECTION_OFFSET"),
    correction_setting<&rc::rain_gain>("RAIN_GAIN"),
    // Quality limits, in degrees Celsius, percent, hPa, m/s and mm.
    limit_setting<&rl::outdoor_temperature_min>("QC_OUTDOOR_TEMPERATURE_MIN"),
    limit_setting<&rl::outdoor_temperature_max>("QC_OUTDOOR_TEMPERATURE_MAX"),
    limit_setting<&rl::indoor_temperature_min>("QC_INDOOR_TEMPERATURE_MIN"),
    limit_setting<&rl::indoor_temperature_max>("QC_INDOOR_TEMPERATURE_MAX"),
    limit_setting<&rl::humidity_min>("QC_HUMIDITY_MIN"),
    limit_setting<&rl::humidity_max>("QC_HUMIDITY_MAX"),
    limit_setting<&rl::pressure_min>("QC_PRESSURE_MIN"),
    limit_setting<&rl::pressure_max>("QC_PRESSURE_MAX"),
    limit_setting<&rl::wind_max>("QC_WIND_MAX"),
    limit_setting<&rl::rain_per_minute_max>("QC_RAIN_PER_MINUTE_MAX"),
    limit_setting<&rl::temperature_step>("QC_TEMPERATURE_STEP"),
    limit_setting<&rl::humidity_step>("QC_HUMIDITY_STEP"),
    limit_setting<&rl::pressure_step>("QC_PRESSURE_STEP"),
    // nimbulog-upload
    text_setting("WEATHER_UNDERGROUND_URL", text_field<&config_record::weather_underground_url>,
                 "https://weatherstation.wunderground.com/weatherstation/updateweatherstation.php"),
    number_setting("WEATHER_UNDERGROUND_BACKFILL_HOURS",
                   &config_record::weather_underground_backfill_hours, 24, BACKFILL_HOURS),
    text_setting("PWSWEATHER_ID", text_field<&config_record::pwsweather_id>, ""),
    secret_setting("PWSWEATHER_PASSWORD", text_field<&config_record::pwsweather_password>, ""),
    text_setting("PWSWEATHER_URL", text_field<&config_record::pwsweather_url>,
                 "https://pwsupdate.pwsweather.com/api/v1/submitwx"),
    number_setting("PWSWEATHER_BACKFILL_HOURS", &config_record::pwsweather_backfill_hours, 24,
                   BACKFILL_HOURS),
    text_setting("WOW_SITE_ID", text_field<&config_record::wow_site_id>, ""),
    secret_setting("WOW_AUTHENTICATION_KEY", text_field<&config_record::wow_authentication_key>,
                   ""),
    text_setting("WOW_URL", text_field<&config_record::wow_url>,
                 "https://wow.metoffice.gov.uk/automaticreading"),
    number_setting("WOW_BACKFILL_HOURS", &config_record::wow_backfill_hours, 24, BACKFILL_HOURS),
    secret_setting("WINDY_API_KEY", text_field<&config_record::windy_api_key>, ""),
    text_setting("WINDY_STATION", text_field<&config_record::windy_station>, "0"),
    text_setting("WINDY_URL", text_field<&config_record::windy_url>,
                 "https://stations.windy.com/pws/update"),
    number_setting("WINDY_BACKFILL_HOURS", &config_record::windy_backfill_hours, 24,
                   BACKFILL_HOURS),
    text_setting("UPLOAD_DATABASE", text_field<&config_record::upload_database>, ""),
    text_setting("UPLOAD_CA_FILE", text_field<&config_record::upload_ca_file>, ""),
};

// The text field of a text setting, for reading only.
std::span<const char> text_view(const config_record &config, const setting &entry) {
    // The accessor only forms the span; nothing is written through it.
    return entry.field(const_cast<config_record &>(config));
}

// Calls `action` with the record member and the word list of a unit
// setting; does nothing for other kinds.
template <class Action>
void with_unit(setting_kind kind, Action action) {
    switch (kind) {
        case setting_kind::wind_speed:
            action(&config_record::wind_factor, units::wind_speed_units);
            break;
        case setting_kind::temperature:
            action(&config_record::temperature_unit, units::temperature_units);
            break;
        case setting_kind::rain:
            action(&config_record::rain_factor, units::rain_units);
            break;
        case setting_kind::pressure:
            action(&config_record::pressure_factor, units::pressure_units);
            break;
        default:
            break;
    }
}

// The entry whose word equals `word` exactly, or null.
template <std::size_t N>
const units::unit_fact *find_word(const std::array<units::unit_fact, N> &words,
                                  std::string_view word) {
    for (const units::unit_fact &entry : words) {
        if (entry.word == word) {
            return &entry;
        }
    }
    return nullptr;
}

// The first word that stands for `value`, or null.
template <class T, std::size_t N>
const units::unit_fact *word_for(const std::array<units::unit_fact, N> &words, T value) {
    for (const units::unit_fact &entry : words) {
        if (entry.value == static_cast<double>(value)) {
            return &entry;
        }
    }
    return nullptr;
}

// "m/s, km/h, MPH".
template <std::size_t N>
void join_words(const std::array<units::unit_fact, N> &words, std::span<char> out) {
    std::size_t used = 0;
    out[0] = '\0';
    for (const units::unit_fact &entry : words) {
        const int written =
            std::snprintf(out.data() + used, out.size() - used, "%s%.*s", used > 0 ? ", " : "",
                          static_cast<int>(entry.word.size()), entry.word.data());
        used = std::min(out.size() - 1, used + static_cast<std::size_t>(std::max(written, 0)));
    }
}

// Whether `text` with its terminator fits into `field`.
bool fits(std::span<const char> field, std::string_view text) { return text.size() < field.size(); }

// Copies `text` with its terminator into `field` if it fits; otherwise the
// field stays as it was.  Returns whether it was copied.
bool copy_text(std::span<char> field, std::string_view text) {
    if (!fits(field, text)) {
        return false;
    }
    std::memcpy(field.data(), text.data(), text.size());
    field[text.size()] = '\0';
    return true;
}

struct parsed_int {
    int value;
    bool exact;  // a sign and digits only, within the range of int
};

// An optional sign and the leading decimal digits, 0 when there are none;
// a number outside the range of int gives the nearest end of the range.
parsed_int parse_int(std::string_view text) {
    constexpr long long limit = static_cast<long long>(INT_MAX) + 2;
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    long long magnitude = 0;
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        magnitude = std::min(magnitude * 10 + (text[digits] - '0'), limit);
        ++digits;
    }
    const long long value = negative ? -magnitude : magnitude;
    const long long clamped = std::clamp<long long>(value, INT_MIN, INT_MAX);
    return {static_cast<int>(clamped), digits > 0 && digits == text.size() && clamped == value};
}

void set_defaults(config_record &config) {
    config = config_record{};
    for (const setting &entry : settings) {
        if (entry.kind == setting_kind::text) {
            copy_text(entry.field(config), entry.default_text);
        } else if (entry.kind == setting_kind::number) {
            config.*entry.number = entry.default_number;
        } else if (entry.kind == setting_kind::decimal) {
            entry.decimal(config) = entry.default_decimal;
        }
        with_unit(entry.kind, [&config](auto member, const auto &words) {
            using field_type = std::remove_reference_t<decltype(config.*member)>;
            config.*member = static_cast<field_type>(words[0].value);
        });
    }
    for (std::size_t i = 0; i < aprs_default_hosts.size(); ++i) {
        copy_text(config.aprs_servers[i].name, aprs_default_hosts[i]);
        config.aprs_servers[i].port = APRS_DEFAULT_PORT;
    }
    config.aprs_server_count = static_cast<int>(aprs_default_hosts.size());
}

// ---------------------------------------------------------------------------
// Keys

constexpr char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_but_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return upper(x) == upper(y); });
}

// Levenshtein distance, ignoring case; `b` holds at most SUGGEST_KEY_CHARS.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::array<std::size_t, SUGGEST_KEY_CHARS + 1> row{};
    for (std::size_t j = 0; j <= b.size(); ++j) {
        row[j] = j;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i + 1;
        for (std::size_t j = 0; j < b.size(); ++j) {
            const std::size_t above = row[j + 1];
            const std::size_t change = diagonal + (upper(a[i]) == upper(b[j]) ? 0 : 1);
            row[j + 1] = std::min({above + 1, row[j] + 1, change});
            diagonal = above;
        }
    }
    return row[b.size()];
}

const setting *find_setting(std::string_view key) {
    for (const setting &entry : settings) {
        if (entry.key == key) {
            return &entry;
        }
    }
    return nullptr;
}

const setting *find_setting_any_case(std::string_view key) {
    for (const setting &entry : settings) {
        if (same_but_case(entry.key, key)) {
            return &entry;
        }
    }
    return nullptr;
}

// The known key closest to `key`, when it is within a third of the longer
// of the two (at least one edit); otherwise null.
const setting *nearest_setting(std::string_view key) {
    if (key.size() > SUGGEST_KEY_CHARS) {
        return nullptr;
    }
    const setting *nearest = nullptr;
    std::size_t best = SIZE_MAX;
    for (const setting &entry : settings) {
        const std::size_t distance = edit_distance(key, entry.key);
        const std::size_t allowed =
            std::max<std::size_t>(1, std::max(key.size(), entry.key.size()) / 3);
        if (distance <= allowed && distance < best) {
            best = distance;
            nearest = &entry;
        }
    }
    return nearest;
}

// ---------------------------------------------------------------------------
// Notes

struct reader {
    config_record &config;
    config_note_visitor visitor;
    void *context;
    std::FILE *file = nullptr;
    int line = 1;  // the line the next character belongs to
    bool refused = false;
    // For each setting, the line that last set it; 0 while none has.
    std::array<int, settings.size()> set_on{};
};

// The problems that refuse the file: the value it meant cannot be taken.
constexpr bool refuses(config_problem problem) {
    return problem == config_problem::value_too_long || problem == config_problem::not_a_number ||
           problem == config_problem::out_of_range || problem == config_problem::split_connection;
}

// The warnings every program names at start: a line that means other than
// it reads, though the file's rules say what holds.
constexpr bool named_at_start(config_problem problem) {
    return refuses(problem) || problem == config_problem::duplicate_key ||
           problem == config_problem::extra_words;
}

void send_note(reader &r, config_problem problem, const char *file, int line, std::string_view key,
               const char *message) {
    const bool error = refuses(problem);
    r.refused = r.refused || error;
    if (r.visitor != nullptr) {
        r.visitor(config_note{problem, error, file, line, key, message, named_at_start(problem)},
                  r.context);
    }
}

// A note about line `line` of the file being read.
[[gnu::format(printf, 5, 6)]] void line_note(reader &r, config_problem problem, int line,
                                             std::string_view key, const char *format, ...) {
    note_buffer message{};
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(message.data(), message.size(), format, arguments);
    va_end(arguments);
    send_note(r, problem, r.config.config_file, line, key, message.data());
}

// `text` for a message: at most NOTE_QUOTE_CHARS characters, anything but
// printable ASCII shown as "?", and "..." when it was longer.
const char *quoted(std::string_view text, quote_buffer &out) {
    const std::size_t shown = std::min(text.size(), NOTE_QUOTE_CHARS);
    for (std::size_t i = 0; i < shown; ++i) {
        const char c = text[i];
        out[i] = c >= ' ' && c <= '~' ? c : '?';
    }
    std::size_t end = shown;
    if (shown < text.size()) {
        for (const char c : std::string_view("...")) {
            out[end++] = c;
        }
    }
    out[end] = '\0';
    return out.data();
}

constexpr int key_width(std::string_view key) { return static_cast<int>(key.size()); }

void note_unknown_key(reader &r, int line, std::string_view key) {
    quote_buffer shown{};
    if (const setting *same = find_setting_any_case(key)) {
        line_note(r, config_problem::key_case, line, key,
                  "\"%s\" is not a key: keys are written in upper case, as %.*s; the line is "
                  "passed over",
                  quoted(key, shown), key_width(same->key), same->key.data());
    } else if (const setting *nearest = nearest_setting(key)) {
        line_note(r, config_problem::unknown_key, line, key,
                  "\"%s\" is not a key; did you mean %.*s? The line is passed over",
                  quoted(key, shown), key_width(nearest->key), nearest->key.data());
    } else {
        line_note(r, config_problem::unknown_key, line, key,
                  "\"%s\" is not a key; the line is passed over", quoted(key, shown));
    }
}

void note_quotes(reader &r, int line, std::string_view key) {
    line_note(r, config_problem::quoted_value, line, key,
              "%.*s value is in quotes; the quotes are taken as part of the value", key_width(key),
              key.data());
}

// Whether `text` is a whole number within `range`; otherwise the file is
// refused with a note naming the range.  `what` names the number: the key,
// or the key and the word "port".
bool take_number(reader &r, int line, std::string_view key, const char *what, std::string_view text,
                 number_range range, int &value) {
    const parsed_int number = parse_int(text);
    quote_buffer shown{};
    if (!number.exact) {
        line_note(r, config_problem::not_a_number, line, key,
                  "%s \"%s\" is not a whole number; it takes one from %d to %d", what,
                  quoted(text, shown), range.lowest, range.highest);
        return false;
    }
    if (number.value < range.lowest || number.value > range.highest) {
        line_note(r, config_problem::out_of_range, line, key,
                  "%s %d is out of range; it takes a whole number from %d to %d", what,
                  number.value, range.lowest, range.highest);
        return false;
    }
    value = number.value;
    return true;
}

// A value longer than its setting takes: the file is refused.
void refuse_long_value(reader &r, int line, std::string_view key, std::size_t capacity) {
    line_note(r, config_problem::value_too_long, line, key,
              "%.*s value is longer than %zu characters", key_width(key), key.data(), capacity - 1);
}

bool is_quoted(std::string_view value) {
    return !value.empty() && (value.front() == '"' || value.front() == '\'');
}

// ---------------------------------------------------------------------------
// Applying a line

struct line_tokens {
    std::string_view key;
    std::string_view value;
    std::string_view third;
};

// Each apply_ function returns whether the line set its setting.

bool apply_text(reader &r, int line, const setting &entry, std::string_view value) {
    const std::span<char> field = entry.field(r.config);
    if (!fits(field, value)) {
        // Nothing of the setting stands in for what the file gave.
        field[0] = '\0';
        refuse_long_value(r, line, entry.key, field.size());
        return false;
    }
    if (is_quoted(value)) {
        note_quotes(r, line, entry.key);
    }
    copy_text(field, value);
    return true;
}

// Appends a server to the list while it has room.
void apply_aprs_server(reader &r, int line, const setting &entry, const line_tokens &tokens) {
    config_record &config = r.config;
    if (!fits(config.aprs_servers[0].name, tokens.value)) {
        refuse_long_value(r, line, entry.key, APRS_NAME_SIZE);
    } else if (tokens.third.empty()) {
        line_note(r, config_problem::no_value, line, entry.key,
                  "APRS_SERVER needs a host and a port; the line is passed over");
    } else if (config.aprs_server_count < 0 || config.aprs_server_count >= MAX_APRS_HOSTS) {
        line_note(r, config_problem::list_full, line, entry.key,
                  "the list holds %d APRS servers already; the line is passed over",
                  MAX_APRS_HOSTS);
    } else {
        int port = 0;
        if (!take_number(r, line, entry.key, "APRS_SERVER port", tokens.third, TCP_PORTS, port)) {
            return;
        }
        aprs_server &server = config.aprs_servers[config.aprs_server_count++];
        copy_text(server.name, tokens.value);
        server.port = port;
        if (is_quoted(tokens.value)) {
            note_quotes(r, line, entry.key);
        }
    }
}

// Sets the unit to the word that equals `value` exactly; an unlisted word
// leaves it as it was.
template <class T, std::size_t N>
bool apply_unit(reader &r, int line, const setting &entry, T &unit,
                const std::array<units::unit_fact, N> &words, std::string_view value) {
    if (const units::unit_fact *found = find_word(words, value)) {
        unit = static_cast<T>(found->value);
        return true;
    }
    if (is_quoted(value)) {
        note_quotes(r, line, entry.key);
    } else {
        std::array<char, UNIT_LIST_CHARS> listed{};
        join_words(words, listed);
        quote_buffer shown{};
        line_note(r, config_problem::unit_word, line, entry.key,
                  "%.*s \"%s\" is not one of %s (written exactly so); the line is passed over",
                  key_width(entry.key), entry.key.data(), quoted(value, shown), listed.data());
    }
    return false;
}

// A number that is not a whole number in the key's range refuses the file
// and leaves the setting as it was.
bool apply_number(reader &r, int line, const setting &entry, std::string_view value) {
    return take_number(r, line, entry.key, entry.key.data(), value, entry.range,
                       r.config.*entry.number);
}

// A value the logger cannot use leaves the setting as it was, with a note.
bool apply_decimal(reader &r, int line, const setting &entry, std::string_view value) {
    const std::string_view problem =
        check_reading_setting(entry.key, value, entry.decimal(r.config));
    if (problem.empty()) return true;
    quote_buffer shown{};
    line_note(r, config_problem::reading_setting, line, entry.key,
              "%.*s \"%s\" %.*s; the logger does not start with it", key_width(entry.key),
              entry.key.data(), quoted(value, shown), key_width(problem), problem.data());
    return false;
}

bool apply_setting(reader &r, int line, const setting &entry, const line_tokens &tokens) {
    switch (entry.kind) {
        case setting_kind::text:
            return apply_text(r, line, entry, tokens.value);
        case setting_kind::aprs_server:
            // Each line adds a server; none replaces another.
            apply_aprs_server(r, line, entry, tokens);
            return false;
        case setting_kind::number:
            return apply_number(r, line, entry, tokens.value);
        case setting_kind::decimal:
            return apply_decimal(r, line, entry, tokens.value);
        default: {
            bool taken = false;
            with_unit(entry.kind, [&](auto member, const auto &words) {
                taken = apply_unit(r, line, entry, r.config.*member, words, tokens.value);
            });
            return taken;
        }
    }
}

// Words after a one-word value are passed over (a comment after it starts
// with "#").  A connection string is refused instead: libpq's own form
// separates its settings by blanks, and its first word alone would connect
// elsewhere.  The words are not quoted, as they may hold a password.
void note_extra_words(reader &r, int line, const setting &entry, const line_tokens &tokens) {
    if (entry.kind == setting_kind::aprs_server || tokens.third.empty() ||
        tokens.third.starts_with('#')) {
        return;
    }
    if (entry.field == text_field<&config_record::pgsql_connect>) {
        line_note(r, config_problem::split_connection, line, entry.key,
                  "%.*s holds blanks: the value is one word; join the settings without blanks "
                  "(host='db.example'port='5432') or write a postgresql:// URI",
                  key_width(entry.key), entry.key.data());
        return;
    }
    line_note(r, config_problem::extra_words, line, entry.key,
              "%.*s takes one word; the words after its value are passed over (a comment after "
              "a value starts with \"#\")",
              key_width(entry.key), entry.key.data());
}

// A setting set again: the later line holds, as for every key but
// APRS_SERVER, and both lines are named.
void note_set_again(reader &r, int line, const setting &entry) {
    int &earlier = r.set_on[static_cast<std::size_t>(&entry - settings.data())];
    if (earlier > 0) {
        line_note(r, config_problem::duplicate_key, line, entry.key,
                  "%.*s is set twice, on lines %d and %d; the later line, %d, holds",
                  key_width(entry.key), entry.key.data(), earlier, line, line);
    }
    earlier = line;
}

// ---------------------------------------------------------------------------
// Scanning a line

// The white-space characters of the C locale.
constexpr bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr bool is_word_char(char c) { return !is_space(c); }
constexpr bool is_key_gap(char c) { return c == '=' || c == ' ' || c == '\t'; }
constexpr bool is_key_char(char c) { return !is_key_gap(c); }
constexpr bool is_value_gap(char c) { return c == ',' || c == ' ' || c == '\t'; }

// Takes the run of characters at the front of `rest` that satisfy `take`.
template <class Predicate>
std::string_view take_run(std::string_view &rest, Predicate take) {
    std::size_t length = 0;
    while (length < rest.size() && take(rest[length])) {
        ++length;
    }
    const std::string_view run = rest.substr(0, length);
    rest.remove_prefix(length);
    return run;
}

// A word: any white space in front is passed over, then everything up to
// the next white space.
std::string_view take_word(std::string_view &rest) {
    take_run(rest, is_space);
    return take_run(rest, is_word_char);
}

line_tokens split_line(std::string_view rest) {
    line_tokens tokens;
    tokens.key = take_run(rest, is_key_char);
    if (tokens.key.empty() || take_run(rest, is_key_gap).empty()) {
        return tokens;
    }
    tokens.value = take_word(rest);
    if (tokens.value.empty() || take_run(rest, is_value_gap).empty()) {
        return tokens;
    }
    tokens.third = take_word(rest);
    return tokens;
}

struct scanned_line {
    std::string_view text;
    int number;
    bool cut;  // characters other than white space were dropped at the end
};

// Applies one line; comments are passed over silently, everything else
// that is not taken with a note.
void apply_line(reader &r, const scanned_line &line) {
    if (line.cut) {
        line_note(r, config_problem::long_line, line.number, {},
                  "the line is longer than %zu characters; the rest of it is passed over",
                  CONFIG_LINE_CHARS);
    }
    const line_tokens tokens = split_line(line.text);
    if (tokens.key.empty()) {
        if (std::any_of(line.text.begin(), line.text.end(), is_word_char)) {
            line_note(r, config_problem::no_key, line.number, {},
                      "the line does not start with a key (the first line of the file may not "
                      "be indented); it is passed over");
        }
        return;
    }
    if (tokens.key.starts_with('#')) {
        return;
    }
    const setting *entry = find_setting(tokens.key);
    if (entry == nullptr) {
        note_unknown_key(r, line.number, tokens.key);
    } else if (tokens.value.empty()) {
        line_note(r, config_problem::no_value, line.number, entry->key,
                  "%.*s has no value; the line is passed over", key_width(entry->key),
                  entry->key.data());
    } else {
        note_extra_words(r, line.number, *entry, tokens);
        if (apply_setting(r, line.number, *entry, tokens)) {
            note_set_again(r, line.number, *entry);
        }
    }
}

// ---------------------------------------------------------------------------
// Reading the file

int next_char(reader &r) {
    const int c = std::getc(r.file);
    r.line += c == '\n' ? 1 : 0;
    return c;
}

void put_back(reader &r, int c) {
    std::ungetc(c, r.file);
    r.line -= c == '\n' ? 1 : 0;
}

// Passes over the characters that satisfy `skip`.
template <class Predicate>
void skip_chars(reader &r, Predicate skip) {
    int c = next_char(r);
    while (c != EOF && skip(c)) {
        c = next_char(r);
    }
    if (c != EOF) {
        put_back(r, c);
    }
}

// Reads one line without its line end into `buffer`, keeping at most
// CONFIG_LINE_CHARS characters and dropping the rest.  A NUL byte ends the
// line's text.  Returns false at the end of the file or on a read error.
bool read_line(reader &r, line_buffer &buffer, scanned_line &line) {
    line = {{}, r.line, false};
    std::size_t length = 0;
    int c = next_char(r);
    if (c == EOF) {
        return false;
    }
    while (c != EOF && c != '\n') {
        if (length < CONFIG_LINE_CHARS) {
            buffer[length++] = static_cast<char>(c);
        } else {
            line.cut = line.cut || !is_space(c);
        }
        c = next_char(r);
    }
    buffer[length] = '\0';
    line.text = std::string_view(buffer.data(), std::strlen(buffer.data()));
    return true;
}

void read_file(reader &r) {
    line_buffer buffer{};
    scanned_line line;
    // Empty lines in front of the first line are dropped; its indentation
    // is kept and leaves that line without a key.
    skip_chars(r, [](int c) { return c == '\n'; });
    while (read_line(r, buffer, line)) {
        apply_line(r, line);
        skip_chars(r, is_space);
    }
}

// ---------------------------------------------------------------------------
// Finding the file

// Why a path is not a regular file, or null when it is one.
const char *not_regular(mode_t mode) {
    if (S_ISREG(mode)) {
        return nullptr;
    }
    if (S_ISDIR(mode)) {
        return "is a directory, not a regular file";
    }
    if (S_ISFIFO(mode)) {
        return "is a FIFO, not a regular file";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "is a device, not a regular file";
    }
    return "is not a regular file";
}

// Opens `path` for reading when it is a regular file.  A device or FIFO is
// never opened when the name already shows it; the descriptor is checked
// again after opening, which never blocks (a FIFO without a writer opens at
// once), so nothing but a regular file is read.  On failure `why` says why
// (null for a missing file).
std::FILE *open_regular(const char *path, const char *&why) {
    why = nullptr;
    struct stat info {};
    if (stat(path, &info) == 0 && (why = not_regular(info.st_mode)) != nullptr) {
        return nullptr;
    }
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        why = errno == ENOENT ? nullptr : std::strerror(errno);
        return nullptr;
    }
    if (fstat(fd, &info) != 0) {
        why = std::strerror(errno);
    } else {
        why = not_regular(info.st_mode);
    }
    if (why != nullptr) {
        close(fd);
        return nullptr;
    }
    std::FILE *file = fdopen(fd, "r");
    if (file == nullptr) {
        why = std::strerror(errno);
        close(fd);
    }
    return file;
}

// Opens one candidate and names it in the record.  A candidate that cannot
// be used is noted, except a standard place that does not exist.
std::FILE *try_place(reader &r, const char *path, bool standard_place, bool last_try) {
    const char *why = nullptr;
    std::FILE *file = nullptr;
    if (std::strlen(path) >= sizeof r.config.config_file) {
        why = "the path is too long";
    } else if ((file = open_regular(path, why)) != nullptr) {
        copy_text(r.config.config_file, path);
        return file;
    } else if (why == nullptr && !standard_place) {
        why = "does not exist";
    }
    if (why != nullptr) {
        note_buffer message{};
        std::snprintf(message.data(), message.size(), "%s%s", why, last_try ? "" : "; passed over");
        send_note(r, config_problem::unreadable_file, path, 0, {}, message.data());
    }
    return nullptr;
}

std::FILE *open_configuration(reader &r, const char *path, config_search search) {
    if (path != nullptr && path[0] != '\0') {
        const bool only = search == config_search::given_only;
        if (std::FILE *file = try_place(r, path, false, only)) {
            return file;
        }
        if (only) {
            return nullptr;
        }
    }
    for (const char *place : config_places) {
        if (std::FILE *file = try_place(r, place, true, false)) {
            return file;
        }
    }
    return nullptr;
}

void print_named(const config_note &note, void *) {
    if (!note.named_at_start) {
        return;
    }
    if (note.line > 0) {
        std::fprintf(stderr, "%s:%d: %s\n", note.file, note.line, note.message);
    } else {
        std::fprintf(stderr, "%s: %s\n", note.file, note.message);
    }
}

// ---------------------------------------------------------------------------
// Listing

struct listed_setting {
    std::array<char, LISTED_VALUE_CHARS> value{};
    bool built_in = false;
};

void list_unit(const config_record &config, const setting &entry, listed_setting &out) {
    with_unit(entry.kind, [&](auto member, const auto &words) {
        const auto unit = config.*member;
        out.built_in = unit == words[0].value;
        if (const auto *word = word_for(words, unit)) {
            std::snprintf(out.value.data(), out.value.size(), "%.*s", key_width(word->word),
                          word->word.data());
        } else {
            std::snprintf(out.value.data(), out.value.size(), "%g", static_cast<double>(unit));
        }
    });
}

void list_one(const config_record &config, const setting &entry, listed_setting &out) {
    if (entry.kind == setting_kind::text) {
        const std::span<const char> text = text_view(config, entry);
        const std::size_t length = strnlen(text.data(), text.size());
        std::snprintf(out.value.data(), out.value.size(), "%.*s", static_cast<int>(length),
                      text.data());
        out.built_in = std::strcmp(out.value.data(), entry.default_text) == 0;
    } else if (entry.kind == setting_kind::number) {
        std::snprintf(out.value.data(), out.value.size(), "%d", config.*entry.number);
        out.built_in = config.*entry.number == entry.default_number;
    } else if (entry.kind == setting_kind::decimal) {
        const double value = entry.decimal(const_cast<config_record &>(config));
        std::snprintf(out.value.data(), out.value.size(), "%g", value);
        out.built_in = value == entry.default_decimal;
    } else {
        list_unit(config, entry, out);
    }
}

void list_servers(const config_record &config, const setting &entry, config_setting_visitor visitor,
                  void *context) {
    const int count = std::clamp(config.aprs_server_count, 0, MAX_APRS_HOSTS);
    for (int i = 0; i < count; ++i) {
        const aprs_server &server = config.aprs_servers[i];
        listed_setting out;
        std::snprintf(out.value.data(), out.value.size(), "%.*s %d",
                      static_cast<int>(strnlen(server.name, APRS_NAME_SIZE)), server.name,
                      server.port);
        out.built_in = i < static_cast<int>(aprs_default_hosts.size());
        visitor({entry.key.data(), out.value.data(), out.built_in, entry.secret}, context);
    }
}

}  // namespace

int get_configuration_noting(config_record *config, const char *path, config_search search,
                             config_note_visitor visitor, void *context) {
    set_defaults(*config);
    reader r{*config, visitor, context};
    r.file = open_configuration(r, path, search);
    if (r.file == nullptr) {
        return -1;
    }
    read_file(r);
    std::fclose(r.file);
    return r.refused ? CONFIG_ERROR : 0;
}

int get_configuration(config_record *config, const char *path) {
    return get_configuration_noting(config, path, config_search::then_places, print_named, nullptr);
}

void list_configuration(const config_record *config, config_setting_visitor visitor,
                        void *context) {
    for (const setting &entry : settings) {
        if (entry.kind == setting_kind::aprs_server) {
            list_servers(*config, entry, visitor, context);
            continue;
        }
        listed_setting out;
        list_one(*config, entry, out);
        visitor({entry.key.data(), out.value.data(), out.built_in, entry.secret}, context);
    }
}
