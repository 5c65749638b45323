// Internal helpers: the unit step each family applies last, after decoding
// in the station's own units (degrees Celsius, metres per second,
// millimetres, hectopascals), and the one table of the units the
// configuration can select, shared by the configuration reader and the
// programs that print values.
#pragma once

#include <array>
#include <cmath>
#include <string_view>

namespace units {

// Celsius unchanged for a switch of 0; Fahrenheit for any other switch.
// Multiplied, divided, then offset, in that order.
constexpr double temperature(double celsius, int temperature_conv) {
    return temperature_conv != 0 ? celsius * 9.0 / 5.0 + 32.0 : celsius;
}

// The inverse of temperature(): degrees Celsius from a temperature in the
// unit the switch selects.
constexpr double celsius_of(double temperature, int temperature_conv) {
    return temperature_conv != 0 ? (temperature - 32.0) * 5.0 / 9.0 : temperature;
}

// Wind speeds are multiplied by their factor.
constexpr double wind(double metres_per_second, double factor) {
    return metres_per_second * factor;
}

// Rain is divided by its factor.
constexpr double rain(double millimetres, double factor) { return millimetres / factor; }

// Pressure is divided by its factor.
constexpr double pressure(double hectopascals, double factor) { return hectopascals / factor; }

// ---------------------------------------------------------------------------
// The selectable units

// One unit: the word that selects it in the configuration, the value the
// configuration record then holds (a factor, or the temperature switch 0 or
// 1), its short ASCII label, its proper symbol, and the decimals worth
// printing at the station's resolution.  These decimals are the one
// definition of the displayed precision: the page and its chart axes,
// nimbulog-ctl, the archive export's text view and the MQTT state use them
// (the five output files keep their own, the archive and JSON full values).
struct unit_fact {
    std::string_view word;
    double value;
    const char *label;
    const char *symbol;
    int decimals;
};

inline constexpr unit_fact metres_per_second_unit{"m/s", 1.0, "m/s", "m/s", 1};
inline constexpr unit_fact kilometres_per_hour_unit{"km/h", 3.6, "km/h", "km/h", 1};
inline constexpr unit_fact miles_per_hour_unit{"MPH", 2.23693629, "mph", "mph", 1};
inline constexpr unit_fact degrees_celsius_unit{"C", 0.0, "C", "°C", 1};
inline constexpr unit_fact degrees_fahrenheit_unit{"F", 1.0, "F", "°F", 1};
inline constexpr unit_fact millimetres_unit{"mm", 1.0, "mm", "mm", 1};
inline constexpr unit_fact inches_unit{"IN", 25.4, "in", "in", 2};
inline constexpr unit_fact hectopascals_unit{"hPa", 1.0, "hPa", "hPa", 1};
inline constexpr unit_fact millibars_unit{"mb", 1.0, "hPa", "hPa", 1};
inline constexpr unit_fact inches_of_mercury_unit{"INHG", 33.8638864, "inHg", "inHg", 2};

// The first entry of each table is the station's own unit, the default.
inline constexpr std::array<unit_fact, 3> wind_speed_units{
    metres_per_second_unit, kilometres_per_hour_unit, miles_per_hour_unit};
inline constexpr std::array<unit_fact, 2> temperature_units{degrees_celsius_unit,
                                                            degrees_fahrenheit_unit};
inline constexpr std::array<unit_fact, 2> rain_units{millimetres_unit, inches_unit};
inline constexpr std::array<unit_fact, 3> pressure_units{hectopascals_unit, millibars_unit,
                                                         inches_of_mercury_unit};

// Units that are not selectable.
inline constexpr unit_fact humidity_unit{"%", 1.0, "%", "%", 0};
inline constexpr unit_fact direction_unit{"deg", 1.0, "deg", "°", 1};

// The entry whose value is `value` (within rounding); the table's first,
// the station's own unit, when none is.  The temperature table is looked
// up with the switch, 0 or non-zero.
template <std::size_t N>
const unit_fact &fact_of(const std::array<unit_fact, N> &table, double value) {
    for (const unit_fact &entry : table)
        if (std::fabs(value - entry.value) < 1e-9) return entry;
    return table[0];
}

inline const unit_fact &temperature_fact(int temperature_conv) {
    return temperature_units[temperature_conv != 0 ? 1 : 0];
}

}  // namespace units
