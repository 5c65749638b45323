// `archive qc`: the readings the logger's quality checks refused, with the
// time, the quantity, the value refused in the configured units and the
// rule it broke (limits in degrees Celsius, percent, hPa, m/s and mm).
#include <cstdio>
#include <vector>

#include "archive/archive.h"
#include "ctl/ctl.h"
#include "timekeeping/timekeeping.h"

namespace ctl {

namespace {

struct shown_rejection {
    const archive::rejection &found;
    double value;
    archive::display_unit unit;
};

shown_rejection shown(const archive::rejection &q, const config_record &config) {
    const archive::column *c = archive::find_column(q.quantity);
    if (!c) return {q, q.value, {"", "", 2}};
    return {q, archive::to_display(c->kind, q.value, config), archive::unit_of(c->kind, config)};
}

void print_text(const std::vector<archive::rejection> &found, const config_record &config) {
    if (found.empty()) {
        std::printf("no refused readings\n");
        return;
    }
    for (const archive::rejection &q : found) {
        const shown_rejection s = shown(q, config);
        std::printf("%s  %-12s %10.*f %-4s  %s\n",
                    timekeeping::format_local_minute(q.date_time).c_str(), q.quantity.c_str(),
                    s.unit.decimals, s.value, s.unit.label, q.rule.c_str());
    }
}

void print_json(const std::vector<archive::rejection> &found, const config_record &config) {
    json out = json::array();
    for (const archive::rejection &q : found) {
        const shown_rejection s = shown(q, config);
        out.push_back({{"dateTime", q.date_time},
                       {"time", timekeeping::format_local_minute(q.date_time)},
                       {"quantity", q.quantity},
                       {"value", json_number(s.value)},
                       {"unit", s.unit.label},
                       {"rule", q.rule}});
    }
    write_json(out);
}

}  // namespace

std::string check_archive_qc(const invocation &inv) {
    if (inv.format == output_format::csv) return "archive qc has no --csv";
    std::int64_t from = 0, to = 0;
    return archive_range(inv, from, to);
}

int run_archive_qc(const config_record &config, const invocation &inv) {
    std::int64_t from = 0, to = 0;
    archive_range(inv, from, to);
    archive::reader r(config.archive_database);
    const std::vector<archive::rejection> found = r.rejections(from, to);
    if (inv.format == output_format::json)
        print_json(found, config);
    else
        print_text(found, config);
    return 0;
}

}  // namespace ctl
