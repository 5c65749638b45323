// Query parameters parsed strictly, and times in the host's local time.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "web/web_internal.h"

namespace web::detail {

namespace {

constexpr int first_year = 1970;
constexpr int last_year = 9999;
// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM", and the seconds ":SS" after that.
constexpr std::size_t date_length = 10;
constexpr std::size_t minutes_length = 16;
constexpr std::size_t seconds_length = 19;
// "+HH:MM"
constexpr std::size_t offset_length = 6;
constexpr int max_offset_hours = 14;

[[noreturn]] void bad(const std::string &reason) { throw http_error(400, reason); }

// The unsigned number of exactly `digits` digits at `at`, or -1.
int digits_at(std::string_view text, std::size_t at, std::size_t digits) {
    if (at + digits > text.size()) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

struct civil_time {
    int year, month, day, hour = 0, minute = 0, second = 0;
};

bool valid_date(const civil_time &c) {
    using namespace std::chrono;
    if (c.year < first_year || c.year > last_year) return false;
    return year_month_day(year(c.year), month(static_cast<unsigned>(c.month)),
                          day(static_cast<unsigned>(c.day)))
        .ok();
}

// "YYYY-MM-DD" at the start of `text`; false when it is not one.
bool read_date(std::string_view text, civil_time &c) {
    if (text.size() < date_length || text[4] != '-' || text[7] != '-') return false;
    c.year = digits_at(text, 0, 4);
    c.month = digits_at(text, 5, 2);
    c.day = digits_at(text, 8, 2);
    return c.year >= 0 && c.month >= 0 && c.day >= 0 && valid_date(c);
}

// Seconds since the epoch of a civil time in UTC.
unix_time utc_seconds(const civil_time &c) {
    using namespace std::chrono;
    const sys_days days = year_month_day(year(c.year), month(static_cast<unsigned>(c.month)),
                                         day(static_cast<unsigned>(c.day)));
    return static_cast<unix_time>(days.time_since_epoch().count()) * SECONDS_PER_DAY +
           c.hour * SECONDS_PER_HOUR + c.minute * 60 + c.second;
}

// Seconds since the epoch of a civil time in the host's local time.  A day
// past the month's end is taken as the next month's (for the next
// midnight).
unix_time local_seconds(const civil_time &c) {
    std::tm fields{};
    fields.tm_year = c.year - 1900;
    fields.tm_mon = c.month - 1;
    fields.tm_mday = c.day;
    fields.tm_hour = c.hour;
    fields.tm_min = c.minute;
    fields.tm_sec = c.second;
    fields.tm_isdst = -1;
    return static_cast<unix_time>(std::mktime(&fields));
}

// The offset at `at`: "Z", "+HH:MM", "-HH:MM" or " HH:MM"; returns its
// seconds east of UTC, or throws.
long read_offset(std::string_view text, std::size_t at, const char *name) {
    const std::string_view rest = text.substr(at);
    if (rest == "Z") return 0;
    const int hours = digits_at(rest, 1, 2);
    const int minutes = digits_at(rest, 4, 2);
    const bool sign = rest.size() == offset_length &&
                      (rest[0] == '+' || rest[0] == '-' || rest[0] == ' ') && rest[3] == ':';
    if (!sign || hours < 0 || hours > max_offset_hours || minutes < 0 || minutes > 59)
        bad(std::string(name) + " has no valid UTC offset (Z, +HH:MM or -HH:MM)");
    const long seconds = hours * SECONDS_PER_HOUR + minutes * 60L;
    return rest[0] == '-' ? -seconds : seconds;
}

std::tm local_fields(unix_time time) {
    const std::time_t t = static_cast<std::time_t>(time);
    std::tm fields{};
    localtime_r(&t, &fields);
    return fields;
}

}  // namespace

long long parse_integer(std::string_view text, long long min, long long max, const char *name) {
    long long value = 0;
    const char *end = text.data() + text.size();
    const auto [stop, problem] = std::from_chars(text.data(), end, value);
    if (text.empty() || problem != std::errc() || stop != end || value < min || value > max)
        bad(std::string(name) + " must be a whole number from " + std::to_string(min) + " to " +
            std::to_string(max));
    return value;
}

unix_time parse_time(std::string_view text, const char *name) {
    civil_time c{};
    const std::string problem = std::string(name) + " is not a time YYYY-MM-DDTHH:MM[:SS][offset]";
    if (!read_date(text, c) || text.size() < minutes_length || text[10] != 'T' || text[13] != ':')
        bad(problem);
    c.hour = digits_at(text, 11, 2);
    c.minute = digits_at(text, 14, 2);
    std::size_t end = minutes_length;
    if (text.size() > end && text[end] == ':') {
        c.second = digits_at(text, end + 1, 2);
        end = seconds_length;
    }
    if (c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 || c.second < 0 || c.second > 59)
        bad(problem);
    const unix_time time =
        end == text.size() ? local_seconds(c) : utc_seconds(c) - read_offset(text, end, name);
    // An offset can carry a time out of the years the API shows (before
    // 1970 or after 9999 in the host's time); such a time is refused, not
    // echoed back as year 10000.
    const std::tm shown = local_fields(time);
    if (time < 0 || shown.tm_year + 1900 < first_year || shown.tm_year + 1900 > last_year)
        bad(std::string(name) + " is outside the years " + std::to_string(first_year) + " to " +
            std::to_string(last_year));
    return time;
}

local_day parse_date(std::string_view text) {
    civil_time c{};
    if (text.size() != date_length || !read_date(text, c))
        bad("date is not a day YYYY-MM-DD of the calendar");
    const unix_time first = local_seconds(c);
    ++c.day;
    return {first, local_seconds(c) - 1};
}

local_day day_of(unix_time time) {
    const std::tm fields = local_fields(time);
    civil_time c{fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday};
    const unix_time first = local_seconds(c);
    ++c.day;
    return {first, local_seconds(c) - 1};
}

std::vector<const archive::column *> parse_fields(std::string_view text) {
    std::vector<const archive::column *> columns;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string name(text.substr(start, comma - start));
        const archive::column *c = archive::find_column(name);
        if (!c) bad("fields: no column '" + name + "' (see archive's value columns)");
        for (const archive::column *seen : columns)
            if (seen == c) bad("fields: '" + name + "' is named twice");
        columns.push_back(c);
        if (comma == text.size()) return columns;
        start = comma + 1;
    }
}

unix_time floor_div(unix_time value, unix_time divisor) {
    const unix_time quotient = value / divisor;
    return (value % divisor != 0 && (value < 0) != (divisor < 0)) ? quotient - 1 : quotient;
}

long utc_offset(unix_time time) { return local_fields(time).tm_gmtoff; }

std::string iso_time(unix_time time) {
    const std::tm fields = local_fields(time);
    char text[40];
    std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
    const long offset = fields.tm_gmtoff;
    if (offset == 0) return std::string(text, length) + "Z";
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(text + length, sizeof text - length, "%c%02ld:%02ld", offset < 0 ? '-' : '+',
                  minutes / 60, minutes % 60);
    return text;
}

std::string local_date(unix_time time) {
    const std::tm fields = local_fields(time);
    char text[16];
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d", &fields));
}

}  // namespace web::detail
