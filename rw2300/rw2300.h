// rw2300: the station library.
//
// Configuration, the station's byte protocol (command encoding, verified
// transactions and their retry policy), the station's memory map, the
// decoders of every reading, the maintenance writers and the history reader.
//
// Failures are not propagated upward: a reading either returns its value or
// the process ends with the message of the retry policy.  Every station
// operation takes the open line as its first argument.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <ctime>
#include <string_view>

#include "nimbulog/station_types.h"

// ---------------------------------------------------------------------------
// Configuration

inline constexpr int CONFIG_ERROR = -2;
// The built-in upload identities: placeholders that the uploads refuse
// until the station's own are set.
inline constexpr const char *CITIZEN_WEATHER_ID_DEFAULT = "CW0000";
inline constexpr const char *WEATHER_UNDERGROUND_ID_DEFAULT = "WUID";
inline constexpr const char *WEATHER_UNDERGROUND_PASSWORD_DEFAULT = "RgStoneFox";
// The built-in PGSQL_CONNECT: a server on this machine's loopback.
inline constexpr const char *PGSQL_CONNECT_DEFAULT =
    "hostaddr='127.0.0.1'dbname='nimbulog'user='postgres'";

// Fills `config` with the defaults, then from the first configuration file
// that opens as a regular file: `path` when it is given and not empty, else
// "nimbulog.conf", "/usr/local/etc/nimbulog.conf", "/etc/nimbulog.conf"; a
// path that is missing, unreadable or not a regular file (a FIFO, a
// directory, a device) is passed over.  Returns 0 when a file was read to its
// end, -1 when none could be read, CONFIG_ERROR when the file holds a value
// it cannot take: longer than its setting takes (that setting is left
// empty), a number that is not a whole number in its key's range (the
// setting keeps its default), a PGSQL_CONNECT split by blanks.  Each note
// with `named_at_start` (those refusals, a key set twice, words after a
// value) goes to standard error as "FILE:LINE: KEY ...".  Otherwise every
// field holds its default or the value from the file; `config_file` names
// the file that was read.
int get_configuration(config_record *config, const char *path);

// Why the reader passed over a line or a file, or refused a value.
enum class config_problem {
    unreadable_file,   // missing, unreadable or not a regular file (line 0)
    no_key,            // a line that starts with a blank, a tab or "="
    unknown_key,       // not a key of the file; the message names the nearest
    key_case,          // a key written in another case
    no_value,          // a key without a value, or APRS_SERVER without a port
    quoted_value,      // quotes are taken as part of the value
    unit_word,         // not one of the unit's words
    not_a_number,      // an error: a number that is not a whole number
    list_full,         // an APRS_SERVER line after the list is full
    long_line,         // characters after the 999th were dropped
    value_too_long,    // an error: the value does not fit its setting
    out_of_range,      // an error: a whole number outside its key's range
    duplicate_key,     // a key set again; the later line holds
    extra_words,       // words after a one-word value, passed over
    split_connection,  // an error: PGSQL_CONNECT holds blanks
    reading_setting,   // a correction or limit the logger cannot use (the logger refuses it)
};

// One thing the reader found; the texts are valid during the call only.
struct config_note {
    config_problem problem;
    bool error;            // the file is refused (get_configuration: CONFIG_ERROR)
    const char *file;      // the file it concerns
    int line;              // 1 for the first line; 0 for the file as a whole
    std::string_view key;  // the line's key as written, empty for a file
    const char *message;   // what is wrong and what was done, without file and line
    bool named_at_start;   // every program names it at start: an error, a key set
                           // twice, words after a value
};

using config_note_visitor = void (*)(const config_note &note, void *context);

enum class config_search {
    then_places,  // a given path that cannot be read: on to the standard places
    given_only,   // a given path that cannot be read: -1, nothing else is tried
};

// As get_configuration, but every note goes to `visitor` (which may be
// null) and nothing is printed: each line passed over, or taken otherwise
// than it reads (a quoted value, a number with other characters), with the
// reason, once; each refused value; a given path that cannot be read, and
// each standard place that exists but cannot be read.  With
// config_search::given_only and a given path, that path alone is tried; when
// it cannot be read the note says why and the result is -1.
int get_configuration_noting(config_record *config, const char *path, config_search search,
                             config_note_visitor visitor, void *context);

// Checks the text of a correction or limit setting (a key such as
// "OUTDOOR_TEMPERATURE_OFFSET" or "QC_HUMIDITY_MIN"): returns an empty text
// and sets `value` when it can be used, otherwise why not ("is not a
// number", "is not above 0" for a gain, "is not from 0 to 100" for a
// humidity limit...), leaving `value` alone.  The configuration reader
// notes each refusal as config_problem::reading_setting; the logger will not
// start on one.
std::string_view check_reading_setting(std::string_view key, std::string_view text, double &value);

// A reading in its display unit with its correction: raw * gain + offset.
constexpr double corrected_reading(double shown, const reading_correction &c) {
    return shown * c.gain + c.offset;
}

// A direction in degrees turned clockwise by `offset`, from 0 up to 360.
inline double turned_degrees(double degrees, double offset) {
    const double turned = std::fmod(degrees + offset, 360.0);
    return turned < 0.0 ? turned + 360.0 : turned;
}

// One effective setting as a configuration line would write it: `value` is
// the text, number, unit word or, for APRS_SERVER, "host port".
struct config_setting_view {
    const char *key;
    const char *value;
    bool built_in;  // the built-in default
    bool secret;    // a password
};

using config_setting_visitor = void (*)(const config_setting_view &setting, void *context);

// Calls `visitor` for every setting of `config` in the order of the
// settings table, once for each APRS server in the list.
void list_configuration(const config_record *config, config_setting_visitor visitor, void *context);

// ---------------------------------------------------------------------------
// Command encoding and checks

inline constexpr unsigned char ENC_NIBBLE_WRITE = 0x42;  // store v in the nibble
inline constexpr unsigned char ENC_FLAG_ON = 0x12;       // switch the flag on
inline constexpr unsigned char ENC_FLAG_OFF = 0x32;      // switch the flag off

// The four address command bytes of `address`, most significant nibble
// first; only the low 16 bits of the address are encoded.
void address_encoder(int address, unsigned char *address_out);
// The count byte of a read of `number` bytes: (0xC2 + 4n) mod 256.
unsigned char numberof_encoder(int number);
// Output byte i = (encode_constant + 4 * value i) mod 256; nothing is
// written for a number of 0 or less.
void data_encoder(int number, unsigned char encode_constant, const unsigned char *data_in,
                  unsigned char *data_out);
// Acknowledgement expected for address command byte `command` at position
// `sequence` (0 to 3).
unsigned char command_check0123(const unsigned char *command, int sequence);
// Acknowledgement expected for the count byte of a read of `number` bytes.
unsigned char command_check4(int number);
// Sum of the bytes mod 256; 0 for a number of 0 or less.
unsigned char data_checksum(const unsigned char *data, int number);

// ---------------------------------------------------------------------------
// Transactions and the retry policy

inline constexpr int TRANSACTION_ATTEMPTS = 50;
inline constexpr int MAX_READ_BYTES = 15;    // the count byte has room for no more
inline constexpr int MAX_WRITE_VALUES = 64;  // staging array of a write
static_assert(MAX_WRITE_VALUES >= 48, "the longest write in the library is 48 nibbles");
inline constexpr int READ_COMMAND_BYTES = 5;  // four address bytes and the count byte

// One verified read of `number` bytes (1 to 15) at `address`, after a reset
// handshake made by the caller.  Returns `number`, or -1 on any failure; on
// failure errno says why (ETIMEDOUT: no answer, EPROTO: wrong
// acknowledgement or checksum, or the I/O error).
int read_data(station_fd ws, int address, int number, unsigned char *readdata,
              unsigned char *commanddata);
// One verified write of `number` values at `address` with `encode_constant`.
// Returns `number`, 0 for a number of 0 or less (after the address bytes),
// or -1 on any failure (errno as for read_data; EINVAL for a write longer
// than MAX_WRITE_VALUES, refused before any byte is sent).
int write_data(station_fd ws, int address, int number, unsigned char encode_constant,
               const unsigned char *writedata, unsigned char *commanddata);
// Up to TRANSACTION_ATTEMPTS pairs of reset_06 and read_data; returns
// `number`, or -1 when every attempt failed.
int read_safe(station_fd ws, int address, int number, unsigned char *readdata,
              unsigned char *commanddata);
// Up to TRANSACTION_ATTEMPTS pairs of reset_06 and write_data; returns
// `number`, or -1 when every attempt failed or at once, with nothing sent,
// for more than MAX_WRITE_VALUES values (errno EINVAL).
int write_safe(station_fd ws, int address, int number, unsigned char encode_constant,
               const unsigned char *writedata, unsigned char *commanddata);
// "read_safe() error" through perror; ends the process with status 1.
[[noreturn]] void read_error_exit();
// "write_safe() error" through perror; ends the process with status 1.
[[noreturn]] void write_error_exit();
// The alternative handshake: 1 if the station answered it correctly, else 0.
int initialize(station_fd ws);

// ---------------------------------------------------------------------------
// The station's memory map (nibble addresses)

namespace station_map {

inline constexpr int backlight = 0x016;
inline constexpr int clock = 0x23B;  // 12 nibbles, read as 6 bytes
inline constexpr int clock_bytes = 6;
inline constexpr int outlook = 0x26B;  // forecast code; tendency code at 0x26C

// A temperature-encoded quantity: the current value (2 bytes) and an
// extremes block of 15 bytes: minimum at 0-3, maximum at 5-8, time of the
// minimum at 9-18, time of the maximum at 19-28.
struct temperature_layout {
    int current;
    int block;  // also the minimum
    int max;
    int time_min;
    int time_max;
};
inline constexpr int temperature_current_bytes = 2;
inline constexpr int temperature_block_bytes = 15;
inline constexpr temperature_layout temperature_indoor{0x346, 0x34B, 0x350, 0x354, 0x35E};
inline constexpr temperature_layout temperature_outdoor{0x373, 0x378, 0x37D, 0x381, 0x38B};
inline constexpr temperature_layout windchill{0x3A0, 0x3A5, 0x3AA, 0x3AE, 0x3B8};
inline constexpr temperature_layout dewpoint{0x3CE, 0x3D3, 0x3D8, 0x3DC, 0x3E6};

// A humidity block of 13 bytes starts with the current value: current at
// 0-1, minimum at 2-3, maximum at 4-5, times at 6-15 and 16-25.
struct humidity_layout {
    int current;  // also the block
    int min;
    int max;
    int time_min;
    int time_max;
};
inline constexpr int humidity_current_bytes = 1;
inline constexpr int humidity_block_bytes = 13;
inline constexpr humidity_layout humidity_indoor{0x3FB, 0x3FD, 0x3FF, 0x401, 0x40B};
inline constexpr humidity_layout humidity_outdoor{0x419, 0x41B, 0x41D, 0x41F, 0x429};

// Rain counters: current value at 0-5; for the 1-hour and 24-hour counters
// the maximum at 6-11 and its time at 12-21 (11 bytes); for the total the
// time of its last reset at 6-15 (8 bytes).
struct rain_layout {
    int current;  // also the block
    int max;      // 0 where there is none
    int time;     // time of the maximum, or of the last total reset
    int block_bytes;
};
inline constexpr int rain_current_bytes = 3;
inline constexpr rain_layout rain_1h{0x4B4, 0x4BA, 0x4C0, 11};
inline constexpr rain_layout rain_24h{0x497, 0x49D, 0x4A3, 11};
inline constexpr rain_layout rain_total{0x4D2, 0, 0x4D8, 8};
inline constexpr int rain_total_cleared = 0x4D1;  // cleared with the total, 7 nibbles
inline constexpr int rain_total_cleared_nibbles = 7;
inline constexpr int rain_24h_area = 0x446;  // cleared with the 24-hour sum
inline constexpr int rain_24h_area_nibbles = 48;
inline constexpr int rain_1h_area = 0x479;  // cleared with the 1-hour sum
inline constexpr int rain_1h_area_nibbles = 30;

// Wind: the current block (status 0-1, speed 2-4, direction 5, five further
// directions 6-10) and the extremes block (minimum 0-3, maximum 6-9, times
// 10-19 and 20-29).
inline constexpr int wind_current = 0x527;
inline constexpr int wind_current_bytes = 3;
inline constexpr int wind_all_bytes = 6;
inline constexpr int wind_block = 0x4EE;  // also the minimum
inline constexpr int wind_block_bytes = 15;
inline constexpr int wind_max = 0x4F4;
inline constexpr int wind_time_min = 0x4F8;
inline constexpr int wind_time_max = 0x502;
// A direction code counts sixteenths of the compass clockwise from north.
inline constexpr int direction_count = 16;
inline constexpr double direction_step_degrees = 22.5;  // between neighbouring codes

// Pressure, hectopascals with one decimal, five nibbles each.
inline constexpr int pressure_current_bytes = 3;
inline constexpr int abs_pressure = 0x5D8;
inline constexpr int rel_pressure = 0x5E2;
inline constexpr int pressure_correction = 0x5EC;
inline constexpr int pressure_reset_bytes = 8;  // both current pressures
inline constexpr int abs_pressure_min = 0x5F6;  // block of 13 bytes
inline constexpr int rel_pressure_min = 0x600;  // block of 13 bytes
inline constexpr int abs_pressure_max = 0x60A;
inline constexpr int rel_pressure_max = 0x614;
inline constexpr int pressure_block_bytes = 13;
inline constexpr int pressure_time_min = 0x61E;  // block of 10 bytes with the time of the maximum
inline constexpr int pressure_time_max = 0x628;
inline constexpr int pressure_times_bytes = 10;

// History: bookkeeping and a ring of 175 records of 19 nibbles.
inline constexpr int history_info = 0x6B2;
inline constexpr int history_info_bytes = 10;
inline constexpr int history_records = 0x6C6;
inline constexpr int history_record_nibbles = 19;
inline constexpr int history_record_bytes = 10;
inline constexpr int history_ring_size = 175;

// A field inside a block: its first nibble, counted from the start of the
// block, and its length in nibbles.  Binary fields hold the least
// significant nibble first.
struct nibble_field {
    int offset;
    int nibbles;
};

// The bookkeeping block at history_info.
inline constexpr nibble_field history_interval{0, 3};    // minutes between records, less one
inline constexpr nibble_field history_countdown{3, 3};   // minutes to the next record, less one
inline constexpr nibble_field history_time_last{6, 10};  // timestamp of the latest record
inline constexpr nibble_field history_latest{16, 2};     // slot of the latest record
inline constexpr nibble_field history_count{18, 2};      // records stored

// A record of the ring.  Temperatures are tenths of a degree above -30 C,
// packed as outdoor * record_temperature_split + indoor; the pressure field
// holds indoor humidity * record_pressure_split + tenths of a hectopascal
// without the thousands digit.
inline constexpr nibble_field record_temperatures{0, 5};
inline constexpr nibble_field record_pressure{5, 5};
inline constexpr nibble_field record_humidity_outdoor{10, 2};  // two decimal digits
inline constexpr nibble_field record_rain{12, 3};              // steps of record_rain_step_mm
inline constexpr nibble_field record_wind{15, 3};              // tenths of a metre per second
inline constexpr nibble_field record_direction{18, 1};         // sixteenths of the circle
inline constexpr int record_temperature_split = 1000;
inline constexpr int record_pressure_split = 10000;
inline constexpr double record_rain_step_mm = 0.518;
// The rain counter runs from 0 to this less one and then starts again.
inline constexpr long record_rain_counter_steps = 1L << (4 * record_rain.nibbles);
static_assert(record_direction.offset + record_direction.nibbles == history_record_nibbles,
              "the fields fill the record");

}  // namespace station_map

// Number of nibbles of each encoding.
inline constexpr int TIMESTAMP_NIBBLES = 10;

// ---------------------------------------------------------------------------
// Temperature, dew point and wind chill (temperature_conv: 0 Celsius,
// non-zero Fahrenheit)

double temperature_indoor(station_fd ws, int temperature_conv);
double temperature_outdoor(station_fd ws, int temperature_conv);
double dewpoint(station_fd ws, int temperature_conv);
double windchill(station_fd ws, int temperature_conv);
// The dew point in degrees Celsius that the station's history uses, from a
// temperature in degrees Celsius and a relative humidity in percent; no
// number (NaN) for a humidity of 0.
double dewpoint_of(double t_celsius, double humidity_percent);
// The wind chill in degrees Celsius from a temperature in degrees Celsius
// and a wind speed in metres per second: the temperature itself in air
// calmer than 4.8 km/h.
double windchill_of(double t_celsius, double speed_ms);
void temperature_indoor_minmax(station_fd ws, int temperature_conv, double *temp_min,
                               double *temp_max, station_timestamp *time_min,
                               station_timestamp *time_max);
void temperature_outdoor_minmax(station_fd ws, int temperature_conv, double *temp_min,
                                double *temp_max, station_timestamp *time_min,
                                station_timestamp *time_max);
void dewpoint_minmax(station_fd ws, int temperature_conv, double *dp_min, double *dp_max,
                     station_timestamp *time_min, station_timestamp *time_max);
void windchill_minmax(station_fd ws, int temperature_conv, double *wc_min, double *wc_max,
                      station_timestamp *time_min, station_timestamp *time_max);

// ---------------------------------------------------------------------------
// Humidity (whole percent)

int humidity_indoor(station_fd ws);
int humidity_outdoor(station_fd ws);
int humidity_indoor_all(station_fd ws, int *hum_min, int *hum_max, station_timestamp *time_min,
                        station_timestamp *time_max);
int humidity_outdoor_all(station_fd ws, int *hum_min, int *hum_max, station_timestamp *time_min,
                         station_timestamp *time_max);

// ---------------------------------------------------------------------------
// Wind (wind_speed_conv_factor multiplies metres per second)

inline constexpr int WIND_READINGS = 15;      // readings taken before giving up on invalid wind
inline constexpr double INVALID_WIND = -1.0;  // the speed of a wind that could not be read

// The current speed, or INVALID_WIND after 15 invalid readings; the direction in
// degrees goes to *winddir in every case.
double wind_current(station_fd ws, double wind_speed_conv_factor, double *winddir);
// The current speed; the direction code to *winddir_index and six directions
// in degrees to winddir[0..5].
double wind_all(station_fd ws, double wind_speed_conv_factor, int *winddir_index, double *winddir);
// The recorded maximum speed; each destination may be null.
double wind_minmax(station_fd ws, double wind_speed_conv_factor, double *wind_min, double *wind_max,
                   station_timestamp *time_min, station_timestamp *time_max);

// Compass-point names, indexed by direction code.
extern const std::array<const char *, station_map::direction_count> directions;
// The compass-point name nearest to a direction in degrees (any value; a
// multiple of 22.5 names its own point).
const char *compass_name(double degrees);

// ---------------------------------------------------------------------------
// Rain (rain_conv_factor divides millimetres)

double rain_1h(station_fd ws, double rain_conv_factor);
double rain_24h(station_fd ws, double rain_conv_factor);
double rain_total(station_fd ws, double rain_conv_factor);
double rain_1h_all(station_fd ws, double rain_conv_factor, double *rain_max,
                   station_timestamp *time_max);
double rain_24h_all(station_fd ws, double rain_conv_factor, double *rain_max,
                    station_timestamp *time_max);
double rain_total_all(station_fd ws, double rain_conv_factor, station_timestamp *time_last_reset);

// ---------------------------------------------------------------------------
// Pressure, tendency and forecast (pressure_conv_factor divides hectopascals)

inline constexpr int OUTLOOK_WORD_SIZE = 8;  // "Falling" and its terminator

double abs_pressure(station_fd ws, double pressure_conv_factor);
double rel_pressure(station_fd ws, double pressure_conv_factor);
double pressure_correction(station_fd ws, double pressure_conv_factor);
void abs_pressure_minmax(station_fd ws, double pressure_conv_factor, double *pres_min,
                         double *pres_max, station_timestamp *time_min,
                         station_timestamp *time_max);
void rel_pressure_minmax(station_fd ws, double pressure_conv_factor, double *pres_min,
                         double *pres_max, station_timestamp *time_min,
                         station_timestamp *time_max);
// Copies the tendency and forecast words (buffers of at least
// OUTLOOK_WORD_SIZE); a code outside 0 to 2 gives "Unknown".
void tendency_forecast(station_fd ws, char *tendency, char *forecast);

// ---------------------------------------------------------------------------
// Minimum/maximum resets (selection: bit 0 the minimum, bit 1 the maximum).
// Each returns 1; a read or write that keeps failing ends the process.

int temperature_indoor_reset(station_fd ws, int selection);
int temperature_outdoor_reset(station_fd ws, int selection);
int dewpoint_reset(station_fd ws, int selection);
int windchill_reset(station_fd ws, int selection);
int humidity_indoor_reset(station_fd ws, int selection);
int humidity_outdoor_reset(station_fd ws, int selection);
int pressure_reset(station_fd ws, int selection);
int wind_reset(station_fd ws, int selection);

inline constexpr int RESET_MIN = 1;
inline constexpr int RESET_MAX = 2;

// ---------------------------------------------------------------------------
// Rain counter resets and the display light; each returns 1.

int rain_total_reset(station_fd ws);
int rain_24h_reset(station_fd ws);
int rain_1h_reset(station_fd ws);
int rain_24h_max_reset(station_fd ws);
int rain_1h_max_reset(station_fd ws);
int light(station_fd ws, int on);

// ---------------------------------------------------------------------------
// History

// Reads the bookkeeping; returns the index of the latest record.
int read_history_info(station_fd ws, int *interval, int *countdown, station_timestamp *time_last,
                      int *no_records);
// Reads and decodes record `record`; returns (record + 1) mod 175.
int read_history_record(station_fd ws, int record, const config_record *config,
                        double *temperature_in, double *temperature_out, double *pressure,
                        int *humidity_in, int *humidity_out, double *raincount, double *windspeed,
                        double *winddir, double *dewpoint_out, double *windchill_out);

// One history record, decoded into the configured units.
struct history_record {
    double temperature_indoor;
    double temperature_outdoor;
    double pressure;
    int humidity_indoor;
    int humidity_outdoor;
    double rain;
    double wind_speed;
    double wind_direction;  // degrees
    double dewpoint;
    double windchill;
};

// Reads and decodes `count` records (0 to 175; the count is clamped to that
// range) from ring slot `first` on, walking the ring, into records[0] to
// records[count - 1].  The records' nibbles come in reads of MAX_READ_BYTES
// that each carry more than one record; every record is decoded as
// read_history_record decodes it.  `first` is taken modulo 175.  Returns the
// slot after the last record read; a read that keeps failing ends the
// process.
int read_history_records(station_fd ws, int first, int count, const config_record *config,
                         history_record *records);
