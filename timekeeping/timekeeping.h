// Times in one place: ISO 8601 texts read and written, the host's local
// days, months and years (cut at local midnights, so a clock-change day has
// 23 or 25 hours), and the station's clock turned into UTC.
//
// Every program reads and writes times through this unit; UTC seconds are
// the only times stored.  Local time is the host's zone (TZ or
// /etc/localtime), as the C library sees it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "nimbulog/station_types.h"

namespace timekeeping {

// Seconds since 1970-01-01 00:00 UTC.
using unix_time = std::int64_t;

inline constexpr unix_time SECONDS_PER_MINUTE = 60;
inline constexpr unix_time SECONDS_PER_HOUR = 3600;
inline constexpr unix_time SECONDS_PER_DAY = 86400;
// The years a date may name: those that four digits write and the epoch
// holds.
inline constexpr int FIRST_YEAR = 1970;
inline constexpr int LAST_YEAR = 9999;

// A calendar date and time of day, in whatever zone the caller says.
struct civil_time {
    int year = FIRST_YEAR;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

// The instants from `first` up to, not including, `end`.
struct span {
    unix_time first = 0;
    unix_time end = 0;
};

// True when the date is a day of the calendar from FIRST_YEAR to LAST_YEAR
// (2025-02-31 and 2025-13-01 are not).
bool valid_date(int year, int month, int day);

// "YYYY-MM-DD", "YYYY-MM" and "YYYY": exactly that form and a real date, or
// nothing.  The fields not named are 1 (month, day) and 0 (time of day).
std::optional<civil_time> parse_date(std::string_view text);
std::optional<civil_time> parse_month(std::string_view text);
std::optional<civil_time> parse_year(std::string_view text);

struct parsed_time {
    unix_time at = 0;
    bool date_only = false;  // the text named a day and no time of day
};

// An ISO 8601 time: "YYYY-MM-DD", or that date, "T" or a blank,
// "HH:MM[:SS]", and then nothing (the host's local time), "Z", or an offset
// "+HH:MM" / "-HH:MM".  A blank stands for "+" as well, since a "+" in a
// URL's query arrives as one.  Hours run 00 to 23 ("24:00" is not a time).
// A local time the clocks skipped is taken as the same distance past the
// change; a repeated one as its first occurrence.  Nothing when the text is
// not exactly such a time.
std::optional<parsed_time> parse_time(std::string_view text);

// The calendar fields of `t` in the host's local time and in UTC.
civil_time local_civil(unix_time t);
civil_time utc_civil(unix_time t);
// Seconds east of UTC of the host's local time at `t`.
long utc_offset(unix_time t);

// The instant whose local time reads `local`: in a repeated hour the first
// occurrence; in a skipped hour the instant that far past the change.
unix_time local_to_utc(const civil_time &local);

// The host's local day of a date (its year, month and day; the time of day
// is not looked at), and the day, month and year that hold `t`.
span local_day(const civil_time &date);
span local_day_of(unix_time t);
span local_month(int year, int month);
span local_year(int year);

// "2025-03-30T01:00:00Z".
std::string format_utc(unix_time t);
// "2025-03-30T03:00:00+02:00".  Where the local time is UTC itself the
// offset reads "Z" with `zulu_for_utc` and "+00:00" without.
std::string format_local(unix_time t, bool zulu_for_utc = false);
// "2025-03-30 03:00", as people read a minute.
std::string format_local_minute(unix_time t);
// "2025-03-30".
std::string format_local_date(unix_time t);

// The station's clock, which keeps local time without saying which side of
// a clock change it is on, as UTC.  In the repeated hour the reading could
// be either of two instants: the one nearest to the host's clock `now`
// that is not ahead of it (the earlier when both are ahead).  A reading in
// the skipped hour is moved forward by the gap.
unix_time station_to_utc(const civil_time &station, unix_time now);
// A reading of the station's clock (whole minutes) as a calendar time.
civil_time civil_of(const station_timestamp &station);

}  // namespace timekeeping
