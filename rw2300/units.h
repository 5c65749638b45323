// Internal helpers: the unit step each family applies last, after decoding
// in the station's own units (degrees Celsius, metres per second,
// millimetres, hectopascals).
#pragma once

namespace units {

// Celsius unchanged for a switch of 0; Fahrenheit for any other switch.
// Multiplied, divided, then offset, in that order.
constexpr double temperature(double celsius, int temperature_conv) {
    return temperature_conv != 0 ? celsius * 9.0 / 5.0 + 32.0 : celsius;
}

// Wind speeds are multiplied by their factor.
constexpr double wind(double metres_per_second, double factor) {
    return metres_per_second * factor;
}

// Rain is divided by its factor.
constexpr double rain(double millimetres, double factor) { return millimetres / factor; }

// Pressure is divided by its factor.
constexpr double pressure(double hectopascals, double factor) { return hectopascals / factor; }

}  // namespace units
