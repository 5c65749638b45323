// `archive records [--to TIME]` and `archive climate YYYY-MM|YYYY`: the
// records and climate summaries from the archive's rows, as nimbulog-web
// gives them.
#include "climate/climate.h"

#include <cstdio>

#include "ctl/ctl.h"
#include "linux2300/platform_time.h"
#include "timekeeping/timekeeping.h"

namespace ctl {

namespace {

struct climate_request {
    bool records = false;
    archive::unix_time at = 0;  // records: as at this time
    int year = 0;
    int month = 0;  // climate: 0 for a whole year
};

std::string parse_request(const invocation &inv, climate_request &out) {
    out.records = inv.args[0] == "records";
    out.at = platform::wall_clock();
    if (inv.format == output_format::csv) return "--csv is for archive export only";
    if (out.records) {
        for (std::size_t i = 1; i < inv.args.size(); ++i) {
            if (inv.args[i] != "--to" || i + 1 >= inv.args.size())
                return "unexpected argument '" + inv.args[i] + "'";
            const std::optional<timekeeping::parsed_time> t =
                timekeeping::parse_time(inv.args[++i]);
            if (!t) return "--to '" + inv.args[i] + "' is not a time (YYYY-MM-DD[THH:MM[:SS]])";
            out.at = t->at;
        }
        return "";
    }
    if (inv.args.size() != 2) return "archive climate needs one month YYYY-MM or year YYYY";
    const std::string &period = inv.args[1];
    if (const auto m = timekeeping::parse_month(period)) {
        out.year = m->year;
        out.month = m->month;
    } else if (const auto y = timekeeping::parse_year(period)) {
        out.year = y->year;
    } else {
        return "'" + period + "' is not a month YYYY-MM or a year YYYY";
    }
    return "";
}

}  // namespace

std::string check_archive_climate(const invocation &inv) {
    climate_request request;
    return parse_request(inv, request);
}

int run_archive_climate(const config_record &config, const invocation &inv) {
    climate_request request;
    parse_request(inv, request);
    const bool json = inv.format == output_format::json;
    try {
        archive::reader source(config.archive_database);
        std::string out;
        if (request.records) {
            // The whole day of the time, as nimbulog-web's days hold it.
            const timekeeping::span today = timekeeping::local_day_of(request.at);
            const climate::day_book book =
                climate::read_days(source, archive::EARLIEST, today.end - 1);
            out = json ? climate::records_json(book, request.at, config).dump(2) + "\n"
                       : climate::records_text(book, request.at, config);
        } else {
            const timekeeping::span period =
                request.month ? timekeeping::local_month(request.year, request.month)
                              : timekeeping::local_year(request.year);
            // From the same period a year before, for the comparison.
            const timekeeping::span before =
                request.year - 1 < timekeeping::FIRST_YEAR ? period
                : request.month ? timekeeping::local_month(request.year - 1, request.month)
                                : timekeeping::local_year(request.year - 1);
            const climate::day_book book = climate::read_days(source, before.first, period.end - 1);
            if (request.month)
                out = json
                          ? climate::month_json(book, request.year, request.month, config).dump(2) +
                                "\n"
                          : climate::month_text(book, request.year, request.month, config);
            else
                out = json ? climate::year_json(book, request.year, config).dump(2) + "\n"
                           : climate::year_text(book, request.year, config);
        }
        std::fputs(out.c_str(), stdout);
        return 0;
    } catch (const climate::no_rows &e) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, e.what());
        return 1;
    } catch (const climate::bad_setting &e) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, e.what());
        return 1;
    }
}

}  // namespace ctl
