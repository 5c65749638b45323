// The configuration reader under arbitrary input: each input becomes a
// configuration file, read into a record full of garbage.  Afterwards every
// text field must be terminated within its capacity and the server list must
// hold the two built-in servers, the added ones, and empty entries after them.
// Every note must name a line of the input and carry a message; only a value
// too long for its setting refuses the file.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "rw2300/rw2300.h"

namespace {

// mkstemp writes the chosen name over the trailing X characters, so this must be a writable array.
// From then on it holds the real path, which check_note also compares against.
char input_path[] = "/tmp/nimbulog_fuzz_config_XXXXXX";

void remove_input() { std::remove(input_path); }

// Creates the file once per process and hands back the same path on later calls, so a long run
// leaves one file to remove instead of one per input.
const char *make_input_file() {
    static bool made = false;
    if (!made) {
        const int fd = mkstemp(input_path);
        if (fd < 0) {
            std::perror("mkstemp");
            std::abort();
        }
        // Only the name is needed from here on; each input reopens the file by path.
        close(fd);
        // Registered only after mkstemp has succeeded, so the exit handler removes the real name
        // and not the template.
        std::atexit(remove_input);
        made = true;
    }
    return input_path;
}

// Aborts so that the fuzzer records the current input as a crash; unlike assert, it still works
// when NDEBUG is defined.
void require(bool holds, const char *what) {
    if (!holds) {
        std::fprintf(stderr, "configuration check failed: %s\n", what);
        std::abort();
    }
}

// Taking the array by reference lets N be deduced as the field's own capacity; a plain pointer
// would not compile here.
template <std::size_t N>
void require_terminated(const char (&text)[N], const char *what) {
    // The search stops at N bytes, where strlen could run past the field. With N = 4, "abc" and
    // its terminator pass, while four letters without one fail.
    require(std::memchr(text, '\0', N) != nullptr, what);
}

void check_record(const config_record &config) {
    require_terminated(config.serial_device, "serial_device");
    require_terminated(config.citizen_weather_id, "citizen_weather_id");
    require_terminated(config.citizen_weather_latitude, "citizen_weather_latitude");
    require_terminated(config.citizen_weather_longitude, "citizen_weather_longitude");
    require_terminated(config.weather_underground_id, "weather_underground_id");
    require_terminated(config.weather_underground_password, "weather_underground_password");
    require_terminated(config.timezone, "timezone");
    require_terminated(config.mysql_host, "mysql_host");
    require_terminated(config.mysql_username, "mysql_username");
    require_terminated(config.mysql_password, "mysql_password");
    require_terminated(config.mysql_database, "mysql_database");
    require_terminated(config.pgsql_connect, "pgsql_connect");
    require_terminated(config.pgsql_table, "pgsql_table");
    require_terminated(config.pgsql_station, "pgsql_station");
    require_terminated(config.output_directory, "output_directory");
    require_terminated(config.archive_database, "archive_database");
    require_terminated(config.web_address, "web_address");
    require_terminated(config.mqtt_host, "mqtt_host");
    require_terminated(config.mqtt_username, "mqtt_username");
    require_terminated(config.mqtt_password, "mqtt_password");
    require_terminated(config.mqtt_topic, "mqtt_topic");
    require_terminated(config.mqtt_tls_ca, "mqtt_tls_ca");
    require_terminated(config.mqtt_discovery, "mqtt_discovery");
    require_terminated(config.station_name, "station_name");
    require_terminated(config.degree_day_base, "degree_day_base");
    require_terminated(config.config_file, "config_file");
    // Covers unused entries too, and comes before the strcmp calls below, which need terminated
    // names.
    for (const aprs_server &server : config.aprs_servers) {
        require_terminated(server.name, "aprs_servers name");
    }

    // Bounds the count before it is used as an index below. A full list is allowed, and the last
    // loop then checks nothing.
    require(config.aprs_server_count >= 2 && config.aprs_server_count <= MAX_APRS_HOSTS,
            "aprs_server_count");
    require(std::strcmp(config.aprs_servers[0].name, "cwop.aprs.net") == 0 &&
                config.aprs_servers[0].port == 23,
            "first built-in server");
    require(std::strcmp(config.aprs_servers[1].name, "rotate.aprs.net") == 0 &&
                config.aprs_servers[1].port == 23,
            "second built-in server");
    for (int i = config.aprs_server_count; i < MAX_APRS_HOSTS; ++i) {
        require(config.aprs_servers[i].name[0] == '\0' && config.aprs_servers[i].port == 0,
                "unused server entry");
    }
    require(config.temperature_unit == 0 || config.temperature_unit == 1, "temperature_unit");
}

struct note_check {
    int lines;  // lines of the input: line ends plus one
    int errors = 0;
};

// Called by the reader for each note; context is the note_check that the fuzz entry passed in.
void check_note(const config_note &note, void *context) {
    note_check &check = *static_cast<note_check *>(context);
    require(note.line >= 1 && note.line <= check.lines, "note names a line of the input");
    require(note.message != nullptr && note.message[0] != '\0', "note has a message");
    // Severity is worked out again from the problem kind, so a note whose error flag disagrees
    // with its kind is caught.
    const bool refusal = note.problem == config_problem::value_too_long ||
                         note.problem == config_problem::not_a_number ||
                         note.problem == config_problem::out_of_range ||
                         note.problem == config_problem::split_connection;
    require(note.error == refusal, "note severity");
    // Duplicate keys and extra words are named at start as well, although they are not errors.
    require(note.named_at_start == (refusal || note.problem == config_problem::duplicate_key ||
                                    note.problem == config_problem::extra_words),
            "note named at start");
    require(std::strcmp(note.file, input_path) == 0, "note names the file");
    check.errors += note.error ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *path = make_input_file();
    // Opening with "wb" truncates, so a short input keeps no tail of a longer one before it.
    std::FILE *file = std::fopen(path, "wb");
    require(file != nullptr, "input file opens");
    if (size > 0) {
        require(std::fwrite(data, 1, size, file) == size, "input file written");
    }
    // Closing flushes the buffered bytes before the reader opens the same path.
    std::fclose(file);

    config_record config;
    // A field the reader forgets to set keeps these nonzero bytes, so the checks can catch it;
    // zeroed memory would look like terminated text.
    std::memset(&config, 0xA5, sizeof config);
    // An empty input counts as 1 line, and both "a\n" and "a\nb" count as 2, so a note on the
    // empty line after a final line end is accepted.
    note_check notes{1 + static_cast<int>(std::count(data, data + size, '\n'))};
    const int result =
        get_configuration_noting(&config, path, config_search::given_only, check_note, &notes);
    // The return value and the notes must agree: one error note or more means CONFIG_ERROR, and
    // warnings alone mean 0.
    require(result == (notes.errors > 0 ? CONFIG_ERROR : 0), "input file read");
    check_record(config);
    return 0;
}
