// Aggregates per bucket: straight from the rows, or from the hourly and
// quarter-hourly summaries kept in memory for long spans.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>

#include "timekeeping/timekeeping.h"
#include "web/web_internal.h"

namespace web::detail {

namespace {

constexpr std::size_t column_count = archive::value_columns.size();
// Rows read per query while the summary catches up.
constexpr std::size_t catch_up_batch = 10000;

// Bucket widths below a day, in seconds; longer buckets are whole days.
constexpr std::array<unix_time, 11> short_widths{60,   120,  300,   600,   900,  1800,
                                                 3600, 7200, 10800, 21600, 43200};

constexpr std::size_t direction_columns() {
    std::size_t n = 0;
    for (const archive::column &c : archive::value_columns)
        if (c.kind == archive::quantity::wind_direction) ++n;
    return n;
}
// A period keeps one direction vector; the table has one direction.
static_assert(direction_columns() == 1);

std::size_t index_of(const archive::column *c) {
    return static_cast<std::size_t>(c - archive::value_columns.data());
}

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

unix_time floor_to(unix_time t, unix_time width) { return floor_div(t, width) * width; }

// Adds `r` to the period of `width` that holds it: the last one of
// `periods`, or a new one after it.
template <class Periods>
void add_to(Periods &periods, unix_time width, const archive::row &r) {
    const unix_time start = floor_to(r.date_time, width);
    if (periods.empty() || periods.back().start != start) periods.push_back({start});
    summary::period &p = periods.back();
    for (std::size_t i = 0; i < column_count; ++i) {
        const archive::column &c = archive::value_columns[i];
        const std::optional<double> &value = r.*c.member;
        if (!value) continue;
        p.columns[i].add(*value, r.interval);
        if (c.kind == archive::quantity::wind_direction) {
            p.east += std::sin(radians(*value));
            p.north += std::cos(radians(*value));
        }
    }
}

// Folds the periods that start in [first, end) into `plan`'s buckets.
template <class Periods>
void fold(const Periods &periods, std::vector<accumulator> &out, const bucket_plan &plan,
          unix_time first, unix_time end, const std::vector<const archive::column *> &columns) {
    const std::size_t n = columns.size();
    auto p = std::lower_bound(periods.begin(), periods.end(), first,
                              [](const summary::period &x, unix_time t) { return x.start < t; });
    for (; p != periods.end() && p->start < end; ++p) {
        const std::ptrdiff_t index = plan.bucket_of(p->start);
        if (index < 0) continue;
        const auto bucket = static_cast<std::size_t>(index);
        for (std::size_t j = 0; j < n; ++j) {
            const summary::stat &s = p->columns[index_of(columns[j])];
            if (s.count == 0) continue;
            accumulator part;
            part.count = s.count;
            part.sum = s.sum;
            part.min = s.min;
            part.max = s.max;
            part.min_time = part.max_time = p->start;
            part.interval = s.interval;
            if (columns[j]->kind == archive::quantity::wind_direction) {
                part.east = p->east;
                part.north = p->north;
            }
            out[bucket * n + j].merge(part);
        }
    }
}

// Whether every bucket of `plan` is made of whole periods of `width`.
bool whole(const bucket_plan &plan, unix_time width) {
    const auto on_edge = [width](unix_time t) { return floor_to(t, width) == t; };
    return plan.width % width == 0 && on_edge(plan.start) &&
           std::all_of(plan.edges.begin(), plan.edges.end(), on_edge);
}

}  // namespace

void summary::stat::add(double value, int minutes) {
    min = count == 0 ? value : std::min(min, value);
    max = count == 0 ? value : std::max(max, value);
    sum += value;
    interval = std::max(interval, minutes);
    ++count;
}

// ---------------------------------------------------------------------------

void accumulator::add(const archive::column &c, double value, unix_time time) {
    climate::stat::add(value, time);
    if (c.kind == archive::quantity::wind_direction) {
        east += std::sin(radians(value));
        north += std::cos(radians(value));
    }
}

// `other` covers later rows than this one, so on equal extremes the
// earlier time stays.
void accumulator::merge(const accumulator &other) {
    if (other.count == 0) return;
    if (count == 0 || other.min < min) {
        min = other.min;
        min_time = other.min_time;
    }
    if (count == 0 || other.max > max) {
        max = other.max;
        max_time = other.max_time;
    }
    sum += other.sum;
    count += other.count;
    east += other.east;
    north += other.north;
    interval = std::max(interval, other.interval);
}

// ---------------------------------------------------------------------------

namespace {

std::size_t buckets_needed(unix_time from, unix_time to, unix_time width, unix_time shift,
                           unix_time &start) {
    start = floor_div(from + shift, width) * width - shift;
    return static_cast<std::size_t>(floor_div(to - start, width) + 1);
}

// Buckets of `days` local days each over [from, to]: the first starts at the
// local midnight of a day a whole number of such buckets after the epoch's
// day, as fixed widths are aligned.
bucket_plan day_buckets(unix_time from, unix_time to, unix_time days) {
    using namespace std::chrono;
    const timekeeping::civil_time first = timekeeping::local_civil(from);
    const sys_days day_of_from =
        year_month_day(year(first.year), month(static_cast<unsigned>(first.month)),
                       day(static_cast<unsigned>(first.day)));
    const unix_time number = day_of_from.time_since_epoch().count();
    sys_days edge_day{std::chrono::days(floor_div(number, days) * days)};
    bucket_plan plan{0, days * SECONDS_PER_DAY, 0};
    for (;;) {
        const year_month_day d(edge_day);
        const unix_time edge =
            timekeeping::local_day({static_cast<int>(d.year()),
                                    static_cast<int>(static_cast<unsigned>(d.month())),
                                    static_cast<int>(static_cast<unsigned>(d.day()))})
                .first;
        plan.edges.push_back(edge);
        if (edge > to) break;
        edge_day += std::chrono::days(days);
    }
    plan.start = plan.edges.front();
    plan.count = plan.edges.size() - 1;
    return plan;
}

}  // namespace

unix_time bucket_plan::bucket_start(std::size_t bucket) const {
    return edges.empty() ? start + static_cast<unix_time>(bucket) * width : edges[bucket];
}

std::ptrdiff_t bucket_plan::bucket_of(unix_time t) const {
    if (edges.empty()) {
        const unix_time b = floor_div(t - start, width);
        return b < 0 || b >= static_cast<unix_time>(count) ? -1 : static_cast<std::ptrdiff_t>(b);
    }
    const auto after = std::upper_bound(edges.begin(), edges.end(), t);
    if (after == edges.begin() || after == edges.end()) return -1;
    return after - edges.begin() - 1;
}

bucket_plan plan_buckets(unix_time from, unix_time to, std::size_t points) {
    // Buckets of an hour or more start at the local hour (of the offset at
    // `from`), buckets of days at local midnights.
    const unix_time shift = floor_div(utc_offset(from), SECONDS_PER_HOUR) * SECONDS_PER_HOUR;
    unix_time start = 0;
    for (unix_time width : short_widths) {
        const std::size_t count = buckets_needed(from, to, width, shift, start);
        if (count <= points) return {start, width, count};
    }
    const auto span = static_cast<std::size_t>(to - from + 1);
    const std::size_t per_bucket = (span + points - 1) / points;
    // Days of 25 hours may fit where 24-hour ones would not: the search
    // starts a day short.
    auto days = std::max<unix_time>(1, static_cast<unix_time>(per_bucket / SECONDS_PER_DAY));
    for (;; ++days) {
        bucket_plan plan = day_buckets(from, to, days);
        if (plan.count <= points) return plan;
    }
}

// ---------------------------------------------------------------------------

void aggregate_rows(archive::reader &source, const bucket_plan &plan, unix_time from, unix_time to,
                    const std::vector<const archive::column *> &columns,
                    std::vector<accumulator> &out) {
    const std::size_t n = columns.size();
    source.for_each(from, to, [&](const archive::row &r) {
        const std::ptrdiff_t bucket = plan.bucket_of(r.date_time);
        if (bucket < 0) return;
        accumulator *slot = &out[static_cast<std::size_t>(bucket) * n];
        for (std::size_t j = 0; j < n; ++j)
            if (const std::optional<double> &v = r.*columns[j]->member) {
                slot[j].add(*columns[j], *v, r.date_time);
                slot[j].interval = std::max(slot[j].interval, r.interval);
            }
    });
}

summary::summary() {
    // The quarters from the reach to the newest row, and one more for a
    // row that arrives while they are read.
    constexpr auto room = static_cast<std::size_t>(quarter_reach / SECONDS_PER_QUARTER + 2);
    quarters_.resize(room);
    quarters_.clear();
}

std::size_t summary::hours() const {
    std::lock_guard guard(mutex_);
    return hours_.size();
}

std::size_t summary::quarters() const {
    std::lock_guard guard(mutex_);
    return quarters_.size();
}

unix_time summary::quarters_from() const {
    std::lock_guard guard(mutex_);
    return quarters_from_;
}

std::pair<unix_time, unix_time> summary::span() const {
    std::lock_guard guard(mutex_);
    return {oldest_.value_or(archive::EARLIEST), newest_};
}

void summary::add_row(const archive::row &r) {
    add_to(hours_, SECONDS_PER_HOUR, r);
    if (r.date_time >= quarters_from_) add_to(quarters_, SECONDS_PER_QUARTER, r);
    days_.add(r);
}

void summary::catch_up(archive::reader &source) {
    std::lock_guard guard(mutex_);
    const std::optional<archive::row> oldest = source.oldest();
    const std::optional<archive::row> newest = source.newest();
    const bool replaced =
        !oldest || (oldest_ && *oldest_ != oldest->date_time) || newest->date_time < newest_;
    if (replaced) {
        hours_.clear();
        quarters_.clear();
        quarters_from_ = archive::EARLIEST;
        days_.clear();
        oldest_.reset();
        newest_ = archive::EARLIEST;
    }
    if (!oldest) return;
    oldest_ = oldest->date_time;
    // The quarter-hours before the reach are dropped, and rows before it
    // not added: every row from quarters_from_ on stays in them.
    quarters_from_ =
        std::max(quarters_from_, floor_to(newest->date_time - quarter_reach, SECONDS_PER_QUARTER));
    quarters_.erase(quarters_.begin(),
                    std::find_if(quarters_.begin(), quarters_.end(),
                                 [this](const period &p) { return p.start >= quarters_from_; }));
    for (;;) {
        const std::vector<archive::row> rows = source.after(newest_, catch_up_batch);
        for (const archive::row &r : rows) add_row(r);
        if (!rows.empty()) newest_ = rows.back().date_time;
        if (rows.size() < catch_up_batch) return;
    }
}

std::vector<accumulator> summary::aggregate(archive::reader &source, const bucket_plan &plan,
                                            unix_time from, unix_time to,
                                            const std::vector<const archive::column *> &columns) {
    std::vector<accumulator> out(plan.count * columns.size());
    const bool in_hours = whole(plan, SECONDS_PER_HOUR);
    if (!in_hours && !whole(plan, SECONDS_PER_QUARTER)) {
        aggregate_rows(source, plan, from, to, columns, out);
        return out;
    }
    // The periods wholly inside [from, to] (and for quarter-hours, within
    // their reach) come from the summary; the rows before and after them
    // are read.
    const unix_time width = in_hours ? SECONDS_PER_HOUR : SECONDS_PER_QUARTER;
    unix_time first = floor_to(from + width - 1, width);
    const unix_time end = floor_to(to + 1, width);
    {
        std::lock_guard guard(mutex_);
        if (!in_hours) first = std::max(first, quarters_from_);
        if (first < end) {
            if (in_hours)
                fold(hours_, out, plan, first, end, columns);
            else
                fold(quarters_, out, plan, first, end, columns);
        }
    }
    if (first >= end) {
        aggregate_rows(source, plan, from, to, columns, out);
        return out;
    }
    if (from < first) aggregate_rows(source, plan, from, first - 1, columns, out);
    if (end <= to) aggregate_rows(source, plan, end, to, columns, out);
    return out;
}

}  // namespace web::detail
