// `archive info`, `archive export` and `archive import`: the logger's
// archive described, its rows in the configured units, and the catch-up
// from the station's history ring while the logger is stopped.
#include "archive/archive.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>

#include "app/logger.h"
#include "companion/companion.h"
#include "ctl/ctl.h"
#include "linux2300/linux2300.h"
#include "linux2300/platform_time.h"
#if NIMBULOG_WITH_SYNC
#include "sync/sync.h"
#endif
#include "timekeeping/timekeeping.h"

namespace ctl {

namespace {

// The logger stores a row a minute; a newest row younger than this says
// it is running and storing.
constexpr archive::unix_time writing_seconds = 3 * 60;

// ---------------------------------------------------------------------------
// Times on the command line: seconds since the epoch, or an ISO 8601 time
// as the time module reads it (a date, with an optional time of day, local
// unless it ends in Z or an offset).

std::optional<timekeeping::parsed_time> parse_time(const std::string &text) {
    archive::unix_time epoch = 0;
    const char *end = text.data() + text.size();
    if (const auto [ptr, ec] = std::from_chars(text.data(), end, epoch);
        ec == std::errc{} && ptr == end)
        return timekeeping::parsed_time{epoch, false};
    return timekeeping::parse_time(text);
}

struct export_range {
    archive::unix_time from = archive::EARLIEST;
    archive::unix_time to = archive::LATEST;
};

// The --from and --to words after the command's first word.  Returns what
// is wrong, or an empty string.  A date alone as --to takes in that whole
// local day, up to the next local midnight (23 or 25 hours on a day the
// clocks change).
std::string parse_range(const invocation &inv, export_range &range) {
    for (std::size_t i = 1; i < inv.args.size(); i += 2) {
        const std::string &option = inv.args[i];
        if (option != "--from" && option != "--to") return "unexpected argument '" + option + "'";
        if (i + 1 >= inv.args.size()) return option + " needs a time";
        const std::optional<timekeeping::parsed_time> t = parse_time(inv.args[i + 1]);
        if (!t)
            return "cannot read the time '" + inv.args[i + 1] +
                   "' (seconds since 1970, or YYYY-MM-DD[ HH:MM[:SS]][Z|+HH:MM])";
        if (option == "--from")
            range.from = t->at;
        else
            range.to = t->date_only ? timekeeping::local_day_of(t->at).end - 1 : t->at;
    }
    return range.from <= range.to ? "" : "--from is after --to";
}

// ---------------------------------------------------------------------------
// Printing rows

std::string heading_of(const archive::column &c, const config_record &config) {
    const archive::display_unit u = archive::unit_of(c.kind, config);
    return *u.label ? std::string(c.name) + "[" + u.label + "]" : c.name;
}

class row_printer {
  public:
    row_printer(const config_record &config, output_format format)
        : config_(config), format_(format) {}

    void begin(const std::string &file) {
        if (format_ == output_format::json) {
            // The object as json_text lays it out, written a row at a time.
            json units = json::object();
            for (const archive::column &c : archive::value_columns)
                units[c.name] = archive::unit_of(c.kind, config_).label;
            std::printf("{\n  \"file\": %s,\n  \"units\": %s,\n  \"rows\": [",
                        json_text(file).c_str(), json_text(units).c_str());
            return;
        }
        std::string line =
            format_ == output_format::csv ? "dateTime,time,interval" : "time            ";
        for (const archive::column &c : archive::value_columns)
            line += cell(heading_of(c, config_));
        std::printf("%s\n", line.c_str());
    }

    void add(const archive::row &stored) {
        const archive::row r = archive::display_row(stored, config_);
        std::string line;
        if (format_ == output_format::json) {
            json values = {{"dateTime", r.date_time},
                           {"time", timekeeping::format_local(r.date_time)},
                           {"interval", r.interval}};
            for (const archive::column &c : archive::value_columns) {
                const std::optional<double> &v = r.*c.member;
                values[c.name] = v ? json_number(*v) : json(nullptr);
            }
            std::printf("%s\n    %s", rows_ ? "," : "",
                        json_text(values, json_numbers::exact).c_str());
        } else if (format_ == output_format::csv) {
            line = std::to_string(r.date_time);
            line += ',';
            line += timekeeping::format_local(r.date_time);
            line += ',';
            line += std::to_string(r.interval);
            for (const archive::column &c : archive::value_columns) {
                const std::optional<double> &v = r.*c.member;
                line += ',';
                if (v) line += short_number(*v);
            }
            std::printf("%s\n", line.c_str());
        } else {
            line = timekeeping::format_local_minute(r.date_time);
            for (const archive::column &c : archive::value_columns) {
                const std::optional<double> &v = r.*c.member;
                const archive::display_unit u = archive::unit_of(c.kind, config_);
                line += cell(v ? format_value(*v, unit{u.label, u.decimals}) : "-");
            }
            std::printf("%s\n", line.c_str());
        }
        ++rows_;
    }

    void end() {
        if (format_ == output_format::json) std::printf("%s]\n}\n", rows_ ? "\n  " : "");
    }

  private:
    // One cell after the first: a comma and the text, or the text
    // right-aligned under its heading.
    std::string cell(const std::string &text) const {
        if (format_ == output_format::csv) return "," + text;
        char out[64];
        std::snprintf(out, sizeof out, "  %12s", text.c_str());
        return out;
    }

    const config_record &config_;
    output_format format_;
    std::size_t rows_ = 0;
};

// ---------------------------------------------------------------------------
// The three commands

bool archive_off(const config_record &config) {
    if (companion::archive_on(config)) return false;
    std::fprintf(stderr, "%s: the archive is turned off (ARCHIVE_DATABASE none)\n", PROGRAM);
    return true;
}

long long file_size(const std::string &path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : 0;
}

// Counts as the report prints them; no archive comes near the limit.
int as_int(long long value) {
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

// The rows nimbulog-sync has still to send, when a server is configured;
// "unknown", with the reason on standard error, when it cannot be asked.
// A build without nimbulog-sync (no libpq) has no server to ask.
void add_rows_not_on_server(report &out, const config_record &config, archive::reader &r) {
#if NIMBULOG_WITH_SYNC
    if (!pgsync::configured(config)) return;
    try {
        out.integer("rows_not_on_server", as_int(pgsync::pending_rows(config, r)));
    } catch (const pgsync::error &e) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, e.what());
        out.word("rows_not_on_server", "unknown");
    }
#else
    (void)out;
    (void)config;
    (void)r;
#endif
}

int run_info(const config_record &config, const invocation &inv) {
    archive::reader r(config.archive_database);
    const std::optional<archive::row> first = r.oldest();
    const std::optional<archive::row> last = r.newest();
    report out;
    out.word("file", r.path());
    out.integer("rows", as_int(r.count()));
    out.word("first_time", first ? timekeeping::format_local_minute(first->date_time) : "-");
    out.word("last_time", last ? timekeeping::format_local_minute(last->date_time) : "-");
    const long long size = file_size(r.path()) + file_size(r.path() + "-wal");
    out.integer("size_bytes", as_int(size));
    const archive::unix_time age = last ? platform::wall_clock() - last->date_time : -1;
    out.word("logger_writing", last && age >= 0 && age <= writing_seconds ? "yes" : "no");
    if (last) out.integer("newest_row_age_seconds", as_int(age));
    add_rows_not_on_server(out, config, r);
    out.print(inv.format, configured_units(config));
    return 0;
}

// Standard output that cannot take the export (a full disk, a reader that
// went away): the rows stop there.
struct output_failed {
    int code;
};

void check_output() {
    if (std::ferror(stdout)) throw output_failed{errno};
}

int run_export(const config_record &config, const invocation &inv) {
    export_range range;
    parse_range(inv, range);
    archive::reader r(config.archive_database);
    // A closed pipe is a write error like any other, not a signal that
    // ends the program with no word.
    ::signal(SIGPIPE, SIG_IGN);
    row_printer printer(config, inv.format);
    try {
        printer.begin(r.path());
        check_output();
        r.for_each(range.from, range.to, [&](const archive::row &row) {
            printer.add(row);
            check_output();
        });
        printer.end();
        if (std::fflush(stdout) != 0) throw output_failed{errno};
        check_output();
    } catch (const output_failed &e) {
        std::fprintf(stderr, "%s: cannot write the export: %s\n", PROGRAM, std::strerror(e.code));
        return 1;
    }
    return 0;
}

int run_import(const config_record &config) {
    const station_fd ws = open_station_line(config.serial_device);
    archive::writer w(config.archive_database, PROGRAM);
    const history_import_result result = import_history(ws, w);
    close_weatherstation(ws);
    std::printf("%zu history records newer than the archive's newest row; %zu stored\n",
                result.records, result.stored);
    return result.stored == result.records && !w.failing() ? 0 : 1;
}

}  // namespace

std::string archive_range(const invocation &inv, std::int64_t &from, std::int64_t &to) {
    export_range range;
    const std::string problem = parse_range(inv, range);
    from = range.from;
    to = range.to;
    return problem;
}

std::string check_archive(const invocation &inv) {
    if (inv.args.empty()) return "archive needs info, export, import, qc, records or climate";
    const std::string &what = inv.args[0];
    if (what == "qc") return check_archive_qc(inv);
    if (what == "records" || what == "climate") return check_archive_climate(inv);
    if (what == "export") {
        export_range range;
        return parse_range(inv, range);
    }
    if (what != "info" && what != "import") return "unknown archive argument '" + what + "'";
    if (inv.args.size() > 1) return "unexpected argument '" + inv.args[1] + "'";
    if (inv.format == output_format::csv) return "--csv is for archive export only";
    if (what == "import" && inv.format == output_format::json) return "--json is not for import";
    return "";
}

int run_archive(station_fd, const config_record &config, const invocation &inv) {
    if (archive_off(config)) return 1;
    const std::string &what = inv.args[0];
    try {
        if (what == "records" || what == "climate") return run_archive_climate(config, inv);
        if (what == "info") return run_info(config, inv);
        if (what == "export") return run_export(config, inv);
        if (what == "qc") return run_archive_qc(config, inv);
        return run_import(config);
    } catch (const archive::error &e) {
        std::fprintf(stderr, "%s: %s\n", PROGRAM, e.what());
        return 1;
    }
}

}  // namespace ctl
