// nimbulog-ctl internals: the parsed command line, the printer of named
// values, and the commands.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "rw2300/rw2300.h"

namespace ctl {

inline constexpr const char *PROGRAM = "nimbulog-ctl";
inline constexpr int EXIT_USAGE = 2;

enum class output_format { text, json, csv };

// What the command line asked for, checked before the station is touched.
struct invocation {
    std::string config_path;  // empty: the logger's search order
    std::string command;
    std::vector<std::string> args;  // the command's own words
    output_format format = output_format::text;
    bool dry_run = false;  // upload: show what would be sent, send nothing
};

// ---------------------------------------------------------------------------
// Units and values as printed

// Label and printed decimals of one configured unit.
struct unit {
    const char *label;
    int decimals;
};

struct unit_set {
    unit temperature;
    unit humidity;
    unit wind_speed;
    unit wind_direction;
    unit rain;
    unit pressure;
};

// The labels of the units the configuration selects.
unit_set configured_units(const config_record &config);

// "YYYY-MM-DD HH:MM".
std::string format_time(const station_timestamp &t);
// The value with the unit's decimals; "nan" or "inf" when it is not finite.
std::string format_value(double value, const unit &u);
// Significant digits of short_number: more than the station resolves, fewer
// than a double's binary rounding shows (20.8, never 20.799999999999997).
inline constexpr int SHORT_NUMBER_DIGITS = 10;
// The value with at most SHORT_NUMBER_DIGITS significant digits, trailing
// zeros dropped; "nan" or "inf" when it is not finite.
std::string short_number(double value);

// ---------------------------------------------------------------------------
// JSON outputs (json_text.cpp)

using json = nlohmann::ordered_json;

// How an output writes its doubles (its integers are written whole).
enum class json_numbers {
    short_text,  // as short_number: JSON keeps the values whole, the unit's
                 // decimals are for text
    exact,       // the shortest text that reads back as the same double
};

// How an output is laid out: an object or list that holds objects or lists
// one member a line, indented by two spaces a level, and any other on one
// line with ", " between members and ": " after a key; or all on one line.
enum class json_layout { lines, one_line };

// A value as a JSON number, or null when it is not finite.
json json_number(double value);
// The "units" object of every JSON output.
json json_units(const unit_set &units);
// The value's text, without a newline.
std::string json_text(const json &value, json_numbers numbers = json_numbers::short_text,
                      json_layout layout = json_layout::lines);
// The value's text and a newline on standard output.
void write_json(const json &value, json_numbers numbers = json_numbers::short_text,
                json_layout layout = json_layout::lines);

// Named values of one command, printed as aligned text lines (name, value,
// unit, time) or as one JSON object with the units.
class report {
  public:
    void value(const char *name, double v, const unit &u);
    // A reading and its corrected value: the corrected one, and the raw one
    // beside it where the two differ as printed (JSON: name and name_raw).
    void corrected(const char *name, double raw, double corrected, const unit &u);
    void invalid(const char *name);
    void word(const char *name, const std::string &text);
    void time(const char *name, const station_timestamp &t);
    void integer(const char *name, int v);
    // An extreme: its value and the time it was recorded (JSON: name and
    // name_time).
    void extreme(const char *name, double v, const unit &u, const station_timestamp &t);
    // A direction in degrees with its compass name (JSON: name and name_name).
    void direction(const char *name, double degrees, const unit &u);

    void print(output_format format, const unit_set &units) const;

  private:
    void add(const std::string &name, const std::string &text, const json &value);

    std::vector<std::string> lines_;
    json fields_ = json::object();
};

// ---------------------------------------------------------------------------
// Commands: each checks its words before the line is opened, then runs on
// the open line (or, for a command that needs no station, on none) and
// returns the exit status.

// An empty string when the words are right, else what is wrong with them.
using check_function = std::string (*)(const invocation &);
using run_function = int (*)(station_fd, const config_record &, const invocation &);

struct command {
    const char *name;
    const char *synopsis;     // the command's part of the usage line
    const char *description;  // one line for --help
    check_function check;
    run_function run;
    bool needs_station;  // false: runs without opening the line, given -1
    // true: reads and reports on the configuration itself, so a faulty one
    // does not stop it; it is given a record of defaults.
    bool reports_configuration = false;
};

std::string check_now(const invocation &inv);
int run_now(station_fd ws, const config_record &config, const invocation &inv);
std::string check_minmax(const invocation &inv);
int run_minmax(station_fd ws, const config_record &config, const invocation &inv);
std::string check_reset(const invocation &inv);
int run_reset(station_fd ws, const config_record &config, const invocation &inv);
std::string check_light(const invocation &inv);
int run_light(station_fd ws, const config_record &config, const invocation &inv);
std::string check_history(const invocation &inv);
int run_history(station_fd ws, const config_record &config, const invocation &inv);
// `upload wu|cwop`: the logger's latest readings to a weather service,
// without the station's line (ctl/upload.h).
std::string check_upload(const invocation &inv);
int run_upload(station_fd ws, const config_record &config, const invocation &inv);
// `upload status` (upload_status.cpp), and the other `upload` words as above.
std::string check_upload_command(const invocation &inv);
int run_upload_command(station_fd ws, const config_record &config, const invocation &inv);

// `config`: the file read, every effective setting (passwords masked) and a
// warning for each thing that keeps the logger from working as the file
// says; status 1 when it warned.
std::string check_config(const invocation &inv);
int run_config(station_fd ws, const config_record &config, const invocation &inv);
// `archive info|export|import`: the logger's archive, without the station's
// line except for import (ctl/archive.cpp).
std::string check_archive(const invocation &inv);
int run_archive(station_fd ws, const config_record &config, const invocation &inv);
// `archive qc [--from TIME] [--to TIME] [--json]`: the readings the
// logger's checks refused (ctl/archive_qc.cpp).
std::string check_archive_qc(const invocation &inv);
int run_archive_qc(const config_record &config, const invocation &inv);
// The --from and --to words after an archive command's first word, read as
// archive export reads them; what is wrong, or an empty text.
std::string archive_range(const invocation &inv, std::int64_t &from, std::int64_t &to);
// `archive records [--to TIME]` and `archive climate YYYY-MM|YYYY`
// (ctl/climate.cpp), dispatched by the two above.
std::string check_archive_climate(const invocation &inv);
int run_archive_climate(const config_record &config, const invocation &inv);

// The names accepted by `reset`, for the help text: the quantities with
// extremes, or the rain counters.
std::string reset_quantities(bool counters);

// ---------------------------------------------------------------------------
// The configuration

// One note of the configuration reader or of `config`'s own checks.
struct configuration_note {
    std::string problem;  // the reader's problem, or "device" or "placeholder"
    bool error = false;   // the file is refused
    std::string file;     // empty for a note about a setting
    int line = 0;         // 0 for the file as a whole or a setting
    std::string key;
    std::string message;
    bool named_at_start = false;  // the reader's: every command names it on standard error
};

struct configuration_reading {
    int result;  // as get_configuration returns it
    std::vector<configuration_note> notes;
};

// Reads the configuration as the logger does, except that a file named
// with -c (`path` not empty) is the only one tried.
configuration_reading read_configuration_noting(const std::string &path, config_record &config);
// Reads the configuration for a command.  Returns 0 when it can be used
// (also when no file was found and the defaults stand), 2 after a message
// when the file named with -c cannot be read, 1 after the reader's messages
// when the file holds a value it cannot take.  The reader's warnings that
// every program names at start (a key set twice, words after a value) go
// to standard error as well.
int read_configuration(const std::string &path, config_record &config);

// Opens the configured line, with a reset budget of a few seconds: a
// station that does not answer ends the process with status 1 and a message
// naming the device and what to check.  A line locked by another program
// ends it with status 1 and a hint about the logger; every other failure
// ends it as open_weatherstation ends it.
station_fd open_station_line(const char *device);

}  // namespace ctl
