// Monthly and yearly climate summaries: each day (or month) and the
// period's totals and means, as JSON and as fixed-width text.
#include <algorithm>
#include <cstdio>

#include "climate/climate.h"
#include "climate/climate_internal.h"

namespace climate {

namespace {

using archive::quantity;

// Indexed with month minus one. The yearly tables add one space to a name to fill their
// four-character first column, so names must stay three letters long.
constexpr std::array<const char *, 12> month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The result of column() is dereferenced unchecked here and in the two helpers below, so the names
// must match columns that a day has.
const stat &temperature(const day &d) { return *d.column("outTemp"); }
const stat &speed(const day &d) { return *d.column("windSpeed"); }
const stat &gust(const day &d) { return *d.column("windGust"); }

// A count of zero means max and max_time hold no reading, so callers get an empty optional instead
// of a number that looks real.
std::optional<extreme> high_of(const stat &s) {
    if (s.count == 0) return std::nullopt;
    return extreme{s.max, s.max_time};
}

std::optional<extreme> low_of(const stat &s) {
    if (s.count == 0) return std::nullopt;
    return extreme{s.min, s.min_time};
}

// The comparison is strict, so on a tie the first one offered stays: 21.0 on the 3rd is not
// replaced by 21.0 on the 9th. An empty candidate changes nothing.
void keep_higher(std::optional<extreme> &kept, std::optional<extreme> candidate) {
    if (candidate && (!kept || candidate->value > kept->value)) kept = candidate;
}

void keep_lower(std::optional<extreme> &kept, std::optional<extreme> candidate) {
    if (candidate && (!kept || candidate->value < kept->value)) kept = candidate;
}

// The total stays empty until a first value arrives, which keeps "no data" apart from a true zero.
// Adding nothing, then 2.5, then nothing, then 1.0 gives 3.5.
void add_to(std::optional<double> &total, std::optional<double> value) {
    if (value) total = total.value_or(0) + *value;
}

std::string two_digits(int value) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", value);
    return text;
}

// "14:20" in local time.
std::string clock_text(std::optional<extreme> e) {
    // Five characters, as wide as a real time, so the column keeps its shape.
    if (!e) return "  ---";
    const timekeeping::civil_time c = timekeeping::local_civil(e->time);
    return two_digits(c.hour) + ":" + two_digits(c.minute);
}

// "03-05", the local month and day.
std::string date_text(std::optional<extreme> e) {
    if (!e) return "  ---";
    const timekeeping::civil_time c = timekeeping::local_civil(e->time);
    return two_digits(c.month) + "-" + two_digits(c.day);
}

std::string direction_text(std::optional<double> degrees, int width) {
    return pad(degrees ? compass(*degrees) : "---", width);
}

// Both keys are present even without a direction, with null values. The compass point is taken
// from the unrounded degrees.
json direction_json(std::optional<double> degrees) {
    if (!degrees) return {{"degrees", nullptr}, {"compass", nullptr}};
    return {{"degrees", std::round(*degrees)}, {"compass", compass(*degrees)}};
}

// Emptiness is passed on to both converters, so an object with "value" and "time" comes out either
// way.
json extreme_json(const display &show, quantity kind, std::optional<extreme> e) {
    return {{"value", show.number(kind, e ? std::optional(e->value) : std::nullopt)},
            {"time", time_json(e ? std::optional(e->time) : std::nullopt)}};
}

std::optional<double> value_of(std::optional<extreme> e) {
    return e ? std::optional(e->value) : std::nullopt;
}

// The limits are held in the units the day figures are compared in, and converted here for
// display. Their order matters: entry i of a list here belongs to entry i of the matching day
// counts in figures_json.
json thresholds_json(const display &show) {
    json rain = json::array(), high = json::array(), low = json::array();
    for (double mm : RAIN_DAY_MM) rain.push_back(show.number(quantity::rain, mm));
    for (double c : HIGH_ABOVE_C) high.push_back(show.number(quantity::temperature, c));
    for (double c : LOW_BELOW_C) low.push_back(show.number(quantity::temperature, c));
    return {{"rain_at_least", rain}, {"high_above", high}, {"low_below", low}};
}

// The figures of a period, as the month's and the year's last part.
json figures_json(const display &show, const figures &f) {
    // Figures stay in stored units until this point, and conversion happens while the object is
    // built. Plain counts go out as they are.
    return {
        {"days", f.days},
        {"complete_days", f.complete_days},
        {"mean_temperature", show.number(quantity::temperature, f.mean_temperature)},
        {"high", extreme_json(show, quantity::temperature, f.high)},
        {"low", extreme_json(show, quantity::temperature, f.low)},
        {"heating_degree_days", show.degree_days(f.heating_degree_days)},
        {"cooling_degree_days", show.degree_days(f.cooling_degree_days)},
        {"rain", show.number(quantity::rain, f.rain)},
        {"wettest_day", extreme_json(show, quantity::rain, f.wettest_day)},
        {"rain_days", f.rain_days},
        {"high_above_days", f.high_days},
        {"low_below_days", f.low_days},
        {"mean_wind", show.number(quantity::wind_speed, f.mean_wind)},
        {"gust", extreme_json(show, quantity::wind_speed, f.gust)},
        {"gust_direction", direction_json(f.gust_direction)},
        {"dominant_direction", direction_json(f.dominant_direction)},
    };
}

// The length in hours comes from the day's own bounds rather than an assumed 24, so bounds 82800
// seconds apart give 23. The gust direction is given only when there is a gust reading to go with
// it.
json day_json(const display &show, const day &d, double base) {
    const std::optional<extreme> top = high_of(gust(d));
    return {
        {"date", timekeeping::format_local_date(d.bounds.first)},
        {"hours", static_cast<double>(d.bounds.end - d.bounds.first) / 3600.0},
        {"rows", d.rows},
        {"complete", d.complete()},
        {"mean_temperature", show.number(quantity::temperature, temperature(d).mean())},
        {"high", extreme_json(show, quantity::temperature, high_of(temperature(d)))},
        {"low", extreme_json(show, quantity::temperature, low_of(temperature(d)))},
        {"heating_degree_days", show.degree_days(heating_degree_days(d, base))},
        {"cooling_degree_days", show.degree_days(cooling_degree_days(d, base))},
        {"rain", show.number(quantity::rain, rain_of(d))},
        {"mean_wind", show.number(quantity::wind_speed, speed(d).mean())},
        {"gust", extreme_json(show, quantity::wind_speed, top)},
        {"gust_direction", direction_json(top ? d.gust_direction : std::nullopt)},
        {"dominant_direction", direction_json(dominant_direction(d))},
    };
}

// Returns an object whose keys the callers merge into their own top level with update(), so these
// names must not clash with "month", "year", "days", "months", "summary" or "year_before".
json heading_json(const display &show, double base) {
    return {{"station", station_json(show.config())},
            {"units", show.units()},
            {"degree_day_base", show.number(quantity::temperature, base)},
            {"thresholds", thresholds_json(show)}};
}

// ---------------------------------------------------------------------------
// Text

// The columns both tables share after the first: temperatures, degree
// days, rain, wind.
std::string row_text(const display &show, std::optional<double> mean, std::optional<extreme> high,
                     std::string high_when, std::optional<extreme> low, std::string low_when,
                     std::optional<double> hdd, std::optional<double> cdd,
                     std::optional<double> rain, std::optional<double> wind,
                     std::optional<extreme> top, std::string top_when,
                     std::optional<double> top_direction, std::optional<double> dominant) {
    // The widths add up to 91, which with the four-character first column makes the table width of
    // 95. A change to one must be repeated in table_head and table_width. Several neighbouring
    // arguments share a type, so swapping heating and cooling, say, would still compile.
    return show.text(quantity::temperature, mean, 8) +
           show.text(quantity::temperature, value_of(high), 8) + pad(high_when, 7) +
           show.text(quantity::temperature, value_of(low), 8) + pad(low_when, 7) +
           show.degree_days_text(hdd, 7) + show.degree_days_text(cdd, 7) +
           show.text(quantity::rain, rain, 8) + show.text(quantity::wind_speed, wind, 7) +
           show.text(quantity::wind_speed, value_of(top), 7) + pad(top_when, 7) +
           direction_text(top_direction, 5) + direction_text(dominant, 5) + "\n";
}

// The two heading lines of a table whose rows start with `first` (four
// characters) and give the times of extremes as `when`.
std::string table_head(const char *first, const char *when) {
    char text[256];
    // Both lines use the same fourteen widths as row_text plus the first column. Each is 95
    // characters and a newline, so the two fit in the buffer with room to spare.
    std::snprintf(text, sizeof text,
                  "%-4s%8s%8s%7s%8s%7s%7s%7s%8s%7s%7s%7s%5s%5s\n"
                  "%-4s%8s%8s%7s%8s%7s%7s%7s%8s%7s%7s%7s%5s%5s\n",
                  first, "MEAN", "HIGH", when, "LOW", when, "HEAT", "COOL", "RAIN", "MEAN", "GUST",
                  when, "GUST", "DOM", "", "", "", "", "", "", "DEG", "DEG", "", "WIND", "", "",
                  "DIR", "DIR");
    return text;
}

// Every table is this wide.
constexpr std::size_t table_width = 95;

std::string rule() { return std::string(table_width, '-') + "\n"; }

// The base is kept in stored units for the subtraction in the degree day functions, and is
// converted here for reading, with the number of decimals used for temperatures.
std::string units_line(const display &show, double base) {
    char base_text[64];
    std::snprintf(base_text, sizeof base_text, "%.*f %s", show.decimals(quantity::temperature),
                  show.convert(quantity::temperature, base), show.label(quantity::temperature));
    return std::string("Temperature ") + show.label(quantity::temperature) + ", rain " +
           show.label(quantity::rain) + ", wind " + show.label(quantity::wind_speed) +
           "; degree days from " + base_text + "\n";
}

// Writes one sentence per threshold, pairing each limit with the count at the same index. Looping
// over the sizes means a threshold added to an array shows up here without further change.
std::string counts_text(const display &show, const figures &f) {
    std::string out;
    char line[128];
    for (std::size_t i = 0; i < RAIN_DAY_MM.size(); ++i) {
        // The temporary strings behind c_str() live until the end of the whole call, so the
        // pointers are good while snprintf reads them. The width of 0 is for figures inside a
        // sentence, not in a column.
        std::snprintf(line, sizeof line, "Days with rain of at least %s %s: %d\n",
                      show.text(quantity::rain, RAIN_DAY_MM[i], 0).c_str(),
                      show.label(quantity::rain), f.rain_days[i]);
        out += line;
    }
    for (std::size_t i = 0; i < HIGH_ABOVE_C.size(); ++i) {
        std::snprintf(line, sizeof line, "Days with the highest above %s %s: %d\n",
                      show.text(quantity::temperature, HIGH_ABOVE_C[i], 0).c_str(),
                      show.label(quantity::temperature), f.high_days[i]);
        out += line;
    }
    for (std::size_t i = 0; i < LOW_BELOW_C.size(); ++i) {
        std::snprintf(line, sizeof line, "Days with the lowest below %s %s: %d\n",
                      show.text(quantity::temperature, LOW_BELOW_C[i], 0).c_str(),
                      show.label(quantity::temperature), f.low_days[i]);
        out += line;
    }
    // With no rain readings in the period, wettest_day is empty and the date becomes dashes. If
    // the readings add up to zero on every day, the first of those days is named with a zero
    // amount.
    std::snprintf(line, sizeof line, "Wettest day: %s %s on %s\n",
                  show.text(quantity::rain, value_of(f.wettest_day), 0).c_str(),
                  show.label(quantity::rain), date_text(f.wettest_day).c_str());
    out += line;
    std::snprintf(line, sizeof line, "Days with rows: %u, complete: %u\n", f.days, f.complete_days);
    out += line;
    return out;
}

// Used for a month's totals, for a month's row in the yearly table and for the year's totals.
// Extremes carry a date here, while the daily rows of month_text pass clock times.
std::string totals_text(const display &show, const figures &f) {
    return row_text(show, f.mean_temperature, f.high, date_text(f.high), f.low, date_text(f.low),
                    f.heating_degree_days, f.cooling_degree_days, f.rain, f.mean_wind, f.gust,
                    date_text(f.gust), f.gust_direction, f.dominant_direction);
}

// The same month or year a year before, for comparison: its days, none
// when the archive has none or the calendar starts later.
std::span<const day> year_before(const day_book &book, int year, int month) {
    // Checked before the calendar functions are called, so they are not asked for a year below
    // FIRST_YEAR.
    if (year - 1 < timekeeping::FIRST_YEAR) return {};
    // A month of 0 stands for the whole year; year_json and year_text pass it that way.
    const timekeeping::span bounds =
        month ? timekeeping::local_month(year - 1, month) : timekeeping::local_year(year - 1);
    return book.between(bounds.first, bounds.end);
}

// Gives null when there are no days to compare with. That is not an error, unlike an empty
// requested period, for which the public functions throw no_rows.
json year_before_json(const display &show, const day_book &book, int year, int month, double base) {
    const std::span<const day> days = year_before(book, year, month);
    if (days.empty()) return nullptr;
    // For 2024 and month 3 the period is "2023-03"; for month 0 it is "2023". The figures are then
    // merged in at the same level.
    json out = {{"period", std::to_string(year - 1) + (month ? "-" + two_digits(month) : "")}};
    out.update(figures_json(show, figures_of(days, base)));
    return out;
}

// The text form of the same comparison. It reuses figures_of with the current degree day base, so
// both years are measured alike.
std::string year_before_text(const display &show, const day_book &book, int year, int month,
                             double base) {
    const std::string name = std::string(month ? "The same month of " : "The year before, ") +
                             std::to_string(year - 1) + ": ";
    const std::span<const day> days = year_before(book, year, month);
    if (days.empty()) return name + "no rows\n";
    const figures f = figures_of(days, base);
    return name + "mean " + show.text(quantity::temperature, f.mean_temperature, 0) + ", high " +
           show.text(quantity::temperature, value_of(f.high), 0) + ", low " +
           show.text(quantity::temperature, value_of(f.low), 0) + " " +
           show.label(quantity::temperature) + "; rain " + show.text(quantity::rain, f.rain, 0) +
           " " + show.label(quantity::rain) + "; heating degree days " +
           show.degree_days_text(f.heating_degree_days, 0) + "\n";
}

// A title of 36 characters gets (95 - 36) / 2 = 29 spaces before it. The size test comes first
// because the subtraction is unsigned and would wrap round to a huge count for a longer title.
std::string centred(const std::string &text) {
    return std::string(text.size() < table_width ? (table_width - text.size()) / 2 : 0, ' ') +
           text + "\n";
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<double> rain_of(const day &d) {
    // The count tells a dry day, which gives 0, from a day without rain readings, which gives
    // nothing.
    const stat &rain = *d.column("rain");
    return rain.count > 0 ? std::optional(rain.sum) : std::nullopt;
}

// Incomplete days give nothing, since a mean over part of a day, such as the night alone, would
// skew the sum. With a base of 18 and a mean of 12 the result is 6; with a mean of 20 it is 0, not
// -2.
std::optional<double> heating_degree_days(const day &d, double base) {
    const std::optional<double> mean = temperature(d).mean();
    if (!mean || !d.complete()) return std::nullopt;
    return std::max(0.0, base - *mean);
}

// The mirror of heating_degree_days, with the same conditions. On a given day at most one of the
// two is above zero.
std::optional<double> cooling_degree_days(const day &d, double base) {
    const std::optional<double> mean = temperature(d).mean();
    if (!mean || !d.complete()) return std::nullopt;
    return std::max(0.0, *mean - base);
}

// Works from the east and north sums, because degrees can't be averaged directly: 350 and 10 would
// come out as 180 instead of north.
std::optional<double> dominant_direction(const day &d) {
    return mean_direction(d.east, d.north, d.column("windDir")->count);
}

// Reduces days to one set of figures in a single pass; months, years and the year before all go
// through it. An empty span leaves the counts and optionals as a new figures object has them. Ties
// go to the earlier day in the span.
figures figures_of(std::span<const day> days, double base) {
    figures f;
    // These collect one mean per complete day, so a day with many rows weighs no more than a day
    // with few.
    stat means, winds;
    double east = 0, north = 0;
    std::uint32_t directions = 0;
    for (const day &d : days) {
        ++f.days;
        const stat &t = temperature(d);
        // Means and degree days take complete days only. Extremes, rain, day counts and wind
        // direction below take every day with readings, because a high or a rainfall that was
        // measured stands even if other rows are missing.
        if (d.complete()) {
            ++f.complete_days;
            if (const std::optional<double> m = t.mean()) means.add(*m, d.bounds.first);
            if (const std::optional<double> w = speed(d).mean()) winds.add(*w, d.bounds.first);
            add_to(f.heating_degree_days, heating_degree_days(d, base));
            add_to(f.cooling_degree_days, cooling_degree_days(d, base));
        }
        keep_higher(f.high, high_of(t));
        keep_lower(f.low, low_of(t));
        // Without this test a day without temperatures would be compared through a min and max
        // that hold no reading. Each comparison adds 0 or 1, and a value exactly on the limit is
        // not counted.
        if (t.count > 0) {
            for (std::size_t i = 0; i < HIGH_ABOVE_C.size(); ++i)
                f.high_days[i] += t.max > HIGH_ABOVE_C[i];
            for (std::size_t i = 0; i < LOW_BELOW_C.size(); ++i)
                f.low_days[i] += t.min < LOW_BELOW_C[i];
        }
        if (const std::optional<double> r = rain_of(d)) {
            add_to(f.rain, r);
            // The extreme's time is the start of the day, since the value is a whole day's sum and
            // has no moment of its own. date_text then shows that day.
            keep_higher(f.wettest_day, extreme{*r, d.bounds.first});
            // The small allowance is for rounding in the day's sum: ten readings of 0.1 add up to
            // 0.9999999999999999, which must still reach a limit of 1.0.
            for (std::size_t i = 0; i < RAIN_DAY_MM.size(); ++i)
                f.rain_days[i] += *r >= RAIN_DAY_MM[i] - 1e-9;
        }
        const std::optional<extreme> top = high_of(gust(d));
        // Written out instead of calling keep_higher because the direction has to change together
        // with the gust it belongs to.
        if (top && (!f.gust || top->value > f.gust->value)) {
            f.gust = top;
            f.gust_direction = d.gust_direction;
        }
        // The sums and counts are pooled over the period and turned into a direction once at the
        // end, instead of averaging the daily directions.
        east += d.east;
        north += d.north;
        directions += d.column("windDir")->count;
    }
    f.mean_temperature = means.mean();
    f.mean_wind = winds.mean();
    f.dominant_direction = mean_direction(east, north, directions);
    return f;
}

// ---------------------------------------------------------------------------

json month_json(const day_book &book, int year, int month, const config_record &config) {
    // An empty month ends in no_rows before anything is built. Otherwise the result has the
    // heading, the days in book order, the summary over those same days and the year before.
    const double base = degree_day_base(config);
    const timekeeping::span bounds = timekeeping::local_month(year, month);
    const std::span<const day> days = book.between(bounds.first, bounds.end);
    const std::string name = std::to_string(year) + "-" + two_digits(month);
    if (days.empty()) throw no_rows("no rows in " + name);
    const display show(config);
    json out = {{"month", name}};
    out.update(heading_json(show, base));
    json list = json::array();
    for (const day &d : days) list.push_back(day_json(show, d, base));
    out["days"] = list;
    // Computed from the days themselves, not from the converted numbers in the list, so display
    // rounding does not add up.
    out["summary"] = figures_json(show, figures_of(days, base));
    out["year_before"] = year_before_json(show, book, year, month, base);
    return out;
}

std::string month_text(const day_book &book, int year, int month, const config_record &config) {
    const double base = degree_day_base(config);
    const timekeeping::span bounds = timekeeping::local_month(year, month);
    const std::span<const day> days = book.between(bounds.first, bounds.end);
    if (days.empty()) throw no_rows("no rows in " + std::to_string(year) + "-" + two_digits(month));
    const display show(config);
    // The name lookup is not range checked, so month must be 1 to 12.
    std::string out = centred("MONTHLY CLIMATE SUMMARY FOR " +
                              std::string(month_names[static_cast<std::size_t>(month - 1)]) + " " +
                              std::to_string(year)) +
                      "\n" + station_heading(config) + units_line(show, base) + "\n" +
                      table_head("DAY", "TIME") + rule();
    // Remembers whether a row was starred, so the footnote appears only when there is a star to
    // explain.
    bool any_incomplete = false;
    for (const day &d : days) {
        const std::optional<extreme> top = high_of(gust(d));
        any_incomplete = any_incomplete || !d.complete();
        // Three characters for the day and one for the star or blank fill the four-character first
        // column.
        out +=
            pad(std::to_string(d.date.day), 3) + (d.complete() ? " " : "*") +
            row_text(show, temperature(d).mean(), high_of(temperature(d)),
                     clock_text(high_of(temperature(d))), low_of(temperature(d)),
                     clock_text(low_of(temperature(d))), heating_degree_days(d, base),
                     cooling_degree_days(d, base), rain_of(d), speed(d).mean(), top,
                     clock_text(top), top ? d.gust_direction : std::nullopt, dominant_direction(d));
    }
    const figures f = figures_of(days, base);
    // Four blanks stand in for the first column, so the totals line up under the daily rows.
    out += rule() + "    " + totals_text(show, f) + "\n" + counts_text(show, f) +
           year_before_text(show, book, year, month, base);
    if (any_incomplete) {
        char note[128];
        // The share is printed as a whole percentage: 0.75 would read "75 %". The doubled percent
        // signs print as one.
        std::snprintf(note, sizeof note,
                      "* incomplete day (rows for less than %.0f %% of it): left out of the means "
                      "and degree days\n",
                      COMPLETE_SHARE * 100);
        out += note;
    }
    return out;
}

json year_json(const day_book &book, int year, const config_record &config) {
    const double base = degree_day_base(config);
    const timekeeping::span bounds = timekeeping::local_year(year);
    const std::span<const day> days = book.between(bounds.first, bounds.end);
    if (days.empty()) throw no_rows("no rows in " + std::to_string(year));
    const display show(config);
    json out = {{"year", std::to_string(year)}};
    out.update(heading_json(show, base));
    json list = json::array();
    // Months without days are left out, so the list can be shorter than twelve and readers should
    // go by the "month" value, not by position.
    for (int m = 1; m <= 12; ++m) {
        const timekeeping::span month = timekeeping::local_month(year, m);
        const std::span<const day> in_month = book.between(month.first, month.end);
        if (in_month.empty()) continue;
        json entry = {{"month", std::to_string(year) + "-" + two_digits(m)}};
        entry.update(figures_json(show, figures_of(in_month, base)));
        list.push_back(entry);
    }
    out["months"] = list;
    // Taken over the year's days, not over the monthly figures; averaging monthly means would give
    // a month with 3 complete days the weight of one with 31.
    out["summary"] = figures_json(show, figures_of(days, base));
    out["year_before"] = year_before_json(show, book, year, 0, base);
    return out;
}

std::string year_text(const day_book &book, int year, const config_record &config) {
    const double base = degree_day_base(config);
    const timekeeping::span bounds = timekeeping::local_year(year);
    const std::span<const day> days = book.between(bounds.first, bounds.end);
    if (days.empty()) throw no_rows("no rows in " + std::to_string(year));
    const display show(config);
    std::string out = centred("ANNUAL CLIMATE SUMMARY FOR " + std::to_string(year)) + "\n" +
                      station_heading(config) + units_line(show, base) + "\n" +
                      table_head("MO", "DATE") + rule();
    // Days counted, under the thresholds in the configured units.
    std::string counts =
        "\nMO  RAIN DAYS, AT LEAST       HIGH ABOVE      LOW BELOW        WETTEST DAY\n";
    // This heading and count_line below use fixed indexes, three for rain and two each for high
    // and low, with the same column widths. If a threshold array changes size, both must be
    // changed with it.
    char heading[128];
    std::snprintf(heading, sizeof heading, "    %7s%7s%7s  %7s%7s  %7s%7s\n",
                  show.text(quantity::rain, RAIN_DAY_MM[0], 0).c_str(),
                  show.text(quantity::rain, RAIN_DAY_MM[1], 0).c_str(),
                  show.text(quantity::rain, RAIN_DAY_MM[2], 0).c_str(),
                  show.text(quantity::temperature, HIGH_ABOVE_C[0], 0).c_str(),
                  show.text(quantity::temperature, HIGH_ABOVE_C[1], 0).c_str(),
                  show.text(quantity::temperature, LOW_BELOW_C[0], 0).c_str(),
                  show.text(quantity::temperature, LOW_BELOW_C[1], 0).c_str());
    // The second table grows in its own string beside the first, so one loop over the months can
    // fill both. They are joined at the return.
    counts += heading + rule();
    auto count_line = [&](const std::string &first, const figures &f) {
        char line[160];
        std::snprintf(line, sizeof line, "%-4s%7d%7d%7d  %7d%7d  %7d%7d  %s  %s\n", first.c_str(),
                      f.rain_days[0], f.rain_days[1], f.rain_days[2], f.high_days[0],
                      f.high_days[1], f.low_days[0], f.low_days[1],
                      show.text(quantity::rain, value_of(f.wettest_day), 7).c_str(),
                      date_text(f.wettest_day).c_str());
        return std::string(line);
    };
    for (int m = 1; m <= 12; ++m) {
        const timekeeping::span month = timekeeping::local_month(year, m);
        const std::span<const day> in_month = book.between(month.first, month.end);
        if (in_month.empty()) continue;
        // Worked out once per month and used for a row in each table, so the two can't disagree.
        const figures f = figures_of(in_month, base);
        const std::string name = month_names[static_cast<std::size_t>(m - 1)];
        out += name + " " + totals_text(show, f);
        counts += count_line(name, f);
    }
    const figures f = figures_of(days, base);
    out += rule() + "    " + totals_text(show, f);
    // The empty name is padded to four blanks by the format, which lines the year's counts up with
    // the months.
    counts += rule() + count_line("", f);
    return out + counts + "\n" + year_before_text(show, book, year, 0, base);
}

}  // namespace climate
