// The API's answers: the newest row, series per bucket, a day's aggregates
// and the Prometheus metrics.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

#include "linux2300/platform_time.h"
#include "nimbulog/version.h"
#include "web/web_internal.h"

namespace web::detail {

namespace {

// Decimals of every JSON value, more than any unit is shown with, so that
// means and converted values keep what the page may still round: the
// displayed precision is the page's to apply.
constexpr int json_decimals = 4;
// The barometer change is taken against the row nearest three hours
// before the newest, when one is within this many seconds of that time.
constexpr unix_time pressure_change_span = 3 * SECONDS_PER_HOUR;
constexpr unix_time pressure_change_slack = 15 * 60;

using archive::quantity;

json number(double value, int decimals) { return archive::rounded(value, decimals); }

// `stored`, in the table's units, as a JSON number in the display unit.
json shown(const site &s, quantity kind, std::optional<double> stored) {
    // The test is for presence, not for zero: a stored 0.0 (no rain, 0 °C) is converted and sent
    // as a number, and only a missing value becomes JSON null.
    if (!stored) return nullptr;
    return number(archive::to_display(kind, *stored, s.config), json_decimals);
}

json unit_json(const site &s, quantity kind) {
    const archive::display_unit unit = archive::unit_of(kind, s.config);
    return {{"label", unit.label}, {"symbol", unit.symbol}, {"decimals", unit.decimals}};
}

// The columns whose rows add up to something: the rain fallen in each
// interval, the wind samples taken.  (The rain counter and every reading
// do not.)
constexpr std::array<std::string_view, 2> summed_columns{"rain", "windSamples"};

// Decides whether an answer carries a "sum" beside min, mean and max. It goes by column name, not
// by quantity, because two columns of one quantity can differ: rain adds up, the rain counter does
// not.
bool summable(const archive::column &c) {
    return std::find(summed_columns.begin(), summed_columns.end(), c.name) != summed_columns.end();
}

// The mean direction of unit vectors, or nothing when they cancel out.
std::optional<double> mean_direction(const accumulator &a) {
    // Opposite directions leave only rounding noise in the sums: 0 and 180 degrees give north 0
    // and east about 1e-16, below 2e-9 for two samples. Without this test atan2 would turn that
    // noise into an arbitrary direction. The limit grows with the count, as the sums do.
    if (std::hypot(a.east, a.north) < 1e-9 * a.count) return std::nullopt;
    // East goes first, so that the angle runs clockwise from north as on a compass. atan2 answers
    // from -180 to 180, hence the shift on the next line: east -1, north 0 gives -90, returned as
    // 270. Plain averaging would make 180 of 350 and 10, where the vectors give north.
    const double degrees = std::atan2(a.east, a.north) * 180.0 / std::numbers::pi;
    return degrees < 0 ? degrees + 360.0 : degrees;
}

// The count is tested before anything else: it is the divisor below, and an empty accumulator
// would pass the cancelling test of mean_direction (0 < 0 is false) and come out as due north.
std::optional<double> mean_of(const archive::column &c, const accumulator &a) {
    if (a.count == 0) return std::nullopt;
    if (c.kind == quantity::wind_direction) return mean_direction(a);
    return a.sum / a.count;
}

// Keeps the minimum, maximum or sum of an accumulator that took no values from being shown as if
// it were a reading. Callers pass count > 0 as `has`.
std::optional<double> present(bool has, double value) {
    return has ? std::optional(value) : std::nullopt;
}

std::optional<std::string> compass(std::optional<double> degrees) {
    if (!degrees) return std::nullopt;
    return compass_name(*degrees);
}

// Both branches are made json explicitly, since the conditional operator needs one common type and
// nullptr has to end up as JSON null.
template <class T>
json maybe(const std::optional<T> &value) {
    return value ? json(*value) : json(nullptr);
}

// Rain fallen from..to, in mm; nothing when no row there has a value.
std::optional<double> rain_between(archive::reader &r, unix_time from, unix_time to) {
    // Stays empty until the first row that has a rain value, so that "no data" (null) and "no
    // rain" (0) remain distinct. Rows without a value are skipped, not counted as dry.
    std::optional<double> total;
    r.for_each(from, to, [&](const archive::row &row) {
        if (row.rain) total = total.value_or(0) + *row.rain;
    });
    return total;
}

// Barometer change to the newest row from about three hours before it.
std::optional<double> barometer_change(archive::reader &r, const archive::row &newest) {
    if (!newest.barometer) return std::nullopt;
    // For a newest row at 12:00 the target is 09:00, and rows from 08:45 to 09:15 are considered.
    const unix_time target = newest.date_time - pressure_change_span;
    std::optional<archive::row> best;
    r.for_each(target - pressure_change_slack, target + pressure_change_slack,
               [&](const archive::row &row) {
                   // The comparison is strict, so of two rows equally far from the target the one
                   // visited first is kept. Rows without a barometer value are passed over even if
                   // they are nearer.
                   if (row.barometer && (!best || std::llabs(row.date_time - target) <
                                                      std::llabs(best->date_time - target)))
                       best = row;
               });
    if (!best) return std::nullopt;
    return *newest.barometer - *best->barometer;
}

// Each value column gets its key even when the archive has no row or the row lacks the reading;
// the value is then null, so the set of keys does not vary between answers.
json current_values(const site &s, const std::optional<archive::row> &newest) {
    json values = json::object();
    for (const archive::column &c : archive::value_columns)
        values[c.name] = newest ? shown(s, c.kind, (*newest).*c.member) : json(nullptr);
    return values;
}

json all_units(const site &s) {
    json units = json::object();
    for (const archive::column &c : archive::value_columns) units[c.name] = unit_json(s, c.kind);
    return units;
}

}  // namespace

site::site(const config_record &cfg, const std::string &program)
    : config(cfg), archive(cfg.archive_database, program) {}

// Walks the whole list instead of stopping at the first match, because a repeated name is refused
// with status 400 rather than settled by picking one of the two values.
parameter query::get(const char *name) const {
    parameter found;
    for (const auto &[key, value] : values) {
        if (key != name) continue;
        if (found) throw http_error(400, std::string(name) + " is given twice");
        found = value;
    }
    return found;
}

// Refuses a request with any name outside the list, so that a misspelt parameter gives a 400 and
// not an answer computed from defaults. The handlers call it before they read any parameter; one
// they add must be added to their list too.
void query::allow(std::initializer_list<const char *> names) const {
    for (const auto &entry : values) {
        bool known = false;
        for (const char *name : names) known = known || entry.first == name;
        if (!known) throw http_error(400, "unknown parameter '" + entry.first + "'");
    }
}

json error_json(int status, const std::string &reason) {
    return {{"error", reason}, {"status", status}};
}

// ---------------------------------------------------------------------------
// /api/current

namespace {

// A newest row is stale once it is older than twice its own interval, and
// at least STALE_SECONDS: rows caught up from the station's ring come a
// quarter of an hour apart.
unix_time stale_seconds(const std::optional<archive::row> &newest) {
    // The interval is in minutes: 15 gives 2 * 15 * 60 = 1800 seconds. With no row this is 0 and
    // the result is STALE_SECONDS, though current_json then reports stale anyway.
    const unix_time twice = newest ? 2 * static_cast<unix_time>(newest->interval) * 60 : 0;
    return std::max<unix_time>(STALE_SECONDS, twice);
}

}  // namespace

json current_json(site &s) {
    // The clock is read once, so that "now", "today", the age, the staleness and today's rain all
    // refer to the same moment.
    const unix_time now = platform::wall_clock();
    return s.archive.with_reader([&](archive::reader &r) {
        const std::optional<archive::row> newest = r.newest();
        json out = {{"now", iso_time(now)}, {"today", local_date(now)}};
        out["time"] = newest ? json(iso_time(newest->date_time)) : json(nullptr);
        out["age_seconds"] = newest ? json(now - newest->date_time) : json(nullptr);
        const unix_time stale_after = stale_seconds(newest);
        // An age exactly equal to the limit still counts as fresh. No row at all counts as stale.
        out["stale"] = !newest || now - newest->date_time > stale_after;
        out["stale_after_seconds"] = stale_after;
        out["interval"] = newest ? json(newest->interval) : json(nullptr);
        out["values"] = current_values(s, newest);
        out["feels_like"] =
            shown(s, quantity::temperature, newest ? archive::feels_like(*newest) : std::nullopt);
        out["compass"] = maybe(compass(newest ? newest->wind_dir : std::nullopt));
        // All four stay empty, and so become null, when there is no newest row.
        std::optional<double> change, hour, day, today;
        if (newest) {
            const unix_time t = newest->date_time;
            change = barometer_change(r, *newest);
            // The windows of one hour and 24 hours end at the newest row, not at the clock, so
            // they keep their figures while no new rows arrive. The + 1 leaves out a row exactly
            // one span earlier: for t = 7200 the hour starts at 3601, and a row at 3600 belongs to
            // the hour before.
            hour = rain_between(r, t - SECONDS_PER_HOUR + 1, t);
            day = rain_between(r, t - SECONDS_PER_DAY + 1, t);
            // Today's rain does follow the clock, from the start of the current local day. If the
            // newest row is from yesterday there is nothing to add up, and the answer is null
            // rather than 0.
            today = rain_between(r, day_of(now).first, now);
        }
        // A difference goes through the same conversion as a pressure, which holds because
        // pressure units differ by a factor only, with no offset.
        out["barometer_change_3h"] = shown(s, quantity::pressure, change);
        out["rain_1h"] = shown(s, quantity::rain, hour);
        out["rain_today"] = shown(s, quantity::rain, today);
        out["rain_24h"] = shown(s, quantity::rain, day);
        out["units"] = all_units(s);
        // The "upload" key is left out altogether when upload_json has nothing to tell, unlike the
        // readings, which appear as null.
        if (json uploads = upload_json(s.config, r, now); !uploads.empty()) out["upload"] = uploads;
        return out;
    });
}

// ---------------------------------------------------------------------------
// /api/series

namespace {

// The accumulators lie in one flat vector, bucket after bucket, with n columns in each: with n =
// 3, column 1 of bucket 2 is at 2 * 3 + 1 = 7. series_json uses this to drop a bucket in which
// none of the requested columns has a value.
bool any_value(const std::vector<accumulator> &acc, std::size_t bucket, std::size_t n) {
    for (std::size_t j = 0; j < n; ++j)
        if (acc[bucket * n + j].count > 0) return true;
    return false;
}

// Builds one column's arrays over the buckets that were kept, the same list for each column, so
// that index i here matches index i of "time" and "interval". A kept bucket where this column has
// no value gets nulls instead of being skipped, which would shift the later entries.
json series_of(const site &s, const archive::column &c, const std::vector<accumulator> &acc,
               const std::vector<std::size_t> &buckets, std::size_t j, std::size_t n) {
    json mins = json::array(), means = json::array(), maxes = json::array(), sums = json::array();
    for (std::size_t b : buckets) {
        const accumulator &a = acc[b * n + j];
        mins.push_back(shown(s, c.kind, present(a.count > 0, a.min)));
        means.push_back(shown(s, c.kind, mean_of(c, a)));
        maxes.push_back(shown(s, c.kind, present(a.count > 0, a.max)));
        sums.push_back(shown(s, c.kind, present(a.count > 0, a.sum)));
    }
    json out = {{"unit", unit_json(s, c.kind)}, {"min", mins}, {"mean", means}, {"max", maxes}};
    if (summable(c)) out["sum"] = sums;
    return out;
}

}  // namespace

json series_json(site &s, const query &q) {
    q.allow({"fields", "from", "to", "points"});
    std::vector<const archive::column *> columns;
    if (const parameter fields = q.get("fields")) {
        columns = parse_fields(*fields);
    } else {
        for (const archive::column &c : archive::value_columns) columns.push_back(&c);
    }
    const parameter to_text = q.get("to"), from_text = q.get("from"), points = q.get("points");
    // A missing "to" means now, and a missing "from" means one day before "to", not before now:
    // "to" alone asks for the 24 hours that end there. Equal times pass the check below; only a
    // reversed range is refused, before any buckets are planned.
    const unix_time to = to_text ? parse_time(*to_text, "to") : platform::wall_clock();
    const unix_time from = from_text ? parse_time(*from_text, "from") : to - SECONDS_PER_DAY;
    if (from > to) throw http_error(400, "from is after to");
    const auto most = static_cast<std::size_t>(
        points ? parse_integer(*points, 1, MAX_POINTS, "points") : DEFAULT_POINTS);
    const bucket_plan plan = plan_buckets(from, to, most);

    const std::vector<accumulator> acc = s.archive.with_reader([&](archive::reader &r) {
        // The summary has to take in the rows written since the last request before it is asked to
        // aggregate, or the newest ones would be absent from the chart.
        s.hours.catch_up(r);
        return s.hours.aggregate(r, plan, from, to, columns);
    });
    const std::size_t n = columns.size();
    std::vector<std::size_t> buckets;
    json times = json::array(), intervals = json::array();
    // Buckets without values are left out of the answer, so "points" counts those kept and can be
    // smaller than plan.count. `buckets` remembers their original numbers, which series_of needs
    // to find their accumulators.
    for (std::size_t b = 0; b < plan.count; ++b) {
        if (!any_value(acc, b, n)) continue;
        buckets.push_back(b);
        times.push_back(iso_time(plan.bucket_start(b)));
        // The longest interval of the bucket's rows, so that a chart tells
        // rows missing from rows far apart (the station's ring's quarter
        // hours).
        int interval = 0;
        for (std::size_t j = 0; j < n; ++j) interval = std::max(interval, acc[b * n + j].interval);
        intervals.push_back(interval);
    }
    json series = json::object();
    for (std::size_t j = 0; j < n; ++j)
        series[columns[j]->name] = series_of(s, *columns[j], acc, buckets, j, n);
    return {{"from", iso_time(from)},   {"to", iso_time(to)}, {"bucket_seconds", plan.width},
            {"points", buckets.size()}, {"time", times},      {"interval", intervals},
            {"series", series}};
}

namespace {

// Answers kept, and the longest they are kept for (rows written into the
// past, which the summary does not see, are shown after this long).
constexpr std::size_t cached_answers = 32;
// An entry aged 59 seconds is still used and one aged 60 is not. This applies only to questions
// that give both ends of the range; the others are kept for the second they were asked in.
constexpr unix_time cache_seconds = 60;

}  // namespace

// Answers from the cache when it can, and otherwise computes through series_json and stores the
// result. The cache mutex is not held during the computation, so a slow question does not hold up
// the others; two requests may then compute the same answer, and the later one replaces the entry
// of the earlier.
encoded_text series_text(site &s, const query &q, bool take_gzip) {
    std::string question;
    // The key is the parameters in the order given, so the same parameters in another order are
    // cached separately.
    for (const auto &[key, value] : q.values) question += key + '=' + value + '&';
    // With either end left out the range may depend on the clock, so such an answer is reused only
    // within the second it was made in.
    const bool ends_now = !q.get("to") || !q.get("from");
    const unix_time now = platform::wall_clock();
    // The summary is brought up to date before its span is read: a new row then changes the span,
    // which makes the older entries unfit. This also means that the archive is read even when the
    // answer comes from the cache.
    s.archive.with_reader([&](archive::reader &r) { s.hours.catch_up(r); });
    const std::pair<unix_time, unix_time> rows = s.hours.span();
    const auto fresh = [&](const cached_series &c) {
        return c.question == question && c.rows == rows &&
               (ends_now ? c.asked_at == now : now - c.asked_at < cache_seconds);
    };
    {
        std::lock_guard guard(s.cache_mutex);
        for (cached_series &c : s.cache) {
            if (!fresh(c)) continue;
            if (!gzip_worth(take_gzip, c.text.size())) return {c.text};
            // The compressed form is made when a client first wants it and kept with the entry, so
            // later requests do not compress again. The mutex is held meanwhile, as the entry is
            // changed in place.
            if (c.gzipped.empty()) c.gzipped = gzip(c.text);
            return {c.gzipped, true};
        }
    }
    std::string text = json_text(series_json(s, q));
    std::string gzipped = gzip_worth(take_gzip, text.size()) ? gzip(text) : std::string();
    std::lock_guard guard(s.cache_mutex);
    // Clears out the entry for this same question, those made for another span of rows and those
    // too old, so a question has at most one entry. Only if 32 still remain is the front one, the
    // earliest stored, dropped to make room.
    std::erase_if(s.cache, [&](const cached_series &c) {
        return c.question == question || c.rows != rows || now - c.asked_at >= cache_seconds;
    });
    if (s.cache.size() >= cached_answers) s.cache.erase(s.cache.begin());
    // The span stored is the one read before the computation. If rows arrived in between, the text
    // may already hold them, but the next request sees a different span and computes anew.
    s.cache.push_back({question, rows, now, text, gzipped});
    if (gzipped.empty()) return {std::move(text)};
    return {std::move(gzipped), true};
}

// Compact output on one line. Text that is not valid UTF-8 gets replacement characters; with the
// library's default handler dump would throw instead, and the request would have no answer.
std::string json_text(const json &value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------
// /api/day

namespace {

// A column without values that day keeps its entry, with count 0 and null for the figures and
// their times.
json day_value(const site &s, const archive::column &c, const accumulator &a) {
    const bool has = a.count > 0;
    json out = {{"unit", unit_json(s, c.kind)},
                {"count", a.count},
                {"min", shown(s, c.kind, present(has, a.min))},
                {"min_time", has ? json(iso_time(a.min_time)) : json(nullptr)},
                {"max", shown(s, c.kind, present(has, a.max))},
                {"max_time", has ? json(iso_time(a.max_time)) : json(nullptr)},
                {"mean", shown(s, c.kind, mean_of(c, a))}};
    if (summable(c)) out["sum"] = shown(s, c.kind, present(has, a.sum));
    return out;
}

}  // namespace

json day_json(site &s, const query &q) {
    q.allow({"date"});
    const parameter date = q.get("date");
    const local_day day = date ? parse_date(*date) : day_of(platform::wall_clock());
    std::vector<const archive::column *> columns;
    for (const archive::column &c : archive::value_columns) columns.push_back(&c);
    // One bucket covers the whole day. The last second belongs to the day, hence the + 1: 0 to
    // 86399 is 86400 seconds wide. The width is taken from the day's own ends because a local day
    // can have 23 or 25 hours when the clocks change.
    const bucket_plan whole_day{day.first, day.last - day.first + 1, 1, {}};
    std::vector<accumulator> acc(columns.size());
    const std::int64_t rows = s.archive.with_reader([&](archive::reader &r) {
        aggregate_rows(r, whole_day, day.first, day.last, columns, acc);
        return r.count(day.first, day.last);
    });
    const std::string name = local_date(day.first);
    // Rows are counted apart from values: a day whose rows hold no readings is still answered,
    // with nulls, and only a day without rows gives 404.
    if (rows == 0) throw http_error(404, "no rows on " + name);
    json values = json::object();
    for (std::size_t j = 0; j < columns.size(); ++j)
        values[columns[j]->name] = day_value(s, *columns[j], acc[j]);
    return {{"date", name},
            {"from", iso_time(day.first)},
            {"to", iso_time(day.last)},
            {"rows", rows},
            {"values", values}};
}

// ---------------------------------------------------------------------------
// /metrics

namespace {

// One gauge family per quantity, converted from the table's own units to
// Prometheus' base units (pascals, metres, a ratio for humidity).  The rain
// counter is a counter family of its own.
struct family {
    quantity kind;
    const char *name;
    const char *help;
    // base value = table value * times / by (division keeps 6265.9 mm
    // 6.2659 m)
    double times;
    // Examples: humidity 45 becomes 45 * 1 / 100 = 0.45, pressure 1013 becomes 101300, and a rain
    // rate of 36 becomes 36 / 3600000 = 0.00001 metres per second.
    double by;
    const char *type = "gauge";
};

constexpr double seconds_per_hour = 3600;

// The last entry doubles as the fallback of family_of for a quantity not listed, so a new family
// belongs before it.
constexpr std::array<family, 9> families{{
    {quantity::temperature, "nimbulog_temperature_celsius", "Temperature in degrees Celsius.", 1,
     1},
    {quantity::humidity, "nimbulog_humidity_ratio", "Relative humidity, 0 to 1.", 1, 100},
    {quantity::pressure, "nimbulog_pressure_pascals", "Air pressure in pascals.", 100, 1},
    {quantity::wind_speed, "nimbulog_wind_speed_meters_per_second",
     "Wind speed in metres per second.", 1, 1},
    {quantity::wind_direction, "nimbulog_wind_direction_degrees",
     "Wind direction in degrees from north.", 1, 1},
    {quantity::rain, "nimbulog_rain_meters", "Rain of the newest row's interval, in metres.", 1,
     1000},
    {quantity::rain_rate, "nimbulog_rain_rate_meters_per_second", "Rain rate in metres per second.",
     1, 1000 * seconds_per_hour},
    {quantity::count, "nimbulog_wind_samples", "Wind samples behind the average speed.", 1, 1},
    {quantity::height, "nimbulog_cloudbase_meters", "Cloud base above the station in metres.", 1,
     1},
}};

// The station's rain counter only grows (until the station's counter is
// reset), so it is a counter.
constexpr family rain_counter{quantity::rain,
                              "nimbulog_rain_meters_total",
                              "Rain counted by the station, in metres.",
                              1,
                              1000,
                              "counter"};
constexpr std::string_view rain_counter_column = "rainTotal";

// The counter is picked out by column name first, since its family carries the same quantity as
// plain rain and a search by quantity would never reach it. The result must stay a reference to
// these constants: latest_values compares addresses to tell the families apart.
const family &family_of(const archive::column &c) {
    if (c.name == rain_counter_column) return rain_counter;
    for (const family &f : families)
        if (f.kind == c.kind) return f;
    return families.back();
}

// to_chars gives the shortest text that reads back as the same double, with a point whatever the
// locale. That takes at most 24 characters, so 32 suffice. It writes no terminating zero, so the
// string's end comes from result.ptr.
std::string format(double value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// The help text is written as it is, so it must not contain a line break or a backslash, which the
// Prometheus text format wants escaped.
void describe(std::string &out, const char *name, const char *help, const char *type = "gauge") {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// Goes family by family rather than column by column, because the text format wants all samples of
// a metric together under a single header. The header is written with the first value found, so a
// family without readings leaves no trace.
void latest_values(std::string &out, const archive::row &newest) {
    const auto write_family = [&](const family &f) {
        bool any = false;
        for (const archive::column &c : archive::value_columns) {
            const std::optional<double> &value = newest.*c.member;
            if (&family_of(c) != &f || !value) continue;
            if (!any) describe(out, f.name, f.help, f.type);
            any = true;
            out += std::string(f.name) + "{column=\"" + c.name + "\"} " +
                   format(*value * f.times / f.by) + "\n";
        }
    };
    for (const family &f : families) write_family(f);
    write_family(rain_counter);
}

}  // namespace

// The readings the logger's checks refused, by quantity, since the archive
// began.
void rejection_counts(std::string &out,
                      const std::vector<std::pair<std::string, std::int64_t>> &counts) {
    // Without counts there would be a header with no samples under it.
    if (counts.empty()) return;
    const char *name = "nimbulog_qc_rejections_total";
    out += std::string("# HELP ") + name +
           " Readings refused by the logger's quality checks.\n# TYPE " + name + " counter\n";
    for (const auto &[quantity, count] : counts)
        out +=
            std::string(name) + "{quantity=\"" + quantity + "\"} " + std::to_string(count) + "\n";
}

// An archive that cannot be read does not fail the scrape: the answer then has nimbulog_archive_up
// 0 and the build information, which lets a monitor tell this from a web server that is down. An
// archive that is readable but has no rows reports 1 and stops before the figures of the newest
// row.
std::string metrics_text(site &s) {
    std::string out;
    std::optional<archive::row> newest;
    std::vector<std::pair<std::string, std::int64_t>> refused;
    bool up = true;
    try {
        newest = s.archive.with_reader([&](archive::reader &r) {
            refused = r.rejection_counts();
            return r.newest();
        });
    } catch (const unavailable &) {
        up = false;
    }
    describe(out, "nimbulog_build_info", "The release of nimbulog-web, as a label.");
    out += std::string("nimbulog_build_info{version=\"") + NIMBULOG_VERSION + "\"} 1\n";
    describe(out, "nimbulog_archive_up", "Whether the archive could be read.");
    out += std::string("nimbulog_archive_up ") + (up ? "1" : "0") + "\n";
    rejection_counts(out, refused);
    if (!newest) return out;
    const unix_time now = platform::wall_clock();
    describe(out, "nimbulog_archive_newest_timestamp_seconds",
             "Time of the newest row, in seconds since the epoch.");
    out += "nimbulog_archive_newest_timestamp_seconds " + std::to_string(newest->date_time) + "\n";
    describe(out, "nimbulog_archive_newest_row_age_seconds",
             "Seconds since the time of the newest row.");
    out +=
        "nimbulog_archive_newest_row_age_seconds " + std::to_string(now - newest->date_time) + "\n";
    latest_values(out, *newest);
    // The archive is borrowed a second time here, so it can be unavailable now although the first
    // read succeeded. Catching that keeps the lines already written; nimbulog_archive_up still
    // tells of the first read.
    try {
        s.archive.with_reader([&](archive::reader &r) {
            upload_metrics(out, s.config, r, now);
            return 0;
        });
    } catch (const unavailable &) {
        // The archive went away since the line above: no upload figures.
    }
    return out;
}

}  // namespace web::detail
