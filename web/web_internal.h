// Internal to the web unit: parameters and times, the archive's readers,
// the hourly summary and the buckets of a series, and the API's answers.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "climate/climate.h"
#include "companion/companion.h"
#include "rw2300/rw2300.h"
#include "web/web.h"

namespace web::detail {

using json = nlohmann::ordered_json;
using archive::unix_time;

inline constexpr unix_time SECONDS_PER_HOUR = 3600;
inline constexpr unix_time SECONDS_PER_DAY = 86400;

// ---------------------------------------------------------------------------
// Answers that are not 200

// A request the API cannot answer: `status` 400 or 404, what() the reason.
class http_error : public std::runtime_error {
  public:
    http_error(int code, const std::string &reason) : std::runtime_error(reason), status(code) {}
    int status;
};

// The archive cannot be read now; what() says why.  Answered with 503.
class unavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Parameters and times (params.cpp)

// A whole decimal integer in [min, max]: digits only, an optional leading
// '-', no blanks.  Throws http_error 400 naming `name` otherwise.
long long parse_integer(std::string_view text, long long min, long long max, const char *name);
// An ISO 8601 time "YYYY-MM-DDTHH:MM[:SS]" followed by "Z", an offset
// "+HH:MM" / "-HH:MM" (a blank stands for '+', as a query's unencoded '+'
// arrives), or nothing for the host's local time.  Throws http_error 400.
unix_time parse_time(std::string_view text, const char *name);
// The local day "YYYY-MM-DD": its first and last second.  Throws
// http_error 400 for anything else or a day that does not exist.
struct local_day {
    unix_time first;
    unix_time last;
};
local_day parse_date(std::string_view text);
// The local day that holds `time`.
local_day day_of(unix_time time);
// Value columns named in a comma-separated list, each once.  Throws
// http_error 400 for an empty list, an unknown name or a repeated one.
std::vector<const archive::column *> parse_fields(std::string_view text);

// "2026-05-01T12:00:00+02:00" in the host's local time ("Z" at offset 0).
std::string iso_time(unix_time time);
// "2026-05-01", the host's local date of `time`.
std::string local_date(unix_time time);
// The host's offset from UTC at `time`, in seconds.
long utc_offset(unix_time time);
// Floor division, for times before the epoch too.
unix_time floor_div(unix_time value, unix_time divisor);

// ---------------------------------------------------------------------------
// Reading the archive (access.cpp)

// Readers of the archive, one per request in progress, opened when first
// needed.  A failure to open or read is reported on standard error once
// when it starts and once when it ends; while it lasts, the archive is
// tried again after a pause that grows from 1 s to 60 s, and requests in
// between are answered at once with `unavailable`.  When the file is
// replaced (another file now has its name), the readers of the old one are
// closed and the new one is read.
class archive_access {
  public:
    archive_access(std::string path, std::string program);
    archive_access(const archive_access &) = delete;
    archive_access &operator=(const archive_access &) = delete;

    // Which file a reader reads: its device and inode.
    struct file_id {
        unsigned long long device = 0;
        unsigned long long inode = 0;
        bool operator==(const file_id &) const = default;
    };

    // A reader lent for one request; it goes back to the pool when the
    // lease ends, unless the request found it broken.
    class lease {
      public:
        lease(archive_access &owner, file_id file, std::unique_ptr<archive::reader> reader);
        lease(lease &&) = default;
        ~lease();
        archive::reader &operator*() const { return *reader_; }
        // Closes the reader instead of giving it back.
        void drop() { reader_.reset(); }

      private:
        archive_access *owner_;
        file_id file_;
        std::unique_ptr<archive::reader> reader_;
    };

    // Calls `work` with a reader.  Throws `unavailable` when the archive
    // cannot be opened or a read fails (the reader is then dropped).
    template <class Work>
    auto with_reader(Work &&work) {
        lease reader = borrow();
        try {
            return work(*reader);
        } catch (const archive::error &e) {
            discard(reader);
            failed(e.what());
            throw unavailable(e.what());
        }
    }

    const std::string &path() const { return path_; }

  private:
    lease borrow();
    void give_back(file_id file, std::unique_ptr<archive::reader> reader);
    void discard(lease &reader);
    void failed(const std::string &reason);
    void recovered();

    std::string path_;
    std::string program_;
    std::mutex mutex_;
    file_id file_;  // the file the idle readers read
    std::vector<std::unique_ptr<archive::reader>> idle_;
    companion::outage outage_;
    std::string failure_;
    unix_time retry_at_ = 0;
};

// ---------------------------------------------------------------------------
// Aggregates (summary.cpp)

// Minimum, maximum, sum and count of one column over some rows (the
// climate unit's stat), and for a direction the sum of its unit vector, in
// the table's units.
struct accumulator : climate::stat {
    double east = 0;
    double north = 0;
    int interval = 0;  // the longest interval of the rows counted, minutes

    void add(const archive::column &c, double value, unix_time time);
    void merge(const accumulator &other);
};

// Buckets [start + i * width, start + (i + 1) * width) for i < count; or,
// for buckets of whole days, [edges[i], edges[i + 1]): local midnights, so a
// day the clocks change holds 23 or 25 hours (`width` is then the nominal
// width, whole days of 24 hours).
struct bucket_plan {
    unix_time start;
    unix_time width;
    std::size_t count;
    std::vector<unix_time> edges{};

    unix_time bucket_start(std::size_t bucket) const;
    // The bucket that holds `t`, or -1 when none does.
    std::ptrdiff_t bucket_of(unix_time t) const;
};

// The narrowest width of 1, 2, 5, 10, 15 or 30 minutes, 1, 2, 3, 6 or 12
// hours or whole days that covers [from, to] in at most `points` buckets,
// aligned to the host's local time (in whole hours) at `from`; buckets of
// days run from local midnight to local midnight.
bucket_plan plan_buckets(unix_time from, unix_time to, std::size_t points);

// Per-hour aggregates of every value column, kept in memory and brought up
// to date from the archive's new rows before each use.  Series of a year
// are summed from 8,760 hours instead of 525,600 rows.  About 630 bytes per
// hour of archive (5.5 MB a year).  Beside them the same per quarter of an
// hour, for the buckets of 15 and 30 minutes of spans of a week (the
// page's 7-day charts: 672 quarters instead of 10,080 rows), kept only for
// the last `quarter_reach` before the newest row: 769 quarters, about
// 0.5 MB however long the archive (a year of them would be 22 MB).
class summary {
  public:
    static constexpr unix_time SECONDS_PER_QUARTER = 900;
    // How far back from the newest row the quarter-hours are kept: the
    // page's 7-day span, and a day more for spans that end before the
    // newest row.
    static constexpr unix_time quarter_reach = 8 * SECONDS_PER_DAY;

    // Takes the quarter-hours' room once, whole, so that their memory is
    // the same from the first day on however far the week has filled.
    summary();

    // Count, sum, minimum and maximum of one column in one period, and the
    // longest interval of the rows that gave it a value.
    struct stat {
        std::uint32_t count = 0;
        int interval = 0;  // minutes
        double sum = 0;
        double min = 0;
        double max = 0;
        void add(double value, int minutes);
    };
    // The hour (or quarter-hour) from `start`, and the sum of the unit
    // vectors of its wind directions (the table's one direction column).
    struct period {
        unix_time start = 0;
        std::array<stat, archive::value_columns.size()> columns{};
        double east = 0;
        double north = 0;
    };

    // Reads the rows that arrived since the last call; starts afresh when
    // the archive was replaced (its oldest row changed or its newest went
    // back).  Throws archive::error as the reader does.
    void catch_up(archive::reader &source);

    // Accumulators of `columns` for each bucket of `plan` over the rows with
    // from <= dateTime <= to: bucket-major, columns.size() per bucket.
    // Whole hours come from the summary when the buckets are whole hours,
    // whole quarter-hours within the quarters' reach when they are whole
    // quarter-hours, everything else from the rows themselves.  Call
    // catch_up first.
    std::vector<accumulator> aggregate(archive::reader &source, const bucket_plan &plan,
                                       unix_time from, unix_time to,
                                       const std::vector<const archive::column *> &columns);

    std::size_t hours() const;
    // The quarter-hours kept, and the first second they cover (every row
    // from then on is in them).
    std::size_t quarters() const;
    unix_time quarters_from() const;
    // The oldest and newest row the summary has read: what its answers
    // stand on.
    std::pair<unix_time, unix_time> span() const;

    // Calls `read` with the per-day summaries (kept beside the hours, from
    // the same rows) while no row is added.  Call catch_up first.
    template <class Read>
    auto with_days(Read read) const {
        std::lock_guard guard(mutex_);
        return read(days_);
    }

  private:
    void add_row(const archive::row &r);

    mutable std::mutex mutex_;
    std::vector<period> hours_;
    std::vector<period> quarters_;  // oldest first, within their room
    unix_time quarters_from_ = archive::EARLIEST;
    climate::day_book days_;
    std::optional<unix_time> oldest_;
    unix_time newest_ = archive::EARLIEST;
};

// Accumulators of `columns` over rows from..to folded into `plan`'s
// buckets (bucket-major), straight from the rows.
void aggregate_rows(archive::reader &source, const bucket_plan &plan, unix_time from, unix_time to,
                    const std::vector<const archive::column *> &columns,
                    std::vector<accumulator> &out);

// ---------------------------------------------------------------------------
// Compression (gzip.cpp)

// Answers shorter than this go out plain: compressing them saves too little.
inline constexpr std::size_t GZIP_FROM_BYTES = 1024;

// Whether an answer of `bytes` goes out compressed to a client that does
// (`take_gzip`) or does not take gzip.
inline bool gzip_worth(bool take_gzip, std::size_t bytes) {
    return take_gzip && bytes >= GZIP_FROM_BYTES;
}

// `data` in the gzip format (RFC 1952): one DEFLATE block of fixed Huffman
// codes, or stored blocks where that would be longer.  Fast rather than
// small: a series' JSON to a little over half its size (gzip -9: a third).
std::string gzip(std::string_view data);

// Whether a request's Accept-Encoding (null when absent) takes gzip: named
// (or as "x-gzip") with a quality above 0, or, when not named, "*" with a
// quality above 0.  A quality that cannot be read refuses (server.cpp).
bool takes_gzip(const char *accept_encoding);

// An answer's body, compressed with gzip or not.
struct encoded_text {
    std::string body;
    bool gzipped = false;
};

// ---------------------------------------------------------------------------
// The API (api.cpp)

// A series' JSON text kept for the same question on the same rows, and its
// gzip form once a client took it.
struct cached_series {
    std::string question;  // the query's parameters
    std::pair<unix_time, unix_time> rows;
    unix_time asked_at;  // and, for a span that ends now, the second it was asked
    std::string text;
    std::string gzipped;
};

// What every answer needs: the units, the archive and its summary.
struct site {
    site(const config_record &config, const std::string &program);

    config_record config;
    archive_access archive;
    summary hours;
    std::mutex cache_mutex;
    std::vector<cached_series> cache;
};

// One query parameter: present or not.
using parameter = std::optional<std::string>;
// A request's query parameters, decoded, in their order.
struct query {
    std::string path;  // the request's path, decoded
    std::vector<std::pair<std::string, std::string>> values;
    // The parameter called `name`; throws http_error 400 when it is given
    // twice.
    parameter get(const char *name) const;
    // Throws http_error 400 for a parameter not among `names`.
    void allow(std::initializer_list<const char *> names) const;
};

json current_json(site &s);
json series_json(site &s, const query &q);
// The JSON text of series_json, from a cache while the archive gained no
// row (and, for a span that ends now, within the same second): many
// browsers asking for the same chart cost one answer.  Compressed (and the
// compressed form kept too) when `take_gzip` and gzip_worth says so.
encoded_text series_text(site &s, const query &q, bool take_gzip = false);
// The JSON text of `value`; bytes of a request that are not UTF-8 (in an
// error's reason) are replaced, not refused.
std::string json_text(const json &value);
json day_json(site &s, const query &q);
// /api/records (records.cpp) and /api/climate with the text reports
// "YYYY-MM.txt" and "YYYY.txt" (climate.cpp).
json records_json(site &s, const query &q);
json climate_json(site &s, const query &q);
std::string report_text(site &s, std::string_view name);
std::string metrics_text(site &s);
// nimbulog-upload's figures per network (uploads.cpp): an object keyed by
// network, empty when nothing has been delivered yet; and their gauges.
json upload_json(const config_record &config, archive::reader &source, unix_time now);
void upload_metrics(std::string &out, const config_record &config, archive::reader &source,
                    unix_time now);
// {"error": reason, "status": status}
json error_json(int status, const std::string &reason);

// ---------------------------------------------------------------------------
// The page's files, built into the program (assets.cpp, generated)

// `versioned` is the name the page uses, with a hash of the file's bytes
// ("app.0123456789ab.js"), or null for the page itself and the gzip forms.
struct asset {
    const char *name;
    const char *versioned;
    const unsigned char *data;
    std::size_t size;
};
// The asset called `name`, or null.
const asset *find_asset(std::string_view name);
// Every asset, the gzip forms ("NAME.gz") included.
std::span<const asset> all_assets();

}  // namespace web::detail
