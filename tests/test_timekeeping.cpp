// ISO 8601 texts, local days across clock changes, and the station's clock,
// in a zone with clock changes, in UTC and in a half-hour zone without them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "timekeeping/timekeeping.h"

namespace {

using timekeeping::civil_time;
using timekeeping::unix_time;

constexpr unix_time HOUR = timekeeping::SECONDS_PER_HOUR;

void use_zone(const char *zone) {
    setenv("TZ", zone, 1);
    tzset();
}

// The changes of 2025 and 2026 in Budapest, at 01:00 UTC each.
constexpr unix_time SPRING_2025 = 1743296400;  // 2025-03-30 02:00 CET becomes 03:00 CEST
constexpr unix_time AUTUMN_2025 = 1761440400;  // 2025-10-26 03:00 CEST becomes 02:00 CET
constexpr unix_time SPRING_2026 = 1774746000;  // 2026-03-29
constexpr unix_time AUTUMN_2026 = 1792890000;  // 2026-10-25

TEST(Timekeeping, DatesAreValidatedNeverNormalised) {
    use_zone("UTC");
    for (const char *bad :
         {"2025-02-31", "2025-13-01", "2025-00-10", "2025-01-00", "2024-02-30", "1969-12-31",
          "10000-01-01", "2025-1-01", "2025/01/01", "2025-01-01x", ""})
        EXPECT_FALSE(timekeeping::parse_date(bad)) << bad;
    EXPECT_TRUE(timekeeping::parse_date("2024-02-29"));
    EXPECT_TRUE(timekeeping::parse_date("9999-12-31"));
    EXPECT_FALSE(timekeeping::parse_month("2025-13"));
    EXPECT_FALSE(timekeeping::parse_month("2025-1"));
    EXPECT_TRUE(timekeeping::parse_month("2025-12"));
    EXPECT_FALSE(timekeeping::parse_year("1969"));
    EXPECT_FALSE(timekeeping::parse_year("25"));
    EXPECT_TRUE(timekeeping::parse_year("2025"));
}

TEST(Timekeeping, TimesReadInEveryFormAndRefuseWhatIsNotOne) {
    use_zone("Europe/Budapest");
    struct row {
        const char *text;
        unix_time at;
        bool date_only;
    };
    const row rows[] = {
        {"2025-01-15", 1736895600, true},
        {"2025-01-15T10:20", 1736932800, false},
        {"2025-01-15 10:20:30", 1736932830, false},
        {"2025-01-15T10:20Z", 1736936400, false},
        {"2025-01-15T10:20:00+05:30", 1736916600, false},
        {"2025-01-15T10:20:00 05:30", 1736916600, false},  // a "+" decoded from a URL
        {"2025-01-15T10:20-02:00", 1736943600, false},
        {"2025-07-15T10:20", 1752567600, false},  // summer time, +02:00
    };
    for (const row &r : rows) {
        const auto t = timekeeping::parse_time(r.text);
        ASSERT_TRUE(t) << r.text;
        EXPECT_EQ(t->at, r.at) << r.text;
        EXPECT_EQ(t->date_only, r.date_only) << r.text;
    }
    for (const char *bad : {"2025-01-15T24:00", "2025-01-15T23:60", "2025-01-15T10:20:60",
                            "2025-02-31T10:00", "2025-01-15T10", "2025-01-15T10:20+15:00",
                            "2025-01-15T10:20+0100", "2025-01-15T10:20:3", "2025-01-15X10:20"})
        EXPECT_FALSE(timekeeping::parse_time(bad)) << bad;
}

// A local time in the skipped hour is that far past the change; one in the
// repeated hour its first occurrence.
TEST(Timekeeping, LocalTimesAroundTheChanges) {
    use_zone("Europe/Budapest");
    EXPECT_EQ(timekeeping::local_to_utc({2025, 3, 30, 2, 30}), SPRING_2025 + HOUR / 2);
    EXPECT_EQ(timekeeping::local_to_utc({2025, 3, 30, 3, 0}), SPRING_2025);
    EXPECT_EQ(timekeeping::local_to_utc({2025, 10, 26, 2, 30}), AUTUMN_2025 - HOUR / 2);
    EXPECT_EQ(timekeeping::local_to_utc({2025, 10, 26, 3, 0}), AUTUMN_2025 + HOUR);
}

struct day_case {
    const char *zone;
    const char *date;
    unix_time first;
    unix_time hours;
};

TEST(Timekeeping, LocalDaysRunMidnightToMidnightWithTheirTrueLength) {
    const day_case cases[] = {
        {"Europe/Budapest", "2025-03-30", SPRING_2025 - 2 * HOUR, 23},
        {"Europe/Budapest", "2025-10-26", AUTUMN_2025 - 3 * HOUR, 25},
        {"Europe/Budapest", "2026-03-29", SPRING_2026 - 2 * HOUR, 23},
        {"Europe/Budapest", "2026-10-25", AUTUMN_2026 - 3 * HOUR, 25},
        {"Europe/Budapest", "2025-07-01", 1751320800, 24},
        {"UTC", "2025-03-30", 1743292800, 24},
        {"Asia/Kolkata", "2025-03-30", 1743292800 - 5 * HOUR - HOUR / 2, 24},
    };
    for (const day_case &c : cases) {
        use_zone(c.zone);
        const timekeeping::span day = timekeeping::local_day(*timekeeping::parse_date(c.date));
        EXPECT_EQ(day.first, c.first) << c.zone << " " << c.date;
        EXPECT_EQ(day.end - day.first, c.hours * HOUR) << c.zone << " " << c.date;
        // Every instant of the day is in it, and the next one is not.
        EXPECT_EQ(timekeeping::local_day_of(day.end - 1).first, day.first);
        EXPECT_EQ(timekeeping::local_day_of(day.end).first, day.end);
        EXPECT_EQ(timekeeping::format_local_date(day.end - 1), c.date);
    }
}

TEST(Timekeeping, MonthsAndYearsAreCutAtLocalMidnights) {
    use_zone("Europe/Budapest");
    const timekeeping::span march = timekeeping::local_month(2025, 3);
    EXPECT_EQ(timekeeping::format_local(march.first), "2025-03-01T00:00:00+01:00");
    EXPECT_EQ(timekeeping::format_local(march.end), "2025-04-01T00:00:00+02:00");
    EXPECT_EQ(march.end - march.first, (31 * 24 - 1) * HOUR);
    const timekeeping::span december = timekeeping::local_month(2025, 12);
    EXPECT_EQ(timekeeping::format_local(december.end), "2026-01-01T00:00:00+01:00");
    const timekeeping::span year = timekeeping::local_year(2025);
    EXPECT_EQ(year.end - year.first, 365 * timekeeping::SECONDS_PER_DAY);
}

TEST(Timekeeping, Formats) {
    use_zone("Europe/Budapest");
    EXPECT_EQ(timekeeping::format_utc(SPRING_2025), "2025-03-30T01:00:00Z");
    EXPECT_EQ(timekeeping::format_local(SPRING_2025), "2025-03-30T03:00:00+02:00");
    EXPECT_EQ(timekeeping::format_local(SPRING_2025 - 1), "2025-03-30T01:59:59+01:00");
    // The repeated hour told apart by its offset.
    EXPECT_EQ(timekeeping::format_local(AUTUMN_2025 - HOUR / 2), "2025-10-26T02:30:00+02:00");
    EXPECT_EQ(timekeeping::format_local(AUTUMN_2025 + HOUR / 2), "2025-10-26T02:30:00+01:00");
    EXPECT_EQ(timekeeping::format_local_minute(SPRING_2025), "2025-03-30 03:00");
    use_zone("UTC");
    EXPECT_EQ(timekeeping::format_local(SPRING_2025), "2025-03-30T01:00:00+00:00");
    EXPECT_EQ(timekeeping::format_local(SPRING_2025, true), "2025-03-30T01:00:00Z");
    use_zone("Asia/Kolkata");
    EXPECT_EQ(timekeeping::format_local(SPRING_2025), "2025-03-30T06:30:00+05:30");
    EXPECT_EQ(timekeeping::utc_offset(SPRING_2025), 5 * HOUR + HOUR / 2);
}

// The station's clock reads local time with no word of the side of a
// change: the host's clock decides.
TEST(Timekeeping, StationClockInTheRepeatedAndTheSkippedHour) {
    use_zone("Europe/Budapest");
    const civil_time repeated{2025, 10, 26, 2, 30};
    const unix_time first = AUTUMN_2025 - HOUR / 2;   // 02:30 CEST
    const unix_time second = AUTUMN_2025 + HOUR / 2;  // 02:30 CET
    struct row {
        unix_time now;
        unix_time expected;
    };
    const row rows[] = {
        {first, first},           // read as it was written
        {first + 600, first},     // ten minutes on, before the change
        {second - 1, first},      // the second 02:30 has not come yet
        {second, second},         // both passed: the nearer
        {second + 3600, second},  // an hour after
        {first - 600, first},     // the station ahead of the host: the earlier
    };
    for (const row &r : rows)
        EXPECT_EQ(timekeeping::station_to_utc(repeated, r.now), r.expected) << r.now;
    // 02:30 in spring does not exist: it is 03:30 CEST.
    EXPECT_EQ(timekeeping::station_to_utc({2025, 3, 30, 2, 30}, SPRING_2025 + 2 * HOUR),
              SPRING_2025 + HOUR / 2);
    // An ordinary time is itself, whatever the host's clock says.
    EXPECT_EQ(timekeeping::station_to_utc({2025, 7, 15, 10, 20}, 0), 1752567600);
    use_zone("UTC");
    EXPECT_EQ(timekeeping::station_to_utc({2025, 10, 26, 2, 30}, 0), 1761445800);
}

}  // namespace
