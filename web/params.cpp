// Query parameters parsed strictly, and times in the host's local time
// through the time module.
#include <charconv>

#include "timekeeping/timekeeping.h"
#include "web/web_internal.h"

namespace web::detail {

namespace {

// "YYYY-MM-DDTHH:MM", and the seconds ":SS" after that.
constexpr std::size_t minutes_length = 16;
constexpr std::size_t seconds_length = 19;

// Being noreturn, it lets callers use an optional right after their check without an else branch.
[[noreturn]] void bad(const std::string &reason) { throw http_error(400, reason); }

// A span's end is the first second after the day, while local_day holds the last second itself: a
// span from 0 to 86400 becomes {0, 86399}.
local_day day_of_span(const timekeeping::span &day) { return {day.first, day.end - 1}; }

}  // namespace

// Both bounds are inclusive. from_chars takes a minus sign but no leading space or plus, and
// reports overflow as a problem; `stop != end` refuses trailing text such as "12x".
long long parse_integer(std::string_view text, long long min, long long max, const char *name) {
    long long value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, problem] = std::from_chars(text.data(), end, value);
    if (text.empty() || problem != std::errc() || stop != end || value < min || value > max)
        bad(std::string(name) + " must be a whole number from " + std::to_string(min) + " to " +
            std::to_string(max));
    return value;
}

// The time module reads the time; the web asks for a "T" and a time of
// day, and tells a bad time from a bad offset.
unix_time parse_time(std::string_view text, const char *name) {
    const std::string problem = std::string(name) + " is not a time YYYY-MM-DDTHH:MM[:SS][offset]";
    // The length is tested first, so that reading text[10] stays within the text.
    if (text.size() < minutes_length || text[10] != 'T') bad(problem);
    // The end of the part before any offset: 16 for "2024-03-05T14:30Z", 19 for
    // "2024-03-05T14:30:15+01:00". A text that breaks off within the seconds is shorter than 19,
    // which substr below allows.
    const std::size_t end = text.size() > minutes_length && text[minutes_length] == ':'
                                ? seconds_length
                                : minutes_length;
    const std::optional<timekeeping::parsed_time> local =
        timekeeping::parse_time(text.substr(0, end));
    if (!local) bad(problem);
    // Nothing follows the time of day, so it stands as local time. Otherwise the whole text is
    // read again, and since its first part was good, a failure then is put down to the offset.
    if (end == text.size()) return local->at;
    const std::optional<timekeeping::parsed_time> t = timekeeping::parse_time(text);
    if (!t) bad(std::string(name) + " has no valid UTC offset (Z, +HH:MM or -HH:MM)");
    return t->at;
}

local_day parse_date(std::string_view text) {
    const std::optional<timekeeping::civil_time> date = timekeeping::parse_date(text);
    if (!date) bad("date is not a day YYYY-MM-DD of the calendar");
    return day_of_span(timekeeping::local_day(*date));
}

local_day day_of(unix_time time) { return day_of_span(timekeeping::local_day_of(time)); }

// The columns come back in the order they were named, and the list is never empty: even an empty
// text leads to one lookup, of an empty name.
std::vector<const archive::column *> parse_fields(std::string_view text) {
    std::vector<const archive::column *> columns;
    std::size_t start = 0;
    for (;;) {
        // Without a further comma find gives npos, which min turns into the text's size, so the
        // last name takes the same path as the others and then ends the loop.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string name(text.substr(start, comma - start));
        const archive::column *c = archive::find_column(name);
        if (!c) bad("fields: no column '" + name + "' (see archive's value columns)");
        // Compared by column rather than by spelling, so two names that lead to the same column
        // would also count as a repeat.
        for (const archive::column *seen : columns)
            if (seen == c) bad("fields: '" + name + "' is named twice");
        columns.push_back(c);
        if (comma == text.size()) return columns;
        start = comma + 1;
    }
}

unix_time floor_div(unix_time value, unix_time divisor) {
    const unix_time quotient = value / divisor;
    // Division in C++ rounds toward zero, so an inexact quotient of unlike signs is one too high:
    // -7 / 2 gives -3 and becomes -4, while -8 / 2 stays -4. The divisor must not be 0.
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

long utc_offset(unix_time time) { return timekeeping::utc_offset(time); }

std::string iso_time(unix_time time) { return timekeeping::format_local(time, true); }

std::string local_date(unix_time time) { return timekeeping::format_local_date(time); }

}  // namespace web::detail
