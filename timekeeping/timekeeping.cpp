// ISO 8601 texts, local days and the station's clock.
#include "timekeeping/timekeeping.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace timekeeping {

namespace {

// The unsigned number of exactly `digits` digits at `at`, or -1.
int digits_at(std::string_view text, std::size_t at, std::size_t digits) {
    // The length is checked first, so a text that ends too soon gives -1 and is never read past
    // its end. Callers need not test for -1 themselves: it falls below every range they check
    // afterwards.
    if (at + digits > text.size()) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Makes no check of its own. valid_date asks the result for ok(); the other callers turn it
// straight into a day count and so need a real date.
std::chrono::year_month_day ymd(int year, int month, int day) {
    using namespace std::chrono;
    return {std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
            std::chrono::day(static_cast<unsigned>(day))};
}

// Seconds since the epoch of a calendar time read as UTC.
unix_time utc_seconds(const civil_time &c) {
    // sys_days counts whole days from 1970-01-01, so 1970-01-02 01:00:00 gives 1 * 86400 + 3600 =
    // 90000. No zone or clock change enters into it.
    const std::chrono::sys_days days = ymd(c.year, c.month, c.day);
    return static_cast<unix_time>(days.time_since_epoch().count()) * SECONDS_PER_DAY +
           c.hour * SECONDS_PER_HOUR + c.minute * SECONDS_PER_MINUTE + c.second;
}

// tm counts years from 1900 and months from 0: tm_year 125 with tm_mon 2 is March 2025.
civil_time civil_of(const std::tm &fields) {
    return {fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
            fields.tm_hour,        fields.tm_min,     fields.tm_sec};
}

// The day after a date, as a date.
civil_time next_day(const civil_time &date) {
    // Adding to the day count carries over month ends and leap days: 2024-02-28 gives 2024-02-29,
    // and 2025-12-31 gives 2026-01-01. The time of day is left at midnight.
    const std::chrono::sys_days next =
        std::chrono::sys_days(ymd(date.year, date.month, date.day)) + std::chrono::days(1);
    const std::chrono::year_month_day d(next);
    return {static_cast<int>(d.year()), static_cast<int>(static_cast<unsigned>(d.month())),
            static_cast<int>(static_cast<unsigned>(d.day()))};
}

// The instants whose local time reads `local`, earliest first: none in a
// skipped hour, two in a repeated one, one otherwise.  The offsets in force
// a day either side cover every clock change near the time.
int candidates(const civil_time &local, unix_time (&out)[2]) {
    // The local reading taken as if it were UTC. The true instant lies one offset away from it,
    // and that offset is what has to be found.
    const unix_time naive = utc_seconds(local);
    const long offsets[] = {utc_offset(naive - SECONDS_PER_DAY), utc_offset(naive),
                            utc_offset(naive + SECONDS_PER_DAY)};
    int count = 0;
    for (const long offset : offsets) {
        const unix_time at = naive - offset;
        // An offset counts only if it is in force at the very instant it yields. With clocks going
        // from +1 to +2 at 01:00 UTC, a reading of 02:30 gives 01:30 UTC by +1, where +2 holds
        // already, and 00:30 UTC by +2, where +1 still holds. Both are refused and the count stays
        // 0.
        if (utc_offset(at) != offset) continue;
        // Away from a clock change the three offsets agree and give one instant three times; it is
        // kept once.
        if (count == 1 && out[0] == at) continue;
        // Must come before the store below, as `out` has room for two.
        if (count == 2) break;
        out[count++] = at;
    }
    // Callers take out[0] as the earlier instant.
    if (count == 2 && out[1] < out[0]) std::swap(out[0], out[1]);
    return count;
}

// A local time in a gap, moved forward by the gap: read with the offset in
// force before the change.
unix_time past_the_gap(const civil_time &local) {
    const unix_time naive = utc_seconds(local);
    // For 02:30 in a gap from +1 to +2 this gives 01:30 UTC, which local clocks show as 03:30.
    return naive - utc_offset(naive - SECONDS_PER_DAY);
}

// "Z", "+HH:MM", "-HH:MM" or " HH:MM" (the "+" of a URL's query) at the
// whole of `text`: its seconds east of UTC.
std::optional<long> read_offset(std::string_view text) {
    if (text == "Z") return 0L;
    constexpr int max_offset_hours = 14;
    if (text.size() != 6 || (text[0] != '+' && text[0] != '-' && text[0] != ' ') || text[3] != ':')
        return std::nullopt;
    const int hours = digits_at(text, 1, 2);
    const int minutes = digits_at(text, 4, 2);
    if (hours < 0 || hours > max_offset_hours || minutes < 0 || minutes > 59) return std::nullopt;
    // "-03:30" gives 3 * 3600 + 30 * 60 = 12600, returned as -12600. A leading blank takes the
    // positive branch, like "+".
    const long seconds = static_cast<long>(hours * SECONDS_PER_HOUR + minutes * SECONDS_PER_MINUTE);
    return text[0] == '-' ? -seconds : seconds;
}

std::string format(unix_time t, const char *layout, bool local) {
    const std::time_t when = static_cast<std::time_t>(t);
    std::tm fields{};
    if (local)
        localtime_r(&when, &fields);
    else
        gmtime_r(&when, &fields);
    char text[64];
    // strftime returns the length it wrote, or 0 when the text does not fit, so an overlong result
    // would come out empty rather than cut.
    return std::string(text, std::strftime(text, sizeof text, layout, &fields));
}

}  // namespace

bool valid_date(int year, int month, int day) {
    // These tests run before ymd, whose casts to unsigned would turn a negative number into a
    // large one. They also turn away the -1 of digits_at.
    if (year < FIRST_YEAR || year > LAST_YEAR || month < 1 || month > 12 || day < 1) return false;
    // ok() knows the length of each month: 2024-02-29 passes, 2025-02-29 does not.
    return ymd(year, month, day).ok();
}

std::optional<civil_time> parse_year(std::string_view text) {
    // digits_at accepts longer texts, so the exact length is tested here.
    const int year = text.size() == 4 ? digits_at(text, 0, 4) : -1;
    if (!valid_date(year, 1, 1)) return std::nullopt;
    return civil_time{year, 1, 1};
}

std::optional<civil_time> parse_month(std::string_view text) {
    if (text.size() != 7 || text[4] != '-') return std::nullopt;
    const int year = digits_at(text, 0, 4);
    const int month = digits_at(text, 5, 2);
    if (!valid_date(year, month, 1)) return std::nullopt;
    return civil_time{year, month, 1};
}

std::optional<civil_time> parse_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    const int year = digits_at(text, 0, 4);
    const int month = digits_at(text, 5, 2);
    const int day = digits_at(text, 8, 2);
    if (!valid_date(year, month, day)) return std::nullopt;
    return civil_time{year, month, day};
}

std::optional<parsed_time> parse_time(std::string_view text) {
    constexpr std::size_t date_length = 10;
    constexpr std::size_t minutes_end = 16;
    // substr shortens itself to what is there, so a text under ten characters is refused by
    // parse_date and does not throw.
    std::optional<civil_time> c = parse_date(text.substr(0, date_length));
    if (!c) return std::nullopt;
    if (text.size() == date_length) return parsed_time{local_to_utc(*c), true};
    if (text.size() < minutes_end || (text[10] != 'T' && text[10] != ' ') || text[13] != ':')
        return std::nullopt;
    c->hour = digits_at(text, 11, 2);
    c->minute = digits_at(text, 14, 2);
    std::size_t end = minutes_end;
    // Seconds are optional. `end` is where the zone text starts, 16 without seconds and 19 with
    // them. A half-written ":0" leaves it at 16, and read_offset then refuses the rest.
    if (text.size() >= end + 3 && text[end] == ':') {
        c->second = digits_at(text, end + 1, 2);
        end += 3;
    }
    if (c->hour < 0 || c->hour > 23 || c->minute < 0 || c->minute > 59 || c->second < 0 ||
        c->second > 59)
        return std::nullopt;
    if (end == text.size()) return parsed_time{local_to_utc(*c), false};
    const std::optional<long> offset = read_offset(text.substr(end));
    if (!offset) return std::nullopt;
    // With an offset in the text the host's zone plays no part: 03:00 with "+02:00" is 03:00 read
    // as UTC less 7200 seconds, which is 01:00 UTC.
    return parsed_time{utc_seconds(*c) - *offset, false};
}

civil_time local_civil(unix_time t) {
    const std::time_t when = static_cast<std::time_t>(t);
    std::tm fields{};
    localtime_r(&when, &fields);
    return civil_of(fields);
}

civil_time utc_civil(unix_time t) {
    const std::time_t when = static_cast<std::time_t>(t);
    std::tm fields{};
    gmtime_r(&when, &fields);
    return civil_of(fields);
}

long utc_offset(unix_time t) {
    const std::time_t when = static_cast<std::time_t>(t);
    std::tm fields{};
    localtime_r(&when, &fields);
    // Includes daylight saving as it stands at `t`, which is what candidates compares.
    return fields.tm_gmtoff;
}

unix_time local_to_utc(const civil_time &local) {
    unix_time found[2];
    return candidates(local, found) > 0 ? found[0] : past_the_gap(local);
}

span local_day(const civil_time &date) {
    const civil_time midnight{date.year, date.month, date.day};
    // The end is the next date's own midnight, not the start plus 86400 seconds, so consecutive
    // days meet without gap or overlap across a clock change.
    return {local_to_utc(midnight), local_to_utc(next_day(midnight))};
}

span local_day_of(unix_time t) { return local_day(local_civil(t)); }

span local_month(int year, int month) {
    const civil_time first{year, month, 1};
    const civil_time next =
        month == 12 ? civil_time{year + 1, 1, 1} : civil_time{year, month + 1, 1};
    return {local_to_utc(first), local_to_utc(next)};
}

span local_year(int year) {
    return {local_to_utc(civil_time{year, 1, 1}), local_to_utc(civil_time{year + 1, 1, 1})};
}

std::string format_utc(unix_time t) { return format(t, "%Y-%m-%dT%H:%M:%SZ", false); }

std::string format_local(unix_time t, bool zulu_for_utc) {
    const long offset = utc_offset(t);
    std::string text = format(t, "%Y-%m-%dT%H:%M:%S", true);
    // Decided by the offset at `t`, not by the zone's name: London gets "Z" in winter and "+01:00"
    // in summer.
    if (offset == 0 && zulu_for_utc) return text + "Z";
    // The sign is dropped before the division and written separately; otherwise -12600 seconds
    // would give both parts a minus instead of "-03:30".
    const long minutes = static_cast<long>((offset < 0 ? -offset : offset) / SECONDS_PER_MINUTE);
    // Room for any long, though an offset has at most two digits of each.
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    return text + zone;
}

std::string format_local_minute(unix_time t) { return format(t, "%Y-%m-%d %H:%M", true); }

std::string format_local_date(unix_time t) { return format(t, "%Y-%m-%d", true); }

unix_time station_to_utc(const civil_time &station, unix_time now) {
    unix_time found[2];
    const int count = candidates(station, found);
    if (count == 0) return past_the_gap(station);
    // When clocks go back at 01:00 UTC from +2 to +1, 02:30 is either 00:30 or 01:30 UTC. With
    // `now` at 01:31 the second is taken; at 00:31 it would lie in the future, so the first is.
    if (count == 2 && found[1] <= now) return found[1];
    return found[0];
}

civil_time civil_of(const station_timestamp &station) {
    return {station.year, station.month, station.day, station.hour, station.minute, 0};
}

}  // namespace timekeeping
