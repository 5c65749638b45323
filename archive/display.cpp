// Values in the configured display units, with the labels of those units.
#include <cmath>

#include "archive/archive.h"
#include "rw2300/units.h"

namespace archive {

namespace {

// Rain rates: the rain unit per hour, in the order of the rain table.
constexpr std::array<display_unit, units::rain_units.size()> rain_rate_units{{
    {"mm/h", "mm/h", 1},
    {"in/h", "in/h", 2},
}};

// The fallback of unit_of: empty labels and no decimals, so a count appears as a bare whole
// number.
constexpr display_unit count_unit{"", "", 0};
// Heights (the cloud base) are shown in metres whatever the units.
constexpr display_unit height_unit{"m", "m", 0};

display_unit shown(const units::unit_fact &fact) {
    return {fact.label, fact.symbol, fact.decimals};
}

}  // namespace

// The config's factors pick an entry of the units tables here just as they do in to_display, so a
// label always belongs to the conversion used.
display_unit unit_of(quantity kind, const config_record &config) {
    switch (kind) {
        case quantity::temperature:
            return shown(units::temperature_fact(config.temperature_unit));
        case quantity::humidity:
            return shown(units::humidity_unit);
        case quantity::pressure:
            return shown(units::fact_of(units::pressure_units, config.pressure_factor));
        case quantity::wind_speed:
            return shown(units::fact_of(units::wind_speed_units, config.wind_factor));
        case quantity::wind_direction:
            return shown(units::direction_unit);
        case quantity::rain:
            return shown(units::fact_of(units::rain_units, config.rain_factor));
        case quantity::rain_rate: {
            // fact_of must return a reference into the table itself, because the distance from the
            // table's start is the index into rain_rate_units. The second rain unit, at distance
            // 1, gives in/h with two decimals.
            const units::unit_fact &rain = units::fact_of(units::rain_units, config.rain_factor);
            return rain_rate_units[static_cast<std::size_t>(&rain - units::rain_units.data())];
        }
        case quantity::height:
            return height_unit;
        case quantity::count:
            break;
    }
    return count_unit;
}

// The same steps as the station library's decoders apply last, with the
// factor of the unit shown, so a converted value equals the library's.
double to_display(quantity kind, double value, const config_record &config) {
    switch (kind) {
        case quantity::temperature:
            return units::temperature(value, config.temperature_unit);
        case quantity::pressure:
            return units::pressure(
                value, units::fact_of(units::pressure_units, config.pressure_factor).value);
        case quantity::wind_speed:
            return units::wind(value,
                               units::fact_of(units::wind_speed_units, config.wind_factor).value);
        case quantity::rain:
        case quantity::rain_rate:
            return units::rain(value, units::fact_of(units::rain_units, config.rain_factor).value);
        // These kinds have no unit to choose in the config, so the value passes through unchanged.
        case quantity::humidity:
        case quantity::wind_direction:
        case quantity::count:
        case quantity::height:
            break;
    }
    return value;
}

// A missing reading stays missing; taken as 0 it would become a believable 32 when Celsius is
// shown as Fahrenheit.
std::optional<double> to_display(quantity kind, std::optional<double> value,
                                 const config_record &config) {
    if (!value) return std::nullopt;
    return to_display(kind, *value, config);
}

double rounded(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    const double result = std::round(value * scale) / scale;
    // Turns negative zero into plain zero. With one decimal, -0.04 scales to -0.4, rounds to -0.0
    // and would otherwise print with a minus sign.
    return result == 0 ? 0.0 : result;
}

// Converts before rounding, since the decimals belong to the unit shown, not to the stored one.
double shown_value(quantity kind, double stored, const config_record &config) {
    return rounded(to_display(kind, stored, config), unit_of(kind, config).decimals);
}

// Starts from a copy, so whatever value_columns does not list keeps its stored value. The result
// is in display units and must not be converted again.
row display_row(const row &stored, const config_record &config) {
    row shown_row = stored;
    for (const column &c : value_columns)
        shown_row.*c.member = to_display(c.kind, stored.*c.member, config);
    return shown_row;
}

}  // namespace archive
