// Records: highs and lows with their times, the wettest hour and day and
// the longest dry run, for today, yesterday, this month, this year and all
// time.
#include <cmath>
#include <cstdio>

#include "climate/climate.h"
#include "climate/climate_internal.h"

namespace climate {

namespace {

using archive::quantity;

// Finds each record by scanning the day summaries of a period, then writes the results as JSON or
// as text. periods_at turns the current time into five ranges, day_book::between picks the days of
// each, find_record reduces those days to at most one result, and found_json or found_text formats
// it. Both outputs walk the records through for_each_record, so they share one order and one
// choice of columns. The kind of a record decides which fields of a day are read and how the
// result is shown. Nothing is cached: each call scans the days again.
enum class record_kind {
    highest,
    lowest,
    highest_with_direction,
    wettest_hour,
    wettest_day,
    dry_run
};

// One record: its key, its label, the column it is taken from (a record
// whose column the table lacks is left out), and what it is.
struct record_entry {
    const char *key;
    const char *label;
    const char *column;
    record_kind kind;
};

// The order here is the order of the output. The array size must follow the list: with too few
// entries the rest would hold null pointers, which the column lookup would then receive.
constexpr std::array<record_entry, 22> record_entries{{
    {"outTemp_high", "Highest outdoor temperature", "outTemp", record_kind::highest},
    {"outTemp_low", "Lowest outdoor temperature", "outTemp", record_kind::lowest},
    {"inTemp_high", "Highest indoor temperature", "inTemp", record_kind::highest},
    {"inTemp_low", "Lowest indoor temperature", "inTemp", record_kind::lowest},
    {"dewpoint_high", "Highest dew point", "dewpoint", record_kind::highest},
    {"dewpoint_low", "Lowest dew point", "dewpoint", record_kind::lowest},
    {"windchill_high", "Highest wind chill", "windchill", record_kind::highest},
    {"windchill_low", "Lowest wind chill", "windchill", record_kind::lowest},
    {"heatindex_high", "Highest heat index", "heatindex", record_kind::highest},
    {"heatindex_low", "Lowest heat index", "heatindex", record_kind::lowest},
    {"appTemp_high", "Highest apparent temperature", "appTemp", record_kind::highest},
    {"appTemp_low", "Lowest apparent temperature", "appTemp", record_kind::lowest},
    {"outHumidity_high", "Highest outdoor humidity", "outHumidity", record_kind::highest},
    {"outHumidity_low", "Lowest outdoor humidity", "outHumidity", record_kind::lowest},
    {"inHumidity_high", "Highest indoor humidity", "inHumidity", record_kind::highest},
    {"inHumidity_low", "Lowest indoor humidity", "inHumidity", record_kind::lowest},
    {"barometer_high", "Highest relative pressure", "barometer", record_kind::highest},
    {"barometer_low", "Lowest relative pressure", "barometer", record_kind::lowest},
    {"windSpeed_high", "Highest wind speed", "windSpeed", record_kind::highest_with_direction},
    {"windGust_high", "Highest gust", "windGust", record_kind::highest_with_direction},
    {"rain_hour", "Most rain in an hour", "rain", record_kind::wettest_hour},
    {"rain_day", "Most rain in a day", "rain", record_kind::wettest_day},
}};
// The dry run comes last, from the rain column too.
constexpr record_entry dry_run_entry{"dry_run", "Longest run of dry days", "rain",
                                     record_kind::dry_run};

struct period {
    // Also the member name under which records_json stores this period's result in each record, so
    // it must not equal "key", "label", "column" or "unit".
    const char *key;
    const char *label;
    // Half-open: a day belongs to the period when its start is at or after first and before end.
    timekeeping::span bounds;
};

std::array<period, 5> periods_at(unix_time now) {
    const timekeeping::span today = timekeeping::local_day_of(now);
    const timekeeping::civil_time c = timekeeping::local_civil(now);
    return {{
        {"today", "Today", today},
        {"yesterday", "Yesterday", timekeeping::local_day_of(today.first - 1)},
        {"month", "This month", timekeeping::local_month(c.year, c.month)},
        {"year", "This year", timekeeping::local_year(c.year)},
        {"all", "All time", {archive::EARLIEST, today.end}},
    }};
}

// What a record found: a value with its time (and direction), or for the
// dry run a number of days from one day to another.
struct found {
    // In the table's units, except for the dry run, where it is a count of days.
    double value = 0;
    // For the wettest day and the dry run this is the start of a day, for the wettest hour the
    // start of that hour, otherwise the time of the row.
    unix_time time = 0;
    std::optional<double> direction;
    unix_time last_day = 0;  // dry run: the start of its last day
};

std::optional<found> find_record(const record_entry &e, std::span<const day> days) {
    std::optional<found> best;
    // The result is used without a null check, so the column must exist. for_each_record filters
    // the table's entries; the dry run skips that filter, but its rain column is asserted at build
    // time in days.cpp.
    const archive::column *c = archive::find_column(e.column);
    const auto index = static_cast<std::size_t>(c - archive::value_columns.data());
    // The comparison is strict and the days run oldest first, so of equal values the earliest is
    // kept, as in stat::add. The first candidate is taken whatever its value, which lets a high
    // below zero stand.
    auto keep = [&](double value, unix_time time, std::optional<double> direction, bool lower) {
        if (!best || (lower ? value < best->value : value > best->value))
            best = found{value, time, direction, 0};
    };
    std::uint32_t run = 0;
    unix_time run_start = 0, previous_end = 0;
    for (const day &d : days) {
        const stat &s = d.columns[index];
        if (e.kind == record_kind::dry_run) {
            // The small tolerance keeps a sum that should be 0.2 but falls just short through
            // floating-point rounding from passing as dry. A day without rain values is not dry
            // either: it ends the run.
            const bool dry = s.count > 0 && s.sum < RAIN_DAY_MM[0] - 1e-9;
            if (!dry) {
                run = 0;
                continue;
            }
            // Days without rows are absent from the span, so neighbours in it need not be
            // neighbours in the calendar. With dry days on the 1st to 3rd, nothing for the 4th and
            // a dry 5th, the run reaches 3 and the 5th starts again at 1.
            if (run == 0 || d.bounds.first != previous_end) {
                run = 0;
                run_start = d.bounds.first;
            }
            ++run;
            previous_end = d.bounds.end;
            // Checked on every dry day, so a run still open at the end of the period counts. An
            // equally long later run does not replace the first.
            if (!best || run > best->value)
                best = found{double(run), run_start, {}, d.bounds.first};
            continue;
        }
        // Without values, min and max are still their initial 0, which would pass for a reading.
        if (s.count == 0) continue;
        switch (e.kind) {
            case record_kind::highest:
                keep(s.max, s.max_time, std::nullopt, false);
                break;
            case record_kind::lowest:
                keep(s.min, s.min_time, std::nullopt, true);
                break;
            case record_kind::highest_with_direction:
                // The string_view makes this a comparison of text; two plain pointers would
                // compare addresses.
                keep(
                    s.max, s.max_time,
                    e.column == std::string_view("windGust") ? d.gust_direction : d.speed_direction,
                    false);
                break;
            case record_kind::wettest_hour:
                if (d.wettest_hour)
                    keep(*d.wettest_hour, d.wettest_hour_start, std::nullopt, false);
                break;
            case record_kind::wettest_day:
                // A period with rain values but no rain yields 0, dated to its first such day,
                // rather than no record.
                keep(s.sum, d.bounds.first, std::nullopt, false);
                break;
            case record_kind::dry_run:
                break;
        }
    }
    return best;
}

// Dereferences the lookup directly, so it may only be called for a column the table has.
quantity kind_of(const record_entry &e) { return archive::find_column(e.column)->kind; }

template <class Visit>
void for_each_record(Visit visit) {
    for (const record_entry &e : record_entries)
        if (archive::find_column(e.column)) visit(e);
    visit(dry_run_entry);
}

json found_json(const display &show, const record_entry &e, const std::optional<found> &f) {
    if (!f) return nullptr;
    // Handled before the unit conversion below, which would treat the number of days as
    // millimetres of rain.
    if (e.kind == record_kind::dry_run)
        return {{"value", static_cast<int>(f->value)},
                {"from", timekeeping::format_local_date(f->time)},
                {"to", timekeeping::format_local_date(f->last_day)}};
    json out = {{"value", show.number(kind_of(e), f->value)}, {"time", time_json(f->time)}};
    // The direction member is present even when unknown, as null. The compass point is taken from
    // the unrounded angle: 11.2 and 11.3 both show 11 degrees, but as N and NNE.
    if (e.kind == record_kind::highest_with_direction)
        out["direction"] = f->direction ? json{{"degrees", std::round(*f->direction)},
                                               {"compass", compass(*f->direction)}}
                                        : json(nullptr);
    return out;
}

std::string found_text(const display &show, const record_entry &e, const std::optional<found> &f) {
    if (!f) return "---";
    if (e.kind == record_kind::dry_run) {
        const int days = static_cast<int>(f->value);
        // Both endings are seven characters long, so the dates line up for runs of equally many
        // digits.
        return std::to_string(days) + (days == 1 ? " day   " : " days  ") +
               timekeeping::format_local_date(f->time) + " to " +
               timekeeping::format_local_date(f->last_day);
    }
    // A day's record names the day, the others their minute.
    const std::string when = e.kind == record_kind::wettest_day
                                 ? timekeeping::format_local_date(f->time)
                                 : timekeeping::format_local_minute(f->time);
    char line[128];
    std::snprintf(line, sizeof line, "%s %-5s %s", show.text(kind_of(e), f->value, 8).c_str(),
                  archive::unit_of(kind_of(e), show.config()).label, when.c_str());
    std::string out = line;
    if (e.kind == record_kind::highest_with_direction && f->direction)
        out += std::string("  ") + compass(*f->direction);
    return out;
}

}  // namespace

json records_json(const day_book &book, unix_time now, const config_record &config) {
    const display show(config);
    const std::array<period, 5> periods = periods_at(now);
    json period_list = json::array();
    for (const period &p : periods) {
        // "from" is the first day that has rows, or null without any, so all time does not report
        // its artificial lower bound. "to" is the last calendar day of the period, with or without
        // rows; its end is exclusive, hence the second taken off.
        const std::span<const day> days = book.between(p.bounds.first, p.bounds.end);
        period_list.push_back({{"key", p.key},
                               {"label", p.label},
                               {"from", days.empty() ? json(nullptr)
                                                     : json(timekeeping::format_local_date(
                                                           days.front().bounds.first))},
                               {"to", timekeeping::format_local_date(p.bounds.end - 1)}});
    }
    json records = json::array();
    for_each_record([&](const record_entry &e) {
        json unit;
        // The dry run is read from the rain column but counts days, so it must not take the rain
        // unit.
        if (e.kind == record_kind::dry_run) {
            unit = {{"label", "days"}, {"symbol", "days"}, {"decimals", 0}};
        } else {
            const archive::display_unit u = archive::unit_of(kind_of(e), config);
            unit = {{"label", u.label}, {"symbol", u.symbol}, {"decimals", u.decimals}};
        }
        json entry = {{"key", e.key}, {"label", e.label}, {"column", e.column}, {"unit", unit}};
        for (const period &p : periods)
            entry[p.key] =
                found_json(show, e, find_record(e, book.between(p.bounds.first, p.bounds.end)));
        records.push_back(entry);
    });
    return {{"at", timekeeping::format_local(now, true)},
            {"station", station_json(config)},
            {"periods", period_list},
            {"records", records}};
}

std::string records_text(const day_book &book, unix_time now, const config_record &config) {
    const display show(config);
    std::string out =
        "RECORDS AT " + timekeeping::format_local_minute(now) + "\n\n" + station_heading(config);
    // Grouped by period and then by record, the reverse of the JSON, so the days of a period are
    // looked up once for all its records.
    for (const period &p : periods_at(now)) {
        const std::span<const day> days = book.between(p.bounds.first, p.bounds.end);
        out += std::string("\n") + p.label + "\n";
        for_each_record([&](const record_entry &e) {
            char line[192];
            std::snprintf(line, sizeof line, "  %-30s %s\n", e.label,
                          found_text(show, e, find_record(e, days)).c_str());
            out += line;
        });
    }
    return out;
}

}  // namespace climate
