// `history info` and `history dump`: the station's bookkeeping of its ring of
// records, and the stored records from the oldest to the newest.
#include <algorithm>
#include <cstdio>

#include "ctl/ctl.h"
#include "linux2300/platform_time.h"
#include "timekeeping/timekeeping.h"

namespace ctl {

namespace {

struct history_info {
    int latest;
    int interval;   // minutes between records
    int countdown;  // minutes to the next record
    station_timestamp time_last;
    int count;
};

struct history_row {
    int index;
    station_timestamp time;      // the station's clock
    timekeeping::unix_time utc;  // the same instant in UTC
    history_record values;
};

// One printed column of a record: its snake_case name (CSV, JSON), its
// short heading with the unit (text), and its value as text and as JSON.
struct cell {
    std::string name;
    std::string heading;
    std::string text;
    json value;
};

history_info read_info(station_fd ws) {
    history_info info{};
    info.latest =
        read_history_info(ws, &info.interval, &info.countdown, &info.time_last, &info.count);
    return info;
}

// The station's clock as it read at `t`: it keeps this host's local time.
station_timestamp station_clock_at(timekeeping::unix_time t) {
    const timekeeping::civil_time c = timekeeping::local_civil(t);
    return {c.minute, c.hour, c.day, c.month, c.year};
}

// The stored records from the oldest to the latest, read several to a
// transaction.  The station keeps only the time of the latest record, on
// its local clock: that is turned into UTC with this host's zone once, and
// every record before it was taken a whole number of intervals earlier (so
// a clock change between them shifts none).
std::vector<history_row> read_records(station_fd ws, const config_record &config,
                                      const history_info &info) {
    const int ring = station_map::history_ring_size;
    const int count = std::clamp(info.count, 0, ring);
    const int first = ((info.latest - count + 1) % ring + ring) % ring;
    std::vector<history_record> records(static_cast<std::size_t>(count));
    read_history_records(ws, first, count, &config, records.data());
    const station_timestamp &t = info.time_last;
    const timekeeping::unix_time last_utc =
        timekeeping::station_to_utc(timekeeping::civil_of(t), platform::wall_clock());
    std::vector<history_row> rows;
    for (int k = 0; k < count; ++k) {
        const long before = static_cast<long>(count - 1 - k) * info.interval;
        const timekeeping::unix_time utc = last_utc - before * timekeeping::SECONDS_PER_MINUTE;
        rows.push_back({(first + k) % ring, before == 0 ? t : station_clock_at(utc), utc,
                        records[static_cast<std::size_t>(k)]});
    }
    return rows;
}

cell value_cell(const char *name, const char *heading, double v, const unit &u) {
    return {name, std::string(heading) + "[" + u.label + "]", format_value(v, u), json_number(v)};
}

std::vector<cell> cells_of(const history_row &row, const unit_set &u) {
    const history_record &v = row.values;
    const std::string time = format_time(row.time);
    const std::string utc = timekeeping::format_utc(row.utc);
    const char *compass = compass_name(v.wind_direction);
    return {
        {"time", "time", time, time},
        {"utc", "utc", utc, utc},
        {"index", "index", std::to_string(row.index), row.index},
        value_cell("temperature_indoor", "t_in", v.temperature_indoor, u.temperature),
        value_cell("temperature_outdoor", "t_out", v.temperature_outdoor, u.temperature),
        value_cell("dewpoint", "dew", v.dewpoint, u.temperature),
        value_cell("windchill", "chill", v.windchill, u.temperature),
        value_cell("humidity_indoor", "h_in", v.humidity_indoor, u.humidity),
        value_cell("humidity_outdoor", "h_out", v.humidity_outdoor, u.humidity),
        value_cell("pressure", "p", v.pressure, u.pressure),
        value_cell("rain", "rain", v.rain, u.rain),
        value_cell("wind_speed", "wind", v.wind_speed, u.wind_speed),
        value_cell("wind_direction", "dir", v.wind_direction, u.wind_direction),
        {"wind_direction_name", "compass", compass, compass},
    };
}

// Text: the times left-aligned, every other column right-aligned under its
// heading.
std::string text_line(const std::vector<cell> &cells, bool headings) {
    std::string line;
    for (const cell &c : cells) {
        const std::string &shown = headings ? c.heading : c.text;
        const int width = c.name == "time" ? -16
                          : c.name == "utc"
                              ? -20
                              : static_cast<int>(std::max<std::size_t>(c.heading.size(), 6));
        char text[64];
        std::snprintf(text, sizeof text, "%s%*s", line.empty() ? "" : "  ", width, shown.c_str());
        line += text;
    }
    return line;
}

std::string csv_line(const std::vector<cell> &cells, bool headings) {
    std::string line;
    for (const cell &c : cells) line += (line.empty() ? "" : ",") + (headings ? c.name : c.text);
    return line;
}

json json_object(const std::vector<cell> &cells) {
    json out = json::object();
    for (const cell &c : cells) out[c.name] = c.value;
    return out;
}

void print_rows(const std::vector<history_row> &rows, const history_info &info, const unit_set &u,
                output_format format) {
    if (format == output_format::json) {
        json records = json::array();
        for (const history_row &row : rows) records.push_back(json_object(cells_of(row, u)));
        write_json(
            {{"interval_minutes", info.interval}, {"records", records}, {"units", json_units(u)}});
        return;
    }
    const auto line = format == output_format::csv ? csv_line : text_line;
    std::printf("%s\n", line(cells_of(history_row{}, u), true).c_str());
    for (const history_row &row : rows) std::printf("%s\n", line(cells_of(row, u), false).c_str());
}

}  // namespace

std::string check_history(const invocation &inv) {
    if (inv.args.empty()) return "history needs info or dump";
    const std::string &what = inv.args[0];
    if (what != "info" && what != "dump") return "unknown history argument '" + what + "'";
    if (inv.args.size() > 1) return "unexpected argument '" + inv.args[1] + "'";
    if (what == "info" && inv.format == output_format::csv) return "--csv is for history dump only";
    return "";
}

int run_history(station_fd ws, const config_record &config, const invocation &inv) {
    const unit_set u = configured_units(config);
    const history_info info = read_info(ws);
    if (inv.args[0] == "dump") {
        print_rows(read_records(ws, config, info), info, u, inv.format);
        return 0;
    }
    report r;
    r.integer("interval_minutes", info.interval);
    r.integer("countdown_minutes", info.countdown);
    r.time("last_record_time", info.time_last);
    r.integer("latest_index", info.latest);
    r.integer("record_count", info.count);
    r.print(inv.format, u);
    return 0;
}

}  // namespace ctl
