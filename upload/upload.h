// upload: the archive's rows delivered to the weather networks a station
// owner uses, each row to each network once, with nothing missed.
//
// nimbulog-upload follows the archive read-only and sends each new row to
// every network whose account is set.  How far each network has been
// delivered (the time of its last delivered row), and its last error, live
// in a small SQLite database of the program's own (UPLOAD_DATABASE, by
// default "upload.sdb" beside the archive), so the archive keeps its single
// writer.  A row is recorded as delivered only after the network's answer
// has been judged a success; a stop between the two sends that row again.
//
// Every network is one entry of `networks`: its endpoint setting, its
// account, the fields with their units and formats, the shortest spacing of
// the rows it is sent, how far back a missed row may still be sent, and how
// its answer tells a success.  A new network is a new entry.
//
// The figures (`read_status`) are read by nimbulog-ctl, nimbulog-web and
// nimbulog-mqtt from the same database, opened read-only.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "rw2300/rw2300.h"

namespace upload {

inline constexpr const char *PROGRAM = "nimbulog-upload";
// The delivery database's name beside the archive when UPLOAD_DATABASE is
// empty.
inline constexpr const char *DEFAULT_DATABASE_NAME = "upload.sdb";

using unix_time = archive::unix_time;

// A failure to open or use the delivery database; what() names the file.
class error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// The networks

// What a field of a request is taken from: a column of the row, or the rain
// summed over a span up to the row.
enum class source {
    out_temp,
    out_humidity,
    dewpoint,
    wind_speed,
    wind_gust,
    wind_dir,
    rain_hour,   // the hour up to the row
    rain_today,  // since the local midnight before the row
    barometer,
    in_temp,
    in_humidity,
};

// The unit a network takes, from the archive's own (degrees Celsius, m/s,
// mm, hPa, percent, degrees).
enum class unit { same, fahrenheit, miles_per_hour, inches, inches_of_mercury, pascals };

// One field of a request: its parameter name, where the value comes from,
// its unit and its decimals.  A value the row does not hold (NULL) leaves
// the field out.
struct field {
    const char *name;
    source from;
    unit to;
    int decimals;
};

// How a network is reached: an HTTP(S) GET of its endpoint, or an APRS-IS
// report to the configured servers.
enum class transport { http, aprs };

// How the row's time is written: "2026-03-01 12:34:00" in UTC, or seconds
// since 1970.
enum class time_format { utc_date_time, unix_seconds };

// One part of a network's account: the parameter it is sent as (none: it
// is added to the endpoint's path), its setting, and its value.  A secret
// is masked wherever a request or an answer is shown.
struct credential {
    const char *parameter;
    const char *setting;
    std::string (*value)(const config_record &);
    bool secret;
    // Whether it must be set for the network to be on (not one with a
    // default, as Windy's station number).
    bool required = true;
};

struct network {
    const char *name;   // "wu": in the database, the metrics and the commands
    const char *title;  // "Weather Underground": in messages
    transport how;
    const char *endpoint_setting;  // empty for APRS-IS (APRS_SERVER)
    std::string (*endpoint)(const config_record &);
    // The account; a network is on when every required part is set (and
    // not left at a built-in placeholder).
    std::span<const credential> account;
    const char *fixed_query;  // parameters every request carries, or ""
    const char *time_parameter;
    time_format time;
    std::span<const field> fields;
    bool software_type;  // "softwaretype" with the version
    // The least time between the rows a network is sent: a network that
    // takes a reading every few minutes gets every few minutes' row.
    int min_interval_seconds;
    // The setting of how many hours back a missed row is still sent, or
    // null for a network that ignores the row's time (only the newest row
    // is ever sent to it, at most one every min_interval_seconds).
    const char *backfill_setting;
    int config_record::*backfill_hours;
    // A success is an HTTP 2xx answer whose body begins with this text (any
    // body when null).
    const char *success_text;
    // A refused account: HTTP 401 or 403, or a body holding one of these.
    std::span<const char *const> refusal_texts;
};

// Every network, in the order they are shown.
extern const std::array<network, 5> networks;

// The network called `name`, or null.
const network *find_network(const std::string &name);

// Whether the configuration turns `net` on (its account is set).
bool configured(const network &net, const config_record &config);

// What is wrong with `net`'s settings, for a warning at start: an account
// only partly set (so the network stays off), or an endpoint that is not
// HTTPS (its secrets would cross the network in clear).  Empty when
// nothing is.
std::string settings_problem(const network &net, const config_record &config);

// How far back a missed row is still sent to `net`, in seconds; 0 when only
// new rows are.
unix_time backfill_seconds(const network &net, const config_record &config);

// Where the delivery database is: UPLOAD_DATABASE, or upload.sdb in the
// archive's directory.
std::string database_path(const config_record &config);

// ---------------------------------------------------------------------------
// Requests

// A row with the rain sums that requests need, in the archive's units.
struct observation {
    archive::row row;
    std::optional<double> rain_hour;   // mm in the hour up to the row
    std::optional<double> rain_today;  // mm since the local midnight before it
    std::optional<double> rain_day;    // mm in the 24 hours up to it
};

// `r` with its rain sums read from `source`.
observation observation_of(archive::reader &source, const archive::row &r);

// What is sent: the URL of a GET (HTTP) or the report line (APRS-IS), and
// the same with every secret masked, for showing.
struct request {
    std::string text;
    std::string shown;
};

// The request of `net` for `obs`.
request request_for(const network &net, const config_record &config, const observation &obs);

// `text` with every secret of `net`'s account (as set and as URL-encoded)
// replaced by "****", and controls shown as "?".
std::string masked(const network &net, const config_record &config, std::string text);

// ---------------------------------------------------------------------------
// Answers

// What came back of one exchange: the HTTP status and body, or a transport
// failure (connect, TLS, time-out) in `failure`.
struct answer {
    long status = 0;
    std::string body;
    std::string failure;
};

enum class verdict { delivered, refused, failed };

verdict judge(const network &net, const answer &a);

// The network's own words for an answer that is not a success: the
// failure, or the status and the body's first line, cut short and masked.
std::string answer_words(const network &net, const config_record &config, const answer &a);

// The limits of one HTTP exchange: 10 s to connect and 30 s in all.
struct exchange_limits {
    long connect_ms = 10000;
    long total_ms = 30000;
};

// ---------------------------------------------------------------------------
// The delivery database

// A network's record.
struct delivery {
    std::optional<unix_time> delivered;     // the last delivered row's time
    std::optional<unix_time> delivered_at;  // when it was delivered
    std::string last_error;                 // masked
    std::optional<unix_time> last_error_at;
};

// The delivery database, in WAL mode so its readers never wait for the
// service.  Every method throws upload::error when SQLite fails.
class delivery_db {
  public:
    // Opens `path`; a writer creates it and its table when missing.  A
    // reader of a file that is not there throws.
    delivery_db(const std::string &path, bool read_only);
    ~delivery_db();
    delivery_db(const delivery_db &) = delete;
    delivery_db &operator=(const delivery_db &) = delete;

    delivery get(const char *network);
    void delivered(const char *network, unix_time row, unix_time at);
    void failed(const char *network, const std::string &words, unix_time at);

  private:
    void exec(const char *sql);
    // Runs the INSERT ... ON CONFLICT `sql` with ?1 the network, ?3 `at`
    // and ?2 what `bind` binds.
    void upsert(const char *sql, const char *network, unix_time at,
                const std::function<void(struct sqlite3_stmt *)> &bind);
    [[noreturn]] void fail(const char *what);

    std::string path_;
    struct sqlite3 *db_ = nullptr;
};

// One network's figures.
struct network_status {
    const network *net;
    delivery record;
    // Rows still to send: those after the last delivered row within the
    // backfill window; for a network sent only the newest row, or one that
    // nothing was delivered to yet (it starts with the newest row), 1 when
    // that row is newer than the last delivered one.
    std::int64_t pending = 0;
};

// The figures of every configured network as of `now`.  Empty when the
// delivery database does not exist yet.  Throws upload::error or
// archive::error when a database cannot be read.
std::vector<network_status> read_status(const config_record &config, archive::reader &source,
                                        unix_time now);

// ---------------------------------------------------------------------------
// The service

struct options {
    bool once = false;     // send what is pending, then end
    bool dry_run = false;  // print each request instead of sending it
    exchange_limits limits;
};

// The least pause between two requests to one network, and the pauses
// after a failure: from 30 s doubling to 30 minutes, an hour after a
// refused account.
inline constexpr int REQUEST_SPACING_MS = 1000;
inline constexpr int FIRST_RETRY_SECONDS = 30;
inline constexpr int LONGEST_RETRY_SECONDS = 30 * 60;
inline constexpr int REFUSED_RETRY_SECONDS = 60 * 60;
// A network sent only the newest row gets none older than this.
inline constexpr unix_time NEWEST_ONLY_MAX_AGE_SECONDS = 15 * 60;

// The delivery of every configured network, one step at a time.  A
// network with no record in the database yet starts with the newest row.
class service {
  public:
    // Opens the delivery database (creating it) and, when it can, the
    // archive.  Throws upload::error when the database cannot be opened.
    service(const config_record &config, const options &opts);
    ~service();
    service(const service &) = delete;
    service &operator=(const service &) = delete;

    // Sends one request to every network that is due now.  Returns the
    // milliseconds until the next network is due (at most 1 s).
    int turn();
    // Waits up to `ms` for the next turn; less when the archive gains a row
    // while a network waits for one, so a new row goes out at once (the
    // archive's log is watched where it can be; else the wait is whole).
    void wait(int ms);
    // With `once`: whether every network has ended (nothing pending, or
    // its attempt failed).
    bool finished();
    // With `once`: whether everything was delivered.
    bool all_delivered() const;

  private:
    struct state;
    std::unique_ptr<state> state_;
};

// The CWOP report's minute in each five: 1 to 4 after a five-minute
// boundary, from the station identity's last digit, so stations spread
// their reports and none lands on :00, :05, ...
int aprs_minute_offset(const config_record &config);

// Runs until `stop` (or, with `once`, until everything was sent or failed).
// Returns the exit status: 0 stopped, or with `once` everything delivered;
// 1 otherwise.
int run(const config_record &config, const options &opts, const std::atomic<bool> &stop);

}  // namespace upload
