// Quality control of the cycle's row: each reading against its plausible
// range and against the last accepted value of its quantity.  A refused
// value is NULL in the archive and kept in its qc table; the five files
// keep the station's reading.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

#include "app/logger.h"

namespace {

struct limit {
    double min, max;
    double step;  // largest change per minute from the last accepted value; 0: none
};

using bound = double reading_limits::*;

// One checked column and the settings of its limits: no lower bound is 0,
// no step is none.
struct checked {
    const char *column;
    std::optional<double> archive::row::*member;
    bound min, max, step;
};

// What the check remembers of a column between cycles, in the logger's
// state.
using memory = quality_memory;

using row = archive::row;
using rl = reading_limits;

// Rain is checked per minute of the row's interval.
constexpr std::array<checked, QUALITY_CHECKS> checks{{
    {"inTemp", &row::in_temp, &rl::indoor_temperature_min, &rl::indoor_temperature_max,
     &rl::temperature_step},
    {"outTemp", &row::out_temp, &rl::outdoor_temperature_min, &rl::outdoor_temperature_max,
     &rl::temperature_step},
    {"inHumidity", &row::in_humidity, &rl::humidity_min, &rl::humidity_max, &rl::humidity_step},
    {"outHumidity", &row::out_humidity, &rl::humidity_min, &rl::humidity_max, &rl::humidity_step},
    {"barometer", &row::barometer, &rl::pressure_min, &rl::pressure_max, &rl::pressure_step},
    {"pressure", &row::pressure, &rl::pressure_min, &rl::pressure_max, &rl::pressure_step},
    {"windSpeed", &row::wind_speed, nullptr, &rl::wind_max, nullptr},
    {"windGust", &row::wind_gust, nullptr, &rl::wind_max, nullptr},
    {"rain", &row::rain, nullptr, &rl::rain_per_minute_max, nullptr},
}};

limit limits_of(const checked &c, const reading_limits &l) {
    return {c.min ? l.*c.min : 0.0, l.*c.max, c.step ? l.*c.step : 0.0};
}

constexpr std::size_t rule_chars = archive::REJECTION_RULE_CHARS + 1;

// The rule `value` breaks, written into `rule`; false when it breaks none.
bool broken_rule(const reading_limits &limits, const checked &c, const memory &m, double value,
                 archive::unix_time time, int interval, char (&rule)[rule_chars]) {
    limit l = limits_of(c, limits);
    if (c.member == &row::rain) l.max *= std::max(1, interval);
    if (!(value >= l.min && value <= l.max)) {
        std::snprintf(rule, sizeof rule, "range %g..%g", l.min, l.max);
        return true;
    }
    if (l.step > 0.0 && m.last) {
        const double minutes = std::max(1.0, static_cast<double>(time - m.last_time) / 60.0);
        if (std::fabs(value - *m.last) > l.step * minutes) {
            std::snprintf(rule, sizeof rule, "step %g/min", l.step);
            return true;
        }
    }
    return false;
}

void report_refused(const checked &c, double value, const char *rule) {
    std::fprintf(stderr,
                 "nimbulog: %s %g refused (%s): NULL in the archive, listed by nimbulog-ctl "
                 "archive qc, until a reading passes again\n",
                 c.column, value, rule);
}

void report_accepted(const checked &c, long refused) {
    std::fprintf(stderr, "nimbulog: %s accepted again after %ld refused reading%s\n", c.column,
                 refused, refused == 1 ? "" : "s");
}

}  // namespace

void reset_quality(logger_state &s) { s.archive.quality = {}; }

void check_quality(logger_state &s, archive::row &r, archive::writer &w) {
    for (std::size_t i = 0; i < checks.size(); ++i) {
        const checked &c = checks[i];
        memory &m = s.archive.quality[i];
        std::optional<double> &value = r.*c.member;
        if (!value) continue;
        char rule[rule_chars];
        if (broken_rule(s.config.limits, c, m, *value, r.date_time, r.interval, rule)) {
            w.add_rejection(r.date_time, c.column, *value, rule);
            if (m.refused++ == 0) report_refused(c, *value, rule);
            value.reset();
            continue;
        }
        if (m.refused > 0) report_accepted(c, m.refused);
        m.refused = 0;
        m.last = value;
        m.last_time = r.date_time;
    }
}
