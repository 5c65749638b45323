// archive: the SQLite archive of the station's minutes, and what every
// program that writes or reads it shares.
//
// The logger stores one row per cycle (and the station's own history
// records after downtime); `nimbulog-ctl archive import` writes while the
// logger is stopped.  Every other program opens the archive read-only, so
// none of them can slow or stop the logger.
//
// The table is a published interface, like the logger's five files:
//
//   CREATE TABLE archive (
//       dateTime INTEGER NOT NULL PRIMARY KEY,  -- UTC seconds, end of the interval
//       usUnits INTEGER NOT NULL,               -- 17: degC, hPa, m/s, mm
//       interval INTEGER NOT NULL,              -- minutes
//       barometer REAL, pressure REAL, inTemp REAL, outTemp REAL,
//       inHumidity REAL, outHumidity REAL, windSpeed REAL, windGust REAL,
//       windDir REAL, rain REAL, rainRate REAL, dewpoint REAL, windchill REAL,
//       windSamples REAL, rainTotal REAL, heatindex REAL, appTemp REAL,
//       humidex REAL, cloudbase REAL);
//
//   CREATE TABLE qc (                          -- readings refused by the checks
//       dateTime INTEGER NOT NULL, quantity TEXT NOT NULL,  -- the row and its column
//       value REAL, rule TEXT NOT NULL);       -- the value refused, the rule broken
//
// dateTime is the table's rowid, so each row is one entry of one b-tree:
// a minute's commit writes one page to the WAL, not two.  (Archives made
// before kept a second, redundant UNIQUE index on it; they work the same
// and write twice the pages.)
//
// Values are at full precision in degrees Celsius, hectopascals, metres per
// second and millimetres whatever the configuration displays; a value the
// station did not give, or that the logger's checks refused, is NULL.  It
// changes only by adding columns; an archive made before a column was added
// gains it when a writer first opens it, its old rows filled once from their
// stored values.
//
// Rows only ever arrive at the end: a row that is not newer than the newest
// stored one is passed over.  So a reader that has seen every row up to a
// time never misses one by asking for the rows after that time.
//
// The database is in WAL mode: readers never block the writer, and a reader
// sees each committed transaction whole.  A read-only reader needs the
// database's directory to be writable by it, or the -wal and -shm files
// beside the database: a writer leaves them there when it closes, so once
// the logger has opened the archive its readers need no write access.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "nimbulog/station_types.h"

struct sqlite3;
struct sqlite3_stmt;

namespace archive {

// ---------------------------------------------------------------------------
// The table

// UTC seconds since the epoch.
using unix_time = std::int64_t;

inline constexpr const char *TABLE = "archive";
inline constexpr const char *DATE_TIME_COLUMN = "dateTime";
inline constexpr const char *US_UNITS_COLUMN = "usUnits";
inline constexpr const char *INTERVAL_COLUMN = "interval";
// The unit system of every row: degrees Celsius, hectopascals, metres per
// second, millimetres (and millimetres per hour).
inline constexpr int US_UNITS = 17;
// The configuration's ARCHIVE_DATABASE value that turns the archive off.
inline constexpr const char *DISABLED = "none";

// Whether the configuration keeps an archive: ARCHIVE_DATABASE is neither
// empty nor DISABLED.  Every program asks this, and only this.
bool enabled(const config_record &config);

// One row.  A NULL value is std::nullopt; a value that is not a finite
// number is stored as NULL too.
struct row {
    unix_time date_time = 0;  // end of the interval
    int us_units = US_UNITS;
    int interval = 1;                   // minutes
    std::optional<double> barometer;    // relative pressure, hPa
    std::optional<double> pressure;     // absolute pressure, hPa
    std::optional<double> in_temp;      // degrees Celsius
    std::optional<double> out_temp;     // degrees Celsius
    std::optional<double> in_humidity;  // percent
    std::optional<double> out_humidity;
    std::optional<double> wind_speed;    // the interval's average, m/s
    std::optional<double> wind_gust;     // m/s
    std::optional<double> wind_dir;      // the averaged direction, degrees
    std::optional<double> rain;          // mm fallen in the interval
    std::optional<double> rain_rate;     // mm/h
    std::optional<double> dewpoint;      // degrees Celsius
    std::optional<double> windchill;     // degrees Celsius
    std::optional<double> wind_samples;  // wind samples behind wind_speed
    std::optional<double> rain_total;    // the station's total rain counter, mm
    std::optional<double> heatindex;     // degrees Celsius
    std::optional<double> app_temp;      // apparent temperature, degrees Celsius
    std::optional<double> humidex;       // degrees Celsius
    std::optional<double> cloudbase;     // metres above the station

    bool operator==(const row &) const = default;
};

// What a value column measures; it selects the display unit.
enum class quantity {
    temperature,
    humidity,
    pressure,
    wind_speed,
    wind_direction,
    rain,
    rain_rate,
    count,
    height,
};

// A value column: its name in the table, what it measures, and where it
// lives in a row.
struct column {
    const char *name;
    quantity kind;
    std::optional<double> row::*member;
};

// Every value column, in the table's order.  Iterate this instead of naming
// columns again.
inline constexpr std::array<column, 19> value_columns{{
    {"barometer", quantity::pressure, &row::barometer},
    {"pressure", quantity::pressure, &row::pressure},
    {"inTemp", quantity::temperature, &row::in_temp},
    {"outTemp", quantity::temperature, &row::out_temp},
    {"inHumidity", quantity::humidity, &row::in_humidity},
    {"outHumidity", quantity::humidity, &row::out_humidity},
    {"windSpeed", quantity::wind_speed, &row::wind_speed},
    {"windGust", quantity::wind_speed, &row::wind_gust},
    {"windDir", quantity::wind_direction, &row::wind_dir},
    {"rain", quantity::rain, &row::rain},
    {"rainRate", quantity::rain_rate, &row::rain_rate},
    {"dewpoint", quantity::temperature, &row::dewpoint},
    {"windchill", quantity::temperature, &row::windchill},
    {"windSamples", quantity::count, &row::wind_samples},
    {"rainTotal", quantity::rain, &row::rain_total},
    {"heatindex", quantity::temperature, &row::heatindex},
    {"appTemp", quantity::temperature, &row::app_temp},
    {"humidex", quantity::temperature, &row::humidex},
    {"cloudbase", quantity::height, &row::cloudbase},
}};

// The value column called `name`, or null when there is none.
const column *find_column(const std::string &name);

// The CREATE TABLE IF NOT EXISTS statement of the table.
const std::string &schema_sql();

// ---------------------------------------------------------------------------
// Derived values (degrees Celsius, relative humidity in percent, m/s)

// Wind chill by the US National Weather Service's formula for air at or
// below 10 degrees Celsius in wind above 4.8 km/h; the air temperature
// outside that domain.
double windchill_celsius(double t_celsius, double speed_ms);
// Heat index by the US National Weather Service's procedure (the simple
// formula, and from 80 degrees Fahrenheit the regression with its low- and
// high-humidity adjustments).
double heat_index_celsius(double t_celsius, double rh);
// The Australian apparent temperature with wind.
double apparent_temperature_celsius(double t_celsius, double rh, double speed_ms);
// Humidex from the temperature and the dew point.
double humidex_celsius(double t_celsius, double dewpoint_celsius);
// Height of the cloud base above the station, in metres, from the spread
// of temperature and dew point.
double cloudbase_metres(double t_celsius, double dewpoint_celsius);
// Fills the row's derived columns from its outdoor temperature, humidity
// and wind speed, where those are there: windchill (temperature and wind),
// dewpoint when it is missing, heatindex, humidex and cloudbase
// (temperature and a humidity above 0), appTemp (all three).
void fill_derived(row &r);
// What the air feels like: the wind chill at or below 10 degrees Celsius,
// the heat index from 80 degrees Fahrenheit, the air temperature between;
// empty without an outdoor temperature.
std::optional<double> feels_like(const row &r);

// ---------------------------------------------------------------------------
// Quality control

inline constexpr const char *QC_TABLE = "qc";

// A reading the logger's checks refused: the row's time, the column it
// would have filled, the value refused (in the table's units) and the rule
// it broke ("range -60..70", "step 3/min").
struct rejection {
    unix_time date_time = 0;
    std::string quantity;
    double value = 0.0;
    std::string rule;

    bool operator==(const rejection &) const = default;
};

// A failure to open or read an archive; what() names the file and the
// reason.
class error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Display units

// How a quantity is shown in the configured units: a short ASCII label
// ("C", "mph", "inHg"), its proper symbol ("°C"), and the decimals worth
// printing.  A count has empty labels.
struct display_unit {
    const char *label;
    const char *symbol;
    int decimals;
};

// The unit the configuration selects for `kind` (its wind_factor,
// temperature_unit, rain_factor and pressure_factor); the station's own
// unit for a factor the configuration cannot select.
display_unit unit_of(quantity kind, const config_record &config);
// `value`, stored in the table's units, converted to the unit_of `kind`.
double to_display(quantity kind, double value, const config_record &config);
// The same for a value that may be NULL.
std::optional<double> to_display(quantity kind, std::optional<double> value,
                                 const config_record &config);
// The whole row in the configured units (key columns unchanged).
row display_row(const row &stored, const config_record &config);
// `value` rounded to `decimals` places, half away from zero; never -0.
double rounded(double value, int decimals);
// `stored` in the unit_of `kind`, rounded to the decimals it is shown with.
double shown_value(quantity kind, double stored, const config_record &config);

// ---------------------------------------------------------------------------
// Writing (the logger, and `nimbulog-ctl archive import`)

// Rows that wait for the database: a day of minutes.
inline constexpr std::size_t QUEUE_ROWS = 1440;
// Rejections that wait for the database, and the characters kept of a rule.
inline constexpr std::size_t QUEUE_REJECTIONS = 256;
inline constexpr std::size_t REJECTION_RULE_CHARS = 47;
// Longest wait for a database that another connection is writing.
inline constexpr int BUSY_TIMEOUT_MS = 200;

// Stores rows in the archive without ever stopping its caller.  A row that
// cannot be stored (the database cannot be opened or created, is busy for
// longer than BUSY_TIMEOUT_MS, the disk is full) waits in a fixed queue of
// QUEUE_ROWS and is stored by the next call that can; when the queue is
// full the oldest waiting row makes room.  A failure is reported on
// standard error once when it starts and once when it ends.  No call
// throws or ends the process, and storing allocates nothing beyond what
// SQLite allocates itself.
class writer {
  public:
    // Nothing is opened yet: the database is opened (and created with its
    // table when missing) by the first call that needs it.  `program`
    // starts each message.
    explicit writer(std::string path, std::string program = "nimbulog");
    ~writer();
    writer(const writer &) = delete;
    writer &operator=(const writer &) = delete;

    // Queues `r`, then stores every waiting row it can, oldest first, in
    // one transaction.  Returns the number of rows stored by this call.
    std::size_t store(const row &r);
    // Queues `r` only; the next store or flush stores it with the rest.
    void add(const row &r);
    // Queues a rejection of `quantity` (a value column's name, a literal)
    // with its rule (cut to REJECTION_RULE_CHARS); it is stored with the
    // next rows, in the same transaction.  Up to QUEUE_REJECTIONS wait, the
    // oldest making room.
    void add_rejection(unix_time time, const char *quantity, double value, const char *rule);
    // Stores the waiting rows, if any, as store does.
    std::size_t flush();
    // Time of the newest row in the archive, opening it when needed; empty
    // when the archive has no row or cannot be read.
    std::optional<unix_time> newest();

    std::size_t waiting() const { return count_; }
    // Rows lost to a full queue since the writer was made.
    std::size_t lost() const { return lost_total_; }
    // Rows passed over because they were not newer than the newest row (a
    // host clock set back).  The first of a run of them is reported on
    // standard error, and the end of the run, with its count, when a row is
    // stored again.
    std::size_t passed_over() const { return passed_over_; }
    // Whether the last attempt failed.
    bool failing() const { return failing_; }
    const std::string &path() const { return path_; }

  private:
    bool open();
    void close();
    bool insert_waiting(std::size_t &stored);
    bool remember_failure(bool in_transaction);
    void push(const row &r);
    bool keep_log_files();
    bool migrate();
    bool insert_rejections();
    void report_failure(const char *reason);
    void report_recovery(std::size_t stored);
    void report_passed_over(const row &r, bool passed);

    std::string path_;
    std::string program_;
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *insert_ = nullptr;
    sqlite3_stmt *newest_ = nullptr;
    sqlite3_stmt *insert_rejection_ = nullptr;
    std::unique_ptr<row[]> queue_;
    struct queued_rejection {
        unix_time time;
        const char *quantity;
        double value;
        std::array<char, REJECTION_RULE_CHARS + 1> rule;
    };
    std::unique_ptr<queued_rejection[]> rejections_;
    std::size_t first_rejection_ = 0;
    std::size_t rejection_count_ = 0;
    std::unique_ptr<bool[]> outcome_;  // of each waiting row: passed over
    std::size_t first_ = 0;
    std::size_t count_ = 0;
    std::size_t lost_total_ = 0;
    std::size_t lost_in_failure_ = 0;
    std::size_t passed_over_ = 0;
    std::size_t passed_in_run_ = 0;  // since the last row stored
    bool failing_ = false;
    int failure_code_ = 0;
    std::array<char, 256> failure_{};
};

// ---------------------------------------------------------------------------
// Reading (every other program)

// Inclusive bounds for "from the start" and "to the end".
inline constexpr unix_time EARLIEST = INT64_MIN;
inline constexpr unix_time LATEST = INT64_MAX;

// The archive opened read-only (SQLITE_OPEN_READONLY).  Reading works while
// the logger writes.  Every read throws archive::error when SQLite fails
// (a damaged file, an I/O error).
class reader {
  public:
    // Opens `path`.  Throws archive::error when the file does not exist
    // ("archive PATH: no such file"), is not an SQLite database, or has no
    // archive table.
    explicit reader(const std::string &path);
    ~reader();
    reader(const reader &) = delete;
    reader &operator=(const reader &) = delete;

    const std::string &path() const { return path_; }

    // The newest and the oldest row; empty when the archive has none.
    std::optional<row> newest();
    std::optional<row> oldest();
    // Up to `limit` rows newer than `time`, oldest first: the next batch
    // after the last row a consumer has handled.
    std::vector<row> after(unix_time time, std::size_t limit);
    // Every row with from <= dateTime <= to, oldest first, handed to
    // `visit` one by one without holding them all.
    void for_each(unix_time from, unix_time to, const std::function<void(const row &)> &visit);
    // The same rows as a vector; for ranges known to be small.
    std::vector<row> range(unix_time from, unix_time to);
    // Number of rows with from <= dateTime <= to.
    std::int64_t count(unix_time from = EARLIEST, unix_time to = LATEST);
    // The rejections with from <= dateTime <= to, oldest first; none for an
    // archive that has no qc table yet.
    std::vector<rejection> rejections(unix_time from = EARLIEST, unix_time to = LATEST);
    // The number of rejections of each quantity, by name.
    std::vector<std::pair<std::string, std::int64_t>> rejection_counts();
    // The sum of column `c` over the rows with from <= dateTime <= to;
    // empty when none of them holds a value there.
    std::optional<double> sum(const column &c, unix_time from, unix_time to);
    // SQLite's data version of this connection: it changes whenever another
    // connection commits to the archive.
    std::int64_t data_version();

  private:
    void prepare_statements();
    bool has_qc_table();
    sqlite3_stmt *prepare(const std::string &sql);
    void release();
    std::optional<row> first_row(sqlite3_stmt *statement);
    [[noreturn]] void fail(const char *what);

    std::string path_;
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *newest_ = nullptr;
    sqlite3_stmt *oldest_ = nullptr;
    sqlite3_stmt *after_ = nullptr;
    sqlite3_stmt *range_ = nullptr;
    sqlite3_stmt *count_ = nullptr;
    sqlite3_stmt *version_ = nullptr;
};

// How often a follower looks for new rows when nothing wakes it.  A row
// committed by the logger is seen at once where the system can watch the
// archive's files (inotify), and otherwise within this time plus the time
// of one query (well under 1 s).
inline constexpr int FOLLOW_POLL_MS = 250;

// Follows an archive as the logger adds rows: each call returns the rows
// newer than the last one it returned.  It watches the archive and its
// write-ahead log for writes and looks, when woken or every FOLLOW_POLL_MS
// (through the platform's time seam), at SQLite's data version, reading
// only when another connection has committed.
class follower {
  public:
    // Starts after `time`: the first call returns the rows newer than it.
    // The newest row's time follows new rows only; the time of the last row
    // a consumer handled catches up first.
    follower(reader &source, unix_time time);
    ~follower();
    follower(const follower &) = delete;
    follower &operator=(const follower &) = delete;

    // Up to `limit` rows newer than the last returned, oldest first.  When
    // none is there yet it waits up to `timeout_ms` for one; returns an
    // empty vector when none came.  Throws archive::error as reader does.
    std::vector<row> next(int timeout_ms, std::size_t limit = 1000);
    // Time of the last row returned (or the starting time).
    unix_time last() const { return last_; }
    // Whether writes to the archive wake it (false: it polls only).
    bool watching() const { return watch_ >= 0; }

  private:
    // Waits up to `ms` for a write to the archive or its log.
    void wait(int ms);

    reader &source_;
    unix_time last_;
    std::optional<std::int64_t> version_;
    int watch_ = -1;
    std::string file_name_;
};

}  // namespace archive
