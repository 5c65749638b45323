// Per-day summaries of the archive's rows.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "climate/climate.h"
#include "climate/climate_internal.h"

namespace climate {

namespace {

// Folds the archive's rows into one summary per local day as they arrive, so that a period can
// later be answered from days instead of rows. day_book::add opens a day when a row reaches the
// end of the last one, then updates that day's column stats, wind vectors and rain hours. Rows
// must come in time order: the times kept on ties, the running rain hour and the binary search in
// between() all rest on it. A day without rows has no entry.
constexpr std::size_t column_count = archive::value_columns.size();

constexpr std::size_t index_named(const char *name) {
    for (std::size_t i = 0; i < column_count; ++i)
        if (std::string_view(archive::value_columns[i].name) == name) return i;
    return column_count;
}

constexpr std::size_t rain_index = index_named("rain");
constexpr std::size_t speed_index = index_named("windSpeed");
constexpr std::size_t gust_index = index_named("windGust");
static_assert(rain_index < column_count && speed_index < column_count && gust_index < column_count);

double radians(double degrees) { return degrees * std::numbers::pi / 180.0; }

// The clock hour that holds `t` (the host's zones keep whole hours).
unix_time hour_of(unix_time t) {
    // Division truncates toward zero, so a time before 1970 needs one hour less: t = -1 gives h =
    // 0 with remainder -1, hence -3600 and not 0.
    const unix_time h = t / timekeeping::SECONDS_PER_HOUR;
    return (t % timekeeping::SECONDS_PER_HOUR < 0 ? h - 1 : h) * timekeeping::SECONDS_PER_HOUR;
}

day new_day(unix_time t) {
    day d;
    d.bounds = timekeeping::local_day_of(t);
    const timekeeping::civil_time c = timekeeping::local_civil(d.bounds.first);
    d.date = {c.year, c.month, c.day, 0, 0, 0};
    return d;
}

}  // namespace

void stat::add(double value, unix_time time) {
    // min and max start at 0, so the first value must set both; otherwise a day of 5 to 9 degrees
    // would keep a low of 0.
    if (count == 0 || value < min) {
        min = value;
        min_time = time;
    }
    if (count == 0 || value > max) {
        max = value;
        max_time = time;
    }
    sum += value;
    ++count;
}

std::optional<double> stat::mean() const {
    if (count == 0) return std::nullopt;
    return sum / count;
}

bool day::complete() const {
    return static_cast<double>(covered) >=
           COMPLETE_SHARE * static_cast<double>(bounds.end - bounds.first);
}

const stat *day::column(const char *name) const {
    const archive::column *c = archive::find_column(name);
    return c ? &columns[static_cast<std::size_t>(c - archive::value_columns.data())] : nullptr;
}

void day_book::add(const archive::row &r) {
    if (r.date_time <= newest_) return;
    newest_ = r.date_time;
    if (days_.empty() || r.date_time >= days_.back().bounds.end)
        days_.push_back(new_day(r.date_time));
    day &d = days_.back();
    ++d.rows;
    // Overlapping intervals, or one reaching back before midnight, cannot push the cover past the
    // day's length.
    d.covered = std::min(d.bounds.end - d.bounds.first,
                         d.covered + static_cast<unix_time>(r.interval) * 60);
    for (std::size_t i = 0; i < column_count; ++i) {
        const std::optional<double> &value = r.*archive::value_columns[i].member;
        if (!value) continue;
        // Asked before add() raises max; afterwards no value would exceed it and the directions
        // would never be set.
        const bool highest = d.columns[i].count == 0 || *value > d.columns[i].max;
        d.columns[i].add(*value, r.date_time);
        if (highest && i == speed_index) d.speed_direction = r.wind_dir;
        if (highest && i == gust_index) d.gust_direction = r.wind_dir;
    }
    // A calm row's direction is left out; a row without a speed still counts.
    if (r.wind_dir && r.wind_speed.value_or(1) > 0) {
        d.east += std::sin(radians(*r.wind_dir));
        d.north += std::cos(radians(*r.wind_dir));
    }
    if (r.rain) {
        const unix_time hour = hour_of(r.date_time);
        // The loop above has already counted this row, so a count of 1 is the day's first rain
        // value. Rain of 0.4 at 10:10 and 0.6 at 10:50 sums to 1.0; 0.3 at 11:05 restarts the sum,
        // and 10:00 stays the wettest hour.
        if (d.columns[rain_index].count > 1 && hour != d.hour_start) d.hour_rain = 0;
        d.hour_start = hour;
        d.hour_rain += *r.rain;
        // The open hour counts as it stands, so the day is always whole.
        if (!d.wettest_hour || d.hour_rain > *d.wettest_hour) {
            d.wettest_hour = d.hour_rain;
            d.wettest_hour_start = d.hour_start;
        }
    }
}

void day_book::clear() {
    days_.clear();
    newest_ = archive::EARLIEST;
}

std::span<const day> day_book::between(unix_time first, unix_time end) const {
    // The span points into days_, so use it before the next add() or clear().
    const auto from =
        std::lower_bound(days_.begin(), days_.end(), first,
                         [](const day &d, unix_time t) { return d.bounds.first < t; });
    const auto to = std::lower_bound(from, days_.end(), end,
                                     [](const day &d, unix_time t) { return d.bounds.first < t; });
    return {from, to};
}

day_book read_days(archive::reader &source, unix_time from, unix_time to) {
    day_book book;
    source.for_each(from, to, [&](const archive::row &r) { book.add(r); });
    return book;
}

// ---------------------------------------------------------------------------

std::optional<double> mean_direction(double east, double north, std::uint32_t count) {
    if (count == 0 || std::hypot(east, north) < 1e-9 * count) return std::nullopt;
    // East comes first so that angles run clockwise from north: east -1, north 0 gives -90,
    // returned as 270.
    const double degrees = std::atan2(east, north) * 180.0 / std::numbers::pi;
    return degrees < 0 ? degrees + 360.0 : degrees;
}

}  // namespace climate
