// `reset` and `light`: the station's maintenance writes.
#include <array>
#include <cstdio>

#include "ctl/ctl.h"

namespace ctl {

namespace {

// Quantities whose recorded minimum and maximum restart from the current value.
struct minmax_reset {
    // The word typed on the command line, repeated in the confirmation. lookup needs a member of
    // this name in each table's entries.
    const char *name;
    // The second argument takes RESET_MIN, RESET_MAX or both combined.
    int (*reset)(station_fd, int);
};

// The array size has to equal the number of rows: with a row too few the last entry would hold a
// null name, which lookup would go on to compare. The same holds for the two tables below.
constexpr std::array<minmax_reset, 8> minmax_resets{{
    {"temperature_indoor", temperature_indoor_reset},
    {"temperature_outdoor", temperature_outdoor_reset},
    {"dewpoint", dewpoint_reset},
    {"windchill", windchill_reset},
    {"humidity_indoor", humidity_indoor_reset},
    {"humidity_outdoor", humidity_outdoor_reset},
    {"pressure", pressure_reset},
    {"wind", wind_reset},
}};

// Rain counters and maxima, reset as a whole.
struct counter_reset {
    const char *name;
    // Takes no selection, which is why these quantities have a table of their own and refuse a min
    // or max word.
    int (*reset)(station_fd);
};

constexpr std::array<counter_reset, 5> counter_resets{{
    {"rain_total", rain_total_reset},
    {"rain_24h", rain_24h_reset},
    {"rain_1h", rain_1h_reset},
    {"rain_24h_max", rain_24h_max_reset},
    {"rain_1h_max", rain_1h_max_reset},
}};

struct selection_word {
    const char *name;
    int selection;
    const char *done;  // what the confirmation says
};

// "both" has to stay last, because selection_of takes index 2 as the default.
constexpr std::array<selection_word, 3> selections{{
    {"min", RESET_MIN, "min reset"},
    {"max", RESET_MAX, "max reset"},
    {"both", RESET_MIN | RESET_MAX, "min and max reset"},
}};

// Serves all three tables. The result points into the table itself, and is null when no name
// matches exactly.
template <typename Table>
const typename Table::value_type *lookup(const Table &table, const std::string &name) {
    for (const auto &entry : table)
        if (name == entry.name) return &entry;
    return nullptr;
}

// Dereferences the lookup unchecked, so check_selection must have accepted the words. `reset
// pressure` gives "both", `reset pressure min` gives RESET_MIN.
const selection_word &selection_of(const invocation &inv) {
    return inv.args.size() > 1 ? *lookup(selections, inv.args[1]) : selections[2];
}

// The quantity is the first argument, so the selection is the second; leaving it out is valid.
std::string check_selection(const invocation &inv) {
    if (inv.args.size() < 2) return "";
    if (!lookup(selections, inv.args[1]))
        return "unknown selection '" + inv.args[1] + "' (min, max or both)";
    if (inv.args.size() > 2) return "unexpected argument '" + inv.args[2] + "'";
    return "";
}

}  // namespace

std::string reset_quantities(bool counters) {
    std::string names;
    if (counters)
        for (const auto &entry : counter_resets) names += std::string(entry.name) + ", ";
    else
        for (const auto &entry : minmax_resets) names += std::string(entry.name) + ", ";
    // Drops the ", " that follows the last name.
    return names.substr(0, names.size() - 2);
}

std::string check_reset(const invocation &inv) {
    if (inv.format != output_format::text) return "reset prints no report";
    if (inv.args.empty()) return "reset needs a quantity";
    if (lookup(minmax_resets, inv.args[0])) return check_selection(inv);
    if (!lookup(counter_resets, inv.args[0])) return "unknown quantity '" + inv.args[0] + "'";
    // A recorded rain maximum is a quantity by itself: `reset rain_1h max` is refused, `reset
    // rain_1h_max` is accepted.
    if (inv.args.size() > 1) return inv.args[0] + " takes no min/max argument";
    return "";
}

int run_reset(station_fd ws, const config_record &, const invocation &inv) {
    const std::string &name = inv.args[0];
    if (const minmax_reset *m = lookup(minmax_resets, name)) {
        const selection_word &s = selection_of(inv);
        m->reset(ws, s.selection);
        std::printf("%s: %s\n", m->name, s.done);
    } else {
        // Not tested for null: check_reset let the name through, so if it is not in the first
        // table it is in this one.
        const counter_reset *c = lookup(counter_resets, name);
        c->reset(ws);
        std::printf("%s: reset\n", c->name);
    }
    return 0;
}

std::string check_light(const invocation &inv) {
    if (inv.format != output_format::text) return "light prints no report";
    if (inv.args.size() != 1 || (inv.args[0] != "on" && inv.args[0] != "off"))
        return "light needs on or off";
    return "";
}

int run_light(station_fd ws, const config_record &, const invocation &inv) {
    // check_light admitted only the two words, so whatever is not "on" is "off".
    const bool on = inv.args[0] == "on";
    light(ws, on ? 1 : 0);
    std::printf("light: %s\n", on ? "on" : "off");
    return 0;
}

}  // namespace ctl
