// The checks of the corrections and quality limits: a value the logger
// could not use (no number, a gain that wipes out or turns round the
// reading, a humidity limit outside 0 to 100, a step or maximum that would
// refuse every reading) is refused before it can reach a reading.
#include <charconv>
#include <cmath>
#include <string_view>

#include "rw2300/rw2300.h"

namespace {

enum class rule { any, above_zero, percent };

rule rule_of(std::string_view key) {
    if (key.ends_with("_GAIN") || key.ends_with("_STEP") || key == "QC_WIND_MAX" ||
        key == "QC_RAIN_PER_MINUTE_MAX")
        return rule::above_zero;
    if (key.starts_with("QC_HUMIDITY_")) return rule::percent;
    return rule::any;
}

// A decimal number with a full stop, an optional sign and an optional
// exponent, and nothing after it; whatever the process's locale.
bool parse_decimal(std::string_view text, double &value) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return false;
    const char *end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value, std::chars_format::general);
    return result.ec == std::errc{} && result.ptr == end && std::isfinite(value);
}

}  // namespace

std::string_view check_reading_setting(std::string_view key, std::string_view text, double &value) {
    double number = 0.0;
    if (!parse_decimal(text, number)) return "is not a number";
    switch (rule_of(key)) {
        case rule::above_zero:
            if (!(number > 0.0)) return "is not above 0";
            break;
        case rule::percent:
            if (number < 0.0 || number > 100.0) return "is not from 0 to 100";
            break;
        case rule::any:
            break;
    }
    value = number;
    return {};
}
