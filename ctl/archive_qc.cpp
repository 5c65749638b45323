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
    std::printf("[");
    for (std::size_t i = 0; i < found.size(); ++i) {
        const shown_rejection s = shown(found[i], config);
        const unit u{s.unit.label, s.unit.decimals};
        std::printf(
            "%s\n  {\"dateTime\": %lld, \"time\": %s, \"quantity\": %s, \"value\": %s, "
            "\"unit\": %s, \"rule\": %s}",
            i ? "," : "", static_cast<long long>(found[i].date_time),
            json_string(timekeeping::format_local_minute(found[i].date_time)).c_str(),
            json_string(found[i].quantity).c_str(), json_value(s.value, u).c_str(),
            json_string(s.unit.label).c_str(), json_string(found[i].rule).c_str());
    }
    std::printf("%s]\n", found.empty() ? "" : "\n");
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
