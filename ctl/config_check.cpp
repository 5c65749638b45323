// Reading the configuration for every command, and `nimbulog-ctl config`:
// what the reader took, what it passed over and why, and the settings that
// would keep the logger or the uploads from working.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "ctl/ctl.h"
#include "ctl/upload.h"

namespace ctl {

namespace {

constexpr int KEY_WIDTH = 30;  // text column of the values
constexpr const char *MASK = "********";

// The names of the reader's problems in the JSON output.
constexpr std::pair<config_problem, const char *> problem_names[] = {
    {config_problem::unreadable_file, "unreadable_file"},
    {config_problem::no_key, "no_key"},
    {config_problem::unknown_key, "unknown_key"},
    {config_problem::key_case, "key_case"},
    {config_problem::no_value, "no_value"},
    {config_problem::quoted_value, "quoted_value"},
    {config_problem::unit_word, "unit_word"},
    {config_problem::not_a_number, "not_a_number"},
    {config_problem::list_full, "list_full"},
    {config_problem::long_line, "long_line"},
    {config_problem::reading_setting, "reading_setting"},
    {config_problem::value_too_long, "value_too_long"},
    {config_problem::out_of_range, "out_of_range"},
    {config_problem::duplicate_key, "duplicate_key"},
    {config_problem::extra_words, "extra_words"},
    {config_problem::split_connection, "split_connection"},
};

const char *problem_name(config_problem problem) {
    for (const auto &[p, name] : problem_names)
        if (p == problem) return name;
    return "unknown";
}

void keep_note(const config_note &note, void *context) {
    static_cast<std::vector<configuration_note> *>(context)->push_back(
        {problem_name(note.problem), note.error, note.file, note.line, std::string(note.key),
         note.message, note.named_at_start});
}

// "FILE:LINE: message", "FILE: message", or the message of a setting.
std::string located(const configuration_note &note) {
    if (note.file.empty()) return note.message;
    std::string out = note.file;
    if (note.line > 0) out.append(":").append(std::to_string(note.line));
    return out.append(": ").append(note.message);
}

// ---------------------------------------------------------------------------
// Masking

// The text with the value of every "password=" masked (a quoted value up to
// its closing quote, else up to white space), and the password of a URI
// (scheme://user:password@host).
std::string masked_connection(std::string text) {
    std::string lower = text;
    for (char &c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string key = "password", mask = MASK;
    std::size_t at = lower.find(key);
    while (at != std::string::npos) {
        std::size_t start = lower.find_first_not_of(' ', at + key.size());
        if (start == std::string::npos || lower[start] != '=') {
            at = lower.find(key, at + key.size());
            continue;
        }
        start = std::min(lower.size(), lower.find_first_not_of(' ', start + 1));
        const bool quoted = start < lower.size() && lower[start] == '\'';
        if (quoted) ++start;
        std::size_t end = start;
        while (
            end < lower.size() &&
            (quoted ? lower[end] != '\'' : !std::isspace(static_cast<unsigned char>(lower[end]))))
            end += quoted && lower[end] == '\\' ? 2 : 1;
        end = std::min(end, lower.size());
        text.replace(start, end - start, mask);
        lower.replace(start, end - start, mask);
        at = lower.find(key, start + mask.size());
    }
    const std::size_t scheme = text.find("://");
    if (scheme == std::string::npos) return text;
    const std::size_t user = scheme + 3;
    const std::size_t at_sign = text.find('@', user);
    const std::size_t colon = text.find(':', user);
    if (at_sign != std::string::npos && colon < at_sign && text.find('/', user) > at_sign)
        text.replace(colon + 1, at_sign - colon - 1, MASK);
    return text;
}

struct shown_setting {
    std::string key;
    std::string value;  // as shown: secrets masked
    bool built_in;
};

void keep_setting(const config_setting_view &setting, void *context) {
    std::string value = setting.value;
    if (setting.secret && !value.empty()) value = MASK;
    static_cast<std::vector<shown_setting> *>(context)->push_back(
        {setting.key, masked_connection(value), setting.built_in});
}

// ---------------------------------------------------------------------------
// Checks of the effective settings

// What keeps the logger from using `device` as its line, or an empty text.
std::string device_problem(const char *device) {
    struct stat info {};
    if (stat(device, &info) != 0) {
        if (errno == ENOENT)
            return "does not exist; check the cable or adapter, and SERIAL_DEVICE (the names in "
                   "/dev/serial/by-id stay the same across restarts)";
        return std::string("cannot be reached: ") + std::strerror(errno);
    }
    if (!S_ISCHR(info.st_mode)) return "is not a serial line";
    // Opening without waiting for the carrier shows what the logger's open
    // would meet, without taking the line's lock or changing its settings.
    const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::string why = std::string("cannot be opened: ") + std::strerror(errno);
        if (errno == EACCES) why += " (the logger's user needs the dialout group)";
        return why;
    }
    const bool terminal = isatty(fd) != 0;
    close(fd);
    return terminal ? "" : "is not a serial line";
}

// Whether the file read writes SERIAL_DEVICE on a line of its own (the
// reader's layout: the key first, then blanks, tabs or "="), rather than
// leaving the built-in default.  The packaged configuration leaves it out,
// so that the logger's service waits for the station's own device.
bool names_serial_device(const config_record &config) {
    if (config.config_file[0] == '\0') return false;
    std::ifstream file(config.config_file);
    const std::string key = "SERIAL_DEVICE";
    for (std::string line; std::getline(file, line);) {
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, key.size(), key) != 0) continue;
        const std::size_t after = start + key.size();
        if (after < line.size() && std::strchr(" \t=", line[after]) != nullptr) return true;
    }
    return false;
}

// What the logger's service waits for, or an empty text when it may start:
// a configuration file naming SERIAL_DEVICE, and that device usable.
std::string device_not_ready(const config_record &config) {
    if (config.config_file[0] == '\0')
        return "no configuration file was found: write /etc/nimbulog.conf with SERIAL_DEVICE, the "
               "station's serial device";
    if (!names_serial_device(config))
        return std::string("SERIAL_DEVICE is not set in ") + config.config_file +
               ": set it to the station's serial device (a name under /dev/serial/by-id stays the "
               "same when a USB adapter comes back); the logger's service starts once it names a "
               "device that exists";
    if (const std::string problem = device_problem(config.serial_device); !problem.empty())
        return std::string("SERIAL_DEVICE ") + config.serial_device + " " + problem;
    return "";
}

void check_settings(const config_record &config, const std::vector<shown_setting> &settings,
                    std::vector<configuration_note> &notes) {
    if (config.config_file[0] != '\0' && !names_serial_device(config))
        notes.push_back({"device", false, "", 0, "SERIAL_DEVICE", device_not_ready(config)});
    else if (const std::string problem = device_problem(config.serial_device); !problem.empty())
        notes.push_back({"device", false, "", 0, "SERIAL_DEVICE",
                         std::string("SERIAL_DEVICE ") + config.serial_device + " " + problem});
    for (const shown_setting &s : settings) {
        for (const placeholder_identity &p : PLACEHOLDER_IDENTITIES) {
            if (s.key != p.key || !s.built_in) continue;
            const std::string shown = s.value == MASK ? "" : " " + s.value;
            notes.push_back({"placeholder", false, "", 0, s.key,
                             s.key + shown + " is the built-in placeholder; upload " + p.service +
                                 " refuses it until the station's own is set"});
        }
    }
}

// ---------------------------------------------------------------------------
// Printing

void print_text(const configuration_reading &reading, const config_record &config,
                const std::vector<shown_setting> &settings) {
    if (config.config_file[0] != '\0')
        std::printf("file: %s\n", config.config_file);
    else
        std::printf("file: none found; the built-in defaults stand\n");
    if (reading.result == CONFIG_ERROR) {
        std::printf("settings: none: the file is refused\n");
    } else {
        std::printf("settings:\n");
        for (const shown_setting &s : settings) {
            std::string key = s.key;
            key.resize(std::max<std::size_t>(key.size(), KEY_WIDTH), ' ');
            std::printf("  %s%s%s\n", key.c_str(), s.value.empty() ? "(empty)" : s.value.c_str(),
                        s.built_in ? "  (built-in)" : "");
        }
    }
    for (const bool errors : {true, false}) {
        std::vector<std::string> lines;
        for (const configuration_note &n : reading.notes)
            if (n.error == errors) lines.push_back(located(n));
        if (lines.empty()) {
            if (!errors) std::printf("no warnings\n");
            continue;
        }
        std::printf("%s:\n", errors ? "errors" : "warnings");
        for (const std::string &line : lines) std::printf("  %s\n", line.c_str());
    }
}

json json_note(const configuration_note &n) {
    json out = json::object();
    if (!n.file.empty()) out["file"] = n.file;
    if (n.line > 0) out["line"] = n.line;
    if (!n.key.empty()) out["key"] = n.key;
    out["problem"] = n.problem;
    out["message"] = n.message;
    return out;
}

// The settings object, one key a line; the APRS servers as one list.
json json_settings(const std::vector<shown_setting> &settings) {
    json out = json::object();
    for (const shown_setting &s : settings) {
        if (s.key != "APRS_SERVER")
            out[s.key] = s.value;
        else
            out[s.key].push_back(s.value);
    }
    return out;
}

void print_json(const configuration_reading &reading, const config_record &config,
                const std::vector<shown_setting> &settings) {
    json out = json::object();
    out["file"] = config.config_file[0] ? json(config.config_file) : json(nullptr);
    out["settings"] = reading.result == CONFIG_ERROR ? json(nullptr) : json_settings(settings);
    for (const bool errors : {true, false}) {
        json &items = out[errors ? "errors" : "warnings"] = json::array();
        for (const configuration_note &n : reading.notes)
            if (n.error == errors) items.push_back(json_note(n));
    }
    write_json(out);
}

// The message for a file named with -c that cannot be read; returns the
// usage status.
int unreadable_file(const std::string &path, const configuration_reading &reading) {
    std::string why = "cannot be read";
    for (const configuration_note &n : reading.notes)
        if (n.file == path && n.line == 0) why = n.message;
    std::fprintf(stderr, "%s: cannot read the configuration file %s: %s\n", PROGRAM, path.c_str(),
                 why.c_str());
    return EXIT_USAGE;
}

}  // namespace

configuration_reading read_configuration_noting(const std::string &path, config_record &config) {
    configuration_reading reading{0, {}};
    reading.result = get_configuration_noting(&config, path.c_str(), config_search::given_only,
                                              keep_note, &reading.notes);
    return reading;
}

int read_configuration(const std::string &path, config_record &config) {
    const configuration_reading reading = read_configuration_noting(path, config);
    if (reading.result == -1 && !path.empty()) return unreadable_file(path, reading);
    for (const configuration_note &n : reading.notes)
        if (n.named_at_start) std::fprintf(stderr, "%s\n", located(n).c_str());
    return reading.result == CONFIG_ERROR ? 1 : 0;
}

namespace {

// `config device`: the logger service's condition (ExecCondition=), status
// 0 when the configured device is there, 1 (the service is skipped, not
// failed) with the reason otherwise.
int run_config_device(const invocation &inv) {
    static config_record config;
    const configuration_reading reading = read_configuration_noting(inv.config_path, config);
    if (reading.result == -1 && !inv.config_path.empty())
        return unreadable_file(inv.config_path, reading);
    if (reading.result == CONFIG_ERROR) {
        for (const configuration_note &n : reading.notes)
            if (n.error) std::fprintf(stderr, "%s\n", located(n).c_str());
        return 1;
    }
    if (const std::string why = device_not_ready(config); !why.empty()) {
        std::printf("%s\n", why.c_str());
        return 1;
    }
    std::printf("SERIAL_DEVICE %s is there\n", config.serial_device);
    return 0;
}

}  // namespace

std::string check_config(const invocation &inv) {
    if (inv.args.size() == 1 && inv.args[0] == "device") {
        if (inv.format != output_format::text) return "config device has no --json or --csv";
        return "";
    }
    if (!inv.args.empty()) return "config takes no words (but device)";
    if (inv.format == output_format::csv) return "config has no --csv";
    return "";
}

int run_config(station_fd, const config_record &, const invocation &inv) {
    if (!inv.args.empty()) return run_config_device(inv);
    static config_record config;
    configuration_reading reading = read_configuration_noting(inv.config_path, config);
    if (reading.result == -1 && !inv.config_path.empty())
        return unreadable_file(inv.config_path, reading);
    std::vector<shown_setting> settings;
    if (reading.result != CONFIG_ERROR) {
        list_configuration(&config, keep_setting, &settings);
        check_settings(config, settings, reading.notes);
    }
    if (inv.format == output_format::json)
        print_json(reading, config, settings);
    else
        print_text(reading, config, settings);
    return reading.notes.empty() ? 0 : 1;
}

}  // namespace ctl
