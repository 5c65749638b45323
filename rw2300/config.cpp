// Configuration reader: built-in defaults, then one key-value file.
//
// Each line is split into a key, a value and a third token: the key runs up
// to the first "=", blank or tab; a run of blanks, tabs and "=" follows; the
// value is the next word; a run of commas, blanks and tabs follows; the third
// token is the next word; the rest of the line is ignored.  A step that finds
// nothing leaves the later tokens empty.

#include "rw2300/rw2300.h"
#include "rw2300/units.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

namespace {

// Characters kept of one line; the rest of a longer line is dropped.
constexpr std::size_t CONFIG_LINE_CHARS = 999;
// A key, value or third token longer than this makes its line unusable.
constexpr std::size_t CONFIG_TOKEN_CHARS = 99;

using line_buffer = std::array<char, CONFIG_LINE_CHARS + 1>;

// Where the file is looked for when no path is given or it does not open.
constexpr std::array<const char *, 3> config_places{
    "nimbulog.conf", "/usr/local/etc/nimbulog.conf", "/etc/nimbulog.conf"};

constexpr int APRS_DEFAULT_PORT = 23;
constexpr std::array<const char *, 2> aprs_default_hosts{"cwop.aprs.net", "rotate.aprs.net"};
static_assert(aprs_default_hosts.size() <= MAX_APRS_HOSTS);

// ---------------------------------------------------------------------------
// Settings

enum class setting_kind { text, aprs_server, wind_speed, temperature, rain, pressure, number };

template <auto member>
std::span<char> text_field(config_record &config) {
    return config.*member;
}

struct setting {
    std::string_view key;
    setting_kind kind;
    std::span<char> (*field)(config_record &);  // text settings only
    const char *default_text;                   // text settings only
    int config_record::*number = nullptr;       // number settings only
    int default_number = 0;                     // number settings only
};

constexpr setting text_setting(std::string_view key, std::span<char> (*field)(config_record &),
                               const char *default_text) {
    return {key, setting_kind::text, field, default_text};
}

constexpr setting other_setting(std::string_view key, setting_kind kind) {
    return {key, kind, nullptr, nullptr};
}

constexpr setting number_setting(std::string_view key, int config_record::*number,
                                 int default_number) {
    return {key, setting_kind::number, nullptr, nullptr, number, default_number};
}

constexpr std::array settings{
    text_setting("SERIAL_DEVICE", text_field<&config_record::serial_device>, "/dev/ttyS0"),
    text_setting("CITIZEN_WEATHER_ID", text_field<&config_record::citizen_weather_id>, "CW0000"),
    text_setting("CITIZEN_WEATHER_LATITUDE", text_field<&config_record::citizen_weather_latitude>,
                 "5540.12N"),
    text_setting("CITIZEN_WEATHER_LONGITUDE",
                 text_field<&config_record::citizen_weather_longitude>, "01224.60E"),
    other_setting("APRS_SERVER", setting_kind::aprs_server),
    text_setting("WEATHER_UNDERGROUND_ID", text_field<&config_record::weather_underground_id>,
                 "WUID"),
    text_setting("WEATHER_UNDERGROUND_PASSWORD",
                 text_field<&config_record::weather_underground_password>, "RgStoneFox"),
    text_setting("TIMEZONE", text_field<&config_record::timezone>, "1"),
    other_setting("WIND_SPEED", setting_kind::wind_speed),
    other_setting("TEMPERATURE", setting_kind::temperature),
    other_setting("RAIN", setting_kind::rain),
    other_setting("PRESSURE", setting_kind::pressure),
    text_setting("MYSQL_HOST", text_field<&config_record::mysql_host>, "localhost"),
    text_setting("MYSQL_USERNAME", text_field<&config_record::mysql_username>, "nimbulog"),
    text_setting("MYSQL_PASSWORD", text_field<&config_record::mysql_password>, "dbkey4817"),
    text_setting("MYSQL_DATABASE", text_field<&config_record::mysql_database>, "nimbulog"),
    number_setting("MYSQL_PORT", &config_record::mysql_port, 0),
    text_setting("PGSQL_CONNECT", text_field<&config_record::pgsql_connect>,
                 PGSQL_CONNECT_DEFAULT),
    text_setting("PGSQL_TABLE", text_field<&config_record::pgsql_table>, "weather"),
    text_setting("PGSQL_STATION", text_field<&config_record::pgsql_station>, "nimbulog"),
    text_setting("OUTPUT_DIRECTORY", text_field<&config_record::output_directory>, "/tmp"),
    text_setting("ARCHIVE_DATABASE", text_field<&config_record::archive_database>,
                 "/var/lib/nimbulog/archive.sdb"),
    text_setting("WEB_ADDRESS", text_field<&config_record::web_address>, "127.0.0.1"),
    number_setting("WEB_PORT", &config_record::web_port, 8230),
    text_setting("MQTT_HOST", text_field<&config_record::mqtt_host>, ""),
    number_setting("MQTT_PORT", &config_record::mqtt_port, 1883),
    text_setting("MQTT_USERNAME", text_field<&config_record::mqtt_username>, ""),
    text_setting("MQTT_PASSWORD", text_field<&config_record::mqtt_password>, ""),
    text_setting("MQTT_TOPIC", text_field<&config_record::mqtt_topic>, "nimbulog"),
    text_setting("MQTT_TLS_CA", text_field<&config_record::mqtt_tls_ca>, ""),
    text_setting("MQTT_DISCOVERY", text_field<&config_record::mqtt_discovery>, "homeassistant"),
};

// Sets `field` to the value of the unit whose word equals `value` exactly;
// an unlisted word leaves the field as it was.
template <class T, std::size_t N>
void set_unit(T &field, const std::array<units::unit_fact, N> &table, std::string_view value) {
    for (const units::unit_fact &entry : table) {
        if (entry.word == value) {
            field = static_cast<T>(entry.value);
            return;
        }
    }
}

// Copies `text` with its terminator into `field` if it fits; otherwise the
// field stays as it was.  Returns whether it was copied.
bool copy_text(std::span<char> field, std::string_view text) {
    if (text.size() >= field.size()) {
        return false;
    }
    std::memcpy(field.data(), text.data(), text.size());
    field[text.size()] = '\0';
    return true;
}

// An optional sign and the leading decimal digits, 0 when there are none;
// a number outside the range of int gives the nearest end of the range.
int to_int(std::string_view text) {
    constexpr long long limit = static_cast<long long>(INT_MAX) + 1;
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    long long magnitude = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            break;
        }
        magnitude = std::min(magnitude * 10 + (c - '0'), limit);
    }
    const long long value = negative ? -magnitude : magnitude;
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// Appends a server to the list while it has room.
void add_aprs_server(config_record &config, std::string_view host, std::string_view port) {
    if (port.empty() || config.aprs_server_count < 0 ||
        config.aprs_server_count >= MAX_APRS_HOSTS) {
        return;
    }
    aprs_server &entry = config.aprs_servers[config.aprs_server_count];
    if (!copy_text(entry.name, host)) {
        return;
    }
    entry.port = to_int(port);
    ++config.aprs_server_count;
}

void set_defaults(config_record &config) {
    config = config_record{};
    for (const setting &entry : settings) {
        if (entry.kind == setting_kind::text) {
            copy_text(entry.field(config), entry.default_text);
        } else if (entry.kind == setting_kind::number) {
            config.*entry.number = entry.default_number;
        }
    }
    for (std::size_t i = 0; i < aprs_default_hosts.size(); ++i) {
        copy_text(config.aprs_servers[i].name, aprs_default_hosts[i]);
        config.aprs_servers[i].port = APRS_DEFAULT_PORT;
    }
    config.aprs_server_count = static_cast<int>(aprs_default_hosts.size());
    config.wind_factor = 1.0;
    config.temperature_unit = 0;
    config.rain_factor = 1.0;
    config.pressure_factor = 1.0;
}

// ---------------------------------------------------------------------------
// Scanning a line

struct line_tokens {
    std::string_view key;
    std::string_view value;
    std::string_view third;
};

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

bool has_overlong_token(const line_tokens &tokens) {
    return tokens.key.size() > CONFIG_TOKEN_CHARS || tokens.value.size() > CONFIG_TOKEN_CHARS ||
           tokens.third.size() > CONFIG_TOKEN_CHARS;
}

void apply_setting(config_record &config, const setting &entry, const line_tokens &tokens) {
    switch (entry.kind) {
    case setting_kind::text:
        copy_text(entry.field(config), tokens.value);
        break;
    case setting_kind::aprs_server:
        add_aprs_server(config, tokens.value, tokens.third);
        break;
    case setting_kind::wind_speed:
        set_unit(config.wind_factor, units::wind_speed_units, tokens.value);
        break;
    case setting_kind::temperature:
        set_unit(config.temperature_unit, units::temperature_units, tokens.value);
        break;
    case setting_kind::rain:
        set_unit(config.rain_factor, units::rain_units, tokens.value);
        break;
    case setting_kind::pressure:
        set_unit(config.pressure_factor, units::pressure_units, tokens.value);
        break;
    case setting_kind::number:
        config.*entry.number = to_int(tokens.value);
        break;
    }
}

// Applies one line; comments, unknown keys and keys without a value are
// passed over silently.
void apply_line(config_record &config, std::string_view line) {
    const line_tokens tokens = split_line(line);
    if (has_overlong_token(tokens) || tokens.key.starts_with('#') || tokens.value.empty()) {
        return;
    }
    for (const setting &entry : settings) {
        if (entry.key == tokens.key) {
            apply_setting(config, entry, tokens);
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Reading the file

// Passes over the characters that satisfy `skip`.
template <class Predicate>
void skip_chars(std::FILE *file, Predicate skip) {
    int c = std::getc(file);
    while (c != EOF && skip(c)) {
        c = std::getc(file);
    }
    if (c != EOF) {
        std::ungetc(c, file);
    }
}

// Reads one line without its line end into `line`, keeping at most
// CONFIG_LINE_CHARS characters and dropping the rest.  A NUL byte ends the
// line's text.  Returns false at the end of the file or on a read error.
bool read_line(std::FILE *file, line_buffer &line, std::string_view &text) {
    std::size_t length = 0;
    int c = std::getc(file);
    if (c == EOF) {
        return false;
    }
    while (c != EOF && c != '\n') {
        if (length < CONFIG_LINE_CHARS) {
            line[length++] = static_cast<char>(c);
        }
        c = std::getc(file);
    }
    line[length] = '\0';
    text = std::string_view(line.data(), std::strlen(line.data()));
    return true;
}

void read_file(config_record &config, std::FILE *file) {
    line_buffer line{};
    std::string_view text;
    // Empty lines in front of the first line are dropped; its indentation
    // is kept and leaves that line without a key.
    skip_chars(file, [](int c) { return c == '\n'; });
    while (read_line(file, line, text)) {
        apply_line(config, text);
        skip_chars(file, is_space);
    }
}

std::FILE *open_configuration(config_record &config, const char *path) {
    if (path != nullptr && path[0] != '\0') {
        if (std::FILE *file = std::fopen(path, "r")) {
            copy_text(config.config_file, path);
            return file;
        }
    }
    for (const char *place : config_places) {
        if (std::FILE *file = std::fopen(place, "r")) {
            copy_text(config.config_file, place);
            return file;
        }
    }
    return nullptr;
}

}  // namespace

int get_configuration(config_record *config, const char *path) {
    set_defaults(*config);
    std::FILE *file = open_configuration(*config, path);
    if (file == nullptr) {
        return -1;
    }
    read_file(*config, file);
    std::fclose(file);
    return 0;
}
