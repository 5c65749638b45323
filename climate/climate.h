// climate: the station's history as people read it, from per-day summaries
// of the archive's rows: records (highs and lows with their times, the
// wettest hour and day, the longest dry run) for today, yesterday, this
// month, this year and all time, and monthly and yearly climate summaries
// as JSON and as fixed-width text.
//
// Days are the host's local days (a clock-change day has 23 or 25 hours);
// a row belongs to the day that holds its time.  nimbulog-web keeps a
// day_book in memory and adds each new row; nimbulog-ctl builds one from
// the rows it reads.  Both format through this unit, so both give the
// same figures.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "rw2300/rw2300.h"
#include "timekeeping/timekeeping.h"

namespace climate {

using archive::unix_time;
using json = nlohmann::ordered_json;

// A day with rows for fewer than this share of its length is incomplete:
// shown marked, and left out of the means and degree days.
inline constexpr double COMPLETE_SHARE = 0.8;
// Days counted in a summary: rain of at least these many millimetres, a
// highest temperature above and a lowest below these degrees Celsius.
inline constexpr std::array<double, 3> RAIN_DAY_MM{0.2, 2.0, 20.0};
inline constexpr std::array<double, 2> HIGH_ABOVE_C{30.0, 25.0};
inline constexpr std::array<double, 2> LOW_BELOW_C{0.0, -18.0};
// A dry day has rain values and less rain than the first RAIN_DAY_MM.

// Count, sum and extremes with their times of one column, in the table's
// units.  On equal extremes the earlier time stays.
struct stat {
    std::uint32_t count = 0;
    double sum = 0;
    double min = 0;
    double max = 0;
    unix_time min_time = 0;
    unix_time max_time = 0;

    void add(double value, unix_time time);
    std::optional<double> mean() const;
};

// One local day of rows.
struct day {
    timekeeping::civil_time date;  // year, month, day
    timekeeping::span bounds;      // the local day, 23 to 25 hours
    std::uint32_t rows = 0;
    unix_time covered = 0;  // seconds the rows' intervals cover
    // Every value column of archive::value_columns, in its order.
    std::array<stat, archive::value_columns.size()> columns{};
    // The direction of the row with the highest wind speed and gust.
    std::optional<double> speed_direction;
    std::optional<double> gust_direction;
    // Sum of the unit vectors of the rows' wind directions.
    double east = 0;
    double north = 0;
    // The clock hour with the most rain, and the hour being summed.
    std::optional<double> wettest_hour;
    unix_time wettest_hour_start = 0;
    unix_time hour_start = 0;
    double hour_rain = 0;

    // Rows cover at least COMPLETE_SHARE of the day.
    bool complete() const;
    // The stat of the value column called `name`, or null when the table
    // has no such column.
    const stat *column(const char *name) const;
};

// Per-day summaries, oldest first, brought up to date row by row.
class day_book {
  public:
    // Adds a row newer than every row added before; an older one is
    // passed over.
    void add(const archive::row &r);
    void clear();
    const std::vector<day> &days() const { return days_; }
    // The days that start in [first, end).
    std::span<const day> between(unix_time first, unix_time end) const;
    std::size_t memory_bytes() const { return days_.capacity() * sizeof(day); }

  private:
    std::vector<day> days_;
    unix_time newest_ = archive::EARLIEST;
};

// The days of the rows with from <= dateTime <= to (for a summary, from
// the start of the same period a year before).  Throws archive::error
// as the reader does.
day_book read_days(archive::reader &source, unix_time from = archive::EARLIEST,
                   unix_time to = archive::LATEST);

// A summary that cannot be made: no rows in the period asked for.
class no_rows : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A configuration that the reports cannot use; what() names the setting.
class bad_setting : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The degree-day base of the configuration (DEGREE_DAY_BASE, degrees
// Celsius).  Throws bad_setting when it is not a number.
double degree_day_base(const config_record &config);
// STATION_NAME, or the host's name when it is empty.
std::string station_name(const config_record &config);

// The records at `now`: today, yesterday, this month, this year and all
// time (the days up to the day of `now`).
json records_json(const day_book &book, unix_time now, const config_record &config);
std::string records_text(const day_book &book, unix_time now, const config_record &config);

// A month's summary: each day, then the month, and the same month a year
// before for comparison (when the book has it).  Throws no_rows when the
// month has none, bad_setting as degree_day_base.
json month_json(const day_book &book, int year, int month, const config_record &config);
std::string month_text(const day_book &book, int year, int month, const config_record &config);
// A year's summary: each month, then the year, and the year before.
json year_json(const day_book &book, int year, const config_record &config);
std::string year_text(const day_book &book, int year, const config_record &config);

}  // namespace climate
