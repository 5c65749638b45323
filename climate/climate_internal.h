// Internal to the climate unit: a period's figures and values as shown.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "climate/climate.h"

namespace climate {

// The mean direction of unit vectors, or nothing when they cancel out.
std::optional<double> mean_direction(double east, double north, std::uint32_t count);
// "N", "NNE", ... for a direction in degrees.
const char *compass(double degrees);

// A value and when it was reached.
struct extreme {
    double value = 0;
    unix_time time = 0;
};

// The figures of a period of days (a month, a year), in the table's units.
struct figures {
    std::uint32_t days = 0;  // days with rows
    std::uint32_t complete_days = 0;
    std::optional<double> mean_temperature;  // of the complete days' means
    std::optional<extreme> high, low;
    std::optional<double> heating_degree_days, cooling_degree_days;  // complete days
    std::optional<double> rain;
    std::optional<extreme> wettest_day;  // the day's start
    std::array<int, RAIN_DAY_MM.size()> rain_days{};
    std::array<int, HIGH_ABOVE_C.size()> high_days{};
    std::array<int, LOW_BELOW_C.size()> low_days{};
    std::optional<double> mean_wind;  // of the complete days' means
    std::optional<extreme> gust;
    std::optional<double> gust_direction;
    std::optional<double> dominant_direction;
};

figures figures_of(std::span<const day> days, double base);

// A day's degree days below and above `base` from its mean temperature;
// nothing for an incomplete day or one without temperatures.
std::optional<double> heating_degree_days(const day &d, double base);
std::optional<double> cooling_degree_days(const day &d, double base);
// The rain of a day, when any of its rows has a rain value.
std::optional<double> rain_of(const day &d);
std::optional<double> dominant_direction(const day &d);

// Values in the configured units, as JSON numbers and as text, rounded to
// the unit's decimals; a missing value is null or "---".
class display {
  public:
    explicit display(const config_record &config) : config_(config) {}

    double convert(archive::quantity kind, double stored) const;
    // A difference of temperatures (degree days) in the configured unit.
    double convert_difference(double celsius) const;
    int decimals(archive::quantity kind) const;
    const char *label(archive::quantity kind) const;

    json number(archive::quantity kind, std::optional<double> stored) const;
    json degree_days(std::optional<double> celsius) const;
    // Right-aligned in `width`.
    std::string text(archive::quantity kind, std::optional<double> stored, int width) const;
    std::string degree_days_text(std::optional<double> celsius, int width) const;
    json units() const;
    const config_record &config() const { return config_; }

  private:
    const config_record &config_;
};

// The station's heading: name, altitude, position.
json station_json(const config_record &config);
std::string station_heading(const config_record &config);

// "2025-03-05T14:20:00+01:00" ("Z" at offset 0), or null.
json time_json(std::optional<unix_time> t);
// Right-aligned text padded to `width`.
std::string pad(const std::string &text, int width);

}  // namespace climate
